# The program itself, run as a user would.
if(TARGET korvane-overlay)
  if(WIN32)
    add_test(NAME app_help COMMAND korvane-overlay -h)
    # A fatal start-up error on a French Windows: the system's text arrives as UTF-8, and the
    # program ends at once, as it does not own a console window of its own here.
    add_test(NAME app_fatal_french COMMAND korvane-overlay -config C:\\windows)
    set_tests_properties(app_fatal_french PROPERTIES ENVIRONMENT "LC_ALL=fr_FR.UTF-8"
      PASS_REGULAR_EXPRESSION "settings: reading C:.windows: Accès refusé\n"
      TIMEOUT 60)
  else()
    add_test(NAME app_program
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/app/program_test.sh $<TARGET_FILE:korvane-overlay>)
    # About 20 s, most of it waiting: started among the first, on a fresh tree too (where ctest
    # has no times of its own yet), so that it never runs alone at the end.
    set_tests_properties(app_program PROPERTIES TIMEOUT 300 COST 20)
  endif()
endif()
