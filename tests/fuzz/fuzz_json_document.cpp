// Reads arbitrary bytes as one document, then walks the tree the way the searches do.
#include "windows_json.h"
#include "windows_provisioning.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const kalto::windows_json::Value value = kalto::windows_json::parseDocument(text);
        kalto::windows_provisioning::firstString(value, {"a", "id", ""});
        // The parser used on its own, as the catalogue loading does, must stop inside the text.
        kalto::windows_json::Parser parser{&text, 0};
        parser.parseValue();
        if (parser.position > text.size())
            __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
