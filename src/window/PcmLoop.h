#pragma once

#include <QAudioFormat>
#include <QByteArray>
#include <QIODevice>

#include <optional>

namespace kalto::linux_app {

// A sound read whole from a PCM WAV file: what an audio sink needs to play it, and nothing that
// decodes on another thread.
struct PcmSound {
    QAudioFormat format;
    // Whole frames only.
    QByteArray frames;
};

// Integer PCM of 8, 16 or 32 bits, or 32-bit float; nothing (no sound) for anything else or for a
// file cut short.
std::optional<PcmSound> readPcmWave(const QByteArray& file);

// Hands out the same frames round and round, from the first one after every open, for an audio
// sink in pull mode. Read-only; never at its end.
class PcmLoop : public QIODevice {
public:
    PcmLoop(QByteArray frames, QObject* parent);

    bool open(OpenMode mode) override;
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 maxSize) override;

private:
    QByteArray frames;
    qsizetype position = 0;
};

} // namespace kalto::linux_app
