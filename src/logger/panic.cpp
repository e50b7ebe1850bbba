#include "logger/panic.hpp"

#include <boost/stacktrace.hpp>
#include <sstream>

#include "errortypes/errortypes.hpp"
#include "logger/logger.hpp"

namespace vpnombrix::logger {

void LogPanic(const std::string& message, std::exception_ptr failure) {
  std::string panic = "unknown failure";
  std::string stack;
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const errortypes::StackError& e) {
    panic = e.GetMessage();
    stack = e.GetStack();
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    // Not an exception class: logged below as an unknown failure.
  }
  if (stack.empty()) {
    // Outside the error family the throw site is gone; the handler's stack still names the task.
    std::ostringstream text;
    text << boost::stacktrace::stacktrace(1, 64);
    stack = text.str();
  }
  Error(message, {{"panic", panic}, {"stack", stack}});
}

}  // namespace vpnombrix::logger
