#pragma once

// The start-up benchmark's "first input answered": one key press sent to a window at its first
// expose the way a user's arrives (through the X server, the platform's event reader and the
// event loop, behind whatever the program queued for itself), and the moment a widget of the
// window receives it. Used by the e2e probe in kalto and by the bare floor window alike.
// GUI thread only.

#include <QObject>
#include <QtGlobal>

#include <cstdint>
#include <functional>

class QEvent;
class QWindow;

namespace kalto::test {

class FirstKey : public QObject {
public:
    // `answered` gets the wall-clock microseconds at which a widget received the key.
    explicit FirstKey(std::function<void(qint64 micros)> answered, QObject* parent = nullptr);

    // Sends the "5" key (press and release) to `window`: through the X server on xcb; on a
    // platform without one (offscreen), posted to the window. Once only.
    void send(QWindow* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void(qint64)> answered;
    // The X keyboard map, asked for up front so that the first expose does not wait for it.
    unsigned int keymapRequest = 0;
    bool keymapAsked = false;
    bool sent = false;
    bool done = false;
};

// Wall-clock microseconds, comparable with other processes' clocks and the shell's EPOCHREALTIME.
qint64 wallMicros();

} // namespace kalto::test
