// The local proxies against real peers on loopback: danted as Tor's SOCKS port and a scripted
// HTTP origin on port 80 of a loopback address; plus the pieces they are made of.
#include "tor/proxy.hpp"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <thread>

#include "http_client.hpp"
#include "peers.hpp"
#include "support/named_case.hpp"
#include "tls_client.hpp"
#include "tor/certificate.hpp"
#include "tor/rewrite.hpp"
#include "tor/socks5.hpp"

namespace vpnombrix::tor {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::Danted;
using testing::Origin;
using testing::OriginAnswer;
using testing::PlainAnswer;
using vpnombrix::testing::CaseName;
using vpnombrix::testing::Connection;
using vpnombrix::testing::NamedCase;

// --- pieces ---

struct OnionCase : NamedCase<OnionCase> {
  std::string text;
  std::vector<std::string> matches;
};
class OnionTest : public ::testing::TestWithParam<OnionCase> {};

TEST_P(OnionTest, FindsEveryMatchLeftToRight) {
  EXPECT_EQ(FindOnions(GetParam().text), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OnionTest,
    ::testing::Values(OnionCase{{"Empty"}, "", {}},
                      OnionCase{{"Repeated"},
                                "see abc.onion, xyz.onion and abc.onion/x",
                                {"abc.onion", "xyz.onion", "abc.onion"}},
                      OnionCase{{"DotIsAnyCharacter"}, "abconion a-onion", {"abconion", "a-onion"}},
                      OnionCase{{"DotIsNoLineFeed"}, "abc\nonion", {}},
                      OnionCase{{"MultibyteDot"}, "ab\xc3\xa9onion", {"ab\xc3\xa9onion"}},
                      OnionCase{{"Adjacent"}, "ab.onionab.onion", {"ab.onion", "ab.onion"}},
                      OnionCase{{"LettersOnlyBeforeTheDot"}, "x_y.onion", {"y.onion"}},
                      OnionCase{{"SuffixCut"}, "abc.onio", {}}),
    CaseName);

TEST(RewriteTest, RemoveDuplicatesKeepsEachStringOnce) {
  auto out = removeDuplicates({"a.onion", "b.onion", "a.onion", "c.onion", "b.onion"});
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<std::string>{"a.onion", "b.onion", "c.onion"}));
}

// The certificate's fields as a client reads them back.
void expectProxyCertificate(X509* cert) {
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 123123);
  char subject[256];
  char issuer[256];
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
  EXPECT_STREQ(subject, "/O=New Org./CN=New Name");
  EXPECT_STREQ(issuer, subject);
  EXPECT_EQ(X509_get_ext_count(cert), 1);
  int critical = 0;
  auto* constraints = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert, NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(constraints, nullptr);
  EXPECT_EQ(constraints->ca, 0);
  EXPECT_EQ(critical, 1);
  BASIC_CONSTRAINTS_free(constraints);
  EVP_PKEY* key = X509_get0_pubkey(cert);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  EXPECT_EQ(X509_verify(cert, key), 1);
  int days = 0;
  int seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)),
            1);
  EXPECT_GE(days, 5 * 365 + 1);
  EXPECT_LE(days, 5 * 365 + 2);
  ASN1_TIME* now = ASN1_TIME_set(nullptr, std::time(nullptr));
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), now), 1);
  EXPECT_EQ(days, 0);
  EXPECT_LT(std::abs(seconds), 300);
  ASN1_TIME_free(now);
}

TEST(CertificateTest, GenerateKeysMakesAFreshSelfSignedPair) {
  auto first = GenerateKeys();
  auto second = GenerateKeys();
  EXPECT_TRUE(first.keyPem.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(first.certPem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_NE(first.keyPem, second.keyPem);
  BIO* bio = BIO_new_mem_buf(first.certPem.data(), static_cast<int>(first.certPem.size()));
  testing::X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  expectProxyCertificate(cert.get());
}

TEST(ProxyListenTest, ServesLoopbackOnly) {
  auto server = NewHTTPServer("0.0.0.0:0", "127.0.0.1:9050");
  ASSERT_FALSE(server);
  EXPECT_NE(std::string(server.error()->what()).find("127.0.0.1 only"), std::string::npos);
  EXPECT_FALSE(NewHTTPServer("127.0.0.1:0", "no-port"));
}

// --- the proxies against real peers ---

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Danted::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    danted_ = std::make_unique<Danted>();
    ASSERT_FALSE(danted_->Address().empty()) << "danted did not start";
  }
  void TearDown() override {
    for (auto& server : servers_) server->Close();
    for (auto& thread : threads_) thread.join();
  }

  unsigned short start(bool tls, ProxyOptions options = {}, std::string dial = {},
                       std::string domain = {}) {
    if (dial.empty()) dial = danted_->Address();
    auto server = tls ? NewHTTPSServer("127.0.0.1:0", dial, std::move(options))
                      : NewHTTPServer("127.0.0.1:0", dial, std::move(options));
    EXPECT_TRUE(server);
    if (!server) return 0;
    servers_.push_back(*server);
    threads_.emplace_back([s = *server, domain] { s->ListenAndServe(domain); });
    return (*server)->Port();
  }

  // Everything the proxy sends back until it closes the connection.
  static std::string exchange(unsigned short port, const std::string& request) {
    Connection connection(port);
    connection.Send(request);
    return connection.ReadBytes(1 << 20, 10s);
  }

  static std::string get(const std::string& host, const std::string& target = "/") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  }

  std::unique_ptr<Danted> danted_;
  std::vector<std::shared_ptr<Server>> servers_;
  std::vector<std::thread> threads_;
};

TEST_F(ProxyTest, PlainGetThroughBothProxies) {
  Origin origin([](const std::string&) {
    return OriginAnswer{PlainAnswer(200, "OK", "hello", "X-Origin: yes\r\n")};
  });
  ConsoleCapture console;
  auto http = start(false);
  auto https = start(true);
  const auto& host = origin.Host();

  Connection connection(http);
  connection.Send("GET http://" + host +
                  "/page?q=1 HTTP/1.1\r\nHost: elsewhere\r\nX-Client: 7\r\n\r\n");
  auto reply = connection.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello");
  EXPECT_EQ(reply->Header("x-origin"), "yes");
  EXPECT_EQ(reply->Header("content-length"), "5");
  EXPECT_TRUE(connection.WaitClosed());

  auto tls = testing::TlsRequest(https, get(host, "/secure"));
  ASSERT_TRUE(tls.handshake);
  EXPECT_TRUE(tls.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << tls.bytes;
  EXPECT_TRUE(tls.bytes.ends_with("\r\n\r\nhello")) << tls.bytes;
  expectProxyCertificate(tls.certificate.get());

  auto requests = origin.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("GET /page?q=1 HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("Host: " + host + "\r\n"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("X-Client: 7\r\n"), std::string::npos) << requests[0];
  EXPECT_TRUE(requests[1].starts_with("GET /secure HTTP/1.1\r\n")) << requests[1];
}

TEST_F(ProxyTest, ChunkedAnswerComesBackWithItsExactLength) {
  Origin origin([](const std::string&) {
    return OriginAnswer{
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"};
  });
  auto port = start(false);
  auto bytes = exchange(port, get(origin.Host()));
  EXPECT_EQ(bytes.find("Transfer-Encoding"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("Content-Length: 11\r\n"), std::string::npos) << bytes;
  EXPECT_TRUE(bytes.ends_with("\r\n\r\nhello world")) << bytes;
}

TEST_F(ProxyTest, OnionNamesAndLocationGetTheSuffix) {
  const std::string body = "go to abc.onion, xyz.onion or abc.onion";
  Origin origin([&](const std::string&) {
    return OriginAnswer{PlainAnswer(302, "Found", body, "Location: http://127.0.0.1/next\r\n")};
  });
  ConsoleCapture console;
  auto plain = start(false);
  auto suffixed = start(false, {}, {}, ".proxy");
  auto host = origin.Host();
  // The Location names another host than the requested one: only the requested host is
  // rewritten, so it stays as it is even with the suffix.

  auto unchanged = exchange(plain, get(host));
  EXPECT_TRUE(unchanged.starts_with("HTTP/1.1 302 Found\r\n")) << unchanged;
  EXPECT_NE(unchanged.find("Location: http://127.0.0.1/next\r\n"), std::string::npos);
  EXPECT_TRUE(unchanged.ends_with("\r\n\r\n" + body));
  auto text = console.Text();
  EXPECT_NE(text.find("URLS : [abc.onion xyz.onion abc.onion]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("URLS : [abc.onion xyz.onion]\n"), std::string::npos) << text;

  auto rewritten = exchange(suffixed, get(host));
  EXPECT_TRUE(
      rewritten.ends_with("\r\n\r\ngo to abc.onion.proxy, xyz.onion.proxy or abc.onion.proxy"))
      << rewritten;
  EXPECT_NE(rewritten.find("Location: http://127.0.0.1/next\r\n"), std::string::npos);
}

TEST_F(ProxyTest, LocationNamingTheRequestedHostGetsTheSuffix) {
  std::string host;
  Origin origin([&](const std::string&) {
    return OriginAnswer{PlainAnswer(301, "Moved", "", "Location: http://" + host + "/b\r\n")};
  });
  host = origin.Host();
  auto plain = start(false);
  auto suffixed = start(false, {}, {}, ".proxy");
  EXPECT_NE(exchange(plain, get(host)).find("Location: http://" + host + "/b\r\n"),
            std::string::npos);
  EXPECT_NE(exchange(suffixed, get(host)).find("Location: http://" + host + ".proxy/b\r\n"),
            std::string::npos);
}

struct NotFoundCase : NamedCase<NotFoundCase> {
  // The request, with HOST standing for the origin's address.
  std::string request;
  bool torStopped;
  bool pageFile;
};
class NotFoundTest : public ProxyTest, public ::testing::WithParamInterface<NotFoundCase> {};

TEST_P(NotFoundTest, AnswersTheNotFoundBytesWithoutHeaders) {
  Origin origin([](const std::string&) { return OriginAnswer{PlainAnswer(200, "OK", "origin")}; });
  vpnombrix::testing::TempDir dir;
  ProxyOptions options;
  options.notFoundPage = dir / "404.html";
  const std::string page = "<html><body>{{not a template}} missing</body></html>\n";
  if (GetParam().pageFile) vpnombrix::testing::WriteFile(options.notFoundPage, page);
  std::string dial =
      GetParam().torStopped ? "127.0.0.1:" + std::to_string(testing::FreePort()) : "";
  ConsoleCapture console;
  auto port = start(false, options, dial);
  std::string request = GetParam().request;
  for (std::size_t at; (at = request.find("HOST")) != std::string::npos;) {
    request.replace(at, 4, origin.Host());
  }
  auto bytes = exchange(port, request);
  EXPECT_EQ(bytes, GetParam().pageFile ? page : std::string(kNotFoundFallback));
  EXPECT_EQ(std::string(kNotFoundFallback).size(), 31u);
  EXPECT_TRUE(origin.Requests().empty());
  EXPECT_NE(console.Text().find("[!] Unable to Dial TOR : "), std::string::npos) << console.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotFoundTest,
    ::testing::Values(
        NotFoundCase{{"HostWithPort"}, "GET / HTTP/1.1\r\nHost: HOST:8080\r\n\r\n", false, false},
        NotFoundCase{
            {"Connect"}, "CONNECT HOST:443 HTTP/1.1\r\nHost: HOST:443\r\n\r\n", false, false},
        NotFoundCase{{"TorStoppedWithPage"}, "GET / HTTP/1.1\r\nHost: HOST\r\n\r\n", true, true},
        NotFoundCase{{"TorStoppedFallback"}, "GET / HTTP/1.1\r\nHost: HOST\r\n\r\n", true, false}),
    CaseName);

TEST_F(ProxyTest, BodiesThatDoNotFitBesideTheOthersAreRefusedOneByOne) {
  // "/chunked" answers 30,000 bytes in chunks (a body of unknown length), anything else "ok".
  Origin origin([](const std::string& request) {
    if (request.starts_with("GET /chunked ")) {
      std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (int i = 0; i < 30; ++i) answer += "3e8\r\n" + std::string(1000, 'c') + "\r\n";
      return OriginAnswer{answer + "0\r\n\r\n"};
    }
    return OriginAnswer{PlainAnswer(200, "OK", "ok")};
  });
  const auto& host = origin.Host();
  ConsoleCapture console;
  ProxyOptions options;
  options.memory = std::make_shared<MemoryBudget>(100000);
  auto budget = options.memory;
  auto port = start(false, options);
  auto post = [&](std::size_t n) {
    return "POST / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + std::to_string(n) +
           "\r\n\r\n" + std::string(n, 'x');
  };
  const std::string requests[] = {post(50000), get(host, "/chunked")};

  // A client holds most of the memory: it declares a body of 60,000 bytes and sends 10.
  auto holder = std::make_unique<Connection>(port);
  holder->Send("POST / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 60000\r\n\r\n0123456789");
  ASSERT_TRUE(vpnombrix::testing::WaitUntil([&] { return budget->InUse() == 60000; }));
  for (const auto& request : requests) EXPECT_EQ(exchange(port, request), "");
  EXPECT_TRUE(exchange(port, post(1000)).ends_with("\r\n\r\nok"));
  auto text = console.Text();
  EXPECT_NE(text.find("[!] Unable to Initialize Proxy Conn : no memory for a body of 50000 bytes"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[!] Unable to Read Response : no memory for a body of "), std::string::npos)
      << text;

  // Once the holder is gone, the same requests fit.
  holder.reset();
  ASSERT_TRUE(vpnombrix::testing::WaitUntil([&] { return budget->InUse() == 0; }));
  EXPECT_TRUE(exchange(port, requests[0]).ends_with("\r\n\r\nok"));
  EXPECT_TRUE(exchange(port, requests[1]).ends_with(std::string(30000, 'c')));
  EXPECT_TRUE(vpnombrix::testing::WaitUntil([&] { return budget->InUse() == 0; }));
  EXPECT_LE(budget->Peak(), budget->Limit());
}

TEST_F(ProxyTest, ClientsBeyondTheConnectionLimitWaitForAConnectionToEnd) {
  Origin origin([](const std::string&) { return OriginAnswer{PlainAnswer(200, "OK", "hello")}; });
  ConsoleCapture console;
  ProxyOptions options;
  options.limits.connections = 2;
  auto port = start(false, options);
  // Two clients that never finish their request take both connections.
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(std::make_unique<Connection>(port));
    idle.back()->Send("GET / HTTP/1.1\r\n");
  }
  Connection waiting(port);
  waiting.Send(get(origin.Host()));
  EXPECT_EQ(waiting.ReadBytes(1, 500ms), "");
  EXPECT_TRUE(origin.Requests().empty());
  idle.front().reset();
  auto reply = waiting.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "hello");
}

struct FailureCase : NamedCase<FailureCase> {
  // What the origin answers (empty: the test's request never reaches it).
  OriginAnswer answer;
  // What the client sends; HOST stands for the origin's address.
  std::string request;
  ProxyLimits limits;
  std::string console;
};
class FailureTest : public ProxyTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, ClosesTheConnectionWithoutAnAnswer) {
  Origin origin([](const std::string&) { return GetParam().answer; });
  ConsoleCapture console;
  ProxyOptions options;
  options.limits = GetParam().limits;
  auto port = start(false, options);
  std::string request = GetParam().request;
  for (std::size_t at; (at = request.find("HOST")) != std::string::npos;) {
    request.replace(at, 4, origin.Host());
  }
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(port, request), "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  // A timeout closes the socket before the proxy gets to write its line.
  EXPECT_TRUE(vpnombrix::testing::WaitUntil(
      [&] { return console.Text().find(GetParam().console) != std::string::npos; }, 5s))
      << console.Text();
}

ProxyLimits limits(std::chrono::milliseconds request, std::chrono::milliseconds idle,
                   std::uint64_t body) {
  return ProxyLimits{request, idle, body};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTest,
    ::testing::Values(
        FailureCase{
            {"Malformed"}, {}, "BLAH\r\n\r\n", {}, "[!] Unable to Initialize Proxy Conn : "},
        FailureCase{{"NoCompleteRequest"},
                    {},
                    "GET / HTTP/1.1\r\nHost: HOST\r\n",
                    limits(300ms, 60s, 1 << 20),
                    "[!] Unable to Initialize Proxy Conn : "},
        FailureCase{{"BodyBeyondLimit"},
                    {PlainAnswer(200, "OK", std::string(2000, 'b'))},
                    "GET / HTTP/1.1\r\nHost: HOST\r\n\r\n",
                    limits(30s, 60s, 1000),
                    "[!] Unable to Read Response : body limit exceeded"},
        FailureCase{{"ChunkedBodyBeyondLimit"},
                    {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
                     std::string(1000, 'c') + "\r\n1\r\nc\r\n0\r\n\r\n"},
                    "GET / HTTP/1.1\r\nHost: HOST\r\n\r\n",
                    limits(30s, 60s, 1000),
                    "[!] Unable to Read Response : body limit exceeded"},
        FailureCase{{"UpstreamIdle"},
                    {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true},
                    "GET / HTTP/1.1\r\nHost: HOST\r\n\r\n",
                    limits(30s, 2s, 1 << 20),
                    "[!] Unable to Read Response : "},
        FailureCase{{"UpstreamClosesEarly"},
                    {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
                    "GET / HTTP/1.1\r\nHost: HOST\r\n\r\n",
                    {},
                    "[!] Unable to Read Response : "}),
    CaseName);

}  // namespace
}  // namespace vpnombrix::tor
