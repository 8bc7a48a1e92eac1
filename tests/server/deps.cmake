# The server's tests run the launch-monitor simulator and the stand-in for OBS in-process.
target_link_libraries(server_test PRIVATE ko_sim ko_fakeobs)
# Cases are written with designated initializers that leave the defaults in place.
target_compile_options(server_test PRIVATE -Wno-missing-field-initializers)
# One batch: the cases share the harness's HTTP and WebSocket instantiations.
set_target_properties(server_test PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
