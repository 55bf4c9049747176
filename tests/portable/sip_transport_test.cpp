/*
 * Tests the SIP transport helpers: picking UDP, TCP or TLS from a transport word with a NAT-mode
 * word as fallback, turning a server string into a SIP URI with port, transport and optional lr,
 * building a user URI, reading NAT modes, and trimming. Parameterised suites use each row's name
 * as the test suffix. Error rows are checked by the exact text of the std::invalid_argument
 * thrown.
 */
#include "sip_transport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kalto {
namespace {

// A non-empty transport word decides on its own, as the UDP row with force tcp shows; natMode is
// read only when transport is empty.
struct TransportCase {
    const char* name;
    std::string transport;
    std::string natMode;
    SipTransport expected;
};

class ResolveTransport : public ::testing::TestWithParam<TransportCase> {};

TEST_P(ResolveTransport, PicksTransport) {
    const auto& c = GetParam();
    EXPECT_EQ(resolveSipTransport(c.transport, c.natMode), c.expected);
}

// The NAT fallback accepts the Portuguese and English force-TCP phrasings and a plain tcp after
// trimming tabs and line ends. The upper-case Ç is not lowered and a vertical tab is not trimmed
// here, unlike trim, so both fall back to UDP, as does any other word.
INSTANTIATE_TEST_SUITE_P(
    Words, ResolveTransport,
    ::testing::Values(TransportCase{"upper_udp_ignores_nat", "UDP", "force tcp", SipTransport::Udp},
                      TransportCase{"mixed_case_tls", "Tls", "", SipTransport::Tls},
                      TransportCase{"tcp", "tcp", "", SipTransport::Tcp},
                      TransportCase{"nat_forca_tcp_padded", "", "  Força TCP\n", SipTransport::Tcp},
                      TransportCase{"nat_forcar_tcp", "", "forçar tcp", SipTransport::Tcp},
                      TransportCase{"nat_force_tcp", "", "force tcp", SipTransport::Tcp},
                      TransportCase{"nat_forcar_ascii", "", "forcar tcp", SipTransport::Tcp},
                      TransportCase{"nat_plain_tcp_tabbed", "", "\ttcp\r", SipTransport::Tcp},
                      TransportCase{"nat_upper_cedilla_not_lowered", "", "FORÇA TCP", SipTransport::Udp},
                      TransportCase{"nat_vertical_tab_not_stripped", "", "\vtcp", SipTransport::Udp},
                      TransportCase{"nat_ice", "", "ice", SipTransport::Udp},
                      TransportCase{"both_empty", "", "", SipTransport::Udp}),
    [](const auto& info) { return std::string(info.param.name); });

// The word is only case-folded, not trimmed, so padded or longer names throw this fixed message.
TEST(ResolveTransport, RejectsUnknownWords) {
    for (const char* word : {"tcp ", "sctp", "ws", " udp", "tlsx"}) {
        try {
            resolveSipTransport(word, "");
            ADD_FAILURE() << "accepted '" << word << "'";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Transporte SIP inválido.") << word;
        }
    }
}

struct EndpointCase {
    const char* name;
    std::string server;
    SipTransport transport;
    bool looseRouting;
    std::string expected; // empty when an error is expected
    std::string error;
};

class SipEndpoint : public ::testing::TestWithParam<EndpointCase> {};

// Rows with an empty error compare the URI; the rest must throw invalid_argument with exactly that
// text.
TEST_P(SipEndpoint, NormalisesServer) {
    const auto& c = GetParam();
    if (c.error.empty()) {
        EXPECT_EQ(sipEndpointForTransport(c.server, c.transport, c.looseRouting), c.expected);
        return;
    }
    try {
        const auto uri = sipEndpointForTransport(c.server, c.transport, c.looseRouting);
        ADD_FAILURE() << "expected an error, got " << uri;
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
    }
}

// Exact messages for a malformed server, a malformed bracketed literal, and an IPv6 host given
// without brackets.
const std::string kBadServer = "Servidor SIP inválido.";
const std::string kBadIpv6 = "IPv6 SIP inválido.";
const std::string kBrackets = "Use colchetes para um servidor SIP IPv6.";

// These rows show the rules. sip: is added, and SIPS: becomes sip:. Any given port is replaced by
// 5060, or 5061 for TLS. A transport parameter is dropped and a lower-case one appended after the
// other parameters. Empty segments vanish and headers after ? stay last. lr is appended only when
// asked and no lr parameter exists, in any case or with a value. The host starts after the last @.
// Spaces, angle brackets, line breaks, slashes, URL schemes and an empty host are rejected.
INSTANTIATE_TEST_SUITE_P(
    Servers, SipEndpoint,
    ::testing::Values(
        EndpointCase{"plain_udp", "sip:pbx", SipTransport::Udp, false, "sip:pbx:5060;transport=udp", ""},
        EndpointCase{"bare_host_tls_port_5061", "pbx", SipTransport::Tls, false, "sip:pbx:5061;transport=tls", ""},
        EndpointCase{"loose_routing_added", "sip:pbx", SipTransport::Udp, true, "sip:pbx:5060;transport=udp;lr", ""},
        EndpointCase{"sips_port_and_transport_replaced", "SIPS:pbx:5080;transport=tcp;lr", SipTransport::Tcp, true,
                     "sip:pbx:5060;lr;transport=tcp", ""},
        EndpointCase{"upper_lr_kept_not_doubled", "sip:pbx;Transport=TLS;LR", SipTransport::Udp, true,
                     "sip:pbx:5060;LR;transport=udp", ""},
        EndpointCase{"empty_segments_dropped", "sip:pbx;;maddr=10.0.0.1", SipTransport::Tcp, false,
                     "sip:pbx:5060;maddr=10.0.0.1;transport=tcp", ""},
        EndpointCase{"user_params_and_headers", "sip:100@pbx:5070;user=phone?X-Test=1", SipTransport::Udp, false,
                     "sip:100@pbx:5060;user=phone;transport=udp?X-Test=1", ""},
        EndpointCase{"ipv6_literal_port_dropped", "[2001:db8::1]:5061", SipTransport::Tls, true,
                     "sip:[2001:db8::1]:5061;transport=tls;lr", ""},
        EndpointCase{"trailing_question_mark_kept", "sip:pbx?", SipTransport::Udp, false,
                     "sip:pbx:5060;transport=udp?", ""},
        EndpointCase{"trailing_semicolon_dropped", "sip:pbx;", SipTransport::Udp, false, "sip:pbx:5060;transport=udp",
                     ""},
        EndpointCase{"lr_with_value_counts_as_present", "pbx;lr=on", SipTransport::Udp, true,
                     "sip:pbx:5060;lr=on;transport=udp", ""},
        EndpointCase{"lr_prefix_is_not_lr", "pbx;lrx", SipTransport::Udp, true, "sip:pbx:5060;lrx;transport=udp;lr",
                     ""},
        EndpointCase{"last_at_sign_starts_host", "a@b@pbx", SipTransport::Udp, false,
                     "sip:a@b@pbx:5060;transport=udp", ""},
        EndpointCase{"unbracketed_ipv6", "2001:db8::1", SipTransport::Udp, false, "", kBrackets},
        EndpointCase{"empty_ipv6_literal", "[]", SipTransport::Udp, false, "", kBadIpv6},
        EndpointCase{"junk_after_ipv6_literal", "[::1]x", SipTransport::Udp, false, "", kBadIpv6},
        EndpointCase{"unclosed_ipv6_literal", "sip:[::1", SipTransport::Udp, false, "", kBadIpv6},
        EndpointCase{"scheme_only", "sip:", SipTransport::Udp, false, "", kBadServer},
        EndpointCase{"user_without_host", "sip:100@", SipTransport::Udp, false, "", kBadServer},
        EndpointCase{"url_scheme", "udp://pbx", SipTransport::Udp, false, "", kBadServer},
        EndpointCase{"space_inside", "pbx server", SipTransport::Udp, false, "", kBadServer},
        EndpointCase{"angle_bracket", "<sip:pbx>", SipTransport::Udp, false, "", kBadServer},
        EndpointCase{"line_feed_injection", "pbx\r\nVia: x", SipTransport::Udp, false, "", kBadServer},
        EndpointCase{"path", "pbx/path", SipTransport::Udp, false, "", kBadServer},
        EndpointCase{"port_without_host", "sip::5060", SipTransport::Udp, false, "", kBadServer},
        EndpointCase{"empty", "", SipTransport::Udp, false, "", kBadServer}),
    [](const auto& info) { return std::string(info.param.name); });

// The sip: prefix is added only when absent, and @pbx only when the user part has no @. A URI that
// already holds both is returned unchanged.
TEST(BuildSipUri, AddsSchemeAndDomainOnlyWhereMissing) {
    EXPECT_EQ(buildSipUri("1234", "pbx"), "sip:1234@pbx");
    EXPECT_EQ(buildSipUri("1234@other", "pbx"), "sip:1234@other");
    EXPECT_EQ(buildSipUri("sip:1001@host;transport=tcp", "pbx"), "sip:1001@host;transport=tcp");
    // The prefix test is case-sensitive.
    EXPECT_EQ(buildSipUri("SIP:100", "pbx"), "sip:SIP:100@pbx");
}

// Words are trimmed of every isspace byte and case-folded. TCP phrasings map to LegacyTcp, and
// anything unrecognised, empty included, maps to Auto.
TEST(NormalizeNatMode, ReadsWords) {
    EXPECT_EQ(normalizeNatMode("  STUN \t"), NatMode::Stun);
    EXPECT_EQ(normalizeNatMode("Ice"), NatMode::Ice);
    for (const char* word : {"TCP", "force tcp", "forcar tcp", "força tcp", "\v tcp \f"}) {
        EXPECT_EQ(normalizeNatMode(word), NatMode::LegacyTcp) << word;
    }
    // Unlike the transport reader, "forçar tcp" is not a NAT mode.
    for (const char* word : {"forçar tcp", "turn", ""}) {
        EXPECT_EQ(normalizeNatMode(word), NatMode::Auto) << word;
    }
}

// Both ends lose all six isspace bytes, inner spaces stay, and an all-blank string becomes empty.
TEST(Trim, StripsEveryIsspaceByte) {
    EXPECT_EQ(trim(" \t\n\v\f\rPCMA \r\n"), "PCMA");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim("a b"), "a b");
}

} // namespace
} // namespace kalto
