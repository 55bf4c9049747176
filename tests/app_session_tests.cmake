# The account session: the deep key search, the keychain store and the session client against
# the local HTTPS fake of the provider and a real Secret Service.
include(${CMAKE_CURRENT_LIST_DIR}/peers/provider/provider.cmake)

find_program(KALTO_SECRET_TOOL secret-tool REQUIRED)
string(JOIN " " _kalto_session_hosts ${KALTO_PROVIDER_HOSTS})

add_library(kalto_session_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/session_test_main.cpp)
target_link_libraries(kalto_session_test_main PUBLIC Qt6::Gui Qt6::Test GTest::gtest PRIVATE kalto_options)

kalto_add_test(SessionField_test
  SOURCES SessionField_test.cpp
  LIBS kalto_session kalto_session_test_main
  LABELS session TIMEOUT 30)

# One executable, two worlds: a keyring on the private bus, and a bus without any secret service.
kalto_add_test(SecretStore_test
  SOURCES SecretStore_test.cpp
  LIBS kalto_session kalto_session_test_main
  LABELS session TIMEOUT 60
  ISOLATED WRAPPER_ARGS --keyring)
set_tests_properties(SecretStore_test PROPERTIES ENVIRONMENT "GTEST_FILTER=SecretStoreKeyring.*")
add_test(NAME SecretStore_no_service_test
  COMMAND ${KALTO_RUN_ISOLATED} --session-bus -- $<TARGET_FILE:SecretStore_test>
          --gtest_filter=SecretStoreWithoutService.*)
set_tests_properties(SecretStore_no_service_test PROPERTIES TIMEOUT 60 LABELS session)

kalto_add_test(SessionClient_test
  SOURCES SessionClient_test.cpp
  LIBS kalto_session kalto_session_test_main kalto_test_provider
  LABELS session TIMEOUT 120
  ISOLATED WRAPPER_ARGS --hosts "${_kalto_session_hosts}" --keyring)
set_tests_properties(SessionClient_test PROPERTIES ENVIRONMENT "GTEST_FILTER=-SessionClientWithoutKeyring.*")
add_test(NAME SessionClient_no_keyring_test
  COMMAND ${KALTO_RUN_ISOLATED} --hosts "${_kalto_session_hosts}" --session-bus -- $<TARGET_FILE:SessionClient_test>
          --gtest_filter=SessionClientWithoutKeyring.*)
set_tests_properties(SessionClient_no_keyring_test PROPERTIES TIMEOUT 60 LABELS session)
