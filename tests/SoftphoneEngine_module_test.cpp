// The SIP stack loads with the first engine, not with the program: this executable links the
// engine alone, as the program does, and reads its own memory map before and after.

#include "SoftphoneEngine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kalto {
namespace {

// File names (without directories) of every object mapped into this process.
std::set<std::string> mappedFiles() {
    std::ifstream maps("/proc/self/maps");
    EXPECT_TRUE(maps.is_open());
    std::set<std::string> names;
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t path = line.find('/');
        if (path != std::string::npos)
            names.insert(line.substr(line.rfind('/') + 1));
    }
    return names;
}

std::string startingWith(const std::set<std::string>& names, const std::string& prefix) {
    std::ostringstream found;
    for (const std::string& name : names) {
        if (name.rfind(prefix, 0) == 0)
            found << name << ' ';
    }
    return found.str();
}

std::string joined(const std::set<std::string>& names) {
    std::ostringstream text;
    for (const std::string& name : names)
        text << name << '\n';
    return text.str();
}

TEST(SoftphoneEngineModuleTest, TheStackLoadsWithTheFirstEngineAndStays) {
    const std::set<std::string> before = mappedFiles();
    for (const char* prefix : {"libpj", "libsrtp2", "libkalto_sip_engine", "libcrypto"})
        EXPECT_EQ(startingWith(before, prefix), "") << "mapped before any engine: " << prefix;

    {
        SoftphoneEngine engine({});
        const std::set<std::string> after = mappedFiles();
        EXPECT_NE(startingWith(after, "libkalto_sip_engine.so"), "") << joined(after);
        EXPECT_NE(startingWith(after, "libsrtp2"), "") << joined(after);
#ifndef KALTO_PJ_STATIC
        EXPECT_NE(startingWith(after, "libpjsua2"), "") << joined(after);
        EXPECT_NE(startingWith(after, "libpjsip.so"), "") << joined(after);
#endif

        // The module's exceptions reach the caller as the engine's own.
        try {
            engine.makeCall("1002");
            ADD_FAILURE() << "a call without a started engine was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Registre a conta antes de chamar");
        }
    }

    // Never unloaded: the stack is one per process, and a second engine finds it in place.
    EXPECT_NE(startingWith(mappedFiles(), "libkalto_sip_engine.so"), "");
    SoftphoneEngine second({});
    second.stop();
}

} // namespace
} // namespace kalto
