# The server's tests run the launch-monitor simulator and the stand-in for OBS in-process.
target_link_libraries(server_test PRIVATE ko_sim ko_fakeobs)
# Cases are written with designated initializers that leave the defaults in place.
target_compile_options(server_test PRIVATE -Wno-missing-field-initializers)
# The test files share most of their Asio, Beast and JSON instantiations: one unity batch for
# all of them compiles those once (a fifth less time than two batches).
set_target_properties(server_test PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
