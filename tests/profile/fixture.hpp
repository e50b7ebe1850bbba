#pragma once
// A registry whose temporary folder is a fresh test folder, and profiles made in it. Every
// task of the registry's profiles runs in the fixture's task group.

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

#include "profile/registry.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::profile {

// The tests hand lines and ends of runs to the output rules as the run's pump and exit watcher
// do.
struct RulesAccess {
  static void ParseLine(Profile& profile, std::string_view line) { profile.parseLine(line); }
  static void ClearStatus(Profile& profile, std::chrono::steady_clock::time_point start) {
    profile.clearStatus(start);
  }
};

class ProfileTest : public ::testing::Test {
 protected:
  ProfileTest()
      : registry_(Profiles::New(Locations(), {.tasks = tasks_,
                                              .probeTimeout = std::chrono::milliseconds(500),
                                              .waitSettle = std::chrono::milliseconds(0)})) {}

  ProfilePtr Make(Profile::Fields fields) { return Profile::New(registry_, std::move(fields)); }
  std::filesystem::path RunDir() const { return tmp_ / "VPNOmbrix"; }
  utils::Locations Locations() const { return utils::Locations(false, tmp_.Path(), RunDir()); }

  vpnombrix::testing::TempDir tmp_;
  vpnombrix::testing::LogCapture log_;
  std::shared_ptr<tasks::TaskGroup> tasks_ = tasks::TaskGroup::Make();
  std::shared_ptr<Profiles> registry_;
};

}  // namespace vpnombrix::profile
