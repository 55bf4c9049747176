# The real program end to end: the unchanged kalto binary on an X server of its own, signed in
# through the local HTTPS fake of the provider, calling and called by a baresip phone through
# Kamailio, all on the private loopback of an isolated run. A probe plugin, loaded into the
# binary through QT_PLUGIN_PATH, clicks, reads and takes pictures (artifacts/e2e-*.png).
include(${CMAKE_CURRENT_LIST_DIR}/peers/provider/provider.cmake)

add_library(kalto_e2e_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/e2e/e2e_probe.cpp)
target_link_libraries(kalto_e2e_probe PRIVATE kalto_probe_support Qt6::Widgets kalto_options)
set_target_properties(kalto_e2e_probe PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/e2e-plugins/generic)

# What the end-to-end test and the ring benchmark do to the host around the program.
add_library(kalto_e2e_host STATIC ${CMAKE_CURRENT_LIST_DIR}/e2e/E2eHost.cpp)
target_include_directories(kalto_e2e_host PUBLIC ${CMAKE_CURRENT_LIST_DIR}/e2e)
target_link_libraries(kalto_e2e_host PUBLIC Qt6::Core PRIVATE kalto_options)

add_executable(kalto_e2e_test ${CMAKE_CURRENT_LIST_DIR}/e2e/kalto_e2e_test.cpp)
target_link_libraries(kalto_e2e_test PRIVATE kalto_e2e_host kalto_test_provider kalto_sip_peers kalto_build_config
  Qt6::Core Qt6::Network GTest::gtest kalto_options)
target_compile_definitions(kalto_e2e_test PRIVATE
  KALTO_BINARY="$<TARGET_FILE:kalto>"
  KALTO_E2E_PLUGIN_DIR="${CMAKE_CURRENT_BINARY_DIR}/e2e-plugins"
  KALTO_E2E_ARTIFACTS_DIR="${CMAKE_BINARY_DIR}/artifacts")
add_dependencies(kalto_e2e_test kalto kalto_e2e_probe)

string(JOIN " " _kalto_e2e_hosts ${KALTO_PROVIDER_HOSTS})
add_test(NAME kalto_e2e_test
  COMMAND ${KALTO_RUN_ISOLATED} --hosts "${_kalto_e2e_hosts}" --keyring --
          ${CMAKE_CURRENT_SOURCE_DIR}/peers/xvfb/with-xvfb.sh -- $<TARGET_FILE:kalto_e2e_test>)
set_tests_properties(kalto_e2e_test PROPERTIES TIMEOUT 150 LABELS e2e)
kalto_serialise_sip_peers(kalto_e2e_test)

# Benchmark, run by hand (tools/bench-startup.sh --ring): an incoming INVITE to the call shown,
# ringing and notified in the same real program, with the same probe.
add_executable(ring_bench ${CMAKE_CURRENT_LIST_DIR}/bench/ring_bench.cpp)
target_link_libraries(ring_bench PRIVATE kalto_e2e_host kalto_test_provider kalto_sip_peers kalto_notification_listener
  Qt6::Core Qt6::DBus kalto_options)
target_compile_definitions(ring_bench PRIVATE
  KALTO_BINARY="$<TARGET_FILE:kalto>"
  KALTO_E2E_PLUGIN_DIR="${CMAKE_CURRENT_BINARY_DIR}/e2e-plugins"
  KALTO_PROVIDER_HOSTS="${_kalto_e2e_hosts}")
set_target_properties(ring_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/bench)
add_dependencies(ring_bench kalto kalto_e2e_probe)
