// The local proxy when memory runs out: this program replaces the global allocation functions
// so that, once armed on the proxy's thread, an allocation of a large body fails and so do the
// few allocations after it (as when the address space is exhausted). The connection that ran
// out ends; the proxy keeps accepting and serving.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "http_client.hpp"
#include "peers.hpp"
#include "support/log_capture.hpp"
#include "tor/proxy.hpp"

namespace {

// Allocations of this size or more fail on an armed thread...
std::atomic<std::size_t> largeAllocation{~std::size_t{0}};
// ...and so do this many after each one that did.
constexpr int kExhausted = 16;
thread_local bool armed = false;
thread_local int stillFailing = 0;
std::atomic<int> failed{0};

void* allocate(std::size_t size) {
  if (armed && (stillFailing > 0 || size >= largeAllocation.load())) {
    stillFailing = stillFailing > 0 ? stillFailing - 1 : kExhausted;
    ++failed;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocateNoThrow(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocateNoThrow(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace vpnombrix::tor {
namespace {

using namespace std::chrono_literals;
using vpnombrix::testing::Connection;

TEST(ProxyMemoryTest, AConnectionThatRunsOutOfMemoryEndsAloneAndTheProxyServesOn) {
  if (auto why = testing::Danted::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  testing::Danted danted;
  ASSERT_FALSE(danted.Address().empty());
  testing::Origin origin([](const std::string&) {
    return testing::OriginAnswer{testing::PlainAnswer(200, "OK", "hello")};
  });
  testing::ConsoleCapture console;
  vpnombrix::testing::LogCapture log;
  auto server = NewHTTPServer("127.0.0.1:0", danted.Address());
  ASSERT_TRUE(server);
  std::atomic<bool> escaped{false};
  std::thread loop([s = *server, &escaped] {
    armed = true;
    try {
      s->ListenAndServe("");
    } catch (...) {
      escaped = true;
    }
    armed = false;
  });
  const auto port = (*server)->Port();
  largeAllocation = std::size_t{4} << 20;

  // A request declaring an 8 MiB body: the proxy cannot get the memory for it.
  {
    Connection large(port);
    large.Send("POST / HTTP/1.1\r\nHost: " + origin.Host() +
               "\r\nContent-Length: " + std::to_string(8 << 20) + "\r\n\r\nsome");
    EXPECT_TRUE(large.WaitClosed());
  }
  EXPECT_GT(failed.load(), 0);

  // The proxy still accepts and serves (the first tries may still meet exhausted memory).
  std::optional<vpnombrix::testing::HttpReply> reply;
  for (int attempt = 0; attempt < 20 && !reply; ++attempt) {
    Connection small(port);
    small.Send("GET / HTTP/1.1\r\nHost: " + origin.Host() + "\r\n\r\n");
    reply = small.Read(2s);
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "hello");
  EXPECT_FALSE(escaped.load());

  (*server)->Close();
  loop.join();
  EXPECT_FALSE(escaped.load());
  largeAllocation = ~std::size_t{0};
}

}  // namespace
}  // namespace vpnombrix::tor
