#pragma once

#include <iosfwd>
#include <string_view>

// Decides which address families can carry SIP on this host.
namespace kalto::network_policy {

// True when the routing table (the format of /proc/net/ipv6_route) lists a default route that is
// up, not a reject route and not on the loopback device. A failed stream reads as no route.
bool hasIpv6DefaultRoute(std::istream& routes);

// Address rules over the printed form of one interface address (no port, no brackets).
// The IPv6 text must already be lower-case.
bool isUsableIpv6Address(std::string_view text);
bool isUsableIpv4Address(std::string_view text);

} // namespace kalto::network_policy
