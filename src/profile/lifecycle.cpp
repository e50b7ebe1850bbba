// The OpenVPN process of a profile's run: Start, Stop, StopParallel, the launch of OpenVPN as a
// supervised program whose lines go to the output rules (output.cpp), and RestartProfiles.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "logger/logger.hpp"
#include "logger/panic.hpp"
#include "platform/process.hpp"
#include "profile/openvpn.hpp"
#include "profile/registry.hpp"
#include "supervise/program.hpp"

namespace vpnombrix::profile {
namespace {

using Clock = std::chrono::steady_clock;
using event::Publish;

// How often the wait for an unreachable server looks for a stop.
constexpr auto kStopPoll = std::chrono::milliseconds(50);

// OpenVPN's supervision: the failure handler of its tasks and its read failures.
const supervise::Texts kTexts{.panic = "profile: Panic",
                              .readStdout = "profile: Failed to read stdout",
                              .readStderr = "profile: Failed to read stderr",
                              .stdoutError = "profile: Stdout error",
                              .stderrError = "profile: Stderr error",
                              .readError = supervise::MakeError<errortypes::ReadError>};

errortypes::ErrorPtr execError(std::string message, errortypes::ErrorPtr cause) {
  return std::make_shared<ExecError>(std::move(message), std::move(cause));
}

// The message of a failed launch: which pipe could not be made, or the launch itself.
std::string launchFailure(platform::Child::StartStep step) {
  // The switch covers the two pipe steps. Launch breaks out to the return below, which also gives
  // a step outside the enumerators a message.
  switch (step) {
    case platform::Child::StartStep::OutputPipe:
      return "profile: Failed to get stdout";
    case platform::Child::StartStep::ErrorPipe:
      return "profile: Failed to get stderr";
    case platform::Child::StartStep::Launch:
      break;
  }
  return "profile: Failed to start openvpn";
}

// Pauses for pause, or less when the profile is marked stopped in the meantime.
void pauseUnlessStopped(const Profile& profile, std::chrono::milliseconds pause) {
  // The end is fixed once, so the looks at the profile do not lengthen the pause. A pause of 2 s
  // is slept in pieces of at most 50 ms, which bounds how late a stop is noticed; with 20 ms left
  // the last piece is 20 ms.
  const auto end = Clock::now() + pause;
  while (Clock::now() < end) {
    if (profile.Read([](const Profile::Fields& f) { return f.stopped; })) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(kStopPoll, end - Clock::now()));
  }
}

}  // namespace

// Blocks while the server is unreachable, then returns as soon as OpenVPN is launched. Success
// therefore does not mean connected: that shows later, through the output lines and the status. A
// stop during the wait also counts as success.
errortypes::Result<> Profile::Start(bool timeout) {
  const auto& environment = registry_->Environment();
  // The self-test beside the start; its outcome is not awaited.
  if (environment.SelfTest) {
    // A task that cannot be started is only logged, as the connection does not depend on the
    // self-test.
    try {
      environment.tasks->Spawn("profile: Test Things Panic", environment.SelfTest);
    } catch (const std::system_error& e) {
      logger::Error("profile: Test Things Panic", {{"error", std::string(e.what())}});
    }
  }

  errortypes::Result<> result;
  logger::Guarded("profile: Start Panice", [&] {
    // The clean-up gets this time on every path, whether the run fails here, is stopped or exits
    // later, because its hold-back is measured from the start of the run.
    const auto start = Clock::now();
    Modify([](Fields& f) {
      f.remPaths.clear();
      f.Status = kConnecting;
    });
    beginRun();
    update();

    // Looking the identifier up and registering are one step, so that of concurrent starts of
    // one identifier each replaces exactly the one before it and stops it: no run is left
    // going unregistered, out of reach of every stop.
    if (auto replaced = registry_->Register(shared_from_this());
        replaced && replaced.get() != this) {
      // The comparison with this keeps a profile that is already registered from stopping itself.
      // The result of the stop is dropped, since a replaced run that has already exited reports a
      // failure, which must not end this start.
      logger::Debug("profile: exists!");
      (void)replaced->StopParallel();
    }
    logger::Info("profile: Connecting", {{"profile_id", Id()}});

    // A protocol that is already set is kept unless its configuration data is empty. With "auto"
    // and no UDP data the choice goes from "udp" to "tcp". The else keeps it from turning back:
    // with both texts empty it stays "tcp".
    const std::string protocol = Modify([](Fields& f) {
      if (f.TestingProtocol.empty()) {
        f.TestingProtocol = f.PreferredProtocol == "auto" ? "udp" : f.PreferredProtocol;
      }
      if (f.TestingProtocol == "udp" && f.DataUDP.empty()) {
        f.TestingProtocol = "tcp";
      } else if (f.TestingProtocol == "tcp" && f.DataTCP.empty()) {
        f.TestingProtocol = "udp";
      }
      return f.TestingProtocol;
    });
    logger::Debugf("profile: Starting protocol {}", protocol);

    // For failures before attemptLoop: the status is cleared first, then the error becomes the
    // result of Start.
    auto failed = [&](errortypes::ErrorPtr error) {
      clearStatus(start);
      result = errortypes::Fail(std::move(error));
    };
    auto config = write();
    if (!config) return failed(config.error());
    logger::Debugf("profile: config path {}", config->string());

    // Stays empty when the profile has neither a user name nor a password; one of the two is
    // enough for a file to be written.
    std::filesystem::path auth;
    if (Read([](const Fields& f) { return !f.Username.empty() || !f.Password.empty(); })) {
      auto written = writeAuth();
      if (!written) return failed(written.error());
      auth = *written;
    }
    update();
    if (auto block = writeBlock(); !block) return failed(block.error());

    // Built once and used for every attempt, so fields changed during the wait for the server do
    // not reach the command line.
    const auto args = OpenVPNArgs(Get(), *config, auth);
    logger::Debugf("profile: args\n[{}]\n", fmt::join(args, " "));
    logger::Debugf("profile: rootdir `{}`", registry_->Locations().Root().string());
    // Assigned directly, not through failed: attemptLoop clears the status itself when it fails,
    // and a second clean-up would follow otherwise.
    result = attemptLoop(timeout, start, args);
  });
  return result;
}

// Tries without limit until the server answers, a stop is seen or the launch fails. The time limit
// plays no part in this wait; it is set only after the launch.
errortypes::Result<> Profile::attemptLoop(bool timeout, Clock::time_point start,
                                          const std::vector<std::string>& args) {
  const auto& environment = registry_->Environment();
  const auto& locations = registry_->Locations();
  const std::string program = platform::FoldProgramPathCase(getOpenvpnPath(locations).string());
  const platform::ProcessOptions options{.workingDir = getOpenvpnDir(locations).string()};

  // A stop before the launch: the run ends here.
  auto stopBeforeLaunch = [&]() -> errortypes::Result<> {
    // No process exists whose exit would trigger the clean-up, so it is done here.
    Publish(std::string(kDisconnecting));
    logger::Info("profile: Disconnecting", {{"profile_id", Id()}});
    Modify([](Fields& f) {
      f.stop = true;
      f.Status = kDisconnecting;
    });
    update();
    clearStatus(start);
    return {};
  };

  for (int attempt = 0;;) {
    if (Read([](const Fields& f) { return f.stopped; })) return stopBeforeLaunch();
    if (IsConnectable()) {
      environment.KillStray();
      // The lock makes the second look at stopped and the storing of run_ one step for stopRun. A
      // stop that comes first finds no run and sets stopped, which is seen here; one that comes
      // later finds run_ and kills it. Without this look, a stop during the probe would be lost.
      std::unique_lock lock(launchLock_);
      if (Read([](const Fields& f) { return f.stopped; })) {
        // Released first because the clean-up may sleep, and a concurrent stop would wait for the
        // lock meanwhile.
        lock.unlock();
        return stopBeforeLaunch();
      }
      auto launched = supervise::Program::Launch(environment.tasks, kTexts, program, args, options);
      if (!launched) {
        lock.unlock();
        const auto& failure = supervise::LaunchError::Of(launched.error());
        auto error = execError(launchFailure(failure.Step()),
                               errortypes::PlainCause(program + ": " + failure.Code().message()));
        clearStatus(start);
        return errortypes::Fail(std::move(error));
      }
      run_ = *launched;
      lock.unlock();
      superviseRun(*launched, timeout, start);
      return {};
    }
    ++attempt;
    Publish("conattempt", event::Json(attempt));
    logger::Debugf("Network is down! Attempt #{}", attempt);
    pauseUnlessStopped(*this, environment.attemptPause);
  }
}

// The handlers hold a shared pointer to the profile, so it outlives its replacement in the
// registry for as long as they may still run.
void Profile::superviseRun(const std::shared_ptr<supervise::Program>& program, bool timeout,
                           Clock::time_point start) {
  auto self = shared_from_this();
  program->Supervise(
      [self](const std::string& line) {
        logger::Debugf("OUTPUT RAW: {}", line);
        self->parseLine(line);
      },
      [self, id = Id(), start] {
        // stopRun sets stop before it kills, so an exit without it was not asked for. The clean-up
        // follows in both cases.
        if (!self->Read([](const Fields& f) { return f.stop; })) {
          logger::Error("profile: Unexpected profile exit 1", {{"profile_id", id}});
        }
        self->clearStatus(start);
      });
  if (timeout) {
    program->LimitTime(registry_->Environment().connectTimeout, [self, program] {
      // A run that has connected or already ended is left alone.
      if (self->Status() == kConnected || !program->Running()) return;
      Publish(std::string(kDisconnected));
      (void)program->Kill();
      Publish("timeout_error", self->live());
    });
  }
}

errortypes::Result<> Profile::Stop(bool notify) {
  return stopRun(notify, false);
}

errortypes::Result<> Profile::StopParallel() {
  return stopRun(false, true);
}

// Does not wait for the clean-up; callers that need it use Wait. A parallel stop publishes no
// "disconnecting" event, as the identifier already belongs to the new run.
errortypes::Result<> Profile::stopRun(bool notify, bool parallel) {
  errortypes::Result<> result;
  logger::Guarded(parallel ? "profile: Stop Parallel" : "profile: Stop Panic", [&] {
    if (!parallel) Publish(std::string(kDisconnecting));
    std::shared_ptr<supervise::Program> run;
    {
      std::lock_guard lock(launchLock_);
      run = run_;
      // Not launched yet: Start's wait for the server ends at its next look. A replaced
      // profile is stopped the same way, so that no unregistered run launches later.
      if (!run) Modify([](Fields& f) { f.stopped = true; });
    }
    // Nothing to kill: attemptLoop sees the mark, and does the status change and clean-up itself.
    if (!run) return;
    logger::Info(parallel ? "profile: Parallel disconnecting" : "profile: Disconnecting",
                 {{"profile_id", Id()}});
    // Must come before Kill, or the exit handler could run first and log an unexpected exit.
    Modify([](Fields& f) {
      f.stop = true;
      f.Status = kDisconnecting;
    });
    if (notify) update();
    errortypes::ErrorPtr cause;
    if (run->Exited()) {
      cause = errortypes::PlainCause(std::string("process already finished"));
    } else if (auto killed = run->Kill(); !killed) {
      cause = killed.error();
    }
    if (cause) {
      result = errortypes::Fail(execError(
          parallel ? "profile: Parallel failed to stop openvpn" : "profile: Failed to stop openvpn",
          std::move(cause)));
    }
  });
  return result;
}

// One restart runs at a time. The first stop or start that fails ends it with that error.
errortypes::Result<> RestartProfiles(const std::shared_ptr<Profiles>& registry, bool resetNet) {
  std::lock_guard restart(registry->RestartLock());
  const auto snapshot = registry->GetProfiles();
  std::map<std::string, ProfilePtr> copies;
  for (const auto& [id, profile] : snapshot) {
    // Copied before the stop, while the protocol in use can still be read from the run.
    auto copy = profile->Copy(profile->Read([](const auto& f) { return f.ActualProtocol; }));
    if (copy) copies[copy->Id()] = copy;
    if (auto stopped = profile->Stop(true); !stopped) return stopped;
  }
  // A loop of its own, so that all runs are told to stop before the first wait.
  for (const auto& [id, profile] : snapshot) profile->Wait();

  const auto& environment = registry->Environment();
  std::this_thread::sleep_for(environment.restartPause);
  if (resetNet) {
    environment.ResetNetwork();
    std::this_thread::sleep_for(environment.resetNetPause);
  }
  // Profiles without Reconnect stay stopped. Starts go one after another, so an unreachable server
  // holds up those behind it.
  for (const auto& [id, copy] : copies) {
    if (!copy->Read([](const auto& f) { return f.Reconnect; })) continue;
    if (auto started = copy->Start(false); !started) return started;
  }
  return {};
}

}  // namespace vpnombrix::profile
