#include "profile/profile.hpp"

#include <thread>

#include "logger/logger.hpp"
#include "logger/panic.hpp"
#include "net/dial.hpp"
#include "profile/registry.hpp"

namespace vpnombrix::profile {
namespace {

bool isAlphaNum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Four decimal numbers up to 255 between dots, without leading zeros.
bool isIPv4(std::string_view text) {
  std::size_t i = 0;
  for (int part = 1;; ++part) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && isDigit(text[i]) && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    if (i == start || value > 255 || (i - start > 1 && text[start] == '0')) return false;
    if (i == text.size()) return part == 4;
    if (text[i] != '.' || part == 4) return false;
    ++i;
  }
}

// Eight groups of one to four hex digits between colons, of which one "::" may stand for one
// or more zero groups, and the last two may be written as an IPv4 address.
bool isIPv6(std::string_view text) {
  std::size_t i = 0;
  int groups = 0;
  bool elided = false;
  if (text.starts_with("::")) {
    elided = true;
    i = 2;
  }
  while (i < text.size()) {
    const std::size_t start = i;
    while (i < text.size() && isHexDigit(text[i]) && i - start < 4) ++i;
    if (i == start) return false;
    if (i < text.size() && text[i] == '.') {
      if (!isIPv4(text.substr(start))) return false;
      groups += 2;
      break;
    }
    ++groups;
    if (i == text.size()) break;
    if (text[i] != ':') return false;
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (elided) return false;
      elided = true;
      ++i;
    } else if (i == text.size()) {
      return false;
    }
  }
  return elided ? groups <= 7 : groups == 8;
}

}  // namespace

std::string FilterStr(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (isAlphaNum(c)) out.push_back(c);
  }
  return out;
}

std::string FindIP(std::string_view config) {
  // The first "remote " followed by [0-9.]+, one blank and [0-9]+. The address run can only be
  // followed by the blank when it is taken whole, so no shorter run needs to be tried.
  constexpr std::string_view kRemote = "remote ";
  for (auto at = config.find(kRemote); at != std::string_view::npos;
       at = config.find(kRemote, at + 1)) {
    std::size_t i = at + kRemote.size();
    const std::size_t ipStart = i;
    while (i < config.size() && (isDigit(config[i]) || config[i] == '.')) ++i;
    const std::size_t ipEnd = i;
    if (ipEnd == ipStart || i >= config.size() || config[i] != ' ') continue;
    const std::size_t portStart = ++i;
    while (i < config.size() && isDigit(config[i])) ++i;
    if (i == portStart) continue;
    return std::string(config.substr(ipStart, ipEnd - ipStart)) + ":" +
           std::string(config.substr(portStart, i - portStart));
  }
  return {};
}

bool IsIPAddress(std::string_view text) {
  // Read here rather than by the system's address parser, which takes more than an address on
  // some systems: Windows' (under Asio's make_address) reads "10.0.0.1:53" with its port and
  // "10.0.0" as 10.0.0.0.
  return isIPv4(text) || isIPv6(text);
}

std::shared_ptr<Profile> Profile::New(std::shared_ptr<Profiles> registry, Fields fields) {
  return std::shared_ptr<Profile>(new Profile(std::move(registry), std::move(fields)));
}

Profile::Profile(std::shared_ptr<Profiles> registry, Fields fields)
    : registry_(std::move(registry)), fields_(std::move(fields)) {}

event::Json Profile::ToJson() const {
  std::lock_guard lock(mutex_);
  event::Json json;
  json["id"] = fields_.Id;
  json["protocol"] = fields_.ActualProtocol;
  json["reconnect"] = fields_.Reconnect;
  json["status"] = fields_.Status;
  json["timestamp"] = fields_.Timestamp;
  json["server_addr"] = fields_.ServerAddr;
  json["client_addr"] = fields_.ClientAddr;
  json["kill_switch"] = fields_.KillSwitch;
  json["dns"] = fields_.DNS;
  json["custom_dns"] = fields_.CustomDNS;
  json["hide_vpn_usage"] = fields_.HideVPNUsage;
  json["ip"] = fields_.IP;
  return json;
}

Profile::Fields Profile::Get() const {
  std::lock_guard lock(mutex_);
  return fields_;
}

std::string Profile::Id() const {
  std::lock_guard lock(mutex_);
  return fields_.Id;
}

std::string Profile::Status() const {
  std::lock_guard lock(mutex_);
  return fields_.Status;
}

void Profile::SetStatus(std::string_view status) {
  std::lock_guard lock(mutex_);
  fields_.Status = status;
}

void Profile::Init() {
  logger::Guarded("profile: Init Panic", [&] {
    Modify([](Fields& f) { f.Id = FilterStr(f.Id); });
    std::lock_guard lock(stateLock_);
    waiters_.clear();
  });
}

std::shared_ptr<Profile> Profile::Copy(std::string_view protocol) const {
  std::shared_ptr<Profile> copy;
  logger::Guarded("profile: Copy Panic", [&] {
    Fields fields = Read([](const Fields& f) {
      Fields c;
      c.Id = f.Id;
      c.DataTCP = f.DataTCP;
      c.DataUDP = f.DataUDP;
      c.Username = f.Username;
      c.Password = f.Password;
      c.Reconnect = f.Reconnect;
      c.PreferredProtocol = f.PreferredProtocol;
      c.KillSwitch = f.KillSwitch;
      c.DNS = f.DNS;
      c.CustomDNS = f.CustomDNS;
      c.HideVPNUsage = f.HideVPNUsage;
      c.IP = f.IP;
      return c;
    });
    fields.TestingProtocol = protocol;
    auto made = New(registry_, std::move(fields));
    made->Init();
    copy = std::move(made);
  });
  return copy;
}

void Profile::Wait() {
  logger::Guarded("profile: Wait Panic", [&] {
    auto signal = std::make_shared<std::promise<void>>();
    auto arrived = signal->get_future();
    {
      std::lock_guard lock(stateLock_);
      if (!state_) return;
      waiters_.push_back(std::move(signal));
    }
    arrived.wait();
    std::this_thread::sleep_for(registry_->Environment().waitSettle);
  });
}

void Profile::beginRun() {
  std::lock_guard lock(stateLock_);
  state_ = true;
}

void Profile::endRun() {
  std::lock_guard lock(stateLock_);
  state_ = false;
  // Each signal is set once and has room for its value: this never blocks.
  for (auto& waiter : waiters_) waiter->set_value();
  waiters_.clear();
}

bool Profile::Running() const {
  std::lock_guard lock(stateLock_);
  return state_;
}

bool Profile::IsConnectable() const {
  bool connectable = false;
  logger::Guarded("profile: IsConnectable Panic", [&] {
    auto [udpOnly, address] = Read([](const Fields& f) {
      return std::pair{f.DataTCP.empty(), f.DataTCP.empty() ? std::string() : FindIP(f.DataTCP)};
    });
    if (udpOnly) {
      logger::Debug("IsConnectable IP: true (udp)");
      connectable = true;
      return;
    }
    // Servers named only by host name cannot be probed here: OpenVPN resolves and tries them
    // itself. Waiting for a probe that has no address would never end.
    if (address.empty()) {
      logger::Debug("IsConnectable IP: true (no numeric remote)");
      connectable = true;
      return;
    }
    if (!net::ProbeTcp(address, registry_->Environment().probeTimeout)) {
      logger::Debugf("IsConnectable IP: {} - false", address);
      return;
    }
    logger::Debugf("IsConnectable IP: {} - true", address);
    connectable = true;
  });
  return connectable;
}

}  // namespace vpnombrix::profile
