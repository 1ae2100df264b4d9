// The identity a sender is counted by: IPv4 as it is, IPv6 by its /56, a
// mapped IPv4 address as IPv4, anything else as its own text.
#include "common/host_identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace gr {
namespace {

// Runs sample addresses through hostIdentity and checks the result from two sides: the table
// covers the kind and the canonical text, the second test the raw bytes and whether two addresses
// share an identity. The text cases include near misses, such as a trailing space, an octet of 256
// or a leading zero, which must come back unchanged.
TEST(HostIdentity, Ipv4AsItIsIpv6ByItsSlash56AndOtherTextAsItself) {
    const struct {
        const char* address;
        HostIdentity::Kind kind;
        const char* text;
    } cases[] = {
        {"192.0.2.7", HostIdentity::kIpv4, "192.0.2.7"},
        {"10.0.0.1", HostIdentity::kIpv4, "10.0.0.1"},
        {"::ffff:192.0.2.7", HostIdentity::kIpv4, "192.0.2.7"},
        {"::FFFF:c000:0207", HostIdentity::kIpv4, "192.0.2.7"},
        {"2001:db8:ab:cd12::1", HostIdentity::kIpv6Prefix, "2001:db8:ab:cd00::/56"},
        {"2001:db8:ab:cdff:ffff:ffff:ffff:ffff", HostIdentity::kIpv6Prefix,
         "2001:db8:ab:cd00::/56"},
        {"2001:0DB8:00AB:CD00:0000:0000:0000:0000", HostIdentity::kIpv6Prefix,
         "2001:db8:ab:cd00::/56"},
        {"2001:db8:ab:ce00::1", HostIdentity::kIpv6Prefix, "2001:db8:ab:ce00::/56"},
        {"::1", HostIdentity::kIpv6Prefix, "::/56"},
        {"", HostIdentity::kText, ""},
        {"unix:", HostIdentity::kText, "unix:"},
        {"fe80::1%eth0", HostIdentity::kText, "fe80::1%eth0"},
        {"192.0.2.7 ", HostIdentity::kText, "192.0.2.7 "},
        {"192.0.2.256", HostIdentity::kText, "192.0.2.256"},
        {"010.0.0.1", HostIdentity::kText, "010.0.0.1"},
        {"2001:db8:ab:cd12::1:2:3:4:5:6:7:8:9:10:11:12:13:14", HostIdentity::kText,
         "2001:db8:ab:cd12::1:2:3:4:5:6:7:8:9:10:11:12:13:14"},
    };
    // The last case has 50 characters, more than hostIdentity's 47-byte buffer can take, so it
    // returns as text before any parsing.
    for (const auto& c : cases) {
        const HostIdentity id = hostIdentity(c.address);
        EXPECT_EQ(id.kind, c.kind) << c.address;
        EXPECT_EQ(id.text, c.text) << c.address;
    }
}

TEST(HostIdentity, BytesHoldTheAddressOrTheClearedPrefix) {
    const HostIdentity v4 = hostIdentity("::ffff:10.1.2.3");
    const uint8_t four[4] = {10, 1, 2, 3};
    EXPECT_EQ(memcmp(v4.bytes, four, 4), 0);
    // Only four bytes are copied for a mapped address; the rest keep their zero initialisation.
    EXPECT_EQ(v4.bytes[4], 0);
    const HostIdentity v6 = hostIdentity("2001:db8:ab:cd12:ffff::1");
    // Seven bytes make the 56 bits; the unlisted nine are zero, so 0x12 and everything after it
    // must have been cleared.
    const uint8_t prefix[16] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0xab, 0xcd};
    EXPECT_EQ(memcmp(v6.bytes, prefix, 16), 0);
    // Two addresses of one /56 are one identity, the next /56 another.
    EXPECT_EQ(hostIdentity("2001:db8:ab:cd00::").text, hostIdentity("2001:db8:ab:cdfe::9").text);
    // 0xcd and 0xce differ in the seventh byte, the last one inside the prefix.
    EXPECT_NE(hostIdentity("2001:db8:ab:cd00::").text, hostIdentity("2001:db8:ab:ce00::").text);
}

}  // namespace
}  // namespace gr
