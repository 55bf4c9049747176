// The rule for sound threads, with a call that blocks as a stalled sound server blocks it: such a
// thread is told apart from a busy one, never waited for longer than a moment, and counted as left
// behind exactly until it ends.

#include "SoundThread.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

namespace {

using kalto::linux_app::endSoundThread;
using kalto::linux_app::kSoundThreadMomentMs;
using kalto::linux_app::SoundThread;
using kalto::linux_app::soundThreadLeftBlocked;

// A call that returns only when the test lets it: the server answering.
struct Stall {
    std::shared_ptr<QSemaphore> server = std::make_shared<QSemaphore>();
    std::function<void()> call() {
        return [server = server] { server->acquire(); };
    }
    void answer() { server->release(); }
};

TEST(SoundThread, ACallThatDoesNotReturnHoldsTheThreadAndOnlyThat) {
    SoundThread sound(QStringLiteral("sound-test"));
    EXPECT_FALSE(sound.heldFor(0));
    sound.post([] {});
    ASSERT_TRUE(sound.settle(10000));
    EXPECT_FALSE(sound.heldFor(0)) << "every call returned";

    Stall stall;
    sound.post(stall.call());
    sound.post([] {});
    QTest::qWait(300);
    EXPECT_TRUE(sound.heldFor(200));
    EXPECT_FALSE(sound.heldFor(5000));
    EXPECT_FALSE(sound.settle(100));
    stall.answer();
    ASSERT_TRUE(sound.settle(10000));
    EXPECT_FALSE(sound.heldFor(0));
}

// A held thread is left behind at once, however it is let go: abandoned, ended by its owner, or
// asked to end; it counts until it really ends, and it is then deleted.
TEST(SoundThread, AHeldThreadIsLeftBehindWithoutAWaitAndCountsUntilItEnds) {
    enum class How { Abandoned, OwnerGone, Ended };
    for (const How how : {How::Abandoned, How::OwnerGone, How::Ended}) {
        SCOPED_TRACE(int(how));
        ASSERT_FALSE(soundThreadLeftBlocked());
        Stall stall;
        auto sound = std::make_unique<SoundThread>(QStringLiteral("sound-test"));
        QPointer<QThread> thread = sound->qthread();
        sound->post(stall.call());
        QElapsedTimer letGo;
        switch (how) {
        case How::Abandoned:
            QTest::qWait(50);
            letGo.start();
            sound->abandon();
            sound.reset();
            EXPECT_LT(letGo.elapsed(), 100);
            break;
        case How::OwnerGone:
            // Held longer than a moment already: not waited for at all.
            QTest::qWait(kSoundThreadMomentMs + 100);
            letGo.start();
            sound.reset();
            EXPECT_LT(letGo.elapsed(), 100);
            break;
        case How::Ended:
            // Held for less than a moment: waited for a moment, no more.
            letGo.start();
            sound.reset();
            EXPECT_GE(letGo.elapsed(), kSoundThreadMomentMs - 50);
            EXPECT_LT(letGo.elapsed(), kSoundThreadMomentMs + 500);
            break;
        }
        EXPECT_TRUE(soundThreadLeftBlocked());
        ASSERT_FALSE(thread.isNull());
        stall.answer();
        EXPECT_TRUE(QTest::qWaitFor([] { return !soundThreadLeftBlocked(); }, 10000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return thread.isNull(); }, 10000))
            << "the thread was never deleted";
    }
}

TEST(SoundThread, AThreadThatEndsWithinAMomentIsNotLeftBehind) {
    auto* thread = new QThread;
    thread->start();
    thread->quit();
    QPointer<QThread> watched = thread;
    EXPECT_TRUE(endSoundThread(thread));
    EXPECT_TRUE(watched.isNull());
    EXPECT_FALSE(soundThreadLeftBlocked());
}

} // namespace
