/*
 * Formats log entries and writes them to the file that is current at that moment. Print builds the
 * line first, then takes the lock that Exchange also takes, so a file cannot be switched out in
 * the middle of a line.
 */
#include "installer/log.hpp"

#include <cerrno>
#include <ctime>

#include "platform/time.hpp"

namespace vpnombrix::installer {

// {"a", "b"} becomes "[a b]", and an empty list "[]".
LogItem::LogItem(const std::vector<std::string>& list) : text_("[") {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text_ += ' ';
    text_ += list[i];
  }
  text_ += ']';
}

std::string FormatLogLine(std::chrono::system_clock::time_point time,
                          std::initializer_list<LogItem> items) {
  std::tm tm = platform::LocalTime(time);
  char stamp[32];
  // The stamp ends in its own blank, so the loop below adds separators only between items.
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  bool first = true;
  for (const auto& item : items) {
    if (!first) line += ' ';
    line += item.Text();
    first = false;
  }
  line += '\n';
  return line;
}

errortypes::Result<std::shared_ptr<LogFile>> LogFile::Open(const std::filesystem::path& path) {
  // Binary mode: line feeds are written as they are on every platform.
  std::FILE* file = std::fopen(path.string().c_str(), "w+b");
  if (file == nullptr) {
    return errortypes::Fail(
        errortypes::PlainCause(std::error_code(errno, std::generic_category())));
  }
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<LogFile>(new LogFile(file));
}

LogFile::~LogFile() {
  std::fclose(file_);
}

void LogFile::Write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), file_);
  // Each line reaches the file at once, as the helper may be ended at any point.
  std::fflush(file_);
}

void Logger::Print(std::initializer_list<LogItem> items) {
  std::string line = FormatLogLine(std::chrono::system_clock::now(), items);
  std::lock_guard lock(mutex_);
  if (current_) current_->Write(line);
}

std::shared_ptr<LogFile> Logger::Exchange(std::shared_ptr<LogFile> file) {
  std::lock_guard lock(mutex_);
  // After the swap the parameter holds the former file, and returning it leaves its closing to the
  // caller.
  std::swap(current_, file);
  return file;
}

}  // namespace vpnombrix::installer
