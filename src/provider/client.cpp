/*
 * Sends requests to the provider's API over HTTPS and decides which answers count as good.
 * doAttempts, behind Do and DoRaw, walks the addresses in Shuffle order on the calling thread
 * until one answer is accepted; DoAll asks a single address on a worker task and waits for it up
 * to a time limit. Both first go through query, which refuses to continue while settings are
 * missing, and then through urlFor and requestFor. The details of failed attempts go to the log,
 * while the caller gets a fixed text once requests have been tried. The usage counters behind
 * Shuffle are the shared state that changes, under their own mutex.
 */
#include "provider/client.hpp"

#include <openssl/crypto.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "logger/logger.hpp"
#include "logger/panic.hpp"
#include "platform/system.hpp"
#include "utils/text.hpp"

namespace vpnombrix::provider {
namespace {

// Looks at the first byte only and parses nothing. Leading white space, or a bare JSON string or
// number, makes a body count as non-JSON.
bool looksLikeJson(const std::string& body) {
  return !body.empty() && (body.front() == '{' || body.front() == '[');
}

// Answers and links come from outside and may be huge: the log shows their start only.
std::string excerpt(const std::string& text) {
  return utils::OutsideExcerpt(text);
}

std::string firstValue(const Params& params, const std::string& name) {
  auto it = params.find(name);
  return it == params.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

// The other members copy from config_, not from the parameter, which has been moved from by then;
// this relies on config_ being declared first in the class. A bad cipher key does not throw: its
// error is kept, and missingSettings returns it for each request.
OmbrixAPI::OmbrixAPI(Config config)
    : config_(std::move(config)), ombrixIPs_(config_.addresses), ombrixKey_(config_.clientKey) {
  auto cipher = Cipher::FromHex(config_.cipherKeyHex, config_.cipherIvHex);
  if (cipher) {
    cipher_ = std::move(*cipher);
  } else {
    cipherError_ = cipher.error();
  }
}

// The transport is not set here, so the client keeps the default, CurlFetch.
std::shared_ptr<OmbrixAPI> NewClient(const settings::Deployment& deployment,
                                     const settings::Timings& timings,
                                     std::shared_ptr<tasks::TaskGroup> tasks) {
  OmbrixAPI::Config config;
  config.addresses = deployment.apiAddresses;
  config.clientKey = deployment.clientKey;
  config.cipherKeyHex = deployment.cipherKeyHex;
  config.cipherIvHex = deployment.cipherIvHex;
  config.trustAnchor = deployment.providerTrustAnchor;
  config.second = timings.providerSecond;
  config.probeTimeout = timings.reachabilityProbe;
  config.tasks = std::move(tasks);
  return std::make_shared<OmbrixAPI>(std::move(config));
}

// Nothing random happens: the least used address comes first. With counts A=2, B=1, C=1, A goes in
// front, B (1 < 2) goes before it, and C (1 is not < 1) is appended, giving B, A, C; B then counts
// 2. An address without a count goes to the front and sets the minimum to 0, so that counted ones
// cannot pass it.
std::vector<std::string> OmbrixAPI::Shuffle(const std::vector<std::string>&) {
  std::lock_guard lock(ombrixIPStatsMutex_);
  std::vector<std::string> result;
  std::int64_t minimum = 99999;
  for (const auto& ip : ombrixIPs_) {
    auto it = ombrixIPStats_.find(ip);
    if (it == ombrixIPStats_.end()) {
      result.insert(result.begin(), ip);
      minimum = 0;
    } else if (it->second < minimum) {
      result.insert(result.begin(), ip);
      minimum = it->second;
    } else {
      result.push_back(ip);
    }
  }
  // Counts the choice, not the outcome: an address that then fails has still been used, and the
  // next call tends to start with another.
  if (!result.empty()) ++ombrixIPStats_[result.front()];
  // The text is built only when it will be logged; the mutex is held meanwhile, since the loop
  // reads the counters.
  if (logger::GetLevel() >= logger::Level::Debug) {
    std::string stats = "map[";
    bool first = true;
    for (const auto& [ip, count] : ombrixIPStats_) {
      stats += fmt::format("{}{}:{}", first ? "" : " ", ip, count);
      first = false;
    }
    logger::Debug("API IP Stats", {{"stats", logger::Value::Raw{stats + "]"}}});
  }
  return result;
}

std::map<std::string, std::int64_t> OmbrixAPI::IPStats() const {
  std::lock_guard lock(ombrixIPStatsMutex_);
  return ombrixIPStats_;
}

// Checked in a fixed order, so with several settings missing the first one is named. The cipher
// comes last and returns the error stored by the constructor.
errortypes::ErrorPtr OmbrixAPI::missingSettings() const {
  auto missing = [](const char* what) {
    return errortypes::PlainCause(fmt::format(
        "OmbrixAPI: the {} is not set in the deployment settings; nothing was sent", what));
  };
  if (ombrixIPs_.empty()) return missing("list of API addresses");
  if (ombrixKey_.empty()) return missing("client key");
  if (config_.trustAnchor.empty()) return missing("provider's trust anchor");
  if (!cipher_) return cipherError_;
  return nullptr;
}

// The settings are checked before the empty-parameter shortcut, so a direct link without
// parameters needs them too. Past the check cipher_ is known to be set, which makes the
// dereference valid.
errortypes::Result<std::string> OmbrixAPI::query(const Params& params) const {
  if (auto missing = missingSettings()) {
    logger::Error("OmbrixAPI: Request not sent", {{"error", missing}});
    return errortypes::Fail(missing);
  }
  if (params.empty()) return std::string();
  return prepareParams(*cipher_, params);
}

std::string OmbrixAPI::urlFor(const std::string& address, const std::string& query) const {
  // An address with its own port (the development settings) takes the template's port's place.
  std::string url = ombrixAPI_;
  bool ownPort = address.find(':') != std::string::npos;
  auto at = url.find(ownPort ? "%s:443" : "%s");
  url.replace(at, ownPort ? 6 : 2, address);
  if (!query.empty()) url += "?" + query;
  return url;
}

HttpRequest OmbrixAPI::requestFor(std::string url, int timeout, bool directLink) const {
  HttpRequest request;
  request.url = std::move(url);
  // timeout is a number of seconds, scaled by the configured length of a second: with the default,
  // 10 gives 10000 ms.
  request.timeout = config_.second * timeout;
  request.trustAnchor = config_.trustAnchor;
  // A link the provider handed out may name a host with a public certificate; the API
  // addresses answer only with the deployment's.
  request.systemRoots = directLink;
  return request;
}

errortypes::Result<std::string> OmbrixAPI::Do(Params params, const std::string& directUrl,
                                              int timeout) {
  return doAttempts(std::move(params), directUrl, timeout, Shape::Json);
}

errortypes::Result<std::string> OmbrixAPI::DoRaw(Params params, const std::string& directUrl,
                                                 int timeout) {
  return doAttempts(std::move(params), directUrl, timeout, Shape::Raw);
}

// The limit applies to each attempt, so three silent addresses at 10 seconds can hold the caller
// for about 30. A direct URL is requested again on each round, up to once per address; ip then
// serves the log alone.
errortypes::Result<std::string> OmbrixAPI::doAttempts(Params params, const std::string& directUrl,
                                                      int timeout, Shape shape) {
  const bool json = shape == Shape::Json;
  std::string op = json ? firstValue(params, "method") : std::string();
  // Built once, before the loop: all attempts send the same query text, and a failure here leaves
  // the Shuffle counters untouched.
  auto q = query(params);
  if (!q) return errortypes::Fail(q.error());
  for (const auto& ip : Shuffle()) {
    std::string url = directUrl.empty() ? urlFor(ip, *q) : directUrl;
    HttpAnswer answer = config_.transport(requestFor(url, timeout, !directUrl.empty()));
    if (!answer.answered) {
      if (json) {
        logger::Error("OmbrixAPI: Do request error (1)",
                      {{"ip", ip}, {"op", op}, {"error", answer.error}});
      } else {
        logger::Error("OmbrixAPI: DoRaw request error", {{"ip", ip}, {"error", answer.error}});
      }
      continue;
    }
    // Status 200 alone is not enough: error may be set as well, and the body is then not used.
    if (answer.status == 200) {
      if (answer.error) {
        if (json) {
          logger::Error("OmbrixAPI: Do request error (3)",
                        {{"ip", ip}, {"op", op}, {"error", answer.error}});
        } else {
          logger::Debug("OmbrixAPI: DoRaw Request failed", {{"ip", ip}});
        }
        continue;
      }
      if (!json) {
        logger::Debug("OmbrixAPI: DoRaw Request success", {{"ip", ip}});
        return std::move(answer.body);
      }
      // Long transfers may carry something other than JSON, such as an archive, so from
      // kLongTransferSeconds on the shape is not tested. Below it, a 200 answer with an HTML page
      // counts as a failure and the next address is tried.
      if (timeout >= kLongTransferSeconds || looksLikeJson(answer.body)) {
        logger::Debug("OmbrixAPI: Request success", {{"ip", ip}});
        return std::move(answer.body);
      }
      logger::Error("OmbrixAPI: Do request non-JSON response",
                    {{"result", excerpt(answer.body)}, {"ip", ip}});
      continue;
    }
    if (answer.error) {
      if (json) {
        logger::Error("OmbrixAPI: Do request error (2)",
                      {{"ip", ip}, {"op", op}, {"error", answer.error}});
      } else {
        logger::Error("OmbrixAPI: DoRaw request error", {{"ip", ip}, {"error", answer.error}});
      }
      continue;
    }
    logger::Error(json ? "OmbrixAPI: Do request wrong status code"
                       : "OmbrixAPI: DoRaw request wrong status code",
                  {{"ip", ip},
                   {"code", answer.status},
                   {"url", excerpt(url)},
                   {"data", excerpt(answer.body)}});
  }
  return errortypes::Fail(errortypes::PlainCause(kRequestsFailed));
}

namespace {

// The hand-over between DoAll's worker and its waiter: the first report wins, later ones are
// dropped, and the worker never waits on it.
struct DoAllSlots {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::optional<std::string> body;
  errortypes::ErrorPtr error;
  std::exception_ptr fault;

  // A report holds a body, an error or a fault. done is set under the mutex together with them, so
  // a waiter that sees it true also sees the complete outcome.
  void Report(std::optional<std::string> b, errortypes::ErrorPtr e, std::exception_ptr f) {
    std::lock_guard lock(mutex);
    if (done) return;
    done = true;
    body = std::move(b);
    error = std::move(e);
    fault = std::move(f);
    changed.notify_all();
  }
};

}  // namespace

// Uses the address it is given, without Shuffle, so the counters do not change. The calling thread
// blocks until the worker reports or the limit passes.
errortypes::Result<std::string> OmbrixAPI::DoAll(const std::string& mip, Params params,
                                                 const std::string& directUrl, int timeout) {
  std::optional<std::string> body;
  errortypes::ErrorPtr error;
  try {
    auto q = query(params);
    if (!q) return errortypes::Fail(q.error());
    // Shared between caller and worker, because either may finish first; after a timeout the
    // worker still needs a valid place to report to.
    auto slots = std::make_shared<DoAllSlots>();
    std::string url = directUrl.empty() ? urlFor(mip, *q) : directUrl;
    // Every outcome is reported, failures too: once the address has answered, nothing better
    // can come, and the caller must not wait out the rest of its time limit for it.
    auto work = [slots, request = requestFor(url, timeout, !directUrl.empty()),
                 transport = config_.transport, timeout] {
      // Nothing thrown may leave the worker unreported, or the caller would wait out its whole
      // limit. The exception is carried over and rethrown on the caller's thread.
      try {
        HttpAnswer answer = transport(request);
        if (!answer.answered || answer.error) {
          logger::Error("OmbrixAPI: Do request error", {{"error", answer.error}});
          slots->Report(std::nullopt, answer.error, nullptr);
        } else if (answer.status == 200) {
          if (timeout < kLongTransferSeconds && !looksLikeJson(answer.body)) {
            logger::Error("OmbrixAPI: Do request non-JSON response",
                          {{"result", excerpt(answer.body)}});
            slots->Report(std::nullopt, errortypes::PlainCause("non-JSON response"), nullptr);
          } else {
            slots->Report(std::move(answer.body), nullptr, nullptr);
          }
        } else {
          logger::Error("OmbrixAPI: Do request wrong status code",
                        {{"code", answer.status},
                         {"url", excerpt(request.url)},
                         {"data", excerpt(answer.body)}});
          slots->Report(std::nullopt,
                        errortypes::PlainCause(fmt::format("wrong status code {}", answer.status)),
                        nullptr);
        }
      } catch (...) {
        slots->Report(std::nullopt, nullptr, std::current_exception());
      }
      // The transfer's OpenSSL state of this thread goes with the task, not after the thread
      // has counted itself out (possibly after the process's clean-up).
      OPENSSL_thread_stop();
    };
    // The worker is a task of the client's group, counted until what it holds (the request,
    // the shared slots) is gone.
    if (!config_.tasks) throw std::logic_error("OmbrixAPI: DoAll has no task group for its worker");
    config_.tasks->Spawn("OmbrixAPI: DoAll Panic", std::move(work));
    std::unique_lock lock(slots->mutex);
    // The predicate also covers a report made before the wait begins, whose notification nobody
    // heard. Once the wait is over the lock is held again, so the slots can be read and moved from
    // below.
    bool reported =
        slots->changed.wait_for(lock, config_.second * timeout, [&] { return slots->done; });
    // Giving up does not cancel the request. The worker runs on with its own copies of the request
    // and the transport and uses nothing of this object or this stack frame.
    if (!reported) {
      error = errortypes::PlainCause("timeout");
    } else if (slots->fault) {
      // Lands in the catch below, which handles a worker's fault and one raised here alike, the
      // missing task group included.
      std::rethrow_exception(slots->fault);
    } else {
      body = std::move(slots->body);
      error = slots->error;
    }
  } catch (...) {
    // An unexpected failure (in the worker or here): logged, and the call fails like any other.
    auto fault = std::current_exception();
    std::string text = errortypes::FaultText(fault);
    logger::Info(text);
    if (text != "close of closed channel") logger::LogPanic("OmbrixAPI: DoAll Panic", fault);
    return errortypes::Fail(errortypes::PlainCause(kDoAllFailed));
  }
  logger::Debug("OmbrixAPI: DoAll result",
                {{"data", body ? excerpt(*body) : std::string()}, {"ip", mip}});
  // The precise cause goes to the debug log; the caller sees the fixed text, whether it was a
  // timeout, a wrong status or a refused body.
  if (!body) {
    logger::Debug("OmbrixAPI: DoAll Request failed", {{"ip", mip}, {"error", error}});
    return errortypes::Fail(errortypes::PlainCause(kDoAllFailed));
  }
  return std::move(*body);
}

// Reads the file anew on each call. Binary mode keeps the bytes as stored, so a line end at the
// end of the file is part of the result. An unset ProgramData gives the empty text, like a file
// that cannot be opened.
std::string OmbrixAPI::GetApiKey() const {
  auto programData = platform::GetEnv("ProgramData");
  if (!programData) return {};
  std::ifstream in(platform::Utf8Path(*programData) / kApiKeyFile, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vpnombrix::provider
