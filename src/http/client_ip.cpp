/*
 * Parses the trusted-proxy list into 16-byte prefixes. A request's client address is then taken
 * from forwarding headers only when its peer falls inside one of them. Every address is compared
 * in its IPv4-mapped IPv6 form, so an IPv4 range also matches the same address written as
 * ::ffff:a.b.c.d.
 */
#include "http/client_ip.h"

#include <boost/asio/ip/address.hpp>
#include <cstring>

#include "util/format.h"
#include "util/strings.h"

namespace cocoon::http {
namespace {

bool toBytes(std::string_view text, unsigned char out[16], bool& v4) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return false;
  // IPv4 is widened to its mapped IPv6 bytes; v4 is also set for an already mapped IPv6 address.
  if (addr.is_v4()) {
    auto mapped = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, addr.to_v4()).to_bytes();
    std::memcpy(out, mapped.data(), 16);
    v4 = true;
  } else {
    auto v6 = addr.to_v6();
    auto b = v6.to_bytes();
    std::memcpy(out, b.data(), 16);
    v4 = v6.is_v4_mapped();
  }
  return true;
}

}  // namespace

std::string TrustedProxies::parse(std::string_view list) {
  // Earlier ranges are discarded; an error return keeps the entries parsed before the bad one.
  nets_.clear();
  for (std::string_view raw : util::split(list, ',')) {
    std::string_view entry = util::trimSpace(raw);
    if (entry.empty()) continue;
    std::string_view addr = entry;
    int bits = -1;
    size_t slash = entry.find('/');
    if (slash != std::string_view::npos) {
      addr = entry.substr(0, slash);
      std::int64_t n;
      // A prefix must be an integer from 0 to 128; an IPv4 prefix is further limited to 32 below.
      if (!util::parseInt32(entry.substr(slash + 1), n) || n < 0 || n > 128) {
        return "TRUSTED_PROXIES: invalid entry \"" + std::string(entry) + "\"";
      }
      bits = static_cast<int>(n);
    }
    Net net{};
    bool v4 = false;
    if (!toBytes(addr, net.bytes, v4)) return "TRUSTED_PROXIES: invalid entry \"" + std::string(entry) + "\"";
    if (bits < 0) bits = v4 ? 32 : 128;
    if (v4 && bits > 32) return "TRUSTED_PROXIES: invalid entry \"" + std::string(entry) + "\"";
    net.bits = v4 ? bits + 96 : bits;
    nets_.push_back(net);
  }
  return {};
}

bool TrustedProxies::contains(std::string_view ip) const {
  if (nets_.empty()) return false;
  unsigned char b[16];
  bool v4 = false;
  if (!toBytes(ip, b, v4)) return false;
  for (const auto& net : nets_) {
    // Whole bytes are compared first, then the leading bits of the next byte. A /20 IPv4 range is
    // 116 bits: 14 whole bytes and a mask of 0xF0 on the fifteenth.
    int full = net.bits / 8, rest = net.bits % 8;
    if (std::memcmp(b, net.bytes, static_cast<size_t>(full)) != 0) continue;
    if (rest != 0) {
      unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
      if ((b[full] & mask) != (net.bytes[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

std::string normalizeIp(std::string_view ip) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return std::string(ip);
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

std::string clientIp(std::string_view peer, const Headers& headers, const TrustedProxies& trusted) {
  // Headers count only from a trusted peer; any other peer is its own client, returned unchanged.
  if (!trusted.contains(peer)) return std::string(peer);
  auto valid = [](std::string_view s) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(s), ec);
    return !ec;
  };
  std::string_view xff = headers.get("X-Forwarded-For");
  if (!xff.empty()) {
    // The leftmost X-Forwarded-For entry is used if it parses. Otherwise X-Real-IP is tried, then
    // the peer.
    std::string_view first = util::trimSpace(xff.substr(0, xff.find(',')));
    if (valid(first)) return normalizeIp(first);
  }
  std::string_view real = util::trimSpace(headers.get("X-Real-IP"));
  if (!real.empty() && valid(real)) return normalizeIp(real);
  return std::string(peer);
}

}  // namespace cocoon::http
