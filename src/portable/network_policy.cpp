/*
 * Pure text checks used to pick SIP address families: whether a routing table in
 * /proc/net/ipv6_route form has a usable IPv6 default route, and whether one printed address may
 * be used.
 */
#include "network_policy.h"

#include <charconv>
#include <istream>
#include <sstream>
#include <string>

namespace kalto::network_policy {

bool hasIpv6DefaultRoute(std::istream& routes) {
    std::string line;
    while (std::getline(routes, line)) {
        std::istringstream fields(line);
        std::string field[10];
        bool complete = true;
        for (auto& f : field) {
            if (!(fields >> f)) {
                complete = false;
                break;
            }
        }
        if (!complete) {
            continue;
        }
        unsigned long flags = 0;
        const std::string& flagText = field[8];
        if (std::from_chars(flagText.data(), flagText.data() + flagText.size(), flags, 16).ec != std::errc()) {
            flags = 0;
        }
        // A default route has an all-zero destination and prefix length 00; flags that do not
        // parse read as 0, and the mask needs bit 0x1 set and bit 0x200 clear.
        if (field[0] == std::string(32, '0') && field[1] == "00" && field[9] != "lo" && (flags & 0x201UL) == 1) {
            return true;
        }
    }
    return false;
}

bool isUsableIpv6Address(std::string_view text) {
    if (text.empty() || text == "::" || text == "::1" || text.substr(0, 7) == "::ffff:") {
        return false;
    }
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    unsigned group = 0;
    const std::string_view first = text.substr(0, colon);
    if (!first.empty() && std::from_chars(first.data(), first.data() + first.size(), group, 16).ec != std::errc()) {
        group = 0;
    }
    // A first group with no leading hex digit reads as 0 and passes; fe80 through feff and ff00
    // through ffff fail, so "fe80::1" is refused and "2001:db8::1" is kept.
    if ((group & 0xFF80U) == 0xFE80U || (group & 0xFF00U) == 0xFF00U) {
        return false;
    }
    return true;
}

bool isUsableIpv4Address(std::string_view text) {
    return text != "0.0.0.0" && text.substr(0, 4) != "127." && text.substr(0, 8) != "169.254." &&
           text.substr(0, 8) != "192.0.0.";
}

} // namespace kalto::network_policy
