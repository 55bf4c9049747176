# The phone window: widgets on the offscreen platform, notifications against a stand-in server
# on a private session bus, and screenshots drawn by Xvfb. Every run is isolated (private
# network, HOME and session bus), so a window that never signs in cannot reach anything.
add_subdirectory(peers/notifications)

kalto_add_test(MainWindow_test
  SOURCES MainWindow_test.cpp window_test_main.cpp
  LIBS kalto_app Qt6::Test
  LABELS window TIMEOUT 60
  ISOLATED WRAPPER_ARGS --session-bus)

kalto_add_test(MainWindow_notify_test
  SOURCES MainWindow_notify_test.cpp window_test_main.cpp
  LIBS kalto_app kalto_notification_listener Qt6::Test
  LABELS window TIMEOUT 60
  ISOLATED WRAPPER_ARGS --session-bus)

# Needs an X server of its own inside the isolated run; saves the pages as PNG files.
set(KALTO_WINDOW_ARTIFACTS ${CMAKE_BINARY_DIR}/artifacts)
add_executable(MainWindow_screenshot_test MainWindow_screenshot_test.cpp window_test_main.cpp)
target_link_libraries(MainWindow_screenshot_test PRIVATE kalto_app Qt6::Test GTest::gtest kalto_options)
target_compile_definitions(MainWindow_screenshot_test PRIVATE KALTO_ARTIFACTS_DIR="${KALTO_WINDOW_ARTIFACTS}")
add_test(NAME MainWindow_screenshot_test
  COMMAND ${KALTO_RUN_ISOLATED} --session-bus -- ${CMAKE_CURRENT_SOURCE_DIR}/peers/xvfb/with-xvfb.sh --
          $<TARGET_FILE:MainWindow_screenshot_test>)
set_tests_properties(MainWindow_screenshot_test PROPERTIES TIMEOUT 60 LABELS window)

# The checked save on a full disk: mounts a small tmpfs in its private mount namespace.
kalto_add_test(CheckedSave_test
  SOURCES CheckedSave_test.cpp
  LIBS kalto_text
  LABELS window TIMEOUT 30
  ISOLATED)
