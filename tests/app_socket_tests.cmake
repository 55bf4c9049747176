# The chat socket against the stock Socket.IO server, a raw WebSocket peer and an upgrade refuser
# on the chat host (tests/peers/chatsocket), isolated with the chat host mapped to loopback.
include(${CMAKE_CURRENT_LIST_DIR}/peers/chatsocket/chatsocket.cmake)

kalto_add_test(ChatSocket_test
  SOURCES ChatSocket_test.cpp
  LIBS kalto_conversations kalto_test_chatsocket Qt6::Test
  LABELS conversations TIMEOUT 120
  ISOLATED WRAPPER_ARGS --hosts "${KALTO_CHAT_HOST}")
