#pragma once
// The process-wide structured logger: a message, a level and named fields per entry, a level
// threshold, hooks called for each entry under the logger's one lock, and a console layout on
// standard error. Init adds the service's log file through a hook (see file_sender.hpp).

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "errortypes/errortypes.hpp"
#include "utils/paths.hpp"

namespace vpnombrix::logger {

enum class Level { Panic, Fatal, Error, Warning, Info, Debug };

// A field value. Texts are quoted in the log file; numbers and flags are written plainly;
// errors render as their full text; Raw holds an already readable rendering of anything else.
class Value {
 public:
  struct Raw {
    std::string text;
  };
  using Variant = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double,
                               bool, errortypes::ErrorPtr, Raw>;

  Value() = default;
  Value(const char* text) : v_(std::string(text)) {}
  Value(std::string text) : v_(std::move(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(bool flag) : v_(flag) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) Value(T number)
      : v_(static_cast<std::int64_t>(number)) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
      Value(T number)
      : v_(static_cast<std::uint64_t>(number)) {}
  Value(double number) : v_(number) {}
  Value(errortypes::ErrorPtr error) : v_(std::move(error)) {}
  template <typename E>
  requires std::is_base_of_v<std::exception, E> Value(std::shared_ptr<E> error)
      : v_(errortypes::ErrorPtr(std::move(error))) {}
  Value(const std::exception& error);
  Value(Raw raw) : v_(std::move(raw)) {}
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(Raw{FormatDuration(d)}) {}

  const Variant& Get() const { return v_; }
  // The plain text of the value (texts unquoted, errors as their full text).
  std::string PlainText() const;
  // The quoted-literal form used in the log file (texts in double quotes with escapes).
  std::string QuotedText() const;

  template <typename Rep, typename Period>
  static std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
    return FormatNanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  static std::string FormatNanoseconds(std::int64_t ns);

 private:
  Variant v_;
};

struct Field {
  std::string name;
  Value value;
};
using Fields = std::vector<Field>;

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  Fields fields;
};

// Called for each entry of the levels it names, under the logger's lock.
class Hook {
 public:
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual void Fire(const Entry& entry) = 0;
};

// Configures the process-wide logger for the service: the file sender writing to the log files
// of locations, the hook, output on standard error, threshold debug. Called once at start-up by
// the application root.
void Init(const utils::Locations& locations);

// The underlying logger's settings (used by Init and by tests).
void SetLevel(Level level);
Level GetLevel();
void AddHook(std::shared_ptr<Hook> hook);
void ClearHooks();
// Where the console layout goes; standard error by default. Null silences the console.
void SetOutput(std::FILE* stream);

// While one lives, nothing that the calling thread logs is written: for a retry that repeats a
// failure already logged a moment ago. Scopes nest.
class ThreadMute {
 public:
  ThreadMute();
  ~ThreadMute();
  ThreadMute(const ThreadMute&) = delete;
  ThreadMute& operator=(const ThreadMute&) = delete;
};

// The one logging call; the helpers below forward to it.
void Log(Level level, std::string message, Fields fields = {});

inline void Debug(std::string message, Fields fields = {}) {
  Log(Level::Debug, std::move(message), std::move(fields));
}
inline void Info(std::string message, Fields fields = {}) {
  Log(Level::Info, std::move(message), std::move(fields));
}
inline void Warning(std::string message, Fields fields = {}) {
  Log(Level::Warning, std::move(message), std::move(fields));
}
inline void Error(std::string message, Fields fields = {}) {
  Log(Level::Error, std::move(message), std::move(fields));
}

template <typename... Args>
void Debugf(fmt::format_string<Args...> format, Args&&... args) {
  if (GetLevel() >= Level::Debug) Debug(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Infof(fmt::format_string<Args...> format, Args&&... args) {
  Info(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Warningf(fmt::format_string<Args...> format, Args&&... args) {
  Warning(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Error(fmt::format(format, std::forward<Args>(args)...));
}

// The console layout of one entry (key=value pairs, one line).
std::string FormatConsole(const Entry& entry);
// The same line, added to the end of line.
void AppendConsole(std::string& line, const Entry& entry);
// A line of the plain console writer: date and time, a blank, the text, a line break.
void ConsoleLine(const std::string& text);
// Local date and time of a point as "2006/01/02 15:04:05" (the plain writer's prefix).
std::string FormatSlashTime(std::chrono::system_clock::time_point time);

}  // namespace vpnombrix::logger
