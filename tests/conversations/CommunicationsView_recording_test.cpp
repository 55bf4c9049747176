// Voice messages recorded by the conversations screen from a real sound server: the private
// PipeWire of run-isolated.sh with its PulseAudio service, a null sink fed a 440 Hz
// tone and a microphone that hears that sink's monitor. The tests press "Gravar áudio" and read the
// draft the screen staged, decoded back to samples.

#include "CommunicationsView.h"
#include "E2eHost.h"
#include "PreviewPlayback.h"
#include "VoiceRecorder.h"
#include "qt_print.h"

#include <QApplication>
#include <QAudioBuffer>
#include <QAudioDecoder>
#include <QAudioDevice>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMediaDevices>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include <sched.h>

namespace kalto::linux_app {

// Sets up a selected conversation without a chat platform: recording needs none.
struct CommunicationsViewInspector {
    CommunicationsView& v;

    void selectConversation(const QString& key) {
        windows_chat_payload::RecentConversation row;
        row.id = key.section(u':', 1).toInt();
        v.conversations.insert(key, row);
        v.select(key);
    }
    QPushButton* recordButton() { return v.recordButton; }
    VoiceRecorder* recorder() { return v.recorder; }
    QPushButton* previewButton() { return v.previewButton; }
    PreviewPlayback* player() { return v.player; }
    void stageFile(const QString& path) { v.stageFile(path); }
    QMap<QString, CommunicationsView::AttachmentDraft>& drafts() { return v.attachmentDrafts; }
    bool recording() const { return !v.recordingKey.isEmpty(); }
    // Nothing recorded or still finishing its file.
    bool recorderStopped() const {
        return !v.recorder || (!v.recorder->isRecording() && !v.recorder->isFinishing());
    }
    bool recorderSettled() { return !v.recorder || v.recorder->settle(30000); }
    QTimer* recordingTimer() { return v.recordingTimer; }
    QString statusText() const { return v.statusLabel->text(); }
    QStringList tempFiles() const { return QDir(v.tempDir.path()).entryList(QDir::Files); }
    // What the recordings in progress have written so far.
    qint64 tempBytes() const {
        qint64 bytes = 0;
        for (const QFileInfo& file : QDir(v.tempDir.path()).entryInfoList(QDir::Files))
            bytes += file.size();
        return bytes;
    }
    void reportDuration(qint64 ms) { v.recordingDurationChanged(ms); }
};

} // namespace kalto::linux_app

namespace {

using kalto::linux_app::CommunicationsView;
using kalto::linux_app::CommunicationsViewInspector;
using kalto::linux_app::VoiceRecorder;

// 16-bit mono 48 kHz WAV of a 440 Hz sine at half scale.
QByteArray toneWav(int seconds) {
    const int rate = 48000;
    const int samples = rate * seconds;
    QByteArray pcm(samples * 2, Qt::Uninitialized);
    for (int i = 0; i < samples; ++i)
        qToLittleEndian<qint16>(qint16(16000 * std::sin(2 * M_PI * 440 * i / rate)), pcm.data() + 2 * i);
    QByteArray wav("RIFF");
    const auto u32 = [&](quint32 v) { wav.append(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](quint16 v) { wav.append(reinterpret_cast<const char*>(&v), 2); };
    u32(36 + pcm.size());
    wav += "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    wav += "data";
    u32(pcm.size());
    return wav + pcm;
}

// On the isolated run's PulseAudio service over its PipeWire: the tone's sink and the microphone.
class SoundEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(pactl({"info"})) << "no PulseAudio service: run this through tools/run-isolated.sh";
        ASSERT_TRUE(pactl({"load-module", "module-null-sink", "sink_name=tonesink"}));
        ASSERT_TRUE(
            pactl({"load-module", "module-remap-source", "master=tonesink.monitor", "source_name=virtmic"}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return pactl({"set-default-source", "virtmic"}); }, 5000));
        // Qt's sound backend of this release may mark no input as the default and then takes the
        // first one, the isolated session's own silent source: leave the microphone alone.
        ASSERT_EQ(QProcess::execute(QStringLiteral("pw-cli"),
                                    {QStringLiteral("destroy"), QStringLiteral("kalto-null-source")}),
                  0);
        const QString tone = dir.filePath(QStringLiteral("tone.wav"));
        QFile file(tone);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(toneWav(240));
        file.close();
        player.start(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("tonesink"), tone});
        ASSERT_TRUE(player.waitForStarted());
    }
    void TearDown() override {
        player.terminate();
        player.waitForFinished(5000);
    }

    static bool pactl(const QStringList& arguments) {
        QProcess process;
        process.start(QStringLiteral("pactl"), arguments);
        return process.waitForFinished(5000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

private:
    QTemporaryDir dir;
    QProcess player;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new SoundEnvironment);

// What an audio file holds once decoded: its largest sample magnitude, 0..1 (-1 when it does not
// decode), and its length.
struct Decoded {
    double peak = -1;
    qint64 ms = 0;
};

Decoded decode(const QByteArray& encoded, const QString& suffix) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("clip.") + suffix);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(encoded) != encoded.size())
        return {};
    file.close();
    QAudioDecoder decoder;
    decoder.setSource(QUrl::fromLocalFile(path));
    Decoded result;
    qint64 microseconds = 0;
    bool done = false;
    QObject::connect(&decoder, &QAudioDecoder::bufferReady, [&] {
        const QAudioBuffer buffer = decoder.read();
        result.peak = std::max(result.peak, 0.0);
        microseconds += buffer.duration();
        const QAudioFormat format = buffer.format();
        const char* data = buffer.constData<char>();
        const int step = format.bytesPerSample();
        for (qsizetype i = 0; step > 0 && i < buffer.byteCount(); i += step)
            result.peak = std::max(result.peak, double(std::abs(format.normalizedSampleValue(data + i))));
    });
    QObject::connect(&decoder, &QAudioDecoder::finished, [&] { done = true; });
    QObject::connect(&decoder, qOverload<QAudioDecoder::Error>(&QAudioDecoder::error), [&] { done = true; });
    decoder.start();
    if (!QTest::qWaitFor([&] { return done; }, 20000))
        return {};
    result.ms = microseconds / 1000;
    return result;
}

// This process's capture streams on the sound server: none once every recording let its
// microphone go.
int ourCaptureStreams() {
    QProcess list;
    list.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("source-outputs")});
    if (!list.waitForFinished(10000))
        return -1;
    const QByteArray ours = QByteArrayLiteral("application.process.id = \"") +
                            QByteArray::number(QCoreApplication::applicationPid()) + '"';
    int streams = 0;
    for (const QByteArray& stream : list.readAllStandardOutput().split('#'))
        streams += stream.contains(ours) ? 1 : 0;
    return streams;
}

// What a stalled recording leaves to look at: every thread of this process and what the sound
// server holds for it.
QString stallReport() {
    QProcess sources;
    sources.setProcessChannelMode(QProcess::MergedChannels);
    sources.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("source-outputs")});
    if (!sources.waitForFinished(30000))
        sources.kill();
    return kalto::test::processStacks(QCoreApplication::applicationPid()) +
           QStringLiteral("\n--- pactl list source-outputs ---\n") +
           QString::fromLocal8Bit(sources.readAll());
}

class RecordingTest : public ::testing::Test {
protected:
    bool waitStopped() {
        const bool stopped = QTest::qWaitFor([&] { return !in.recording() && in.recorderStopped(); }, 20000);
        if (!stopped)
            ADD_FAILURE() << "the recording did not stop:" << stallReport().toStdString();
        return stopped;
    }

    // Until sound goes into the file of the recording just started, so that a stop leaves a
    // recording to stage however long the backend took to start: the recorder reports a duration
    // above zero (a recorder used before first reports zero as it starts again), or the file has
    // grown past its headers.
    bool waitRecordingSound() {
        QSignalSpy reports(in.recorder(), &VoiceRecorder::durationChanged);
        const qint64 before = in.tempBytes();
        const bool sound = QTest::qWaitFor(
            [&] {
                return in.tempBytes() > before + 8192 ||
                       std::any_of(reports.cbegin(), reports.cend(), [](const QList<QVariant>& report) {
                           return report.at(0).toLongLong() > 0;
                       });
            },
            20000);
        if (!sound)
            ADD_FAILURE() << "no sound went into the recording (" << in.tempBytes() - before << " bytes, "
                          << reports.size() << " duration reports, recording " << in.recorder()->isRecording()
                          << ", finishing " << in.recorder()->isFinishing()
                          << "):" << stallReport().toStdString();
        return sound;
    }

    std::unique_ptr<CommunicationsView> view = std::make_unique<CommunicationsView>();
    CommunicationsViewInspector in{*view};
};

TEST_F(RecordingTest, ARecordingOfTheMicrophoneBecomesTheDraft) {
    in.selectConversation(QStringLiteral("direct:3"));
    in.recordButton()->click();
    ASSERT_TRUE(in.recording());
    EXPECT_EQ(in.recordButton()->text(), QStringLiteral("Parar gravação"));
    QTest::qWait(2500);
    in.recordButton()->click();
    ASSERT_TRUE(waitStopped());

    ASSERT_TRUE(in.drafts().contains(QStringLiteral("direct:3")));
    const auto draft = in.drafts().value(QStringLiteral("direct:3"));
    EXPECT_EQ(draft.mimeType, QStringLiteral("audio/ogg"));
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^audio-\\d{8}-\\d{6}\\.ogg$")).match(draft.fileName).hasMatch())
        << draft.fileName.toStdString();
    EXPECT_EQ(in.recordButton()->text(), QStringLiteral("Gravar áudio"));
    // The tone came through, not the silence a recorder without a sound server writes.
    EXPECT_GT(decode(draft.data, QStringLiteral("ogg")).peak, 0.1);
    // The file went with the staging; the draft lives in memory.
    EXPECT_TRUE(in.tempFiles().isEmpty()) << in.tempFiles().join(u' ').toStdString();
}

TEST_F(RecordingTest, TheCapStopsTheRecordingByDurationReportOrByTheScreensOwnClock) {
    in.selectConversation(QStringLiteral("direct:3"));
    in.recordButton()->click();
    ASSERT_TRUE(in.recording());
    ASSERT_TRUE(in.recordingTimer()->isActive());
    EXPECT_EQ(in.recordingTimer()->interval(), 120000);
    ASSERT_TRUE(waitRecordingSound());
    in.reportDuration(119999);
    EXPECT_EQ(in.recordButton()->text(), QStringLiteral("Parar · 119 s"));
    EXPECT_TRUE(in.recording());
    in.reportDuration(120000);
    ASSERT_TRUE(waitStopped());
    EXPECT_TRUE(in.drafts().contains(QStringLiteral("direct:3")));

    // A backend that never reports a duration: the screen's own clock ends it (shortened here,
    // and counted from the recorder's start, not from the press).
    in.drafts().clear();
    in.recordButton()->click();
    ASSERT_TRUE(in.recording());
    ASSERT_TRUE(waitRecordingSound());
    in.recordingTimer()->start(700);
    ASSERT_TRUE(waitStopped());
    EXPECT_TRUE(in.drafts().contains(QStringLiteral("direct:3")));
}

TEST_F(RecordingTest, LeavingTheConversationCancelsAndANewRecordingWaitsForTheOldOne) {
    in.selectConversation(QStringLiteral("direct:3"));
    in.recordButton()->click();
    ASSERT_TRUE(in.recording());
    QTest::qWait(700);
    in.selectConversation(QStringLiteral("direct:4"));
    EXPECT_FALSE(in.recording());
    // Pressed at once: either refused while the old recorder still stops, or a clean new recording.
    in.recordButton()->click();
    const bool startedAtOnce = in.recording();
    if (startedAtOnce) {
        ASSERT_TRUE(waitRecordingSound());
        in.recordButton()->click();
    }
    ASSERT_TRUE(waitStopped());
    EXPECT_FALSE(in.drafts().contains(QStringLiteral("direct:3")));
    EXPECT_EQ(in.drafts().contains(QStringLiteral("direct:4")), startedAtOnce);
    EXPECT_TRUE(in.tempFiles().isEmpty()) << in.tempFiles().join(u' ').toStdString();

    // Once stopped, recording works again.
    in.drafts().clear();
    in.recordButton()->click();
    ASSERT_TRUE(in.recording());
    ASSERT_TRUE(waitRecordingSound());
    in.recordButton()->click();
    ASSERT_TRUE(waitStopped());
    EXPECT_TRUE(in.drafts().contains(QStringLiteral("direct:4")));
    EXPECT_TRUE(in.tempFiles().isEmpty());
}

// The player's backend has been seen to hang in setSource now and then under load; whatever it
// does, the window's own thread only hands the calls over.
TEST_F(RecordingTest, PreviewingManyTimesNeverHoldsTheWindow) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("voz.wav"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(toneWav(1));
    file.close();
    in.selectConversation(QStringLiteral("direct:3"));
    in.stageFile(path);
    ASSERT_TRUE(in.previewButton()->isEnabled());

    // It does play: a running stream of this process reaches the sound server.
    in.previewButton()->click();
    ASSERT_NE(in.player(), nullptr);
    EXPECT_TRUE(in.player()->settle(30000));
    const QByteArray ours = QByteArrayLiteral("application.process.id = \"") +
                            QByteArray::number(QCoreApplication::applicationPid()) + '"';
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            QProcess list;
            list.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("sink-inputs")});
            list.waitForFinished(5000);
            // One block per stream; a paused (prerolled) stream is corked.
            for (const QByteArray& stream : list.readAllStandardOutput().split('#'))
                if (stream.contains(ours) && stream.contains("Corked: no"))
                    return true;
            return false;
        },
        10000));

    // Then many starts and stops in a row: the window's thread never waits for the backend, even
    // when the backend hangs for good (it may: that is the fault this guards against, so the
    // media thread is not required to settle afterwards).
    qint64 longest = 0;
    QElapsedTimer clock;
    for (int round = 0; round < 300; ++round) {
        clock.start();
        in.previewButton()->click();
        if (round % 3 == 2) {
            // Leaving and coming back stops the preview.
            in.selectConversation(QStringLiteral("direct:4"));
            in.selectConversation(QStringLiteral("direct:3"));
        }
        longest = std::max(longest, clock.elapsed());
        QTest::qWait(round % 7);
    }
    EXPECT_LT(longest, 250);
}

TEST_F(RecordingTest, StartingAndStoppingRecordingsNeverHoldsTheWindow) {
    in.selectConversation(QStringLiteral("direct:3"));
    qint64 longest = 0;
    QElapsedTimer clock;
    const auto press = [&] {
        clock.start();
        in.recordButton()->click();
        longest = std::max(longest, clock.elapsed());
    };
    constexpr int kRounds = 30;
    for (int round = 0; round < kRounds; ++round) {
        press();
        ASSERT_TRUE(in.recording());
        // The last recording runs until it holds sound, so that it leaves a draft.
        if (round + 1 < kRounds)
            QTest::qWait(20 + round % 5 * 20);
        else
            ASSERT_TRUE(waitRecordingSound());
        press();
        ASSERT_TRUE(waitStopped()) << round;
    }
    EXPECT_LT(longest, 250);
    EXPECT_TRUE(in.recorderSettled());
    EXPECT_TRUE(in.drafts().contains(QStringLiteral("direct:3")));
    EXPECT_TRUE(in.tempFiles().isEmpty()) << in.tempFiles().join(u' ').toStdString();
}

// libpulse's own latency setting for the streams this process opens while the object lives: a
// stream's first samples then come that late, as from a headset switching to its headset profile
// or on a loaded machine.
class SlowMicrophone {
public:
    explicit SlowMicrophone(int latencyMs) { qputenv("PULSE_LATENCY_MSEC", QByteArray::number(latencyMs)); }
    ~SlowMicrophone() { qunsetenv("PULSE_LATENCY_MSEC"); }
    SlowMicrophone(const SlowMicrophone&) = delete;
    SlowMicrophone& operator=(const SlowMicrophone&) = delete;
};

struct SlowStream {
    const char* name;
    int latencyMs;
    // How late the first sound must come for the row to show what it is about.
    qint64 firstSoundAtLeastMs;
};

class SlowMicrophoneTest : public RecordingTest, public ::testing::WithParamInterface<SlowStream> {};

// The user speaks from the press on: the draft holds the whole time the button was held, however
// late the stream's first sound came, and nothing says it was cut short.
TEST_P(SlowMicrophoneTest, TheDraftKeepsAllTheSoundFromThePressToTheStop) {
    const SlowStream stream = GetParam();
    in.selectConversation(QStringLiteral("direct:3"));
    const SlowMicrophone slow(stream.latencyMs);
    QElapsedTimer held;
    in.recordButton()->click();
    held.start();
    ASSERT_TRUE(in.recording());
    // When the first sound came, and how much of it.
    qint64 firstSoundMs = -1;
    qint64 firstSoundLengthMs = 0;
    QObject::connect(in.recorder(), &VoiceRecorder::durationChanged, view.get(), [&](qint64 ms) {
        if (ms > 0 && firstSoundMs < 0) {
            firstSoundMs = held.elapsed();
            firstSoundLengthMs = ms;
        }
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return firstSoundMs >= 0; }, 20000)) << stallReport().toStdString();
    EXPECT_GE(firstSoundMs, stream.firstSoundAtLeastMs);
    EXPECT_TRUE(in.recording());

    // The button is held for 14 s in all.
    QTest::qWait(int(std::max<qint64>(0, 14000 - held.elapsed())));
    const qint64 heldMs = held.elapsed();
    in.recordButton()->click();
    ASSERT_TRUE(waitStopped());
    ASSERT_TRUE(in.drafts().contains(QStringLiteral("direct:3")));
    const Decoded sound = decode(in.drafts().value(QStringLiteral("direct:3")).data, QStringLiteral("ogg"));
    EXPECT_GT(sound.peak, 0.1);
    const std::string figures = "held " + std::to_string(heldMs) + " ms, first sound after " +
                                std::to_string(firstSoundMs) + " ms, " + std::to_string(firstSoundLengthMs) +
                                " ms of it; the draft holds " + std::to_string(sound.ms) + " ms";
    EXPECT_GE(sound.ms, heldMs - firstSoundMs - 1000) << figures;
    // All of it, from the stream's opening (a moment after the press) to the stop, which the stream
    // delivers up to a whole latency later; and nothing after the stop.
    EXPECT_GE(sound.ms, heldMs - 1000) << figures;
    EXPECT_LE(sound.ms, heldMs + 300) << figures;
    EXPECT_FALSE(in.statusText().contains(QStringLiteral("interrompida")))
        << in.statusText().toStdString() << figures;
    std::cout << figures << std::endl;
    EXPECT_TRUE(in.tempFiles().isEmpty()) << in.tempFiles().join(u' ').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Latencies, SlowMicrophoneTest,
                         ::testing::Values(SlowStream{"FirstSoundAfterAbout2s", 1000, 1500},
                                           SlowStream{"FirstSoundAfterAbout3500ms", 1700, 2800}),
                         [](const ::testing::TestParamInfo<SlowStream>& row) {
                             return std::string(row.param.name);
                         });

// A stream that delivers a whole latency late still owes sound when its length reaches the cap:
// what it owes past the cap stays out of the file.
TEST_F(RecordingTest, ARecordingHoldsNoMoreThanItsLongestLength) {
    const SlowMicrophone slow(1000);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("capped.ogg"));
    VoiceRecorder recorder;
    QSignalSpy ended(&recorder, &VoiceRecorder::ended);
    QObject::connect(&recorder, &VoiceRecorder::durationChanged, &recorder, [&](qint64 ms) {
        if (ms >= 1500)
            recorder.stop();
    });
    recorder.record(path, 1500);
    ASSERT_TRUE(ended.wait(20000)) << stallReport().toStdString();
    EXPECT_EQ(ended.at(0).at(1).value<VoiceRecorder::Fault>(), VoiceRecorder::Fault::None);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Decoded sound = decode(file.readAll(), QStringLiteral("ogg"));
    EXPECT_GT(sound.peak, 0.1);
    EXPECT_GE(sound.ms, 1400);
    EXPECT_LE(sound.ms, 1530);
}

// A stop or a cancel at any moment of a slow stream's first seconds ends the recording and lets the
// microphone go; a stop keeps the sound until then, a cancel keeps nothing.
TEST_F(RecordingTest, StopsAndCancelsInTheFirstSecondsEndTheRecordingAndLetTheMicrophoneGo) {
    in.selectConversation(QStringLiteral("direct:3"));
    const SlowMicrophone slow(1000);
    for (const bool cancel : {false, true}) {
        for (const int afterMs : {0, 100, 500, 1500, 2500}) {
            SCOPED_TRACE((cancel ? "cancelled after " : "stopped after ") + std::to_string(afterMs) + " ms");
            in.drafts().clear();
            in.recordButton()->click();
            ASSERT_TRUE(in.recording());
            QTest::qWait(afterMs);
            QElapsedTimer ending;
            ending.start();
            if (cancel) {
                in.selectConversation(QStringLiteral("direct:4"));
                EXPECT_FALSE(in.recording());
                in.selectConversation(QStringLiteral("direct:3"));
            } else {
                in.recordButton()->click();
            }
            ASSERT_TRUE(waitStopped());
            // A stop waits a moment at most for what the stream owes.
            EXPECT_LT(ending.elapsed(), 8000);
            EXPECT_TRUE(QTest::qWaitFor([] { return ourCaptureStreams() == 0; }, 10000))
                << "the microphone is still held";
            EXPECT_TRUE(in.tempFiles().isEmpty()) << in.tempFiles().join(u' ').toStdString();
            if (cancel) {
                EXPECT_FALSE(in.drafts().contains(QStringLiteral("direct:3")));
            } else if (afterMs >= 1500) {
                // Stopped before the stream's first sound came, after its microphone heard something
                // (a stream with a long latency may take a while to open).
                ASSERT_TRUE(in.drafts().contains(QStringLiteral("direct:3")));
                const Decoded sound =
                    decode(in.drafts().value(QStringLiteral("direct:3")).data, QStringLiteral("ogg"));
                EXPECT_GT(sound.peak, 0.1);
                EXPECT_GE(sound.ms, afterMs - 1500);
                EXPECT_LE(sound.ms, afterMs + 300);
            }
        }
    }
}

// Without any microphone the screen says so and records nothing; the microphone comes back after.
TEST_F(RecordingTest, WithoutAMicrophoneTheScreenSaysSo) {
    in.selectConversation(QStringLiteral("direct:3"));
    ASSERT_TRUE(
        SoundEnvironment::pactl({QStringLiteral("unload-module"), QStringLiteral("module-remap-source")}));
    const auto microphones = [] {
        QStringList names;
        for (const QAudioDevice& device : QMediaDevices::audioInputs())
            names << QString::fromUtf8(device.id());
        return names;
    };
    ASSERT_TRUE(QTest::qWaitFor([] { return QMediaDevices::defaultAudioInput().isNull(); }, 10000))
        << microphones().join(u' ').toStdString();
    in.recordButton()->click();
    // The recorder finds out on its own thread.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !in.recording(); }, 10000));
    EXPECT_EQ(in.statusText(), QStringLiteral("Nenhum microfone disponível."));
    EXPECT_EQ(in.recordButton()->text(), QStringLiteral("Gravar áudio"));
    EXPECT_TRUE(in.tempFiles().isEmpty());

    ASSERT_TRUE(SoundEnvironment::pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                                         QStringLiteral("master=tonesink.monitor"),
                                         QStringLiteral("source_name=virtmic")}));
    ASSERT_TRUE(QTest::qWaitFor(
        [] {
            return SoundEnvironment::pactl(
                       {QStringLiteral("set-default-source"), QStringLiteral("virtmic")}) &&
                   QMediaDevices::defaultAudioInput().id() == "virtmic";
        },
        10000));
}

// Every thread of this process, now and to come, on one processor shared with a thread that never
// yields, for the life of the object: the media backend's threads then start late, as on a busy
// machine.
class OneBusyProcessor {
public:
    OneBusyProcessor() {
        CPU_ZERO(&before);
        sched_getaffinity(0, sizeof before, &before);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &before)) {
                CPU_SET(cpu, &one);
                break;
            }
        setEveryThread(one);
        spinner = std::thread([this] {
            while (!done.load(std::memory_order_relaxed)) {
            }
        });
    }
    ~OneBusyProcessor() {
        done = true;
        spinner.join();
        setEveryThread(before);
    }

private:
    static void setEveryThread(const cpu_set_t& set) {
        for (const QString& task :
             QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            sched_setaffinity(task.toInt(), sizeof set, &set);
    }
    cpu_set_t before;
    std::atomic<bool> done{false};
    std::thread spinner;
};

// The microphone's stream may start after the recorder has linked it, which the backend's source
// can take as already negotiated and then never send anything: a recording must hear the
// microphone however late its stream starts.
TEST_F(RecordingTest, EveryRecordingHearsTheMicrophoneOnABusyMachine) {
    in.selectConversation(QStringLiteral("direct:3"));
    OneBusyProcessor busy;
    for (int round = 0; round < 25; ++round) {
        in.recordButton()->click();
        ASSERT_TRUE(in.recording()) << round;
        ASSERT_TRUE(waitRecordingSound()) << round;
        in.recordButton()->click();
        ASSERT_TRUE(waitStopped()) << round;
        ASSERT_TRUE(in.drafts().contains(QStringLiteral("direct:3"))) << round;
        in.drafts().clear();
    }
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int result = RUN_ALL_TESTS();
    // Qt 6.4's PulseAudio engine is torn down by a static destructor while its own thread may still
    // be answering the server's news of the tone's end, which libpulse then aborts on. Every
    // recording has ended and been checked by now; the process ends without that teardown.
    std::fflush(nullptr);
    std::_Exit(result);
}
