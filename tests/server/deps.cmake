# The server's tests run the launch-monitor simulator and the stand-in for OBS in-process.
target_link_libraries(server_test PRIVATE ko_sim ko_fakeobs)
# Cases are written with designated initializers that leave the defaults in place.
target_compile_options(server_test PRIVATE -Wno-missing-field-initializers)
