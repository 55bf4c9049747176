# The conversations screen: construction, controls, navigation and the chat text helpers, on
# the offscreen platform. The test brings its own main (it needs a QApplication).
kalto_add_test(CommunicationsView_test
  SOURCES CommunicationsView_test.cpp
  LIBS kalto_conversations Qt6::Test
  LABELS app TIMEOUT 60)
set_tests_properties(CommunicationsView_test PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
