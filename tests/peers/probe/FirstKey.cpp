/*
 * Measures when the first key press is answered. The constructor sends the X server a keyboard map
 * request at once and installs an application-wide event filter. send runs at most once: it finds
 * the keycode of the 5 keysym in that map reply and sends a press and release through the server,
 * or posts Qt key events when there is no X connection or no such keycode. The filter reports the
 * wall-clock time of the first 5 press a widget gets after send, then removes itself.
 */
#include "FirstKey.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>

#include <xcb/xcb.h>

#include <cstdlib>
#include <ctime>
#include <utility>

namespace kalto::test {

namespace {

constexpr xcb_keysym_t kFiveKeysym = 0x35; // XK_5

// Null on a platform without X11, such as offscreen; every later X step is then skipped.
xcb_connection_t* xConnection() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->connection() : nullptr;
}

// The keycode that the server's map gives the keysym, or 0.
xcb_keycode_t keycodeOf(xcb_connection_t* connection, xcb_get_keyboard_mapping_cookie_t cookie,
                        xcb_keysym_t keysym) {
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(connection, cookie, nullptr);
    if (reply == nullptr)
        return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    const int count = xcb_get_keyboard_mapping_keysyms_length(reply);
    const int perCode = reply->keysyms_per_keycode;
    xcb_keycode_t found = 0;
    // The reply lists perCode keysyms per keycode from min_keycode on, so index i belongs to
    // keycode min_keycode + i / perCode. With perCode 4 and min_keycode 8, index 13 gives 8 + 3 =
    // 11. The first match wins, and perCode 0 skips the search.
    for (int i = 0; perCode > 0 && i < count; ++i) {
        if (syms[i] == keysym) {
            found = static_cast<xcb_keycode_t>(xcb_get_setup(connection)->min_keycode + i / perCode);
            break;
        }
    }
    // xcb allocates the reply with malloc, so it is released with free.
    std::free(reply);
    return found;
}

} // namespace

qint64 wallMicros() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // With 2 s and 1,500,000 ns this gives 2,000,000 + 1,500 = 2,001,500 µs.
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

FirstKey::FirstKey(std::function<void(qint64)> answered, QObject* parent)
    : QObject(parent), answered(std::move(answered)) {
    if (xcb_connection_t* connection = xConnection()) {
        const xcb_setup_t* setup = xcb_get_setup(connection);
        // Asks for every keycode from min to max; 8 to 255 is 248 codes. Only the sequence number
        // is kept: send fetches the reply, and the flush makes the request leave now.
        keymapRequest = xcb_get_keyboard_mapping(connection, setup->min_keycode,
                                                 setup->max_keycode - setup->min_keycode + 1)
                            .sequence;
        keymapAsked = true;
        xcb_flush(connection);
    }
    qApp->installEventFilter(this);
}

void FirstKey::send(QWindow* window) {
    if (sent)
        return;
    sent = true;
    // keymapAsked is false when there was no X connection at construction, which leads to the
    // posted events below.
    xcb_connection_t* connection = keymapAsked ? xConnection() : nullptr;
    const xcb_keycode_t code =
        connection != nullptr ? keycodeOf(connection, {keymapRequest}, kFiveKeysym) : 0;
    if (code == 0) {
        QCoreApplication::postEvent(window, new QKeyEvent(QEvent::KeyPress, Qt::Key_5, Qt::NoModifier,
                                                          QStringLiteral("5")));
        QCoreApplication::postEvent(window, new QKeyEvent(QEvent::KeyRelease, Qt::Key_5, Qt::NoModifier,
                                                          QStringLiteral("5")));
        return;
    }
    // A sent event with no mask goes to the window's creator, this process, as the server's own
    // key events do; Qt takes it as typed.
    for (const uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE}) {
        xcb_key_press_event_t key{};
        key.response_type = type;
        key.detail = code;
        key.time = XCB_CURRENT_TIME;
        // The root of the first screen in the connection setup.
        key.root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
        key.event = static_cast<xcb_window_t>(window->winId());
        key.child = XCB_NONE;
        key.event_x = 10;
        key.event_y = 10;
        key.same_screen = 1;
        // Sent to the window itself, with no propagation and an empty event mask.
        xcb_send_event(connection, 0, key.event, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&key));
    }
    xcb_flush(connection);
}

// The window hands the key to its focus widget (or to itself without one): that is the answer.
bool FirstKey::eventFilter(QObject* watched, QEvent* event) {
    // Counts only after send, only once, and only a Key_5 press on a widget. The window's own copy
    // of the event does not count. Returning false never consumes the event.
    if (sent && !done && event->type() == QEvent::KeyPress && watched->isWidgetType() &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_5) {
        done = true;
        qApp->removeEventFilter(this);
        answered(wallMicros());
    }
    return false;
}

} // namespace kalto::test
