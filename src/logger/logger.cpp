#include "logger/logger.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <mutex>

#include "logger/escape.hpp"
#include "logger/fields_by_name.hpp"
#include "logger/file_sender.hpp"
#include "logger/second_stamp.hpp"
#include "platform/time.hpp"

namespace vpnombrix::logger {
namespace {

// The logger's state: one lock serialises hooks and console writes for an entry.
struct State {
  std::mutex mutex;
  // Each hook with the set of levels it asked for (bit per level), fixed when it is added.
  std::vector<std::pair<std::shared_ptr<Hook>, unsigned>> hooks;
  // Changed under the lock; read without it to decide whether to format the console line.
  std::atomic<std::FILE*> output{stderr};
  std::atomic<Level> level{Level::Info};
};

// Never destroyed: detached tasks may log until the very end of the process.
State& TheState() {
  static State* state = new State;
  return *state;
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
  }
  return "unknown";
}

bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  // ASCII letters and digits, whatever the C library's locale says of other bytes.
  return std::any_of(text.begin(), text.end(), [](unsigned char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+' ||
             c == ':');
  });
}

void appendValue(std::string& line, std::string_view text) {
  if (NeedsQuoting(text)) {
    AppendQuoted(line, text);
  } else {
    line += text;
  }
}

// 'time="2006-01-02T15:04:05+0100"' of a time, with the zone's offset worked out here as
// "+hhmm": the Windows C library's "%z" prints the zone's name instead.
void formatConsoleStamp(std::string& line, std::chrono::system_clock::time_point time) {
  const std::tm tm = platform::LocalTime(time);
  const long long offset = platform::UtcOffset(tm, time).count();
  const long long minutes = (offset < 0 ? -offset : offset) / 60;
  // Written digit by digit: a format string costs more than the conversion itself.
  char stamp[] = "time=\"0000-00-00T00:00:00+0000\"";
  auto put = [&stamp](std::size_t at, long long value, int digits) {
    for (int i = digits - 1; i >= 0; --i, value /= 10) {
      stamp[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    }
  };
  const long long year = tm.tm_year + 1900LL;
  if (year < 1000 || year > 9999 || minutes / 60 > 99) {
    // Outside what the fixed digits hold: the rare slow way, as strftime would write it.
    fmt::format_to(std::back_inserter(line), "time=\"{}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}{:02}\"",
                   year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return;
  }
  put(6, year, 4);
  put(11, tm.tm_mon + 1, 2);
  put(14, tm.tm_mday, 2);
  put(17, tm.tm_hour, 2);
  put(20, tm.tm_min, 2);
  put(23, tm.tm_sec, 2);
  stamp[25] = offset < 0 ? '-' : '+';
  put(26, minutes / 60, 2);
  put(28, minutes % 60, 2);
  line.append(stamp, sizeof stamp - 1);
}

// Renders every error among the fields, so that the hooks, which run under the logger's lock,
// find the text ready (an error renders its text once, for every holder of it).
void renderErrors(const Fields& fields) {
  for (const auto& field : fields) {
    if (const auto* error = std::get_if<errortypes::ErrorPtr>(&field.value.Get())) {
      if (*error) (*error)->what();
    }
  }
}

}  // namespace

Value::Value(const std::exception& error)
    : v_(errortypes::PlainCause(errortypes::ErrorText(error))) {
  if (const auto* family = dynamic_cast<const errortypes::StackError*>(&error)) {
    v_ = errortypes::PlainCause(family->Error());
  }
}

std::string Value::FormatNanoseconds(std::int64_t ns) {
  const bool negative = ns < 0;
  std::uint64_t u =
      negative ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string text;
  auto trimmed = [](double value, const char* unit) {
    std::string s = fmt::format("{:.9f}", value);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s + unit;
  };
  if (u == 0) {
    text = "0s";
  } else if (u < 1'000) {
    text = fmt::format("{}ns", u);
  } else if (u < 1'000'000) {
    text = trimmed(static_cast<double>(u) / 1e3, "µs");
  } else if (u < 1'000'000'000) {
    text = trimmed(static_cast<double>(u) / 1e6, "ms");
  } else {
    std::uint64_t hours = u / 3'600'000'000'000ULL;
    std::uint64_t minutes = (u / 60'000'000'000ULL) % 60;
    double seconds = static_cast<double>(u % 60'000'000'000ULL) / 1e9;
    if (hours > 0)
      text = fmt::format("{}h{}m", hours, minutes);
    else if (minutes > 0)
      text = fmt::format("{}m", minutes);
    text += trimmed(seconds, "s");
  }
  return negative ? "-" + text : text;
}

std::string Value::PlainText() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return "<nil>";
        else if constexpr (std::is_same_v<T, std::string>)
          return v;
        else if constexpr (std::is_same_v<T, bool>)
          return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, errortypes::ErrorPtr>)
          return v ? errortypes::ErrorText(*v) : "<nil>";
        else if constexpr (std::is_same_v<T, Raw>)
          return v.text;
        else
          return fmt::format("{}", v);
      },
      v_);
}

std::string Value::QuotedText() const {
  if (std::holds_alternative<std::string>(v_) || std::holds_alternative<errortypes::ErrorPtr>(v_)) {
    return Quote(PlainText());
  }
  return PlainText();
}

void SetLevel(Level level) {
  TheState().level.store(level);
}
Level GetLevel() {
  return TheState().level.load();
}

void AddHook(std::shared_ptr<Hook> hook) {
  unsigned mask = 0;
  for (Level level : hook->Levels()) mask |= 1u << static_cast<unsigned>(level);
  std::lock_guard lock(TheState().mutex);
  TheState().hooks.emplace_back(std::move(hook), mask);
}

void ClearHooks() {
  std::lock_guard lock(TheState().mutex);
  TheState().hooks.clear();
}

void SetOutput(std::FILE* stream) {
  std::lock_guard lock(TheState().mutex);
  TheState().output.store(stream);
}

void Init(const utils::Locations& locations) {
  std::vector<std::shared_ptr<sender>> senders{std::make_shared<fileSender>(locations)};
  for (const auto& s : senders) s->Init();
  ClearHooks();
  AddHook(std::make_shared<logHook>(std::move(senders)));
  SetOutput(stderr);
  SetLevel(Level::Debug);
}

namespace {
thread_local int mutedScopes = 0;
}  // namespace

ThreadMute::ThreadMute() {
  ++mutedScopes;
}
ThreadMute::~ThreadMute() {
  --mutedScopes;
}

void Log(Level level, std::string message, Fields fields) {
  State& state = TheState();
  if (level > state.level.load(std::memory_order_relaxed) || mutedScopes > 0) return;
  Entry entry{std::chrono::system_clock::now(), level, std::move(message), std::move(fields)};
  // The costly parts (an error's full text, the console line) are done before the lock.
  renderErrors(entry.fields);
  // (Not a thread_local buffer: MinGW-w64's thread exit runs such destructors after their
  // storage is gone.)
  std::string consoleLine;
  if (state.output.load() != nullptr) {
    consoleLine.reserve(256);
    AppendConsole(consoleLine, entry);
  }

  std::lock_guard lock(state.mutex);
  for (const auto& [hook, mask] : state.hooks) {
    if ((mask & (1u << static_cast<unsigned>(level))) == 0) continue;
    try {
      hook->Fire(entry);
    } catch (const std::exception& e) {
      if (std::FILE* out = state.output.load())
        std::fprintf(out, "logger: hook failed: %s\n", e.what());
    }
  }
  // The output may have been set while this entry waited for the lock.
  if (std::FILE* out = state.output.load()) {
    if (consoleLine.empty()) AppendConsole(consoleLine, entry);
    std::fwrite(consoleLine.data(), 1, consoleLine.size(), out);
    std::fflush(out);
  }
}

std::string FormatConsole(const Entry& entry) {
  std::string line;
  AppendConsole(line, entry);
  return line;
}

void AppendConsole(std::string& line, const Entry& entry) {
  thread_local SecondStamp stamp;
  stamp.AppendTo(line, entry.time, formatConsoleStamp);
  line += " level=";
  line += LevelName(entry.level);
  line += " msg=";
  appendValue(line, entry.message);
  ForEachFieldByName(
      entry.fields, [](const Field&) { return true; },
      [&line](const Field& field) {
        line += ' ';
        line += field.name;
        line += '=';
        appendValue(line, field.value.PlainText());
      });
  line += '\n';
}

std::string FormatSlashTime(std::chrono::system_clock::time_point time) {
  std::tm tm = platform::LocalTime(time);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  return stamp;
}

void ConsoleLine(const std::string& text) {
  std::string line = FormatSlashTime(std::chrono::system_clock::now()) + " " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace vpnombrix::logger
