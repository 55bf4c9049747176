// The loader's refusals: what a failed load tells the user, and that a bare name never reaches
// the loader's search path.

#include "EngineModule.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kalto {
namespace {

std::string failureText(const std::vector<std::string>& paths) {
    try {
        engine_module::loadFrom(paths);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "<loaded>";
}

// The C++ library this test runs on: a real shared object without the engine's factory.
std::string mappedStandardLibrary() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t path = line.find('/');
        if (path != std::string::npos && line.find("/libstdc++.so", path) != std::string::npos)
            return line.substr(path);
    }
    return {};
}

TEST(EngineModuleTest, AFailedLoadNamesEveryPathTriedWithItsReason) {
    const std::string library = mappedStandardLibrary();
    ASSERT_FALSE(library.empty());
    const std::string missing = "/nonexistent/kalto/libkalto_sip_engine.so";
    const std::string notElf = std::string(KALTO_TEST_DATA_DIR) + "/chat_message_page.json";

    const std::string text = failureText({missing, notElf, library, "libkalto_sip_engine.so"});
    EXPECT_EQ(text.rfind("Não foi possível carregar o módulo SIP", 0), 0u) << text;
    EXPECT_NE(text.find("\n  " + missing + ": cannot open shared object file"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  " + notElf + ": "), std::string::npos) << text;
    // Already loaded under another name, which the loader's reason gives.
    EXPECT_NE(text.find("\n  " + library + ": "), std::string::npos) << text;
    EXPECT_NE(text.find(": undefined symbol: kalto_create_engine_backend"), std::string::npos) << text;
    EXPECT_NE(text.find("libkalto_sip_engine.so: caminho não absoluto"), std::string::npos) << text;
}

} // namespace
} // namespace kalto
