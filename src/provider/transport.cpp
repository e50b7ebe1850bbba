#include "provider/transport.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "logger/logger.hpp"
#include "platform/trust_store.hpp"

namespace vpnombrix::provider {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw std::runtime_error("OmbrixAPI: libcurl could not be initialised");
  });
}

struct Sink {
  std::string body;
  bool overflow = false;
};

std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  if (sink->body.size() + n > kMaxBodyBytes) {
    sink->overflow = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body.append(data, n);
  return n;
}

// libcurl's hook on the TLS context of a request that also trusts the machine's roots: they
// join the deployment's anchor in the context's store. Roots that cannot be read leave the
// anchor alone, which only trusts less.
CURLcode addSystemRoots(CURL*, void* sslContext, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (auto ec = platform::AddSystemTrustAnchors(store)) {
    logger::Debug("OmbrixAPI: the machine's trusted roots could not be read",
                  {{"error", ec.message()}});
  }
  return CURLE_OK;
}

bool startsHttps(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

errortypes::ErrorPtr curlError(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) text += std::string(": ") + detail;
  return errortypes::PlainCause(text);
}

}  // namespace

HttpAnswer CurlFetch(const HttpRequest& request) {
  globalInit();
  HttpAnswer answer;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) {
    answer.error = errortypes::PlainCause("OmbrixAPI: no HTTP client handle");
    return answer;
  }
  CURL* h = handle.get();
  Sink sink;
  char detail[CURL_ERROR_SIZE] = {};
  std::string anchor = request.trustAnchor.string();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // A proxy named by the environment is ignored: the empty proxy disables every proxy.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // A handle of its own per attempt; nothing is kept for a later one.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A request that began over https never goes on in clear text.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                   startsHttps(request.url) ? "https" : "http,https");
  long ms = static_cast<long>(request.timeout.count());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms > 0 ? ms : 1L);
  // Only the deployment's trust anchor; never the system's certificate folder.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CAINFO, anchor.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  // No store shared between connections of the handle: each gets the roots it was given.
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  if (request.systemRoots &&
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, addSystemRoots) != CURLE_OK) {
    // A TLS back end without the hook: the deployment's anchor alone.
    logger::Debug("OmbrixAPI: the machine's trusted roots are not available to this transport");
  }
  std::unique_ptr<curl_slist, SlistFree> pinned;
  for (const auto& entry : request.pinnedHosts) {
    curl_slist* grown = curl_slist_append(pinned.get(), entry.c_str());
    if (!grown) {
      answer.error = errortypes::PlainCause("OmbrixAPI: no memory for the pinned host names");
      return answer;
    }
    (void)pinned.release();
    pinned.reset(grown);
  }
  if (pinned) curl_easy_setopt(h, CURLOPT_RESOLVE, pinned.get());

  CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  answer.status = status;
  answer.answered = status != 0;
  answer.body = std::move(sink.body);
  if (code != CURLE_OK) {
    answer.error = sink.overflow ? errortypes::PlainCause("OmbrixAPI: answer larger than the limit")
                                 : curlError(code, detail);
  }
  return answer;
}

}  // namespace vpnombrix::provider
