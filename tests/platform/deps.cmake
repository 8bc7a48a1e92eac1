# Asio's compiled parts live in ko_core.
target_link_libraries(platform_test PRIVATE ko_core)
# Local time in a zone east of UTC with a half-hour offset, from a POSIX zone rule (no zone
# database needed).
if(NOT WIN32)
  add_test(NAME platform_zone COMMAND platform_test --gtest_filter=Time.*)
  set_tests_properties(platform_zone PROPERTIES ENVIRONMENT "TZ=<+0530>-5:30;KO_EXPECT_UTC_OFFSET=19800")
endif()
# Checks that only make sense on Windows itself (they run under Wine here).
if(WIN32)
  target_sources(platform_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/platform/windows/windows_test.cpp)
  target_link_libraries(platform_test PRIVATE shell32)
  # The program's own manifest, so that its effect can be checked here.
  target_sources(platform_test PRIVATE ${KO_PLATFORM_RESOURCES})
  # The error texts once more with a French Wine (it takes the user's language from LC_ALL),
  # whose texts have letters outside ASCII. Only these: with a locale the host lacks, Wine
  # cannot give file names outside ASCII to the host.
  add_test(NAME platform_french COMMAND platform_test --gtest_filter=WindowsText.SystemMessages*)
  set_tests_properties(platform_french PROPERTIES ENVIRONMENT "LC_ALL=fr_FR.UTF-8")
endif()
