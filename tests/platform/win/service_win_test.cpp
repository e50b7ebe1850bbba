// The service wrapper outside the service control manager and the signal subscriptions on
// Windows. The service path itself (sc start, sc stop) is exercised by the smoke suite.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/service.hpp"
#include "platform/signals.hpp"
#include "platform/win/signals_win.hpp"
#include "win/win_test_support.hpp"

namespace vpnombrix::platform {
namespace {

class RecordingProgram final : public ServiceProgram {
 public:
  std::error_code Start() override {
    started = true;
    return {};
  }
  std::error_code Stop() override {
    stopped = true;
    return std::make_error_code(std::errc::interrupted);
  }
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
};

TEST(ServiceWin, RunsInteractivelyWhenNotStartedAsAServiceAndStopsOnTerminate) {
  RecordingProgram program;
  auto wrapper = NewServiceWrapper({"VPNOmbrixTestService", "d", "d"}, program);
  ASSERT_TRUE(wrapper) << wrapper.error().message();
  auto run = std::async(std::launch::async, [&] { return (*wrapper)->Run(); });
  ASSERT_TRUE(wintest::WaitUntil([&] { return program.started.load(); }));
  EXPECT_TRUE((*wrapper)->Interactive());
  EXPECT_FALSE(program.stopped);
  // A second wrapper in the same process is refused: the dispatcher knows only one.
  RecordingProgram other;
  EXPECT_FALSE(NewServiceWrapper({"Other", "o", "o"}, other));

  win::DeliverSignal(Signal::Terminate);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(run.get(), std::errc::interrupted);  // Stop's result
  EXPECT_TRUE(program.stopped);
}

TEST(SignalsWin, EverySubscriberGetsTheSignalsUpToItsCapacity) {
  SignalSubscription one(1);
  SignalSubscription two(2);
  win::DeliverSignal(Signal::Interrupt);
  win::DeliverSignal(Signal::Terminate);
  EXPECT_EQ(one.WaitFor(std::chrono::milliseconds(0)), Signal::Interrupt);
  EXPECT_FALSE(one.WaitFor(std::chrono::milliseconds(0)));
  EXPECT_EQ(two.Wait(), Signal::Interrupt);
  EXPECT_EQ(two.Wait(), Signal::Terminate);
}

}  // namespace
}  // namespace vpnombrix::platform
