/*
 * Parses a RIFF/WAVE byte array into an audio format and its whole frames, then serves those
 * frames endlessly as a read-only device. readPcmWave walks the chunks in order, needs "fmt "
 * before "data", and stops at the first data chunk. PcmLoop restarts at the first frame on every
 * open and wraps its read position with a modulo.
 */
#include "PcmLoop.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace kalto::linux_app {

namespace {

// Reads without a bounds check: the chunk loop and the fmt size check keep each offset inside the
// array.
quint16 le16(const QByteArray& bytes, qsizetype at) {
    return qFromLittleEndian<quint16>(bytes.constData() + at);
}

quint32 le32(const QByteArray& bytes, qsizetype at) {
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

constexpr quint16 kIntegerPcm = 1;
constexpr quint16 kFloatPcm = 3;

// Encoding and bit depth pick the sample type, e.g. (1, 16) gives Int16; 24-bit integer yields
// Unknown, so the file is refused.
QAudioFormat::SampleFormat sampleFormat(quint16 encoding, quint16 bits) {
    if (encoding == kIntegerPcm && bits == 8)
        return QAudioFormat::UInt8;
    if (encoding == kIntegerPcm && bits == 16)
        return QAudioFormat::Int16;
    if (encoding == kIntegerPcm && bits == 32)
        return QAudioFormat::Int32;
    if (encoding == kFloatPcm && bits == 32)
        return QAudioFormat::Float;
    return QAudioFormat::Unknown;
}

} // namespace

std::optional<PcmSound> readPcmWave(const QByteArray& file) {
    if (file.size() < 12 || !file.startsWith("RIFF") || file.mid(8, 4) != "WAVE")
        return std::nullopt;
    std::optional<QAudioFormat> format;
    for (qsizetype at = 12; at + 8 <= file.size();) {
        const QByteArray id = file.mid(at, 4);
        const qsizetype size = le32(file, at + 4);
        const qsizetype body = at + 8;
        // A chunk claiming more bytes than remain means the file was cut short.
        if (size > file.size() - body)
            return std::nullopt;
        if (id == "fmt ") {
            if (size < 16)
                return std::nullopt;
            const quint16 channels = le16(file, body + 2);
            const quint32 rate = le32(file, body + 4);
            const QAudioFormat::SampleFormat sample = sampleFormat(le16(file, body), le16(file, body + 14));
            if (sample == QAudioFormat::Unknown || channels == 0 || rate == 0 || rate > 384000 ||
                channels > 8)
                return std::nullopt;
            QAudioFormat read;
            read.setSampleFormat(sample);
            read.setChannelCount(channels);
            read.setSampleRate(int(rate));
            format = read;
        } else if (id == "data") {
            // The format comes first in every file that players accept.
            if (!format)
                return std::nullopt;
            const qsizetype frameBytes = format->bytesPerFrame();
            // Drops a trailing partial frame: 16-bit stereo has 4-byte frames, so a 1003-byte
            // chunk keeps 1000.
            const qsizetype whole = size - size % frameBytes;
            if (whole == 0)
                return std::nullopt;
            return PcmSound{*format, file.mid(body, whole)};
        }
        // Chunks are padded to an even length.
        at = body + size + (size & 1);
    }
    return std::nullopt;
}

PcmLoop::PcmLoop(QByteArray frames, QObject* parent) : QIODevice(parent), frames(std::move(frames)) {}

// Writing is refused; each accepted open restarts at the first frame.
bool PcmLoop::open(OpenMode mode) {
    if (mode & WriteOnly)
        return false;
    position = 0;
    return QIODevice::open(mode);
}

qint64 PcmLoop::bytesAvailable() const {
    // Always a whole round ahead: the sink never sees an end.
    return frames.size() + QIODevice::bytesAvailable();
}

qint64 PcmLoop::readData(char* data, qint64 maxSize) {
    // Without frames the loop below would never advance and the modulo would divide by zero.
    if (frames.isEmpty())
        return 0;
    qint64 done = 0;
    while (done < maxSize) {
        // With 1000 frame bytes, position 900 and maxSize 250: 100 bytes, then a wrap to 0, then
        // 150, leaving position at 150.
        const qint64 chunk = std::min<qint64>(maxSize - done, frames.size() - position);
        std::memcpy(data + done, frames.constData() + position, size_t(chunk));
        done += chunk;
        position = (position + chunk) % frames.size();
    }
    return done;
}

qint64 PcmLoop::writeData(const char*, qint64) {
    return -1;
}

} // namespace kalto::linux_app
