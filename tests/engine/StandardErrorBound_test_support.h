#pragma once

// Descriptor 2 caught in a file, for the tests of the bound on stderr.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kalto::testing {

// Descriptor 2 goes to a file while this lives.
class CapturedStderr {
public:
    CapturedStderr() {
        char name[] = "/tmp/kalto-stderr-XXXXXX";
        const int file = ::mkstemp(name);
        path_ = name;
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    ~CapturedStderr() {
        restore();
        ::unlink(path_.c_str());
    }
    std::string restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
        std::ifstream file(path_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    std::string path_;
    int saved_ = -1;
};

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// One line, in one call or as ALSA's error handler writes it: prefix, message, newline.
inline void writeLine(bool inThreeCalls, const std::string& source, const std::string& message) {
    if (!inThreeCalls) {
        std::fprintf(stderr, "ALSA lib %s:42:(write) %s\n", source.c_str(), message.c_str());
        return;
    }
    std::fprintf(stderr, "ALSA lib %s:%i:(%s) ", source.c_str(), 42, "write");
    std::fprintf(stderr, "%s", message.c_str());
    std::putc('\n', stderr);
}

inline std::string lineOf(const std::string& source, const std::string& message) {
    return "ALSA lib " + source + ":42:(write) " + message;
}

} // namespace kalto::testing
