#pragma once
// The service's log file: one line per entry in its own plain format, appended with one write
// per line to the file kept open between lines, rotated at 2,000,000 bytes to one previous file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errortypes/errortypes.hpp"
#include "logger/logger.hpp"
#include "platform/log_file.hpp"
#include "utils/paths.hpp"

namespace vpnombrix::logger {

// Size at which the current log moves to the previous log's name.
inline constexpr std::uintmax_t kRotateBytes = 2'000'000;

// A log destination.
class sender {
 public:
  virtual ~sender() = default;
  virtual void Init() = 0;
  virtual void Parse(const Entry& entry) = 0;
};

// Writes entries to the current log file. Paths come from the data locations given (or are
// fixed by a test); they are looked up at the first line and again only when the log folder has
// gone (the lookup makes it anew). The file stays open between lines, and a line costs one
// write: the open file's size is counted, so rotation happens at the exact byte. At most once per
// kPathCheckEvery a line first checks that the path still names the open file, with its size as
// others may have changed it, so a log that another program removed, renamed or replaced is
// opened afresh within that time. Used under the logger's lock only.
class fileSender final : public sender {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kPathCheckEvery{1};

  explicit fileSender(utils::Locations locations, Clock now = std::chrono::steady_clock::now)
      : locations_(std::move(locations)), now_(std::move(now)) {}
  fileSender(std::filesystem::path current, std::filesystem::path previous,
             Clock now = std::chrono::steady_clock::now)
      : current_(std::move(current)), previous_(std::move(previous)), now_(std::move(now)) {}

  void Init() override {}
  void Parse(const Entry& entry) override;

 private:
  errortypes::Result<> send(const Entry& entry);
  errortypes::Result<> resolvePaths();
  // The size of the current log: of the open file, or by name when it has to be opened.
  errortypes::Result<std::uintmax_t> currentSize();
  void rotate();
  errortypes::Result<> openCurrent();
  platform::LogFile file_;
  // Unset when the paths are fixed.
  std::optional<utils::Locations> locations_;
  std::filesystem::path current_;
  std::filesystem::path previous_;
  Clock now_;
  // When the path was last found to name the open file.
  std::chrono::steady_clock::time_point checkedAt_{};
  // The line being written, its capacity kept from line to line.
  std::string line_;
};

// The hook that passes every entry to every sender, except the logger's own "logger:" lines.
class logHook final : public Hook {
 public:
  explicit logHook(std::vector<std::shared_ptr<sender>> senders) : senders_(std::move(senders)) {}
  std::vector<Level> Levels() const override;
  void Fire(const Entry& entry) override;

 private:
  std::vector<std::shared_ptr<sender>> senders_;
};

// One log file line for an entry: "[date time]TAG > message | name=value...", the error text
// on its own line, ending in a line break. Control characters of the message are escaped as in
// quoted values (a single line break at its very end is kept as the line's end).
std::string formatPlain(const Entry& entry);
// The same line, added to the end of out.
void appendPlain(std::string& out, const Entry& entry);

}  // namespace vpnombrix::logger
