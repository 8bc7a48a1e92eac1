# Asio's compiled parts live in ko_core.
target_link_libraries(platform_test PRIVATE ko_core)
