/*
 * Records where an error was made and renders it later. The constructor keeps only raw return
 * addresses, and the shared Symbolizer turns them into names when a text or frame list is asked
 * for. Error and what both go through render, whose result is kept in a cache that copies of the
 * error share. The free functions below reduce any exception, of the family or not, to a text.
 */
#include "errortypes/errortypes.hpp"

#include <fmt/format.h>

#include <boost/stacktrace/stacktrace.hpp>
#include <stdexcept>

#include "errortypes/symbolizer.hpp"

namespace vpnombrix::errortypes {
namespace {

constexpr std::size_t kMaxFrames = 200;

}  // namespace

StackError::StackError(std::string message, Cause cause)
    : message_(std::move(message)), cause_(std::move(cause)) {
  // Skip this constructor's own frame so the stack starts at the function that made the error.
  boost::stacktrace::stacktrace trace(1, kMaxFrames);
  addresses_.reserve(trace.size());
  for (const auto& frame : trace) {
    addresses_.push_back(reinterpret_cast<std::uintptr_t>(frame.address()));
  }
}

// If render throws, call_once leaves the flag unset, so a later call tries again.
std::string StackError::Error() const {
  // Rendering resolves a whole stack; each error (and every copy of it) does that once.
  std::call_once(what_->once, [this] { what_->text = render(); });
  return what_->text;
}

std::string StackError::render() const {
  std::string text = message_;
  const StackError* innermost = this;
  // The loop has no step of its own: a family member moves it to the next cause, any other
  // exception ends it. "connect failed" caused by "read failed" caused by a runtime_error "timed
  // out" gives three lines, then the stack of "read failed".
  for (const std::exception* cause = cause_.get(); cause != nullptr;) {
    text += '\n';
    if (const auto* family = dynamic_cast<const StackError*>(cause)) {
      // Its what() would repeat its causes and stack inside this text.
      text += family->GetMessage();
      innermost = family;
      cause = family->GetInner().get();
    } else {
      text += cause->what();
      break;
    }
  }
  text += "\nORIGINAL STACK TRACE:\n";
  text += innermost->GetStack();
  return text;
}

std::vector<StackFrame> StackError::StackFrames() const {
  auto resolved = Symbolizer::Shared().Resolve(addresses_);
  std::vector<StackFrame> frames;
  frames.reserve(resolved.size());
  for (std::size_t i = 0; i < resolved.size(); ++i) {
    // Resolve keeps the order and number of the addresses, so index i belongs to the same frame in
    // both.
    frames.push_back({addresses_[i], std::move(resolved[i].file), resolved[i].line,
                      std::move(resolved[i].function)});
  }
  return frames;
}

std::string StackError::GetStack() const {
  std::string text;
  for (const auto& frame : Symbolizer::Shared().Resolve(addresses_)) {
    fmt::format_to(std::back_inserter(text), "{}\n\t{}:{} +0x{:x}\n",
                   frame.function.empty() ? "???" : frame.function,
                   frame.file.empty() ? "???" : frame.file, frame.line, frame.offset);
  }
  return text;
}

std::string StackError::StackAddrs() const {
  std::string text;
  for (auto address : addresses_) {
    if (!text.empty()) text += ' ';
    fmt::format_to(std::back_inserter(text), "0x{:x}", address);
  }
  return text;
}

// Nothing may escape a noexcept function, or the program ends. The pointer stays valid while this
// error exists.
const char* StackError::what() const noexcept {
  try {
    Error();
    return what_->text.c_str();
  } catch (const std::exception&) {
    // Out of memory while rendering: the message alone is what can still be given.
    return message_.c_str();
  }
}

StackError::Cause PlainCause(const std::error_code& code) {
  return std::make_shared<std::system_error>(code);
}

StackError::Cause PlainCause(const std::string& text) {
  return std::make_shared<std::runtime_error>(text);
}

std::string ErrorText(const std::exception& error) {
  // A family member's what() is its full text, rendered once.
  return error.what();
}

std::string FaultText(std::exception_ptr fault) {
  try {
    // Rethrowing a null exception_ptr is undefined, so an empty fault falls through to the general
    // text.
    if (fault) std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return ErrorText(e);
  } catch (...) {
    // Not an exception class.
  }
  return "unknown failure";
}

std::string MessageOf(const std::exception& error) {
  // The pointer form of dynamic_cast gives null for an error outside the family, where the
  // reference form would throw.
  if (auto* family = dynamic_cast<const StackError*>(&error)) return family->GetMessage();
  return error.what();
}

}  // namespace vpnombrix::errortypes
