#include "StandardErrorBound.h"

#include "SoftphoneEngine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdio_ext.h>
#include <unistd.h>
#include <utility>

namespace kalto {

namespace {

std::string_view counted(std::string_view line) {
    return line.substr(0, RepeatedLineBound::kLongestCountedLine);
}

void appendCounted(std::string& text, std::string_view piece) {
    if (text.size() < RepeatedLineBound::kLongestCountedLine)
        text.append(piece.substr(0, RepeatedLineBound::kLongestCountedLine - text.size()));
}

} // namespace

std::string RepeatedLineBound::take(std::uint64_t writer, std::string_view text, Clock::time_point now) {
    auto found = std::find_if(unfinished_.begin(), unfinished_.end(),
                              [&](const Unfinished& line) { return line.writer == writer; });
    if (found == unfinished_.end()) {
        unfinished_.push_back(Unfinished{writer, {}, now});
        found = std::prev(unfinished_.end());
    }
    Unfinished& line = *found;
    std::string out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view piece = text.substr(0, end == text.npos ? text.npos : end + 1);
        text.remove_prefix(piece.size());
        if (end == text.npos)
            continueLine(line, piece, now, out);
        else
            finishLine(line, piece, now, out);
    }
    std::erase_if(unfinished_, [&](const Unfinished& unfinished) {
        return unfinished.text.empty() && onOutput_ != unfinished.writer;
    });
    return out;
}

std::string RepeatedLineBound::release() {
    holding_ = false;
    std::string held;
    for (Unfinished& line : unfinished_) {
        if (onOutput_ != line.writer && !line.text.empty()) {
            // Its writer may add to it later still; what comes after must not be glued on.
            held += std::exchange(line.text, {});
            held += '\n';
        }
    }
    std::string out;
    if (!held.empty() || !waiting_.empty())
        outputFree(Clock::time_point{}, out); // nothing waits any more: ends the line on the output
    out += held;
    std::erase_if(unfinished_,
                  [&](const Unfinished& line) { return line.text.empty() && onOutput_ != line.writer; });
    return out;
}

// The table's entry for this line, made when it is new; a repeat in a later window adds the count
// of what the earlier one held back to `out`, as does a line that leaves the table.
RepeatedLineBound::SeenLine& RepeatedLineBound::remember(std::string_view line, Clock::time_point now,
                                                         std::string& out) {
    const auto summarise = [&out](SeenLine& seen) {
        if (seen.suppressed == 0)
            return;
        std::string_view text = seen.text;
        if (text.ends_with('\n'))
            text.remove_suffix(1);
        out += "[" + std::to_string(seen.suppressed) + " more times: " + std::string(text) + "]\n";
        seen.suppressed = 0;
    };
    const std::string_view key = counted(line);
    auto found =
        std::find_if(seen_.begin(), seen_.end(), [&](const SeenLine& seen) { return seen.text == key; });
    if (found == seen_.end()) {
        if (seen_.size() >= kRemembered) {
            auto oldest =
                std::min_element(seen_.begin(), seen_.end(), [](const SeenLine& a, const SeenLine& b) {
                    return a.lastSeen < b.lastSeen;
                });
            summarise(*oldest);
            seen_.erase(oldest);
        }
        seen_.push_back(SeenLine{std::string(key), now, now, 0, 0});
        found = std::prev(seen_.end());
    }
    SeenLine& seen = *found;
    seen.lastSeen = now;
    if (now - seen.windowStart >= kWindow) {
        summarise(seen);
        seen.windowStart = now;
        seen.written = 0;
    }
    return seen;
}

// Whether an unfinished line may still become one that is held back in this window.
bool RepeatedLineBound::heldBack(std::string_view start, Clock::time_point now) const {
    const std::string_view key = counted(start);
    return std::any_of(seen_.begin(), seen_.end(), [&](const SeenLine& seen) {
        return seen.written >= kLinesPerWindow && now - seen.windowStart < kWindow &&
               seen.text.starts_with(key);
    });
}

// Whether text may go out now without being glued onto another writer's unfinished line. A writer
// that stays silent in its line's middle (or is gone) gives way: its line is ended here.
bool RepeatedLineBound::outputFree(Clock::time_point now, std::string& out) {
    if (!onOutput_)
        return true;
    const auto owner = std::find_if(unfinished_.begin(), unfinished_.end(),
                                    [&](const Unfinished& line) { return line.writer == *onOutput_; });
    if (owner != unfinished_.end()) {
        if (holding_ && now - owner->lastPiece < kUnfinishedLineWait)
            return false;
        owner->text.clear();
    }
    out += '\n';
    out += std::exchange(waiting_, {});
    onOutput_.reset();
    return true;
}

void RepeatedLineBound::continueLine(Unfinished& line, std::string_view piece, Clock::time_point now,
                                     std::string& out) {
    if (onOutput_ == line.writer) {
        out += piece;
        appendCounted(line.text, piece);
        line.lastPiece = now;
        return;
    }
    line.text += piece;
    if ((holding_ && heldBack(line.text, now)) || !outputFree(now, out))
        return;
    // Out at once, as on stderr itself: these may be the last words before a crash.
    out += line.text;
    line.text.resize(std::min(line.text.size(), kLongestCountedLine));
    line.lastPiece = now;
    onOutput_ = line.writer;
}

void RepeatedLineBound::finishLine(Unfinished& line, std::string_view piece, Clock::time_point now,
                                   std::string& out) {
    if (onOutput_ == line.writer) {
        // Its start is out: the rest follows at once, and the line counts as shown, whatever the
        // window says. What waited for its end comes after it.
        out += piece;
        appendCounted(line.text, piece);
        ++remember(line.text, now, out).written;
        out += std::exchange(waiting_, {});
        onOutput_.reset();
    } else {
        line.text += piece;
        std::string shown;
        SeenLine& seen = remember(line.text, now, shown);
        if (seen.written < kLinesPerWindow) {
            ++seen.written;
            shown += line.text;
        } else {
            ++seen.suppressed;
        }
        if (outputFree(now, out))
            out += shown;
        else
            waiting_ += shown;
    }
    line.text.clear();
}

namespace {

// State of the filtering stream. stdio locks the stream for each call, and the exit's release
// takes the same lock, so only one thread is in here at a time.
struct RepeatFilter {
    FILE* stream = nullptr;
    RepeatedLineBound bound;
};

// Never destroyed: Qt's exit-time logging and the SIP stack's threads still write to stderr after
// static objects are gone, and stderr keeps pointing here until the end. Held by a static pointer,
// so that leak checkers see it as reachable.
RepeatFilter* installed = nullptr;

void writeAll(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Numbers are never reused, so a thread that ends mid-line leaves no start to a later one.
std::uint64_t thisThread() {
    static std::atomic<std::uint64_t> last{0};
    thread_local const std::uint64_t self = ++last;
    return self;
}

ssize_t filterWrite(void* cookie, const char* data, std::size_t size) {
    auto& filter = *static_cast<RepeatFilter*>(cookie);
    // Unbuffered, or in stdio's single byte after a library set a mode without a buffer (as
    // PipeWire's setlinebuf does), each piece comes from the thread that wrote it. A buffer that a
    // library gave the stream mixes the threads' text before it comes here: only its order is left.
    const std::uint64_t writer = __fbufsize(filter.stream) > 1 ? 0 : thisThread();
    writeAll(filter.bound.take(writer, std::string_view(data, size), RepeatedLineBound::Clock::now()));
    return static_cast<ssize_t>(size);
}

void releaseAtExit() {
    flockfile(installed->stream);
    writeAll(installed->bound.release());
    funlockfile(installed->stream);
}

} // namespace

void boundStandardError() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto* const filter = new RepeatFilter;
        cookie_io_functions_t io{};
        io.write = &filterWrite;
        filter->stream = fopencookie(filter, "w", io);
        if (!filter->stream) {
            delete filter;
            return;
        }
        // Unbuffered, as stderr itself: stdio holds nothing that a crash would lose. One fprintf
        // still arrives in one piece when it fits stdio's helper buffer.
        setvbuf(filter->stream, nullptr, _IONBF, 0);
        installed = filter;
        std::atexit(&releaseAtExit);
        std::fflush(stderr);
        // Every library that writes to stderr reads this one variable, so all of them go through
        // the filter; writes straight to descriptor 2 do not.
        stderr = filter->stream;
    });
}

} // namespace kalto
