#include "platform/process.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vpnombrix::platform {

std::string RunResult::FailureText() const {
  if (startError) return startError.message();
  if (exitCode < 0) return "terminated abnormally";
  return fmt::format("exit status {}", exitCode);
}

namespace {

// Whether a read failure is the normal end of a pipe closed under the reader.
bool closedUnderReader(const std::error_code& error) {
  if (error == std::errc::bad_file_descriptor) return true;
  std::string text = error.message();
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.contains("file already closed") || text.contains("bad file descriptor");
}

}  // namespace

std::error_code ReadLines(Child& child, Child::Stream stream, std::size_t pieceSize,
                          const std::function<void(std::string_view line)>& onLine) {
  pieceSize = std::max<std::size_t>(pieceSize, 1);
  auto emit = [&](std::string_view line) {
    if (!line.empty()) onLine(line);
  };
  std::string pending;
  pending.resize(pieceSize);
  std::size_t held = 0;  // bytes of an unfinished line at the start of pending
  std::error_code failure;
  for (;;) {
    auto n = child.Read(stream, pending.data() + held, pieceSize - held);
    if (!n) {
      if (!closedUnderReader(n.error())) failure = n.error();
      break;
    }
    if (*n == 0) break;
    const std::size_t end = held + *n;
    std::size_t from = 0;
    for (std::size_t feed = pending.find('\n', held); feed < end;
         feed = pending.find('\n', feed + 1)) {
      std::string_view line(pending.data() + from, feed - from);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      emit(line);
      from = feed + 1;
    }
    held = end - from;
    if (held == pieceSize) {
      // A full buffer without a line feed: the piece is a line of its own.
      emit(std::string_view(pending.data(), held));
      held = 0;
    } else if (from > 0) {
      std::memmove(pending.data(), pending.data() + from, held);
    }
  }
  emit(std::string_view(pending.data(), held));
  return failure;
}

}  // namespace vpnombrix::platform
