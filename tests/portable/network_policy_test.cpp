/*
 * Tests the network policy checks: finding a usable IPv6 default route in ten-field route-table
 * text read from a stream, and sorting IPv4 and IPv6 address strings into usable and unusable.
 */
#include "network_policy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kalto::network_policy {
namespace {

const std::string kZeros(32, '0');

// Builds one ten-field line: destination, prefix length, source, source prefix, next hop, three
// fixed counters, flags and device. Each case then varies only the fields it tests.
std::string routeLine(const std::string& destination, const std::string& prefix, const std::string& flags,
                      const std::string& device) {
    return destination + " " + prefix + " " + kZeros + " 00 fe800000000000000000000000000001 00000400 00000001 " +
           "00000000 " + flags + " " + device + "\n";
}

bool routes(const std::string& text) {
    std::istringstream in(text);
    return hasIpv6DefaultRoute(in);
}

TEST(Ipv6DefaultRoute, ReadsRouteLines) {
    // The accepted shape is the all-zero destination with prefix 00, flags 3 and device eth0. Each
    // following line changes one field and must be rejected.
    EXPECT_TRUE(routes(routeLine(kZeros, "00", "00000003", "eth0")));
    EXPECT_FALSE(routes(routeLine(kZeros, "00", "00000003", "lo")));
    EXPECT_FALSE(routes(routeLine(kZeros, "00", "00000201", "eth0"))) << "reject route";
    EXPECT_FALSE(routes(routeLine(kZeros, "00", "00000002", "eth0"))) << "route down";
    EXPECT_FALSE(routes(routeLine(kZeros, "40", "00000003", "eth0"))) << "not a default prefix";
    EXPECT_FALSE(routes(routeLine("20010db8000000000000000000000000", "00", "00000003", "eth0")));
    EXPECT_FALSE(routes(routeLine(kZeros, "00", "zz", "eth0"))) << "unreadable flags read as 0";
    // The last field holds good flags, but the line is one field short, so it is rejected.
    EXPECT_FALSE(routes(kZeros + " 00 " + kZeros + " 00 " + kZeros + " 0 0 0 00000003\n")) << "nine fields";
    EXPECT_FALSE(routes(""));
}

TEST(Ipv6DefaultRoute, FindsRouteAmongOthers) {
    const std::string other = routeLine("fe800000000000000000000000000000", "40", "00000001", "eth0");
    // Other routes and a trailing unreadable line do not hide a match, and words after the device
    // are ignored.
    EXPECT_TRUE(routes(other + other + routeLine(kZeros, "00", "00000003", "wlan0 extra fields") + "garbage\n"));
    // Flags 00000001 also pass, while 00000002 and 00000201 above do not.
    EXPECT_TRUE(routes(other + routeLine(kZeros, "00", "00000001", "eth0")));
}

TEST(Ipv6DefaultRoute, FailedStreamHasNoRoute) {
    // A stream that failed to open reads as no route.
    std::ifstream missing("/nonexistent/ipv6_route");
    EXPECT_FALSE(hasIpv6DefaultRoute(missing));
}

TEST(AddressRules, Ipv6) {
    // fe7f::1 lies just below the rejected fe80, febf and fec0, and ff::1 expands to 00ff::1, so
    // neither is caught by the prefix checks below.
    for (const char* usable : {"2001:db8::5", "fd00::1", "fe7f::1", "ff::1"}) {
        EXPECT_TRUE(isUsableIpv6Address(usable)) << usable;
    }
    for (const char* unusable : {"fe80::1", "fec0::1", "febf::1", "ff02::1", "::1", "::", "::ffff:192.0.2.1", "",
                                 "2001db8"}) {
        EXPECT_FALSE(isUsableIpv6Address(unusable)) << unusable;
    }
}

TEST(AddressRules, Ipv4) {
    for (const char* usable : {"10.0.0.5", "192.168.1.10", "192.0.2.1", "1.127.0.1"}) {
        EXPECT_TRUE(isUsableIpv4Address(usable)) << usable;
    }
    for (const char* unusable : {"127.0.0.1", "169.254.3.4", "192.0.0.4", "0.0.0.0"}) {
        EXPECT_FALSE(isUsableIpv4Address(unusable)) << unusable;
    }
}

} // namespace
} // namespace kalto::network_policy
