# The telephony engine. Every test that starts the SIP stack runs isolated: the engine always
# addresses its registrar on 5060/5061, so each needs a loopback of its own.

# Some tests read the stack's own state (codec priorities, conference levels) to check what the
# engine asked of it.
find_package(PkgConfig REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${KALTO_PJ_PREFIX}/lib/pkgconfig:$ENV{PKG_CONFIG_PATH}")
pkg_check_modules(KALTO_ENGINE_TEST_PJ REQUIRED IMPORTED_TARGET libpjproject)

# Links the engine alone, as the program does: the stack's libraries must load with the first
# engine, not at start. Also the module loader's refusals. Starts no stack, so not isolated.
kalto_add_test(SoftphoneEngine_module_test
  SOURCES SoftphoneEngine_module_test.cpp EngineModule_test.cpp
  LIBS kalto_engine
  LABELS engine
  TIMEOUT 30)
if(KALTO_PJ_STATIC)
  target_compile_definitions(SoftphoneEngine_module_test PRIVATE KALTO_PJ_STATIC)
endif()

kalto_add_test(SoftphoneEngine_test
  SOURCES SoftphoneEngine_test.cpp
  LIBS kalto_engine PkgConfig::KALTO_ENGINE_TEST_PJ
  LABELS engine
  ISOLATED
  TIMEOUT 90)

kalto_add_test(SoftphoneEngine_call_test
  SOURCES SoftphoneEngine_call_test.cpp
  LIBS kalto_engine kalto_sip_peers PkgConfig::KALTO_ENGINE_TEST_PJ
  LABELS engine
  ISOLATED
  TIMEOUT 90)

kalto_add_test(SoftphoneEngine_registration_test
  SOURCES SoftphoneEngine_registration_test.cpp
  LIBS kalto_engine kalto_sip_peers
  LABELS engine
  ISOLATED
  TIMEOUT 90)

# Changes the network of its namespace, so it has an executable (and a namespace) of its own.
kalto_add_test(SoftphoneEngine_network_test
  SOURCES SoftphoneEngine_network_test.cpp
  LIBS kalto_engine kalto_sip_peers
  LABELS engine
  ISOLATED
  TIMEOUT 60)

# A call arriving while the engine stops, call slots going round, and a BYE crossing each
# operation; Kamailio, baresip and SIPp. Exports the hook that holds the stack's thread in a
# call-state callback (kalto_engine_call_state_entered), so that the engine binds to it.
kalto_add_test(SoftphoneEngine_lifetime_test
  SOURCES SoftphoneEngine_lifetime_test.cpp
  LIBS kalto_engine kalto_sip_peers
  LABELS engine
  ISOLATED
  TIMEOUT 120)
set_target_properties(SoftphoneEngine_lifetime_test PROPERTIES ENABLE_EXPORTS ON)

# libsrtp's set-up failing, through an srtp_init of the test's own; an executable of its own,
# which exports that function so that the engine's module, loaded later, binds to it.
kalto_add_test(SoftphoneEngine_srtp_test
  SOURCES SoftphoneEngine_srtp_test.cpp
  LIBS kalto_engine kalto_sip_peers
  LABELS engine
  ISOLATED
  TIMEOUT 60)
set_target_properties(SoftphoneEngine_srtp_test PROPERTIES ENABLE_EXPORTS ON)

# stderr on a sound device that keeps no time; picks its own device, so an executable of its own.
kalto_add_test(SoftphoneEngine_output_test
  SOURCES SoftphoneEngine_output_test.cpp
  LIBS kalto_engine kalto_sip_peers
  LABELS engine
  ISOLATED
  TIMEOUT 60)
