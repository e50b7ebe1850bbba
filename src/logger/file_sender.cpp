#include "logger/file_sender.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "platform/system.hpp"
#include "utils/paths.hpp"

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

std::string formatPlain(const Entry& entry) {
  std::time_t t = std::chrono::system_clock::to_time_t(entry.time);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S]", &tm);

  std::string line = fmt::format("{}{} > {}", stamp, Tag(entry.level), entry.message);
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
  auto error = send(entry);
  if (!error) return;
  // Reported on standard error only: the logger's lock is held by this very call.
  Entry report{std::chrono::system_clock::now(),
               Level::Error,
               "logger: File send error",
               {{"error", error}}};
  std::string line = FormatConsole(report);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

errortypes::ErrorPtr fileSender::resolvePaths() {
  try {
    current_ = utils::GetLogPath();
    previous_ = utils::GetLogPath2();
    return nullptr;
  } catch (const errortypes::StackError& e) {
    current_.clear();
    return std::make_shared<errortypes::StackError>(e);
  }
}

errortypes::ErrorPtr fileSender::send(const Entry& entry) {
  std::string line = formatPlain(entry);
  if (current_.empty()) {
    if (auto error = resolvePaths()) return error;
  }

  std::error_code ec;
  std::uintmax_t size = fs::file_size(current_, ec);
  if (ec) {
    ConsoleLine("logger: Failed to stat log file " + ec.message());
  } else if (size >= kRotateBytes) {
    fs::remove(previous_, ec);
    fs::rename(current_, previous_, ec);
    if (ec) ConsoleLine("logger: Failed to rotate log file " + ec.message());
  }

  auto appended = platform::AppendToFile(current_, line);
  if (!appended && appended.failed == platform::AppendResult::Stage::Open &&
      appended.error == std::errc::no_such_file_or_directory && !fixedPaths_) {
    // The log folder was removed while the service ran: make it again and retry once.
    if (auto error = resolvePaths()) return error;
    appended = platform::AppendToFile(current_, line);
  }
  if (appended.failed == platform::AppendResult::Stage::Open) {
    return std::make_shared<errortypes::WriteError>("logger: Failed to open log file",
                                                    errortypes::PlainCause(appended.error));
  }
  if (appended.failed == platform::AppendResult::Stage::Write) {
    return std::make_shared<errortypes::WriteError>("logger: Failed to write to log file",
                                                    errortypes::PlainCause(appended.error));
  }
  return nullptr;
}

}  // namespace vpnombrix::logger
