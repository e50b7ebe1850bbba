#pragma once
// A registry whose temporary folder is a fresh test folder, and profiles made in it.

#include <gtest/gtest.h>

#include "profile/registry.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::profile {

class ProfileTest : public ::testing::Test {
 protected:
  ProfileTest()
      : registry_(Profiles::New(
            utils::Locations(false, tmp_.Path(), tmp_ / "VPNOmbrix"),
            Durations{std::chrono::milliseconds(500), std::chrono::milliseconds(0)})) {}

  ProfilePtr Make(Profile::Fields fields) { return Profile::New(registry_, std::move(fields)); }
  std::filesystem::path RunDir() const { return tmp_ / "VPNOmbrix"; }

  vpnombrix::testing::TempDir tmp_;
  vpnombrix::testing::LogCapture log_;
  std::shared_ptr<Profiles> registry_;
};

}  // namespace vpnombrix::profile
