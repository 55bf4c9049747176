#pragma once

#include <QObject>

namespace kalto::linux_app {

// The incoming call's ring tone, looped until stopped. Its sound comes from Qt Multimedia, which
// the program's second module brings.
class RingTone : public QObject {
public:
    using QObject::QObject;

    virtual void play() = 0;
    virtual void stop() = 0;
    virtual bool isPlaying() const = 0;
};

} // namespace kalto::linux_app
