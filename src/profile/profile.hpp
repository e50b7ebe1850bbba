#pragma once
// A profile: one VPN connection of the service. It holds the OpenVPN configuration texts and
// the credentials that the client sent, the client's connection settings, the state of the
// connection that is announced to the client, and the bookkeeping of the current run (its
// files, its waiters).
//
// A profile object serves one run: it is created by the start endpoint or as a copy for a
// restart, registered in its registry (Profiles) while it runs, and never started again.
// Profiles are shared (std::shared_ptr) between request tasks, the run's own tasks (output
// pump, watchers, clean-up), the event stream and the profile watcher, so every field is read
// and written under the profile's guard (mutex_): through Get, Read and Modify, or the small
// accessors. The JSON of a profile is built under the same guard. `state` and `waiters` have
// their own lock (stateLock_), which the clean-up holds while it releases the waiters.
//
// Lock order: the registry's lock is never held while a profile's guard or stateLock_ is
// taken; a profile's guard and its stateLock_ are never held together.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "errortypes/errortypes.hpp"
#include "event/event.hpp"
#include "platform/file.hpp"
#include "supervise/status.hpp"

namespace vpnombrix::supervise {
class Program;
}  // namespace vpnombrix::supervise

namespace vpnombrix::profile {

class Profiles;
// Tests and benchmarks of the output rules reach the private rules through it; each program
// that needs it defines it.
struct RulesAccess;

// Connection states, the values of Status (empty: created, not yet started).
using supervise::kConnected;
using supervise::kConnecting;
using supervise::kDisconnected;
using supervise::kDisconnecting;

struct ExecErrorTag;
struct WriteErrorTag;
// Starting, reading or stopping the OpenVPN process failed.
using ExecError = errortypes::ErrorKind<ExecErrorTag>;
// Writing a file of a run failed.
using WriteError = errortypes::ErrorKind<WriteErrorTag>;

// The data of an "output" event: one line of a profile's OpenVPN output.
using OutputData = supervise::OutputData;

// The characters of input that are ASCII letters and digits, in their order (every run of
// other characters removed): "vpn-1 (home)" becomes "vpn1home".
std::string FilterStr(std::string_view input);

// The first "remote <dotted digits> <digits>" of config as "address:port", or empty. A remote
// line that names a host does not match.
std::string FindIP(std::string_view config);

// Whether text is exactly one IPv4 address (dotted) or one IPv6 address, with nothing around
// it: no blanks, no port, no zone. The only form a custom DNS server may take.
bool IsIPAddress(std::string_view text);

class Profile : public event::JsonSource, public std::enable_shared_from_this<Profile> {
 public:
  // Every field of a profile except stateLock, state, waiters and the OpenVPN command, in the
  // order of the record. The first group is what the client supplies (and what copies carry);
  // the second is the state of the run.
  struct Fields {
    // Identifier chosen by the client; reduced to letters and digits by Init.
    std::string Id{};
    // OpenVPN configuration texts; either may be empty. Never serialised.
    std::string DataTCP{};
    std::string DataUDP{};
    // "tcp", "udp" or "auto".
    std::string PreferredProtocol{};
    // Credentials. Never serialised.
    std::string Username{};
    std::string Password{};
    bool Reconnect = false;
    // Carried, copied and reported; not acted upon here.
    bool KillSwitch = false;
    std::string DNS{};
    bool CustomDNS = false;
    bool HideVPNUsage = false;
    // The server the client picked, optionally with ":" and a port (cut off by prepareConfig).
    std::string IP{};

    // Protocol of the current run, "tcp" or "udp"; names the run's files.
    std::string TestingProtocol{};
    // Relaunch with TCP once this run has been cleared up.
    bool LaunchTCP = false;
    // Protocol of the run that last reached "connected"; empty before.
    std::string ActualProtocol{};
    std::string Status{};
    // Unix time in seconds at which the connection came up, minus 5; 0 when not connected.
    std::int64_t Timestamp = 0;
    std::string ServerAddr{};
    std::string ClientAddr{};
    // OpenVPN restarts seen since the last "connected".
    int Attempts = 0;
    // A stop of the running OpenVPN process was requested.
    bool stop = false;
    // A stop was requested while no OpenVPN process existed yet.
    bool stopped = false;
    // When the last "auth_error" event was sent; the zero time initially.
    std::chrono::system_clock::time_point lastAuthErr{};
    // Every file written for the current run, removed at clean-up.
    std::vector<std::filesystem::path> remPaths{};
  };

  // A new profile of registry with the given fields (Init not applied).
  static std::shared_ptr<Profile> New(std::shared_ptr<Profiles> registry, Fields fields);

  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;

  // The JSON of the profile, built under its guard: exactly "id", "protocol", "reconnect",
  // "status", "timestamp", "server_addr", "client_addr", "kill_switch", "dns", "custom_dns",
  // "hide_vpn_usage", "ip", in that order; never credentials, texts or internal fields.
  event::Json ToJson() const override;

  // A copy of every field, taken under the guard.
  Fields Get() const;
  // Runs fn(const Fields&) under the guard and returns its result. fn must not call back into
  // this profile or take the registry's lock.
  template <typename Fn>
  decltype(auto) Read(Fn&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(static_cast<const Fields&>(fields_));
  }
  // Runs fn(Fields&) under the guard and returns its result; the same rules as Read.
  template <typename Fn>
  decltype(auto) Modify(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<Fn>(fn)(fields_);
  }
  std::string Id() const;
  std::string Status() const;
  void SetStatus(std::string_view status);

  const std::shared_ptr<Profiles>& Registry() const { return registry_; }

  // Reduces Id to letters and digits and empties the waiters.
  void Init();
  // A fresh profile of the same registry with the client's settings of this one, the run
  // protocol `protocol` and everything else initial, Init applied. Null after a fault.
  std::shared_ptr<Profile> Copy(std::string_view protocol) const;
  // Blocks until the run of this profile has been cleared up (at once when it is not
  // running), then lets a short settling time pass.
  void Wait();
  // Whether the server of the TCP configuration answers a TCP connection. Always true without
  // a TCP configuration (UDP servers are never probed) and without a numeric remote in it
  // (servers named by host name are left to OpenVPN).
  bool IsConnectable() const;

  // The OpenVPN process of a run (lifecycle.cpp).
  //
  // Start: registers the profile (stopping a registered one of the same Id with
  // StopParallel), chooses the protocol, writes the run's files, waits until the server
  // answers, ends stray OpenVPN processes and launches OpenVPN as a supervised program whose
  // lines go to the output rules (parseLine), whose exit clears the run up, and which with
  // timeout is killed when not connected in time. Returns once OpenVPN runs, once a stop has
  // ended the wait for the server, or with the first failure, after which the run has been
  // cleared up. Blocks the caller while the server is unreachable.
  [[nodiscard]] errortypes::Result<> Start(bool timeout);
  // Stop: announces "disconnecting" and kills the run's OpenVPN process (the exit watcher then
  // clears the run up); before the launch it only marks the profile stopped, which ends
  // Start's wait. With notify the profile's update is published as well.
  [[nodiscard]] errortypes::Result<> Stop(bool notify);
  // The quiet stop of a profile replaced by a new one of the same Id: no events.
  [[nodiscard]] errortypes::Result<> StopParallel();

  // The run's bookkeeping of `state` and `waiters`, under stateLock_. Start marks the run
  // begun; the clean-up marks it ended, which releases every waiter.
  void beginRun();
  void endRun();
  // Whether the run has begun and not yet been cleared up (`state`).
  bool Running() const;

  // The configuration text of the run's protocol, rewritten for this profile's settings, with
  // every directive that could make OpenVPN run code or touch files neutralised.
  std::string prepareConfig();
  // The three files of a run, in the temporary folder, named after Id and TestingProtocol:
  // the configuration (owner only), the credentials (owner only) and the script placeholder.
  // Each returns the path written and records it in remPaths (Start does not add it again);
  // an existing file of that name is replaced.
  [[nodiscard]] errortypes::Result<std::filesystem::path> write();
  [[nodiscard]] errortypes::Result<std::filesystem::path> writeAuth();
  [[nodiscard]] errortypes::Result<std::filesystem::path> writeBlock();
  // Removes every file in remPaths, ignoring failures, and empties the list. A file that a
  // registered successor of the same identifier has already written is left to it.
  void removeFiles();

 private:
  friend struct RulesAccess;

  Profile(std::shared_ptr<Profiles> registry, Fields fields);

  // The output rules of the run (output.cpp). They call Start, Stop and RestartProfiles
  // directly, and the registry's environment for the DNS flush, their durations and their
  // tasks.
  //
  // parseLine: one line of OpenVPN output, called by the run's output pump only, so the rules
  // of one profile never run concurrently. Forwards the line (pushOutput), counts OpenVPN's
  // restarts, and applies the first progress rule the line matches (state, addresses,
  // authentication errors, inactivity and address-failure restarts). From the restart limit on,
  // a profile of "auto" applies the give-up rule instead; one of a fixed protocol keeps
  // following the progress rules.
  void parseLine(std::string_view line);
  // Ends the run in a task of its own: "disconnected", the run's files removed, unregistered
  // (only while the entry is still this profile), waiters released, and the TCP relaunch when
  // LaunchTCP is set. start is when Start began: a clean-up within the hold-back time of it
  // first sleeps the hold-back time.
  void clearStatus(std::chrono::steady_clock::time_point start);
  // Publishes "update" with this profile, then an event named after the summary state.
  void update();
  // Publishes "output" with this profile's Id and output.
  void pushOutput(std::string_view output);
  // The tasks of the rules: the connected rule's announcement around the DNS flush, the
  // inactivity restart, the address-failure restart, and the clean-up of clearStatus.
  void announceConnected();
  void restartAfterInactivity();
  void restartAfterAddressFailure();
  void cleanUp();
  // The event data that refers to this live profile, turned into JSON when written.
  event::Payload live() const;

  // The path of the run file Id + "-" + TestingProtocol + suffix in the temporary folder.
  errortypes::Result<std::filesystem::path> runFilePath(std::string_view suffix,
                                                        const char* failure) const;
  // Writes content to the run file of suffix with access, records it in remPaths.
  errortypes::Result<std::filesystem::path> writeRunFile(std::string_view suffix,
                                                         std::string_view content,
                                                         platform::FileAccess access,
                                                         const char* failure);

  // The launch path of Start: stop path, launch, or failure (lifecycle.cpp).
  errortypes::Result<> attemptLoop(bool timeout, std::chrono::steady_clock::time_point start,
                                   const std::vector<std::string>& args);
  errortypes::Result<> stopRun(bool notify, bool parallel);
  // Hands the launched program's lines to the rules, its exit to the clean-up, and with
  // timeout arms the connection time limit.
  void superviseRun(const std::shared_ptr<supervise::Program>& program, bool timeout,
                    std::chrono::steady_clock::time_point start);

  const std::shared_ptr<Profiles> registry_;

  // Held while Start checks `stopped` and launches OpenVPN, and while Stop decides between
  // killing the process and marking the profile stopped, so that a stop is never lost between
  // the two. Taken before mutex_, never while holding it.
  std::mutex launchLock_;
  // The launched OpenVPN (null before the launch), under launchLock_.
  std::shared_ptr<supervise::Program> run_;

  mutable std::mutex mutex_;
  Fields fields_;

  mutable std::mutex stateLock_;
  bool state_ = false;
  // One-shot signals of Wait callers; each is set exactly once by endRun.
  std::vector<std::shared_ptr<std::promise<void>>> waiters_;
};

using ProfilePtr = std::shared_ptr<Profile>;

}  // namespace vpnombrix::profile
