# The shared HTTP reply helper and the conversations screen's chat session, REST reads and list
# loading, against the chat platform of the local HTTPS fake (tests/peers/provider/lib/chat.js) on
# port 443 of an isolated network namespace where the provider's host names map to loopback.
include(${CMAKE_CURRENT_LIST_DIR}/peers/provider/provider.cmake)
string(JOIN " " _kalto_chat_hosts ${KALTO_PROVIDER_HOSTS})

kalto_add_test(HttpReply_test
  SOURCES HttpReply_test.cpp
  LIBS kalto_session kalto_test_provider Qt6::Test
  LABELS session TIMEOUT 60
  ISOLATED WRAPPER_ARGS --hosts "${_kalto_chat_hosts}")

kalto_add_test(CommunicationsView_rest_test
  SOURCES CommunicationsView_rest_test.cpp
  LIBS kalto_app kalto_test_provider Qt6::Test
  LABELS app TIMEOUT 180
  ISOLATED WRAPPER_ARGS --hosts "${_kalto_chat_hosts}")
set_tests_properties(CommunicationsView_rest_test PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# History pages, the availability actions and the chat socket of the conversations screen, against
# the same fake, which also serves the stock Socket.IO server on the chat host's port.
kalto_add_test(CommunicationsView_live_test
  SOURCES CommunicationsView_live_test.cpp
  LIBS kalto_app kalto_test_provider Qt6::Test
  LABELS app TIMEOUT 180
  ISOLATED WRAPPER_ARGS --hosts "${_kalto_chat_hosts}")
set_tests_properties(CommunicationsView_live_test PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
