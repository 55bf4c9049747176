/*
 * Turns configuration text into what the SIP stack is given: a transport taken from the transport
 * or NAT-mode words, a registrar or proxy URI rebuilt from a server text, a dial target as a URI,
 * and a NAT mode. Only the transport and server functions throw, and they throw
 * std::invalid_argument; the others map any text to a result.
 */
#include "sip_transport.h"

#include <cctype>
#include <stdexcept>
#include <string_view>

namespace kalto {
namespace {

// Byte-wise tolower: ASCII letters only, UTF-8 sequences untouched (their bytes are >= 0x80).
std::string lowered(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Strips only the given bytes from both ends; a text made only of those bytes, or an empty one,
// gives the empty string.
std::string stripBytes(const std::string& text, std::string_view bytes) {
    const auto first = text.find_first_not_of(bytes);
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(bytes);
    return text.substr(first, last - first + 1);
}

[[noreturn]] void invalidServer() { throw std::invalid_argument("Servidor SIP inválido."); }
[[noreturn]] void invalidIpv6() { throw std::invalid_argument("IPv6 SIP inválido."); }

const char* transportWord(SipTransport transport) {
    switch (transport) {
    case SipTransport::Tls:
        return "tls";
    case SipTransport::Tcp:
        return "tcp";
    case SipTransport::Udp:
        break;
    }
    return "udp";
}

} // namespace

std::string trim(std::string text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// A non-empty transport must be one of the three words, in any ASCII case, or it throws. Only an
// empty one reads the NAT mode, where unknown words give Udp, so ("", " Force TCP\n") gives Tcp.
SipTransport resolveSipTransport(std::string transport, std::string natMode) {
    const std::string word = lowered(std::move(transport));
    if (word.size() == 3) {
        if (word == "tls") {
            return SipTransport::Tls;
        }
        if (word == "tcp") {
            return SipTransport::Tcp;
        }
        if (word == "udp") {
            return SipTransport::Udp;
        }
    } else if (word.empty()) {
        const std::string mode = stripBytes(lowered(std::move(natMode)), " \t\r\n");
        if (mode == "tcp" || mode == "force tcp" || mode == "forçar tcp" || mode == "força tcp" ||
            mode == "forcar tcp") {
            return SipTransport::Tcp;
        }
        return SipTransport::Udp;
    }
    throw std::invalid_argument("Transporte SIP inválido.");
}

std::string sipEndpointForTransport(std::string server, SipTransport transport, bool looseRouting) {
    if (server.empty() || server.find("://") != std::string::npos ||
        server.find_first_of(std::string_view("\r\n <>\t", 6)) != std::string::npos) {
        invalidServer();
    }

    // The scheme is the text before the first colon, so "SIP:pbx" and "sips:pbx" lose their prefix
    // while "pbx:5080" keeps all of it; a sips server still comes out as sip.
    const std::string scheme = lowered(server.substr(0, server.find(':')));
    if (scheme == "sips") {
        server.erase(0, 5);
    } else if (scheme == "sip") {
        server.erase(0, 4);
    }

    const auto restStart = server.find_first_of(";?");
    std::string hostPart = server.substr(0, restStart);
    const std::string rest = restStart == std::string::npos ? std::string() : server.substr(restStart);

    // The last @ splits the user from the host; userPart keeps that @ and is copied verbatim, and
    // a text ending in @ throws.
    const auto at = hostPart.rfind('@');
    const std::size_t hostStart = at == std::string::npos ? 0 : at + 1;
    if (hostStart >= hostPart.size()) {
        invalidServer();
    }
    const std::string userPart = hostPart.substr(0, hostStart);
    std::string host = hostPart.substr(hostStart);

    // A bracketed host needs text inside the brackets and may be followed only by a port, which is
    // dropped. An unbracketed host loses its one port, and a second colon throws.
    if (host.front() == '[') {
        const auto close = host.find(']', 1);
        if (close == std::string::npos || close == 1) {
            invalidIpv6();
        }
        if (close + 1 < host.size() && host[close + 1] != ':') {
            invalidIpv6();
        }
        host.erase(close + 1);
    } else {
        const auto colon = host.find(':');
        if (colon != std::string::npos) {
            if (host.find(':', colon + 1) != std::string::npos) {
                throw std::invalid_argument("Use colchetes para um servidor SIP IPv6.");
            }
            host.erase(colon);
        }
        if (host.find_first_of("[]/") != std::string::npos) {
            invalidServer();
        }
    }
    if (host.empty()) {
        invalidServer();
    }

    const auto question = rest.find('?');
    const std::string headers = question == std::string::npos ? std::string() : rest.substr(question);
    const std::string params = rest.substr(0, question);

    std::string kept;
    bool hasLr = false;
    std::size_t pos = 0;
    // Each pass takes the segment after a semicolon. Empty segments and any transport parameter,
    // whatever its case, are dropped; the rest keep their text and order.
    while (pos < params.size()) {
        const auto next = params.find(';', pos + 1);
        const std::string segment =
            params.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        pos = next == std::string::npos ? params.size() : next;
        if (segment.empty()) {
            continue;
        }
        const std::string name = lowered(segment.substr(0, segment.find('=')));
        if (name == "transport") {
            continue;
        }
        if (name == "lr") {
            hasLr = true;
        }
        kept += ';';
        kept += segment;
    }

    // Example: "SIPS:u@[2001:db8::1]:5070;transport=udp;lr?x=y" with Tls and loose routing gives
    // "sip:u@[2001:db8::1]:5061;lr;transport=tls?x=y", with no second lr.
    std::string uri = "sip:";
    uri += userPart;
    uri += host;
    uri += transport == SipTransport::Tls ? ":5061" : ":5060";
    uri += kept;
    uri += ";transport=";
    uri += transportWord(transport);
    if (looseRouting && !hasLr) {
        uri += ";lr";
    }
    uri += headers;
    return uri;
}

std::string buildSipUri(const std::string& target, const std::string& domain) {
    // Only a lower-case "sip:" prefix passes through unchanged; a bare "1001" with domain "pbx"
    // gives "sip:1001@pbx".
    if (target.rfind("sip:", 0) == 0) {
        return target;
    }
    if (target.find('@') != std::string::npos) {
        return "sip:" + target;
    }
    return "sip:" + target + "@" + domain;
}

NatMode normalizeNatMode(const std::string& text) {
    const std::string mode = lowered(trim(text));
    if (mode == "stun") {
        return NatMode::Stun;
    }
    if (mode == "ice") {
        return NatMode::Ice;
    }
    if (mode == "force tcp" || mode == "força tcp" || mode == "forcar tcp" || mode == "tcp") {
        return NatMode::LegacyTcp;
    }
    return NatMode::Auto;
}

} // namespace kalto
