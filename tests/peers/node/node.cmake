# What the Node.js test peers share on the C++ side (certificates, start-up handshake, stop,
# control calls): included by the peers' own .cmake files.
include_guard(GLOBAL)

find_program(KALTO_NODE_EXECUTABLE node REQUIRED)

add_library(kalto_test_node STATIC ${CMAKE_CURRENT_LIST_DIR}/NodePeer.cpp)
target_include_directories(kalto_test_node PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(kalto_test_node PRIVATE KALTO_NODE_EXECUTABLE="${KALTO_NODE_EXECUTABLE}")
target_link_libraries(kalto_test_node PUBLIC Qt6::Core Qt6::Network PRIVATE kalto_test_pki kalto_options)
