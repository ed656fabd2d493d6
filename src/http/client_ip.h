// The client address of a request: the connection's peer, unless the peer is
// a reverse proxy the deployment declared trusted, in which case the proxy's
// forwarding headers name the client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"

namespace cocoon::http {

class TrustedProxies {
 public:
  // Comma-separated IP addresses or CIDR ranges; "" trusts nobody.
  // Returns an error text for an entry that is neither.
  [[nodiscard]] std::string parse(std::string_view list);
  bool contains(std::string_view ip) const;
  bool empty() const { return nets_.empty(); }

 private:
  struct Net {
    unsigned char bytes[16];
    int bits;  // prefix length over the 16-byte (IPv4-mapped) form
  };
  std::vector<Net> nets_;
};

// Textual peer address with IPv4-mapped IPv6 shown as IPv4.
std::string normalizeIp(std::string_view ip);

std::string clientIp(std::string_view peer, const Headers& headers, const TrustedProxies& trusted);

}  // namespace cocoon::http
