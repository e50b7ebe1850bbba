#include "errortypes/errortypes.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <boost/stacktrace.hpp>
#include <mutex>
#include <stdexcept>

namespace vpnombrix::errortypes {
namespace {

constexpr std::size_t kMaxFrames = 200;

std::uintptr_t OffsetOf(std::uintptr_t address) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(address), &info) != 0) {
    if (info.dli_saddr != nullptr)
      return address - reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    if (info.dli_fbase != nullptr)
      return address - reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  }
  return 0;
}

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

std::string StackError::Error() const {
  std::string text = message_;
  const StackError* innermost = this;
  for (const std::exception* cause = cause_.get(); cause != nullptr;) {
    text += '\n';
    if (const auto* family = dynamic_cast<const StackError*>(cause)) {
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
  std::vector<StackFrame> frames;
  frames.reserve(addresses_.size());
  for (auto address : addresses_) {
    boost::stacktrace::frame frame(
        reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(address));
    frames.push_back({address, frame.source_file(), frame.source_line(), frame.name()});
  }
  return frames;
}

std::string StackError::GetStack() const {
  std::string text;
  for (const auto& frame : StackFrames()) {
    fmt::format_to(std::back_inserter(text), "{}\n\t{}:{} +0x{:x}\n",
                   frame.function.empty() ? "???" : frame.function,
                   frame.file.empty() ? "???" : frame.file, frame.line, OffsetOf(frame.address));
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

const char* StackError::what() const noexcept {
  try {
    std::call_once(what_->once, [this] { what_->text = Error(); });
    return what_->text.c_str();
  } catch (...) {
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
  if (const auto* family = dynamic_cast<const StackError*>(&error)) return family->Error();
  return error.what();
}

}  // namespace vpnombrix::errortypes
