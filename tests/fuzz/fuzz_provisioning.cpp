#include "windows_provisioning.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto credentials = kalto::windows_provisioning::extractSipCredentials(text, "fallback");
    // An unread document must leave every other member at its initial value.
    if (!credentials.parsed && (!credentials.user.empty() || !credentials.password.empty()))
        __builtin_trap();
    if (credentials.parsed && credentials.password.empty())
        __builtin_trap();
    return 0;
}
