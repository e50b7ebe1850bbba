#pragma once
// A SOCKS5 client of our own (no authentication, CONNECT only): the proxies and the Tor client
// open every upstream connection through Tor's SOCKS port with it. Host names are handed to
// the proxy unresolved, so Tor resolves them (and ".onion" names work).

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vpnombrix::tor {

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Splits "host:port" ("[v6]:port" for IPv6 literals). A second colon outside brackets, a
// missing port or a port that is not a number up to 65535 is an error whose text says so.
std::expected<HostPort, std::string> SplitHostPort(std::string_view address);

class Socks5Dialer {
 public:
  // A dialer for the proxy at proxyAddress ("host:port"); nothing is connected yet.
  static std::expected<Socks5Dialer, std::string> New(const std::string& proxyAddress);

  const std::string& ProxyAddress() const { return proxy_; }

  // Connects stream (closed, on the caller's executor) through the proxy to address
  // ("host:port"). Every step has at most limit; zero means no limit. Returns the empty text on
  // success, else the reason ("socks connect tcp <proxy>-><address>: ...").
  boost::asio::awaitable<std::string> Dial(boost::beast::tcp_stream& stream,
                                           std::string address,
                                           std::chrono::milliseconds limit) const;

 private:
  explicit Socks5Dialer(std::string proxy, HostPort proxyHostPort)
      : proxy_(std::move(proxy)), proxyHostPort_(std::move(proxyHostPort)) {}
  std::string proxy_;
  HostPort proxyHostPort_;
};

}  // namespace vpnombrix::tor
