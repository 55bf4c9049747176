# The phone window's call control and session wiring: buttons and the worker's and session's
# signals on the offscreen platform, and the real road (sign-in payload, registration, calls)
# against Kamailio and baresip. Every run is isolated (private network, HOME and session bus).

kalto_add_test(MainWindow_calls_test
  SOURCES MainWindow_calls_test.cpp window_test_main.cpp
  LIBS kalto_app kalto_notification_listener Qt6::Test
  LABELS window TIMEOUT 60
  ISOLATED WRAPPER_ARGS --session-bus)

kalto_add_test(MainWindow_session_test
  SOURCES MainWindow_session_test.cpp window_test_main.cpp
  LIBS kalto_app Qt6::Test
  LABELS window TIMEOUT 60
  ISOLATED WRAPPER_ARGS --session-bus)

# The build's SIP host name is mapped by the isolated run's private /etc/hosts to the loopback
# where Kamailio listens on 5060.
kalto_add_test(MainWindow_sip_test
  SOURCES MainWindow_sip_test.cpp window_test_main.cpp
  LIBS kalto_app kalto_sip_peers Qt6::Test
  LABELS window TIMEOUT 90
  ISOLATED WRAPPER_ARGS --hosts "${KALTO_SIP_HOST}" --session-bus)

# The window while the SIP host's name does not resolve: a name server of the test's own holds the
# lookups (no --hosts entry for the SIP host here), and Kamailio shows the late un-REGISTER.
kalto_add_test(MainWindow_dns_test
  SOURCES MainWindow_dns_test.cpp window_test_main.cpp
  LIBS kalto_app kalto_sip_peers Qt6::Test
  LABELS window TIMEOUT 90
  ISOLATED WRAPPER_ARGS --session-bus)
