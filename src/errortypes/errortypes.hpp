#pragma once
// The service's error family: an error value that records the call stack where it was made,
// carries a message and an optional cause, and named kinds that wrap it. Kinds of the same
// name in different modules are distinct types (ErrorKind with a module's own tag), so callers
// tell failures apart by type and show the message to people.

#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace vpnombrix::errortypes {

struct StackFrame {
  std::uintptr_t address = 0;
  std::string file;
  std::size_t line = 0;
  std::string function;
};

// windows.h defines GetMessage as GetMessageW; shield the member's name from that macro.
#pragma push_macro("GetMessage")
#undef GetMessage

// An error with a recorded call stack (up to 200 return addresses, starting with the function
// that created it). Immutable after construction; safe to share between threads.
class StackError : public std::exception {
 public:
  using Cause = std::shared_ptr<const std::exception>;

  explicit StackError(std::string message, Cause cause = nullptr);

  // Full text: the message, each cause's message on its own line (a cause outside the family
  // ends the chain with its plain text), then "ORIGINAL STACK TRACE:" and the stack of the
  // innermost error of the family.
  std::string Error() const;
  // The wrapped cause, or null.
  const Cause& GetInner() const { return cause_; }
  // This error's own message.
  const std::string& GetMessage() const { return message_; }
  // The stack as text: per frame the function on one line, then a tab, file, ":", line,
  // " +0x" and the offset in hexadecimal on the next.
  std::string GetStack() const;
  // The return addresses as "0x..." separated by blanks.
  std::string StackAddrs() const;
  std::vector<StackFrame> StackFrames() const;

  const char* what() const noexcept override;

 private:
  std::string message_;
  Cause cause_;
  std::vector<std::uintptr_t> addresses_;
  // The full text, built on the first Error() or what() and shared by copies (errors are copied
  // when thrown).
  struct WhatCache {
    std::once_flag once;
    std::string text;
  };
  std::shared_ptr<WhatCache> what_ = std::make_shared<WhatCache>();

  std::string render() const;
};

#pragma pop_macro("GetMessage")

// A named kind of the family. Tag is a type private to the module that defines the kind.
template <typename Tag>
class ErrorKind : public StackError {
 public:
  using StackError::StackError;
};

// A cause outside the family from a system error code or a plain text.
StackError::Cause PlainCause(const std::error_code& code);
StackError::Cause PlainCause(const std::string& text);

// Renders any caught exception as plain text (its what(), or the full text for the family).
std::string ErrorText(const std::exception& error);
// The same for a caught fault of any kind: "unknown failure" when it is not an exception class.
std::string FaultText(std::exception_ptr fault);

// An error's own message: the message of a family member without its causes and stack, the
// what() of any other error.
std::string MessageOf(const std::exception& error);

// An error as the modules pass it around: never null inside a Result.
using ErrorPtr = StackError::Cause;

// What module operations return: a value, or a non-null error.
template <typename T = void>
using Result = std::expected<T, ErrorPtr>;

// The failure side of a Result, for `return Fail(error);`.
inline std::unexpected<ErrorPtr> Fail(ErrorPtr error) {
  return std::unexpected<ErrorPtr>(std::move(error));
}

struct ReadErrorTag;
struct WriteErrorTag;
struct UnknownErrorTag;

// Failures to read process output.
using ReadError = ErrorKind<ReadErrorTag>;
// Failures to write a file.
using WriteError = ErrorKind<WriteErrorTag>;
// Failures of random generation.
using UnknownError = ErrorKind<UnknownErrorTag>;

}  // namespace vpnombrix::errortypes
