#pragma once

// The rule behind boundStandardError(), apart from stdio: text in, what goes out now.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kalto {

// Bounds repeated lines of text that several writers (threads) hand over in pieces of any size.
// A line is judged whole, once its newline comes, whoever else writes meanwhile, and each writer's
// lines stay whole and apart. What is unfinished goes out at once, as stderr's own text does,
// unless it may still become a repeat that is held back, or another writer's unfinished line is out
// (then it waits for that line's end); all that is held goes out at exit. Not thread-safe: the
// caller serialises.
class RepeatedLineBound {
public:
    using Clock = std::chrono::steady_clock;

    // Each distinct line is written at most this often per window; what goes over is counted and
    // the count written when the line comes again in a later window (or leaves the table).
    static constexpr int kLinesPerWindow = 3;
    static constexpr auto kWindow = std::chrono::seconds(60);
    // Distinct lines remembered; the least recently seen one makes room for a new one.
    static constexpr std::size_t kRemembered = 32;
    // How much of a line is kept to tell it from others; a longer one counts by its start.
    static constexpr std::size_t kLongestCountedLine = 64 * 1024;
    // A writer silent this long in the middle of a line it started on the output lets the others'
    // lines through: its line is ended there and its rest comes on a line of its own.
    static constexpr auto kUnfinishedLineWait = std::chrono::seconds(5);

    // Text that `writer` wrote at `now`; returns what goes out now, in order.
    std::string take(std::uint64_t writer, std::string_view text, Clock::time_point now);
    // At exit: all that is held. From then on nothing is held.
    std::string release();

private:
    struct SeenLine {
        std::string text; // up to kLongestCountedLine, newline included
        Clock::time_point windowStart{};
        Clock::time_point lastSeen{};
        int written = 0;
        std::uint64_t suppressed = 0;
    };
    struct Unfinished {
        std::uint64_t writer = 0;
        // Held: all of it. On the output: as much as counts.
        std::string text;
        Clock::time_point lastPiece{};
    };

    SeenLine& remember(std::string_view line, Clock::time_point now, std::string& out);
    bool heldBack(std::string_view start, Clock::time_point now) const;
    bool outputFree(Clock::time_point now, std::string& out);
    void continueLine(Unfinished& line, std::string_view piece, Clock::time_point now, std::string& out);
    void finishLine(Unfinished& line, std::string_view piece, Clock::time_point now, std::string& out);

    std::vector<SeenLine> seen_;
    std::vector<Unfinished> unfinished_;
    // Whose unfinished line is on the output: the next text there must be its rest.
    std::optional<std::uint64_t> onOutput_;
    // Whole lines that came while another writer's line was unfinished on the output.
    std::string waiting_;
    bool holding_ = true;
};

} // namespace kalto
