# The chat socket peers and their C++ starter, for any test fragment that needs the chat host's
# web socket: include(${CMAKE_CURRENT_SOURCE_DIR}/peers/chatsocket/chatsocket.cmake) and link
# kalto_test_chatsocket. Run such tests isolated with --hosts and the chat host.
# The npm packages come from package-lock.json through tools/install-deps.sh.
include_guard(GLOBAL)

include(${CMAKE_CURRENT_LIST_DIR}/../node/node.cmake)

add_library(kalto_test_chatsocket STATIC ${CMAKE_CURRENT_LIST_DIR}/ChatSocketPeer.cpp)
set_target_properties(kalto_test_chatsocket PROPERTIES AUTOMOC ON)
target_include_directories(kalto_test_chatsocket PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(kalto_test_chatsocket PRIVATE
  KALTO_CHAT_SOCKET_PEER_DIR="${CMAKE_CURRENT_LIST_DIR}")
target_link_libraries(kalto_test_chatsocket
  PUBLIC Qt6::Core Qt6::Network Qt6::Test PRIVATE kalto_test_node kalto_build_config kalto_options)
