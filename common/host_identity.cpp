// Parsing a sender's address into the identity its limits count.
#include "common/host_identity.h"

#include <arpa/inet.h>

#include <cstring>

namespace gr {

HostIdentity hostIdentity(std::string_view address) {
    HostIdentity id;
    id.text = std::string(address);
    // inet_pton needs a terminated string; anything longer than the longest
    // address text cannot be one.
    char text[INET6_ADDRSTRLEN + 1];
    if (address.size() >= sizeof text) return id;
    memcpy(text, address.data(), address.size());
    text[address.size()] = '\0';

    char out[INET6_ADDRSTRLEN];
    in_addr v4;
    if (inet_pton(AF_INET, text, &v4) == 1) {
        id.kind = HostIdentity::kIpv4;
        memcpy(id.bytes, &v4, 4);
        id.text = inet_ntop(AF_INET, &v4, out, sizeof out);
        return id;
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, text, &v6) != 1) return id;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        id.kind = HostIdentity::kIpv4;
        memcpy(id.bytes, v6.s6_addr + 12, 4);
        memcpy(&v4, id.bytes, 4);
        id.text = inet_ntop(AF_INET, &v4, out, sizeof out);
        return id;
    }
    id.kind = HostIdentity::kIpv6Prefix;
    static_assert(kIpv6SenderPrefix % 8 == 0, "the prefix ends on a byte");
    memset(v6.s6_addr + kIpv6SenderPrefix / 8, 0, 16 - kIpv6SenderPrefix / 8);
    memcpy(id.bytes, v6.s6_addr, 16);
    id.text = std::string(inet_ntop(AF_INET6, &v6, out, sizeof out)) + "/" +
              std::to_string(kIpv6SenderPrefix);
    return id;
}

}  // namespace gr
