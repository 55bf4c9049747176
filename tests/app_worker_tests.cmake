# The SIP worker on its thread against Kamailio and a baresip phone (no widgets: a core
# application), and the keypad and text helpers rendered offscreen (the window tests' main).

# The worker registers with the build's SIP host, which the private /etc/hosts of the isolated
# run maps to the loopback where Kamailio listens.
kalto_add_test(SipWorker_test
  SOURCES SipWorker_test.cpp worker_test_main.cpp
  LIBS kalto_sipworker kalto_sip_peers
  LABELS worker TIMEOUT 90
  ISOLATED WRAPPER_ARGS --hosts "${KALTO_SIP_HOST}")

# The window's library brings the program's own icons and logo with the helpers.
kalto_add_test(MainWindow_helpers_test
  SOURCES MainWindow_helpers_test.cpp window_test_main.cpp MainWindow_helpers_test.qrc
  LIBS kalto_app
  LABELS worker TIMEOUT 30)
