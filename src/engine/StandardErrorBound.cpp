#include "SoftphoneEngine.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace kalto {

namespace {

using Clock = std::chrono::steady_clock;

// Each distinct line is written at most this often per window; what goes over is counted and the
// count written when the line comes again in a later window (or leaves the table).
constexpr int kLinesPerWindow = 3;
constexpr auto kWindow = std::chrono::seconds(60);
// Distinct lines remembered; the least recently seen one makes room for a new one.
constexpr std::size_t kRemembered = 32;
// How much of a line that comes in pieces is kept to count it; a longer one counts by its start.
constexpr std::size_t kLongestCountedLine = 64 * 1024;

struct SeenLine {
    std::string text; // newline included
    Clock::time_point windowStart{};
    Clock::time_point lastSeen{};
    int written = 0;
    std::uint64_t suppressed = 0;
};

// State of the filtering stream. stdio locks a stream for each call, so only one thread is in
// here at a time.
struct RepeatFilter {
    int fd = STDERR_FILENO;
    std::vector<SeenLine> seen;
    // What came of the current line before its newline. It went out as it came; the line is
    // counted once it is whole.
    std::string head;
};

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void summarise(int fd, SeenLine& line) {
    if (line.suppressed == 0)
        return;
    const std::string_view text(line.text.data(), line.text.size() - 1);
    writeAll(fd, "[" + std::to_string(line.suppressed) + " more times: " + std::string(text) + "]\n");
    line.suppressed = 0;
}

// The table's entry for this line, made when it is new; a repeat in a later window writes the
// count of what the earlier one held back.
SeenLine& remember(RepeatFilter& filter, std::string_view line) {
    const Clock::time_point now = Clock::now();
    auto found = std::find_if(filter.seen.begin(), filter.seen.end(),
                              [&](const SeenLine& seen) { return seen.text == line; });
    if (found == filter.seen.end()) {
        if (filter.seen.size() >= kRemembered) {
            auto oldest = std::min_element(
                filter.seen.begin(), filter.seen.end(),
                [](const SeenLine& a, const SeenLine& b) { return a.lastSeen < b.lastSeen; });
            summarise(filter.fd, *oldest);
            filter.seen.erase(oldest);
        }
        filter.seen.push_back(SeenLine{std::string(line), now, now, 0, 0});
        found = std::prev(filter.seen.end());
    }
    SeenLine& seen = *found;
    seen.lastSeen = now;
    if (now - seen.windowStart >= kWindow) {
        summarise(filter.fd, seen);
        seen.windowStart = now;
        seen.written = 0;
    }
    return seen;
}

void filterLine(RepeatFilter& filter, std::string_view line) {
    SeenLine& seen = remember(filter, line);
    if (seen.written < kLinesPerWindow) {
        ++seen.written;
        writeAll(filter.fd, line);
    } else {
        ++seen.suppressed;
    }
}

// A line whose start went out before its end came: it counts as written, whatever the window says.
void countWrittenLine(RepeatFilter& filter, std::string_view line) {
    ++remember(filter, line).written;
}

ssize_t filterWrite(void* cookie, const char* data, std::size_t size) {
    auto& filter = *static_cast<RepeatFilter*>(cookie);
    std::string_view rest(data, size);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
            // Nothing is held back: the last words before a crash must not be lost. Such a piece
            // is the start of a line written in several calls, or of one longer than stdio's
            // helper buffer.
            writeAll(filter.fd, rest);
            if (filter.head.size() < kLongestCountedLine)
                filter.head.append(rest);
            break;
        }
        const std::string_view piece = rest.substr(0, end + 1);
        if (filter.head.empty()) {
            filterLine(filter, piece);
        } else {
            // Its start is out already: the rest must follow, or the next line would be glued on.
            countWrittenLine(filter, filter.head + std::string(piece));
            writeAll(filter.fd, piece);
            filter.head.clear();
        }
        rest.remove_prefix(end + 1);
    }
    return static_cast<ssize_t>(size);
}

} // namespace

void boundStandardError() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Never destroyed: Qt's exit-time logging and the SIP stack's threads still write to
        // stderr after static objects are gone, and stderr keeps pointing here until the end.
        // Held by a static pointer, so that leak checkers see it as reachable.
        static RepeatFilter* const filter = new RepeatFilter;
        cookie_io_functions_t io{};
        io.write = &filterWrite;
        FILE* stream = fopencookie(filter, "w", io);
        if (!stream)
            return;
        // Unbuffered, as stderr itself: stdio holds nothing that a crash would lose. One fprintf
        // still arrives in one piece when it fits stdio's helper buffer.
        setvbuf(stream, nullptr, _IONBF, 0);
        std::fflush(stderr);
        // Every library that writes to stderr reads this one variable, so all of them go through
        // the filter; writes straight to descriptor 2 do not.
        stderr = stream;
    });
}

} // namespace kalto
