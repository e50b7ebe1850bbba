#include "logger/file_sender.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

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
#ifdef _WIN32
    // The C runtime's _dup2 onto descriptor 2 also makes the file the process's standard error
    // handle, which the logger's console writes use.
    saved_ = ::_dup(2);
    int fd = ::_wopen(file_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0644);
    ::_dup2(fd, 2);
    ::_close(fd);
#else
    saved_ = ::dup(2);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
#endif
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
#ifdef _WIN32
    ::_dup2(saved_, 2);
    ::_close(saved_);
#else
    ::dup2(saved_, 2);
    ::close(saved_);
#endif
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

#ifdef _WIN32
// Wine keeps a file deleted or replaced while open at its path until its last handle closes
// (the classic Windows deletion), so another program cannot take the log from under the service.
constexpr const char* kHeldPath =
    "under Wine a file removed or replaced while the service holds it open stays at its path "
    "until its handle closes";
#endif

// The service's logger set up as at start-up, writing into a temporary machine folder, with the
// file writer's clock in the test's hands.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    Init(utils::Locations::Make(false));
    ClearHooks();
    AddHook(std::make_shared<logHook>(std::vector<std::shared_ptr<sender>>{
        std::make_shared<fileSender>(utils::Locations::Make(false), [this] { return now_; })}));
  }
  void TearDown() override { ClearHooks(); }

  // Time enough for the next line to look at the log's path again.
  void NextCheckIsDue() { now_ += fileSender::kPathCheckEvery; }

  std::size_t LineCount(const fs::path& file) {
    std::string text = ReadFile(file);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  vpnombrix::testing::TempDir machine_;
  vpnombrix::testing::ScopedEnv env_{"VPNOMBRIX_MACHINE_DIR", machine_.Path().string()};
  fs::path current_ = machine_ / "vpnombrix.log";
  fs::path previous_ = machine_ / "vpnombrix.log.1";
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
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

// The size of a file the logger already holds open counts the same, whoever wrote the bytes.
TEST_P(Rotation, CountsTheBytesOfTheOpenFile) {
  Info("opening line");
  vpnombrix::testing::WriteFile(current_,
                                std::string(GetParam().size, 'x'));  // same file, new size
  vpnombrix::testing::WriteFile(previous_, "older previous log\n");
  NextCheckIsDue();
  Info("next line");
  if (GetParam().rotates) {
    EXPECT_EQ(fs::file_size(previous_), GetParam().size);
    EXPECT_EQ(LineCount(current_), 1u);
    EXPECT_TRUE(ReadFile(current_).ends_with("[INFO] > next line\n"));
  } else {
    EXPECT_EQ(ReadFile(previous_), "older previous log\n");
    EXPECT_EQ(LineCount(current_), 1u);
    EXPECT_TRUE(ReadFile(current_).ends_with("[INFO] > next line\n"));
    EXPECT_GT(fs::file_size(current_), GetParam().size);
  }
}

// Between two looks at the path the open file's own count of its bytes decides, to the byte.
TEST_F(LogFile, RotatesAtTheExactByteBetweenLooksAtThePath) {
  // "[2024-01-01 00:00:00][INFO] > " and the message and its line break.
  auto lineBytes = [](std::string_view message) { return 30 + message.size() + 1; };
  vpnombrix::testing::WriteFile(
      current_, std::string(kRotateBytes - 1 - lineBytes("first") - lineBytes("second"), 'x'));
  Info("first");
  Info("second");
  EXPECT_FALSE(fs::exists(previous_));
  EXPECT_EQ(fs::file_size(current_), kRotateBytes - 1);
  Info("third");  // one byte short before it, so it still goes to this file
  Info("fourth");
  EXPECT_TRUE(ReadFile(previous_).ends_with("[INFO] > third\n"));
  EXPECT_EQ(fs::file_size(previous_), kRotateBytes - 1 + lineBytes("third"));
  EXPECT_EQ(ReadFile(current_).substr(30), "fourth\n");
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
#ifdef _WIN32
  GTEST_SKIP() << kHeldPath;
#endif
  Info("first");
  fs::remove_all(machine_.Path());
  NextCheckIsDue();
  Info("second");
  EXPECT_TRUE(ReadFile(current_).ends_with("[INFO] > second\n"));
  EXPECT_EQ(LineCount(current_), 1u);
}

#ifndef _WIN32
// The descriptors of this process that have path open.
std::vector<int> DescriptorsOf(const fs::path& path) {
  std::vector<int> fds;
  const fs::path wanted = fs::weakly_canonical(path);
  for (const auto& link : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(link.path(), ec);
    if (!ec && target == wanted) fds.push_back(std::stoi(link.path().filename().string()));
  }
  return fds;
}

#endif

TEST_F(LogFile, TheFileStaysOpenBetweenLinesAndIsNotInherited) {
#ifdef _WIN32
  GTEST_SKIP() << "reads the open descriptors from /proc/self/fd; on Windows the log's handle "
                  "is not inheritable by construction (CreateFileW without inheritable "
                  "security attributes)";
#else
  Info("first");
  std::vector<int> fds = DescriptorsOf(current_);
  ASSERT_EQ(fds.size(), 1u);
  // Programs the service starts (OpenVPN, Tor, tools) must not hold the log open.
  EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
  Debug("second");
  EXPECT_EQ(DescriptorsOf(current_), fds);
  EXPECT_EQ(LineCount(current_), 2u);
#endif
}

// What another program does to the log between two lines.
struct DisturbanceCase {
  const char* name;
  void (*disturb)(const fs::path& current, const fs::path& dir);
  std::string expectedBefore;  // what the current log holds before the second line
};
void PrintTo(const DisturbanceCase& c, std::ostream* os) {
  *os << c.name;
}

class Disturbed : public LogFile, public ::testing::WithParamInterface<DisturbanceCase> {};

TEST_P(Disturbed, TheNextLineGoesToTheFileNowAtThePath) {
#ifdef _WIN32
  // Moving it away is what Windows allows another program (the log shares deletion).
  if (std::string_view(GetParam().name) != "moved_away") {
    GTEST_SKIP() << kHeldPath;
  }
#endif
  Info("first");
  GetParam().disturb(current_, machine_.Path());
  NextCheckIsDue();
  Info("second");
  std::string text = ReadFile(current_);
  ASSERT_TRUE(text.starts_with(GetParam().expectedBefore)) << text;
  std::string rest = text.substr(GetParam().expectedBefore.size());
  EXPECT_TRUE(rest.ends_with("[INFO] > second\n")) << text;
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1);
  // A file moved away keeps what it had and gets nothing more.
  if (fs::exists(machine_ / "moved.log")) {
    std::string moved = ReadFile(machine_ / "moved.log");
    EXPECT_TRUE(moved.ends_with("[INFO] > first\n")) << moved;
    EXPECT_EQ(std::count(moved.begin(), moved.end(), '\n'), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ByAnotherProgram, Disturbed,
    ::testing::Values(
        DisturbanceCase{"removed",
                        [](const fs::path& current, const fs::path&) { fs::remove(current); }, ""},
        DisturbanceCase{"moved_away",
                        [](const fs::path& current, const fs::path& dir) {
                          fs::rename(current, dir / "moved.log");
                        },
                        ""},
        DisturbanceCase{"replaced",
                        [](const fs::path& current, const fs::path& dir) {
                          vpnombrix::testing::WriteFile(dir / "new.log", "replacement\n");
                          fs::rename(dir / "new.log", current);
                        },
                        "replacement\n"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

// A line costs no look-up of the path: until the next look, lines go to the file held open,
// wherever another program has moved it.
TEST_F(LogFile, LinesBeforeTheNextLookStayWithTheOpenFile) {
  Info("first");
  fs::rename(current_, machine_ / "moved.log");
  Info("second");
  EXPECT_FALSE(fs::exists(current_));
  NextCheckIsDue();
  Info("third");
  std::string moved = ReadFile(machine_ / "moved.log");
  EXPECT_NE(moved.find("[INFO] > first\n"), std::string::npos) << moved;
  EXPECT_TRUE(moved.ends_with("[INFO] > second\n")) << moved;
  EXPECT_EQ(LineCount(machine_ / "moved.log"), 2u);
  EXPECT_TRUE(ReadFile(current_).ends_with("[INFO] > third\n"));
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
