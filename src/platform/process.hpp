#pragma once
// Child processes: short tool runs, long-running children with pipes, and detached starts.
// Program names, arguments and folders are UTF-8; the Windows backend converts them to UTF-16.
// The POSIX backend uses posix_spawn with argv as given and finds tools on PATH; the Windows
// backend hides the console window and quotes the arguments the Windows way.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vpnombrix::platform {

struct ProcessOptions {
  // Working directory of the child; empty keeps the caller's.
  std::string workingDir;
};

// Outcome of one tool run that was waited for.
struct RunResult {
  // Set when the program could not be started; exitCode is then -1.
  std::error_code startError;
  // Exit status, or -1 when the child did not exit normally (killed by a signal).
  int exitCode = -1;
  // Captured output (combined standard output and error, or standard output only).
  std::string output;

  bool Started() const { return !startError; }
  bool Succeeded() const { return Started() && exitCode == 0; }
  // A readable description of a failed run: the start error or "exit status N".
  std::string FailureText() const;
};

// The path a program name resolves to: names with a folder are returned as they are, others are
// looked up on the search path. Nothing when it is not found.
std::optional<std::string> LookPath(const std::string& program);

// A program path as the service launches its shipped programs: in lower case where file names
// ignore case (Windows), unchanged where case matters.
std::string FoldProgramPathCase(const std::string& path);

// Runs a program, waits for it and captures standard output and standard error together.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const ProcessOptions& options = {});

// Runs a program, waits for it and captures standard output only (standard error is discarded).
RunResult RunStdout(const std::string& program, const std::vector<std::string>& args,
                    const ProcessOptions& options = {});

// Starts a program without waiting for it; it outlives the caller's interest in it.
std::error_code StartDetached(const std::string& program, const std::vector<std::string>& args,
                              const ProcessOptions& options = {});

// A long-running child with separate pipes on its standard output and standard error.
// Reads on the two pipes may run on two different threads; Kill and Wait may be called from
// any thread. Wait is called exactly once by the owner to reap the child; the destructor
// kills and reaps a child that was never waited for.
class Child {
 public:
  enum class Stream { Output, Error };
  // The steps of Start: the pipe of each stream, then the launch itself.
  enum class StartStep { OutputPipe, ErrorPipe, Launch };

  // On failure, failedStep (when given) tells which step failed.
  [[nodiscard]] static std::expected<std::unique_ptr<Child>, std::error_code> Start(
      const std::string& program, const std::vector<std::string>& args,
      const ProcessOptions& options, StartStep* failedStep = nullptr);

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Reads up to size bytes from one of the child's pipes. Returns the count read (0 at the end
  // of the stream) or the read failure.
  [[nodiscard]] std::expected<std::size_t, std::error_code> Read(Stream stream, char* buffer,
                                                                 std::size_t size);

  // Ends the child by force. Harmless when it already ended.
  std::error_code Kill();

  // Waits for the child to end and returns its exit status (-1 when ended by a signal).
  int Wait();

  long Pid() const;

 private:
  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads one of a child's streams to its end, line by line: each line goes to onLine without its
// line feed and a carriage return before it; empty lines are skipped; a line of more than
// pieceSize bytes arrives in pieces of pieceSize bytes; an unterminated last line is handed on
// at the end. Returns the read failure that ended the stream, or nothing when it ended normally
// (end of file, or the pipe closed under the reader).
std::error_code ReadLines(Child& child, Child::Stream stream, std::size_t pieceSize,
                          const std::function<void(std::string_view line)>& onLine);

}  // namespace vpnombrix::platform
