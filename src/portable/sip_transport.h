#pragma once

#include <string>

namespace kalto {

enum class SipTransport : int { Udp = 0, Tcp = 1, Tls = 2 };

// How the NAT-mode words configure the stack; see SoftphoneEngine::start.
enum class NatMode : int { Auto = 0, Stun = 1, Ice = 2, LegacyTcp = 3 };

// Strips every isspace() byte from both ends.
std::string trim(std::string text);

// The transport a configuration asks for. An empty transport falls back to the NAT-mode words
// ("tcp", "force tcp", ...). Throws std::invalid_argument "Transporte SIP inválido.".
SipTransport resolveSipTransport(std::string transport, std::string natMode);

// Turns a registrar or proxy server text into the URI handed to the stack: always "sip:", the
// fixed port of the transport (5060 or 5061), ";transport=" and, when asked, ";lr".
// Throws std::invalid_argument "Servidor SIP inválido.", "IPv6 SIP inválido." or
// "Use colchetes para um servidor SIP IPv6.".
std::string sipEndpointForTransport(std::string server, SipTransport transport, bool looseRouting);

// A dialled or transfer target as a SIP URI; the caller has validated the target already.
std::string buildSipUri(const std::string& target, const std::string& domain);

NatMode normalizeNatMode(const std::string& text);

} // namespace kalto
