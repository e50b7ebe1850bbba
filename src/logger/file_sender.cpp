#include "logger/file_sender.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "logger/escape.hpp"
#include "logger/fields_by_name.hpp"
#include "logger/second_stamp.hpp"
#include "platform/time.hpp"

namespace vpnombrix::logger {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kKeptLineBytes = 64 * 1024;

const char* Tag(Level level) {
  switch (level) {
    case Level::Panic:
      return "[PANC]";
    case Level::Fatal:
      return "[FATL]";
    case Level::Error:
      return "[ERRO]";
    case Level::Warning:
      return "[WARN]";
    case Level::Info:
      return "[INFO]";
    case Level::Debug:
      return "";
  }
  return "";
}

}  // namespace

namespace {

// "[2006-01-02 15:04:05]" of a time.
void appendFileStamp(std::string& line, std::chrono::system_clock::time_point time) {
  const std::tm tm = platform::LocalTime(time);
  char stamp[32];
  line.append(stamp, std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S]", &tm));
}

}  // namespace

std::string formatPlain(const Entry& entry) {
  std::string line;
  appendPlain(line, entry);
  return line;
}

void appendPlain(std::string& line, const Entry& entry) {
  const std::size_t start = line.size();
  thread_local SecondStamp stamp;
  stamp.AppendTo(line, entry.time, appendFileStamp);
  line += Tag(entry.level);
  line += " > ";
  // The message may carry a client's text: none of it may start a line of its own. A single
  // line break that ends the message is the line's own end.
  std::string_view message = entry.message;
  const bool endsLine = message.ends_with('\n') && !message.ends_with("\n\n");
  if (endsLine) message.remove_suffix(1);
  AppendEscapedControls(line, message);
  if (endsLine) line += '\n';
  // Fields in name order, the error last, on a line of its own.
  const Field* error = nullptr;
  ForEachFieldByName(
      entry.fields,
      [&error](const Field& field) {
        if (field.name != "error") return true;
        error = &field;
        return false;
      },
      [&line](const Field& field) {
        line += " | ";
        line += field.name;
        line += '=';
        line += field.value.QuotedText();
      });
  if (error != nullptr) {
    std::string errorText = error->value.PlainText();
    if (!errorText.empty()) {
      line += '\n';
      line += errorText;
    }
  }
  if (line.size() == start || line.back() != '\n') line += '\n';
}

std::vector<Level> logHook::Levels() const {
  return {Level::Debug, Level::Info, Level::Warning, Level::Error, Level::Fatal, Level::Panic};
}

void logHook::Fire(const Entry& entry) {
  if (entry.message.size() > 6 && entry.message.starts_with("logger:")) return;
  for (const auto& s : senders_) s->Parse(entry);
}

void fileSender::Parse(const Entry& entry) {
  auto sent = send(entry);
  if (sent) return;
  // Reported on standard error only: the logger's lock is held by this very call.
  Entry report{std::chrono::system_clock::now(),
               Level::Error,
               "logger: File send error",
               {{"error", sent.error()}}};
  std::string line = FormatConsole(report);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

errortypes::Result<> fileSender::resolvePaths() {
  if (!locations_) return errortypes::Fail(errortypes::PlainCause("logger: no log file path"));
  try {
    current_ = locations_->LogPath();
    previous_ = locations_->LogPath2();
    return {};
  } catch (const errortypes::StackError& e) {
    current_.clear();
    return errortypes::Fail(std::make_shared<errortypes::StackError>(e));
  }
}

errortypes::Result<std::uintmax_t> fileSender::currentSize() {
  if (file_.IsOpen()) {
    const auto now = now_();
    if (now - checkedAt_ < kPathCheckEvery) return file_.Size();
    if (auto openSize = file_.SizeIfAt(current_)) {
      checkedAt_ = now;
      return *openSize;
    }
  }
  // Nothing open yet, or another program removed, renamed or replaced the file: start afresh.
  file_.Close();
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(current_, ec);
  if (ec) return errortypes::Fail(errortypes::PlainCause(ec));
  return size;
}

void fileSender::rotate() {
  file_.Close();
  std::error_code ec;
  fs::remove(previous_, ec);  // a failure shows in the rename
  fs::rename(current_, previous_, ec);
  if (ec) ConsoleLine("logger: Failed to rotate log file " + ec.message());
}

errortypes::Result<> fileSender::openCurrent() {
  auto opened = file_.Open(current_);
  if (!opened && opened.error() == std::errc::no_such_file_or_directory && locations_) {
    // The log folder was removed while the service ran: make it again and retry once.
    if (auto resolved = resolvePaths(); !resolved) return resolved;
    opened = file_.Open(current_);
  }
  if (!opened) {
    return errortypes::Fail(std::make_shared<errortypes::WriteError>(
        "logger: Failed to open log file", errortypes::PlainCause(opened.error())));
  }
  checkedAt_ = now_();  // opened by its path just now
  return {};
}

errortypes::Result<> fileSender::send(const Entry& entry) {
  line_.clear();
  appendPlain(line_, entry);
  if (current_.empty()) {
    if (auto resolved = resolvePaths(); !resolved) return resolved;
  }

  if (auto size = currentSize(); !size) {
    ConsoleLine("logger: Failed to stat log file " + errortypes::MessageOf(*size.error()));
  } else if (*size >= kRotateBytes) {
    rotate();
  }

  if (!file_.IsOpen()) {
    if (auto opened = openCurrent(); !opened) return opened;
  }
  auto written = file_.Append(line_);
  // A rare huge line (a tool's whole output) does not keep its memory for good.
  if (line_.capacity() > kKeptLineBytes) std::string().swap(line_);
  if (!written) {
    file_.Close();  // the next line starts afresh
    return errortypes::Fail(std::make_shared<errortypes::WriteError>(
        "logger: Failed to write to log file", errortypes::PlainCause(written.error())));
  }
  return {};
}

}  // namespace vpnombrix::logger
