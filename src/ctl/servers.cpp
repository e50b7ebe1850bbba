// "servers": the provider's list through the service, which measures every server's
// reachability before it answers; or a saved list measured again. A progress line on standard
// error shows that the client waits meanwhile.
#include "ctl/servers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ctl/session.hpp"
#include "platform/file.hpp"
#include "platform/system.hpp"

namespace vpnombrix::ctl {
namespace {

using nlohmann::json;

// The measurement's values: a failed probe stores 9999.999999 ms, and a location that was never
// measured keeps the starting value 99999.
constexpr double kUnreachableMs = 9999.99;
constexpr double kUnmeasuredMs = 99999.0;
constexpr const char* kPingKey = "0.0.0.0";
constexpr std::uintmax_t kListLimit = std::uintmax_t{256} << 20;

// A missing key and a value that is not a string both give an empty string, so callers need no
// check of their own.
std::string text(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// Only a JSON true counts; a number or a string such as "true" reads as false.
bool flag(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Builds the row of one location, which is either a city or a country entry that lists no cities.
// Where no numeric ping is found, reach keeps the value that ServerRow starts with.
ServerRow rowOf(const json& location, const std::string& country) {
  ServerRow row;
  row.name = country;
  if (auto city = text(location, "city"); !city.empty()) row.name += " / " + city;
  if (flag(location, "tcp")) row.protocols = "tcp";
  // Gives "tcp", "udp" or "tcp udp", and stays empty when neither flag is set.
  if (flag(location, "udp")) row.protocols += row.protocols.empty() ? "udp" : " udp";
  auto pings = location.find("pings");
  if (pings != location.end() && pings->is_object()) {
    auto ping = pings->find(kPingKey);
    if (ping != pings->end() && ping->is_number()) {
      const double ms = ping->get<double>();
      // Tested first because 99999 would pass the kUnreachableMs test as well: 99999 is not
      // measured, 9999.999999 is unreachable, 42.5 is reachable. Zero and negative figures also
      // count as not measured.
      if (ms >= kUnmeasuredMs || ms <= 0) {
        row.reach = ServerRow::Reach::NotMeasured;
      } else if (ms >= kUnreachableMs) {
        row.reach = ServerRow::Reach::Unreachable;
      } else {
        row.reach = ServerRow::Reach::Reachable;
        row.ms = ms;
      }
    }
  }
  return row;
}

// Redraws "text N s" on a terminal every second while the client waits, or writes text once
// where standard error is not a terminal; the line is cleared at the end.
class Progress {
 public:
  Progress(std::ostream& err, std::string text, bool terminal)
      : err_(err), text_(std::move(text)), terminal_(terminal) {
    if (!terminal_) {
      err_ << text_ << "\n" << std::flush;
      return;
    }
    // Started in the body, when all members are already constructed, because redraw uses the
    // mutex, the condition and the flag at once.
    thread_ = std::thread([this] { redraw(); });
  }
  ~Progress() {
    if (!terminal_) return;
    {
      // The flag is set under the mutex so that the change cannot fall between redraw's check of
      // it and its wait, where the notification would be lost. The lock ends before the join, as
      // the thread needs the mutex to leave its wait.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // After the join nothing else touches width_, so it is read without the lock. If the thread
    // never drew, it is 0 and no blanks are written.
    err_ << "\r" << std::string(width_, ' ') << "\r" << std::flush;
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

 private:
  void redraw() {
    std::unique_lock lock(mutex_);
    for (int seconds = 0; !done_; ++seconds) {
      const std::string line = fmt::format("{} {} s", text_, seconds);
      // Keeps the widest line drawn, which the destructor overwrites with blanks; the line grows
      // with the digits, as from 9 to 10 seconds.
      width_ = std::max(width_, line.size());
      err_ << "\r" << line << std::flush;
      // Waiting releases the mutex, which lets the destructor set done_; the wait then ends at
      // once instead of after the full second.
      wake_.wait_for(lock, std::chrono::seconds(1), [&] { return done_; });
    }
  }

  std::ostream& err_;
  const std::string text_;
  const bool terminal_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::size_t width_ = 0;
  std::thread thread_;
};

// The list of a saved "servers --json" output, or of a bare list.
Outcome<json> savedList(const std::string& path) {
  auto content = platform::ReadFile(platform::Utf8Path(path), kListLimit);
  if (!content) {
    return Fail(kUsage, "cannot read the server list " + path + ": " + content.error().message());
  }
  // With exceptions turned off, bad JSON gives a discarded value. That is neither an object nor an
  // array, so it ends in the "is not a list" failure below.
  json saved = json::parse(*content, nullptr, false);
  // The assignment takes its argument by value, so the inner list is copied before the object that
  // holds it is replaced.
  if (saved.is_object() && saved.contains("data")) saved = saved["data"];
  if (!saved.is_array()) {
    return Fail(kUsage, "the server list " + path + " is not a list (nor an answer holding one)");
  }
  return saved;
}

std::string reachText(const ServerRow& row) {
  switch (row.reach) {
    case ServerRow::Reach::Reachable:
      return fmt::format("{:.1f} ms", row.ms);
    case ServerRow::Reach::NotMeasured:
      return "not measured";
    case ServerRow::Reach::Unreachable:
      return "unreachable";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new one is not handled.
  return {};
}

}  // namespace

// Flattens the list into one row for each location: a country with cities gives a row for each
// city, one with none or an empty array gives a single row. Elements that are not objects are
// skipped, and anything but an array gives no rows.
std::vector<ServerRow> ServerRows(const json& list) {
  std::vector<ServerRow> rows;
  if (!list.is_array()) return rows;
  for (const auto& entry : list) {
    if (!entry.is_object()) continue;
    const std::string country = text(entry, "country");
    auto cities = entry.find("cities");
    if (cities != entry.end() && cities->is_array() && !cities->empty()) {
      for (const auto& city : *cities) {
        if (city.is_object()) rows.push_back(rowOf(city, country));
      }
    } else {
      rows.push_back(rowOf(entry, country));
    }
  }
  // Reach comes first, in the order in which its enumerators are declared, so reordering them
  // changes the output. Reachable rows then go by time, and ties and the other groups by name.
  std::stable_sort(rows.begin(), rows.end(), [](const ServerRow& a, const ServerRow& b) {
    if (a.reach != b.reach) return a.reach < b.reach;
    if (a.reach == ServerRow::Reach::Reachable && a.ms != b.ms) return a.ms < b.ms;
    return a.name < b.name;
  });
  return rows;
}

// Walks the list the way ServerRows does, but adds up the "tcp_remote_ips" of locations with tcp
// set: cities with 3 and 2 addresses and a udp-only one give 5. The figure serves the progress
// text alone.
std::size_t ProbedAddresses(const json& list) {
  std::size_t count = 0;
  auto add = [&](const json& location) {
    auto ips = location.find("tcp_remote_ips");
    if (flag(location, "tcp") && ips != location.end() && ips->is_object()) count += ips->size();
  };
  if (!list.is_array()) return 0;
  for (const auto& entry : list) {
    if (!entry.is_object()) continue;
    auto cities = entry.find("cities");
    if (cities != entry.end() && cities->is_array() && !cities->empty()) {
      for (const auto& city : *cities) {
        if (city.is_object()) add(city);
      }
    } else {
      add(entry);
    }
  }
  return count;
}

Outcome<> ServersCommand(Session& s) {
  const Invocation& inv = s.Inv();
  // Declared outside the branches so that it outlives their Progress objects, whose destructors
  // clear the terminal line before a result is written.
  Outcome<Answer> answer;
  if (inv.pingFile.empty()) {
    // Obtained before Progress exists, so a failure here returns without a progress line having
    // been drawn.
    auto client = s.Client();
    if (!client) return std::unexpected(client.error());
    Progress progress(s.Err(),
                      "servers: the service fetches the provider's list and measures each server",
                      StderrIsTerminal());
    answer = s.CallOk(Verb::get, "/ombrix/zip?code=" + QueryValue(inv.code));
  } else {
    // The file is checked before the client is asked for, so an unusable list fails without
    // involving the service.
    auto list = savedList(inv.pingFile);
    if (!list) return std::unexpected(list.error());
    auto client = s.Client();
    if (!client) return std::unexpected(client.error());
    Progress progress(
        s.Err(),
        fmt::format("servers: the service measures {} server addresses", ProbedAddresses(*list)),
        StderrIsTerminal());
    answer = s.CallOk(Verb::post, "/ombrix/pinger", list->dump(), "application/json");
  }
  if (!answer) return std::unexpected(answer.error());
  // The body is passed on as received, before any check of its shape, and its "data" list is what
  // savedList later accepts.
  if (s.Json()) {
    s.Out() << answer->body << "\n";
    return {};
  }
  const json reply = JsonOf(*answer);
  if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_array()) {
    return Fail(kServiceFailed, "the service's answer holds no server list", answer->body);
  }
  const auto rows = ServerRows(reply["data"]);
  // Starts at the length of the heading "LOCATION", so the column holds its heading even when
  // names are short or there are no rows.
  std::size_t nameWidth = 8;
  for (const auto& row : rows) nameWidth = std::max(nameWidth, row.name.size());
  auto& out = s.Out();
  out << fmt::format("{:<14}{:<{}}  {}\n", "REACH", "LOCATION", nameWidth, "PROTOCOLS");
  std::size_t reachable = 0;
  for (const auto& row : rows) {
    if (row.reach == ServerRow::Reach::Reachable) ++reachable;
    // The nested braces take their width from the argument after the name, so nameWidth must
    // directly follow row.name.
    out << fmt::format("{:<14}{:<{}}  {}\n", reachText(row), row.name, nameWidth, row.protocols);
  }
  out << fmt::format("{} locations, {} reachable\n", rows.size(), reachable);
  return {};
}

}  // namespace vpnombrix::ctl
