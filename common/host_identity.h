// The identity a per-sender limit counts a visitor by: an IPv4 address is
// one sender, and so is a whole IPv6 /56, since a single subscriber is
// commonly handed a /56 (or a /64 inside one) and can take any address in
// it at will. Counting by the exact address text would let one home
// network count as billions of senders.
//
// The rules, for the REMOTE_ADDR text the web server passes:
//   "192.0.2.7"                an IPv4 address: itself, written canonically
//   "2001:db8:ab:cd12::1"      an IPv6 address: its /56, "2001:db8:ab:cd00::/56"
//   "::ffff:192.0.2.7"         an IPv4 address mapped into IPv6: the IPv4 address
//   anything else ("unix:", "", a zone "fe80::1%eth0")
//                              the text itself: every sender the server names
//                              that way shares one identity, so a front end
//                              that passes no address is still limited
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace gr {

// The network part that identifies an IPv6 sender.
constexpr int kIpv6SenderPrefix = 56;

struct HostIdentity {
    enum Kind { kIpv4, kIpv6Prefix, kText } kind = kText;
    uint8_t bytes[16] = {};  // kIpv4: the 4 bytes of the address; kIpv6Prefix: the
                             // address with every bit after the /56 cleared
    std::string text;        // canonical text: "192.0.2.7", "2001:db8:ab:cd00::/56",
                             // or the unparsable text as it came
};

// The identity of the sender whose REMOTE_ADDR is `address`; never fails
// (an unparsable text is its own identity, kText).
HostIdentity hostIdentity(std::string_view address);

}  // namespace gr
