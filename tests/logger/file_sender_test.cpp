#include "logger/file_sender.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include "logger/logger.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::logger {
namespace {

namespace fs = std::filesystem;
using vpnombrix::testing::ReadFile;

// Sends standard error to a file for the life of the object.
class StderrCapture {
 public:
  explicit StderrCapture(fs::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }
  std::string Text() {
    Restore();
    return ReadFile(file_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

// The service's logger set up as at start-up, writing into a temporary machine folder.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override { Init(); }
  void TearDown() override { ClearHooks(); }

  std::size_t LineCount(const fs::path& file) {
    std::string text = ReadFile(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  vpnombrix::testing::TempDir machine_;
  vpnombrix::testing::ScopedEnv env_{"VPNOMBRIX_MACHINE_DIR", machine_.Path().string()};
  fs::path current_ = machine_ / "vpnombrix.log";
  fs::path previous_ = machine_ / "vpnombrix.log.1";
};

TEST_F(LogFile, FirstLineReportsTheMissingFileAndCreatesIt) {
  StderrCapture err(machine_ / "stderr");
  Info("main: Service starting", {{"version", "3.3.6"}});
  std::string console = err.Text();
  EXPECT_NE(console.find("logger: Failed to stat log file "), std::string::npos);
  std::string text = ReadFile(current_);
  EXPECT_TRUE(text.ends_with("[INFO] > main: Service starting | version=\"3.3.6\"\n")) << text;
  EXPECT_EQ(LineCount(current_), 1u);
  // The console copy carries the same entry in its own layout.
  EXPECT_NE(console.find("level=info msg=\"main: Service starting\" version=3.3.6"),
            std::string::npos);
}

TEST_F(LogFile, DebugLinesReachTheFileAfterInit) {
  Debug("Handler: /ping");
  EXPECT_TRUE(ReadFile(current_).ends_with("] > Handler: /ping\n"));
}

struct RotationCase {
  std::uintmax_t size;
  bool rotates;
};
void PrintTo(const RotationCase& c, std::ostream* os) {
  *os << c.size;
}

class Rotation : public LogFile, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(Rotation, HappensAtTwoMillionBytesAndNotBefore) {
  vpnombrix::testing::WriteFile(current_, std::string(GetParam().size, 'x'));
  vpnombrix::testing::WriteFile(previous_, "older previous log\n");
  Info("next line");
  if (GetParam().rotates) {
    EXPECT_EQ(fs::file_size(previous_), GetParam().size);
    EXPECT_EQ(LineCount(current_), 1u);
    EXPECT_TRUE(ReadFile(current_).ends_with("[INFO] > next line\n"));
  } else {
    EXPECT_EQ(ReadFile(previous_), "older previous log\n");
    EXPECT_GT(fs::file_size(current_), GetParam().size);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Rotation,
                         ::testing::Values(RotationCase{1'999'999, false},
                                           RotationCase{2'000'000, true},
                                           RotationCase{2'000'100, true}),
                         [](const auto& paramInfo) {
                           return std::to_string(paramInfo.param.size);
                         });

TEST_F(LogFile, LoggerMessagesNeverReachTheFile) {
  Info("logger: File send error");
  Error("logger:");
  EXPECT_FALSE(fs::exists(current_));
  Info("logger");  // too short to be one of the logger's own lines
  EXPECT_EQ(LineCount(current_), 1u);
}

TEST_F(LogFile, AnUnwritableLogFileNeverStopsTheCaller) {
  fs::create_directories(current_);  // a folder where the file should be: open fails
  StderrCapture err(machine_ / "stderr");
  Info("first");
  Error("second", {{"error", errortypes::PlainCause("x")}});
  std::string console = err.Text();
  std::size_t reports = 0;
  for (std::size_t at = 0; (at = console.find("logger: File send error", at)) != std::string::npos;
       ++at) {
    ++reports;
  }
  EXPECT_EQ(reports, 2u);
  EXPECT_NE(console.find("logger: Failed to open log file"), std::string::npos);
  // The caller's own lines still reached the console.
  EXPECT_NE(console.find("msg=first"), std::string::npos);
  EXPECT_NE(console.find("msg=second"), std::string::npos);
}

TEST_F(LogFile, ALogFolderRemovedWhileRunningIsMadeAgain) {
  Info("first");
  fs::remove_all(machine_.Path());
  Info("second");
  EXPECT_TRUE(ReadFile(current_).ends_with("[INFO] > second\n"));
  EXPECT_EQ(LineCount(current_), 1u);
}

TEST_F(LogFile, ConcurrentLinesNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Info(fmt::format("worker {} line {}", t, i), {{"n", i}});
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(ReadFile(current_));
  std::string line;
  std::size_t count = 0;
  std::regex shape(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[INFO\] > worker \d line \d+ \| n=\d+)");
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
  }
  EXPECT_EQ(count, 800u);
}

}  // namespace
}  // namespace vpnombrix::logger
