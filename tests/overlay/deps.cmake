target_link_libraries(overlay_test PRIVATE ko_sim)
# A shots database written by a program that is killed while it writes.
add_executable(shot_log_writer ${CMAKE_CURRENT_SOURCE_DIR}/overlay/writer/shot_log_writer.cpp)
target_link_libraries(shot_log_writer PRIVATE ko_overlay ko_store)
ko_test_code(shot_log_writer)
if(NOT WIN32)
  add_test(NAME overlay_kill
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/overlay/kill_test.sh $<TARGET_FILE:shot_log_writer>)
  set_tests_properties(overlay_kill PROPERTIES TIMEOUT 120)
endif()
