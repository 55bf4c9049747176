# The application entry: the built kalto binary as real processes (single instance, forwarding,
# command line, smoke test). A Qt generic plugin, loaded into the unchanged binary through
# QT_PLUGIN_PATH, reports the window and the dialer to the test.
add_library(kalto_window_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/main_window_probe.cpp)
target_link_libraries(kalto_window_probe PRIVATE kalto_probe_support Qt6::Widgets kalto_options)
set_target_properties(kalto_window_probe PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/probe-plugins/generic)

kalto_add_test(main_test
  SOURCES main_test.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Network kalto_build_config kalto_e2e_host
  LABELS entry TIMEOUT 120
  ISOLATED)
target_compile_definitions(main_test PRIVATE
  KALTO_BINARY="$<TARGET_FILE:kalto>"
  KALTO_SERVICES_MODULE="$<TARGET_FILE:kalto_services>"
  KALTO_PROBE_PLUGIN_DIR="${CMAKE_CURRENT_BINARY_DIR}/probe-plugins")
add_dependencies(main_test kalto kalto_window_probe)
