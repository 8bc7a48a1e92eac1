# The program itself, run as a user would.
if(TARGET korvane-overlay)
  if(WIN32)
    add_test(NAME app_help COMMAND korvane-overlay -h)
  else()
    add_test(NAME app_program
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/app/program_test.sh $<TARGET_FILE:korvane-overlay>)
    set_tests_properties(app_program PROPERTIES TIMEOUT 120)
  endif()
endif()
