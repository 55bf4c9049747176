# The SIP worker on its thread against Kamailio and a baresip phone, and the keypad and text
# helpers rendered offscreen. Both bring their own main: the widgets need a QApplication.

# The worker registers with the build's SIP host, which the private /etc/hosts of the isolated
# run maps to the loopback where Kamailio listens.
kalto_add_test(SipWorker_test
  SOURCES SipWorker_test.cpp worker_test_main.cpp
  LIBS kalto_app kalto_sip_peers
  LABELS worker TIMEOUT 90
  ISOLATED WRAPPER_ARGS --hosts "${KALTO_SIP_HOST}")

kalto_add_test(MainWindow_helpers_test
  SOURCES MainWindow_helpers_test.cpp worker_test_main.cpp MainWindow_helpers_test.qrc
  LIBS kalto_app
  LABELS worker TIMEOUT 30)
