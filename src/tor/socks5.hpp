#pragma once
// A SOCKS5 client of our own (no authentication, CONNECT only): the proxies and the Tor client
// open every upstream connection through Tor's SOCKS port with it. Host names are handed to
// the proxy unresolved, so Tor resolves them (and ".onion" names work).

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "errortypes/errortypes.hpp"
#include "net/dial.hpp"

namespace vpnombrix::tor {

class Socks5Dialer {
 public:
  // A dialer for the proxy at proxyAddress ("host:port"); nothing is connected yet.
  static errortypes::Result<Socks5Dialer> New(const std::string& proxyAddress);

  const std::string& ProxyAddress() const { return proxy_; }

  // Connects stream (closed, on the caller's executor) through the proxy to address
  // ("host:port"). Every step has at most limit; zero means no limit. The error's text says why
  // ("socks connect tcp <proxy>-><address>: ...").
  boost::asio::awaitable<errortypes::Result<>> Dial(boost::beast::tcp_stream& stream,
                                           std::string address,
                                           std::chrono::milliseconds limit) const;

 private:
  explicit Socks5Dialer(std::string proxy, net::HostPort proxyHostPort)
      : proxy_(std::move(proxy)), proxyHostPort_(std::move(proxyHostPort)) {}
  std::string proxy_;
  net::HostPort proxyHostPort_;
};

}  // namespace vpnombrix::tor
