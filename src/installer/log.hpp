#pragma once
// The helper's own log: one line per entry, "YYYY/MM/DD hh:mm:ss" in local time, then the
// entry's items separated by single blanks, then a line feed. Every command writes to a log
// file of its own in the temporary directory; exactly one file is current for the process at
// a time. Post-install's background driver task writes to whichever file is current while the
// main flow switches files, so switching and writing share one lock.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "errortypes/errortypes.hpp"

namespace vpnombrix::installer {

// One item of a log line: a text, or a list printed as its elements in square brackets.
class LogItem {
 public:
  LogItem(std::string text) : text_(std::move(text)) {}
  LogItem(std::string_view text) : text_(text) {}
  LogItem(const char* text) : text_(text) {}
  LogItem(const std::filesystem::path& path) : text_(path.string()) {}
  LogItem(const std::error_code& error) : text_(error.message()) {}
  // A module failure prints as its own message.
  LogItem(const errortypes::ErrorPtr& error) : text_(errortypes::MessageOf(*error)) {}
  LogItem(const std::vector<std::string>& list);

  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// The whole line, line feed included.
std::string FormatLogLine(std::chrono::system_clock::time_point time,
                          std::initializer_list<LogItem> items);

// An open log file. Opening truncates it, so no tail of an earlier, longer run stays behind.
class LogFile {
 public:
  // A failure's error is the system error (a std::system_error).
  static errortypes::Result<std::shared_ptr<LogFile>> Open(const std::filesystem::path& path);

  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  void Write(std::string_view text);

 private:
  explicit LogFile(std::FILE* file) : file_(file) {}
  std::FILE* file_;
};

// The process's log destination. Entries printed while no file is current are dropped.
class Logger {
 public:
  void Print(std::initializer_list<LogItem> items);
  // Makes file current and returns the one that was current before.
  std::shared_ptr<LogFile> Exchange(std::shared_ptr<LogFile> file);

 private:
  std::mutex mutex_;
  std::shared_ptr<LogFile> current_;
};

// Makes a command's log file current for its lifetime; the previous one is current again (and
// the command's file closed) when it ends, whichever way the command ends.
class CurrentLog {
 public:
  CurrentLog(Logger& logger, std::shared_ptr<LogFile> file)
      : logger_(logger), previous_(logger.Exchange(std::move(file))) {}
  ~CurrentLog() { logger_.Exchange(std::move(previous_)); }
  CurrentLog(const CurrentLog&) = delete;
  CurrentLog& operator=(const CurrentLog&) = delete;

 private:
  Logger& logger_;
  std::shared_ptr<LogFile> previous_;
};

}  // namespace vpnombrix::installer
