# The conversations screen's support-ticket actions, attachment downloads and drafts against the
# provider fake's chat platform (lib/chat.js, lib/support-actions.js, lib/attachments.js) on port 443
# of an isolated network namespace; an outside host maps there too, for refused redirects.
include(${CMAKE_CURRENT_LIST_DIR}/peers/provider/provider.cmake)
set(_kalto_files_outside_host "files.outside-storage.test")
string(JOIN " " _kalto_files_hosts ${KALTO_PROVIDER_HOSTS} ${_kalto_files_outside_host})

kalto_add_test(CommunicationsView_files_test
  SOURCES CommunicationsView_files_test.cpp
  LIBS kalto_app kalto_test_provider Qt6::Test
  LABELS app TIMEOUT 240
  ISOLATED WRAPPER_ARGS --hosts "${_kalto_files_hosts}")
target_compile_definitions(CommunicationsView_files_test PRIVATE
  KALTO_TEST_OUTSIDE_HOST="${_kalto_files_outside_host}")
set_tests_properties(CommunicationsView_files_test PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# Voice messages recorded from the isolated PipeWire (its PulseAudio service started by the test)
# with a null sink fed a tone.
kalto_add_test(CommunicationsView_recording_test
  SOURCES CommunicationsView_recording_test.cpp
  LIBS kalto_app Qt6::Test
  LABELS app TIMEOUT 180
  ISOLATED)
set_tests_properties(CommunicationsView_recording_test PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
