// The bound on stderr as the process's writers meet it: long lines, lines written in several calls,
// several threads at once, a buffer that a library sets on stderr, the last words before a crash and
// writers that come after the static objects are gone at exit.

#include "SoftphoneEngine.h"
#include "StandardErrorBound.h"
#include "StandardErrorBound_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kalto {
namespace {

using testing::CapturedStderr;
using testing::lineOf;
using testing::linesOf;
using testing::writeLine;

constexpr char kExitChildVariable[] = "KALTO_STDERR_EXIT_CHILD";

// The exit test's child role, taken before main: lines written to stderr after the static objects
// made later than `writer` are destroyed, as Qt's exit-time logging and the SIP stack's threads do.
struct LateWriter {
    ~LateWriter() {
        for (int i = 0; i < 6; ++i)
            std::fprintf(stderr, "written during exit %d\n", i % 2);
    }
};

[[maybe_unused]] const bool exitChildRole = [] {
    if (std::getenv(kExitChildVariable) == nullptr)
        return false;
    static LateWriter writer;
    boundStandardError();
    for (int i = 0; i < 4; ++i)
        std::fprintf(stderr, "written before exit\n");
    // Held, as it may still become the repeat held back above: exit must let it out.
    std::fputs("written before", stderr);
    std::exit(0);
}();

// The rule alone: what goes out of the writers' text, in what order, without stdio or threads.
TEST(RepeatedLineBoundTest, EachWritersLinesAreJudgedWholeAndKeptApart) {
    constexpr std::uint64_t kExit = 0; // release() instead of a writer's text
    constexpr int kQuiet = int(RepeatedLineBound::kUnfinishedLineWait.count());
    struct Step {
        std::uint64_t writer;
        std::string text;
        int second = 0;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        std::string out;
    };
    const auto repeat = [](int times, std::vector<Step> steps) {
        std::vector<Step> all;
        for (int i = 0; i < times; ++i)
            all.insert(all.end(), steps.begin(), steps.end());
        return all;
    };
    const auto then = [](std::vector<Step> first, const std::vector<Step>& second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };
    const Row rows[] = {
        {"a line in three pieces is bounded as a whole",
         repeat(5, {{1, "ALSA lib: "}, {1, "underrun"}, {1, "\n"}}),
         "ALSA lib: underrun\n"
         "ALSA lib: underrun\n"
         "ALSA lib: underrun\n"},
        {"several lines in one piece", {{1, "a\na\na\na\nb\n"}}, "a\na\na\nb\n"},
        {"an unfinished line goes out at once", {{1, "last words"}}, "last words"},
        {"the start of a held-back repeat waits for the rest",
         then(repeat(3, {{1, "x: y\n"}}), {{1, "x: "}, {1, "z\n"}}), "x: y\nx: y\nx: y\nx: z\n"},
        {"another writer's line waits for the unfinished one on the output",
         {{1, "a"}, {2, "b\n"}, {1, "c\n"}},
         "ac\nb\n"},
        {"another writer's unfinished line waits too",
         {{1, "a"}, {2, "b"}, {1, "\n"}, {2, "c\n"}},
         "a\nbc\n"},
        {"a held-back repeat of another writer costs no wait",
         then(repeat(3, {{2, "r\n"}}), {{1, "a"}, {2, "r\n"}, {1, "\n"}}), "r\nr\nr\na\n"},
        {"a writer silent mid-line gives way after a while",
         {{1, "a"}, {2, "b\n", kQuiet - 1}, {2, "c\n", kQuiet}, {1, "d\n", kQuiet}},
         "a\nb\nc\nd\n"},
        {"a repeat in a later window brings the count", then(repeat(5, {{1, "r\n"}}), {{1, "r\n", 61}}),
         "r\nr\nr\n[2 more times: r]\nr\n"},
        {"the count never splits a line whose start is out",
         then(repeat(4, {{1, "s\n"}}), {{1, "s", 61}, {1, "\n", 61}}), "s\ns\ns\ns\n[1 more times: s]\n"},
        {"exit lets out all that is held, each line apart",
         {{1, "a"}, {2, "b\n"}, {3, "c"}, {kExit, ""}, {3, "d\n"}, {1, "e\n"}},
         "a\nb\nc\nd\ne\n"},
        {"after exit nothing waits", {{kExit, ""}, {1, "a"}, {2, "b\n"}}, "a\nb\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RepeatedLineBound bound;
        const auto start = RepeatedLineBound::Clock::now();
        std::string out;
        for (const Step& step : row.steps)
            out += step.writer == kExit
                       ? bound.release()
                       : bound.take(step.writer, step.text, start + std::chrono::seconds(step.second));
        EXPECT_EQ(out, row.out);
    }
}

// Each row writes its own text: the filter remembers lines for a minute across tests.
TEST(StandardErrorBoundTest, ALongLineCountsAsOneLineAndNeverGluesOntoTheNext) {
    struct Row {
        const char* name;
        std::size_t length;
        char fill;
        // How many of six copies come out; 0: not checked, only that each is whole.
        int shown;
    };
    const Row rows[] = {
        {"longer than stdio's own buffer", 5000, 'a', 3},
        {"longer than a single write of fprintf", 20000, 'b', 0},
    };
    boundStandardError();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string line(row.length, row.fill);
        const std::string after = std::string("after the ") + row.name;
        CapturedStderr captured;
        for (int i = 0; i < 6; ++i)
            std::fprintf(stderr, "%s\n", line.c_str());
        std::fprintf(stderr, "%s\n", after.c_str());
        const std::vector<std::string> lines = linesOf(captured.restore());

        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines.back() == after)
            << "the last line ends with: "
            << lines.back().substr(lines.back().size() > 80 ? lines.back().size() - 80 : 0);
        int copies = 0;
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            EXPECT_EQ(lines[i].size(), line.size()) << "line " << i << " is cut or glued";
            copies += lines[i] == line ? 1 : 0;
        }
        EXPECT_EQ(copies, int(lines.size()) - 1);
        if (row.shown > 0) {
            EXPECT_EQ(copies, row.shown);
        }
    }
}

// How a library may leave stderr: PipeWire's ALSA plugin makes it line buffered when the sound
// device opens; stdio then hands the filter each line in pieces.
struct Buffering {
    const char* name;
    void (*apply)();
};

char ownBuffer[4096];

const Buffering kBufferings[] = {
    {"unbuffered", [] {}},
    {"line buffered", [] { setlinebuf(stderr); }},
    {"line buffered with a size", [] { std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ); }},
    {"fully buffered in a buffer of the library's",
     [] { std::setvbuf(stderr, ownBuffer, _IOFBF, sizeof ownBuffer); }},
};

// Applies a buffering for its lifetime; stderr is unbuffered again afterwards, as the filter makes it.
class BufferedStderr {
public:
    explicit BufferedStderr(const Buffering& buffering) { buffering.apply(); }
    ~BufferedStderr() {
        std::fflush(stderr);
        std::setvbuf(stderr, nullptr, _IONBF, 0);
    }
};

// The lines that are not a count of repeats: earlier tests' lines leave the filter's table in later
// ones, with the count of what was held back of them.
std::vector<std::string> linesWithoutCounts(const std::string& text) {
    std::vector<std::string> lines;
    for (std::string& line : linesOf(text))
        if (!(line.starts_with("[") && line.find(" more times: ") != std::string::npos))
            lines.push_back(std::move(line));
    return lines;
}

// Each row writes its own text: the filter remembers lines for a minute across tests.
TEST(StandardErrorBoundTest, ARepeatedLineIsBoundedWhateverTheBufferingAndHoweverItIsWritten) {
    boundStandardError();
    for (const Buffering& buffering : kBufferings) {
        for (const bool inThreeCalls : {false, true}) {
            const std::string source = std::string(buffering.name) + (inThreeCalls ? " 3" : " 1");
            SCOPED_TRACE(source);
            const std::string after = "after the lines of " + source;
            std::string output;
            {
                CapturedStderr captured;
                {
                    BufferedStderr buffered(buffering);
                    for (int i = 0; i < 1000; ++i)
                        writeLine(inThreeCalls, source, "discarded first playback frame");
                    std::fprintf(stderr, "%s\n", after.c_str());
                }
                output = captured.restore();
            }
            const std::vector<std::string> lines = linesWithoutCounts(output);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back(), after);
            EXPECT_EQ(lines.size(), 4u) << output.substr(0, 2000);
            for (std::size_t i = 0; i + 1 < lines.size(); ++i)
                EXPECT_EQ(lines[i], lineOf(source, "discarded first playback frame"));
        }
    }
}

// Four threads write ALSA's lines at once: every line comes out whole and on its own, none is lost,
// and a repeat is bounded as from one thread. In a buffer that a library gave stderr, stdio itself
// mixes the pieces of lines written in several calls, so there each line is one call.
TEST(StandardErrorBoundTest, ThreadsWritingAtOnceKeepEachLineWholeAndApart) {
    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 500;
    struct Way {
        const Buffering& buffering;
        bool inThreeCalls;
    };
    const Way ways[] = {{kBufferings[0], true}, {kBufferings[1], true}, {kBufferings[3], false}};
    boundStandardError();
    for (const Way& way : ways) {
        for (const bool repeated : {false, true}) {
            const std::string row =
                std::string(way.buffering.name) + (repeated ? ", repeated lines" : ", distinct lines");
            SCOPED_TRACE(row);
            // The message ends with its text: on a stream buffered in one byte, stdio keeps a
            // call's last piece of one character until the next call, whichever thread makes it.
            const auto message = [&](int thread, int i) {
                return (repeated ? "warning " + std::to_string(i % 2) : "line " + std::to_string(i)) +
                       " of thread " + std::to_string(thread) + " in " + row;
            };
            std::string output;
            {
                CapturedStderr captured;
                {
                    BufferedStderr buffered(way.buffering);
                    std::vector<std::thread> threads;
                    for (int t = 0; t < kThreads; ++t)
                        threads.emplace_back([&, t] {
                            for (int i = 0; i < kLinesPerThread; ++i)
                                writeLine(way.inThreeCalls, "pcm.c", message(t, i));
                        });
                    for (std::thread& thread : threads)
                        thread.join();
                }
                output = captured.restore();
            }
            std::map<std::string, int> expected;
            for (int t = 0; t < kThreads; ++t)
                for (int i = 0; i < kLinesPerThread; ++i)
                    expected[lineOf("pcm.c", message(t, i))] = repeated ? 3 : 1;
            std::map<std::string, int> shown;
            int strangers = 0;
            for (const std::string& line : linesWithoutCounts(output)) {
                if (expected.count(line) == 0 && ++strangers <= 5)
                    ADD_FAILURE() << "cut or glued: " << line;
                ++shown[line];
            }
            EXPECT_EQ(strangers, 0);
            int wrong = 0;
            for (const auto& [line, count] : expected)
                if (shown[line] != count && ++wrong <= 5)
                    ADD_FAILURE() << line << ": shown " << shown[line] << " times, not " << count;
            EXPECT_EQ(wrong, 0);
        }
    }
}

// stderr was unbuffered before the filter came: what a crashing program wrote last, without its
// newline, must still reach the terminal or the journal.
TEST(StandardErrorBoundTest, TextWithoutANewlineIsOutBeforeACrash) {
    boundStandardError();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::fputs("the last words before the crash", stderr);
            std::abort();
        },
        "the last words before the crash");
}

// The filter outlives every static object: lines written during exit() must not touch freed memory.
// Checked by valgrind, or by AddressSanitizer in the sanitized build; the verdict is the child's
// exit status.
TEST(StandardErrorBoundTest, WritersDuringExitFindTheFilterWhole) {
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
#if defined(__SANITIZE_ADDRESS__)
    const std::string checker;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    const std::string checker;
#else
    const std::string checker = "valgrind --quiet --error-exitcode=97 ";
#endif
#else
    const std::string checker = "valgrind --quiet --error-exitcode=97 ";
#endif
    const std::string command = std::string(kExitChildVariable) + "=1 " + checker + "'" +
                                std::string(self, std::size_t(length)) + "' 2>&1";
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[4096];
    while (std::size_t read = std::fread(buffer, 1, sizeof buffer, child))
        output.append(buffer, read);
    const int status = ::pclose(child);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("written before exit\nwritten before\nwritten during exit 0\nwritten during "
                          "exit 1\n"),
              std::string::npos)
        << output;
}

} // namespace
} // namespace kalto
