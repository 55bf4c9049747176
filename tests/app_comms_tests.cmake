# The conversations screen: construction, controls, navigation and the chat text helpers, on
# the offscreen platform. The test brings its own main (it needs a QApplication). Isolated: the
# screen's socket and reads start toward the chat host, which must never leave the machine.
kalto_add_test(CommunicationsView_test
  SOURCES CommunicationsView_test.cpp
  LIBS kalto_conversations Qt6::Test
  LABELS app TIMEOUT 60
  ISOLATED)
set_tests_properties(CommunicationsView_test PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
