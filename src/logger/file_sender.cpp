#include "logger/file_sender.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "logger/escape.hpp"
#include "platform/time.hpp"

namespace vpnombrix::logger {
namespace fs = std::filesystem;
namespace {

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

// "[2006-01-02 15:04:05]" of a time, made once per second and thread: the local-time
// conversion costs more than the rest of a short line.
std::string_view stampOf(std::chrono::system_clock::time_point time) {
  thread_local std::time_t second = -1;
  thread_local char stamp[32];
  thread_local std::size_t length = 0;
  const std::time_t now = std::chrono::system_clock::to_time_t(time);
  if (now != second) {
    const std::tm tm = platform::LocalTime(time);
    length = std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S]", &tm);
    second = now;
  }
  return {stamp, length};
}

}  // namespace

std::string formatPlain(const Entry& entry) {
  std::string line = fmt::format("{}{} > ", stampOf(entry.time), Tag(entry.level));
  // The message may carry a client's text: none of it may start a line of its own. A single
  // line break that ends the message is the line's own end.
  std::string_view message = entry.message;
  const bool endsLine = message.ends_with('\n') && !message.ends_with("\n\n");
  if (endsLine) message.remove_suffix(1);
  AppendEscapedControls(line, message);
  if (endsLine) line += '\n';
  std::string errorText;
  std::vector<const Field*> names;
  names.reserve(entry.fields.size());
  for (const auto& field : entry.fields) {
    if (field.name == "error") {
      errorText = field.value.PlainText();
    } else {
      names.push_back(&field);
    }
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const Field* a, const Field* b) { return a->name < b->name; });
  for (const Field* field : names) {
    fmt::format_to(std::back_inserter(line), " | {}={}", field->name, field->value.QuotedText());
  }
  if (!errorText.empty()) {
    line += '\n';
    line += errorText;
  }
  if (line.back() != '\n') line += '\n';
  return line;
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
  if (auto openSize = file_.SizeIfAt(current_)) return *openSize;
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
  return {};
}

errortypes::Result<> fileSender::send(const Entry& entry) {
  std::string line = formatPlain(entry);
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
  if (auto written = file_.Append(line); !written) {
    file_.Close();  // the next line starts afresh
    return errortypes::Fail(std::make_shared<errortypes::WriteError>(
        "logger: Failed to write to log file", errortypes::PlainCause(written.error())));
  }
  return {};
}

}  // namespace vpnombrix::logger
