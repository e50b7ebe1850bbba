// POSIX backend of the process layer: posix_spawnp with argv as given.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/process.hpp"

// Starts other programs and brings back their output and exit codes, handing on the service's own
// environment. Starts go through one spawn function that wires the three standard streams; the
// callers differ in what follows. The capturing calls read until the output ends and then reap, a
// detached start leaves the reaping to a background thread, and a child object lets its holder
// read both streams separately, kill and wait. Descriptors sit in small owners that close them on
// every way out. A process id is good only until its process is reaped, so the child object guards
// that step with a mutex.
extern char** environ;

namespace vpnombrix::platform {
namespace {

// Owns a file descriptor and closes it once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // Taking the number out of other leaves it at -1, so two owners never close the same descriptor.
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct PipePair {
  Fd read;
  Fd write;
};

std::error_code MakePipe(PipePair& pipe) {
  int fds[2];
  // Close-on-exec is set as the pipe is made, so a child spawned by another thread at that moment
  // cannot inherit the write end and hold back the end of output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {errno, std::system_category()};
  pipe.read.Reset(fds[0]);
  pipe.write.Reset(fds[1]);
  return {};
}

// RAII holder for posix_spawn's file actions.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Spawn attributes that give the child default signal handling and an empty signal mask, so
// signals blocked in the service's threads do not stay blocked in its children.
class SpawnAttr {
 public:
  SpawnAttr() {
    ::posix_spawnattr_init(&attr_);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* Get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The pointers borrow from program and args, which must outlive the result. Two arguments give
// four entries: program, both arguments and the closing null that exec needs.
std::vector<char*> MakeArgv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Spawns program; stdoutFd/stderrFd of -1 mean /dev/null. Standard input is always /dev/null.
std::error_code Spawn(const std::string& program, const std::vector<std::string>& args,
                      const ProcessOptions& options, int stdoutFd, int stderrFd, pid_t& pid) {
  FileActions actions;
  ::posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
  // The pipe ends are close-on-exec, but a duplicate made by dup2 is not: the child keeps 1 and 2
  // while the originals close when the program starts.
  if (stdoutFd >= 0) {
    ::posix_spawn_file_actions_adddup2(actions.Get(), stdoutFd, 1);
  } else {
    ::posix_spawn_file_actions_addopen(actions.Get(), 1, "/dev/null", O_WRONLY, 0);
  }
  if (stderrFd >= 0) {
    ::posix_spawn_file_actions_adddup2(actions.Get(), stderrFd, 2);
  } else {
    ::posix_spawn_file_actions_addopen(actions.Get(), 2, "/dev/null", O_WRONLY, 0);
  }
  if (!options.workingDir.empty()) {
    ::posix_spawn_file_actions_addchdir_np(actions.Get(), options.workingDir.c_str());
  }
  SpawnAttr attr;
  auto argv = MakeArgv(program, args);
  int rc = ::posix_spawnp(&pid, program.c_str(), actions.Get(), attr.Get(), argv.data(), environ);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return {rc, std::system_category()};
  return {};
}

// A normal exit gives 0 to 255, so -1 cannot be mistaken for one: exit(3) gives 3, death by
// SIGKILL gives -1.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

int WaitPid(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return DecodeStatus(status);
}

// Reads until every copy of the write end is closed. A read error other than an interruption also
// ends the loop, and what came before it stays in out.
void ReadAll(int fd, std::string& out) {
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

RunResult RunCapturing(const std::string& program, const std::vector<std::string>& args,
                       const ProcessOptions& options, bool withError) {
  RunResult result;
  PipePair pipe;
  if ((result.startError = MakePipe(pipe))) return result;
  pid_t pid = 0;
  result.startError =
      Spawn(program, args, options, pipe.write.Get(), withError ? pipe.write.Get() : -1, pid);
  // The parent's copy of the write end has to go before reading starts; while it is open, ReadAll
  // would never see the end of the output.
  pipe.write.Reset();
  if (result.startError) return result;
  // Reading comes before waiting: a child that fills the pipe blocks until someone drains it, and
  // would never exit if the parent waited first.
  ReadAll(pipe.read.Get(), result.output);
  result.exitCode = WaitPid(pid);
  return result;
}

}  // namespace

std::string FoldProgramPathCase(const std::string& path) {
  // File names are case-sensitive here: folding could name another file.
  return path;
}

// A name with a slash is returned as given, without checking that it exists; other names are tried
// in each PATH folder in order, and the first executable match wins.
std::optional<std::string> LookPath(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The comparison includes the size so that an empty last entry counts. For "/bin:" (size 5) the
  // second round starts at 5 and tries the current directory; start then becomes 6 and the loop
  // ends.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty entry means the current directory.
    std::string dir = end > start ? dirs.substr(start, end - start) : std::string(".");
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const ProcessOptions& options) {
  return RunCapturing(program, args, options, true);
}

RunResult RunStdout(const std::string& program, const std::vector<std::string>& args,
                    const ProcessOptions& options) {
  return RunCapturing(program, args, options, false);
}

// Success means only that the program was launched. Its exit code is dropped, and the reaping
// thread holds just a copy of the pid, so it needs nothing from the caller.
std::error_code StartDetached(const std::string& program, const std::vector<std::string>& args,
                              const ProcessOptions& options) {
  pid_t pid = 0;
  if (auto error = Spawn(program, args, options, -1, -1, pid)) return error;
  // Reap the child when it ends so it never lingers as a zombie.
  std::thread([pid] { WaitPid(pid); }).detach();
  return {};
}

struct Child::Impl {
  pid_t pid = 0;
  Fd out;
  Fd err;
  std::mutex mutex;  // guards reaped and exitCode against Kill racing the reap
  bool reaped = false;
  int exitCode = -1;
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<Child>, std::error_code> Child::Start(
    const std::string& program, const std::vector<std::string>& args, const ProcessOptions& options,
    StartStep* failedStep) {
  auto fail = [&](StartStep step, std::error_code error) {
    if (failedStep != nullptr) *failedStep = step;
    return std::unexpected(error);
  };
  PipePair out;
  PipePair err;
  if (auto error = MakePipe(out)) return fail(StartStep::OutputPipe, error);
  if (auto error = MakePipe(err)) return fail(StartStep::ErrorPipe, error);
  auto impl = std::make_unique<Impl>();
  auto error = Spawn(program, args, options, out.write.Get(), err.write.Get(), impl->pid);
  if (error) return fail(StartStep::Launch, error);
  // Only the read ends move into the child object. The write ends close when out and err leave
  // this function, so Read can reach the end of a stream once the child side has closed it.
  impl->out = std::move(out.read);
  impl->err = std::move(err.read);
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

Child::~Child() {
  if (!impl_) return;
  bool reaped = false;
  {
    std::lock_guard lock(impl_->mutex);
    reaped = impl_->reaped;
  }
  // The lock is released by now because Kill and Wait each take the same mutex, which is not
  // recursive. Without the kill, Wait would block for as long as the child chose to run.
  if (!reaped) {
    Kill();
    Wait();
  }
}

// Blocks until data arrives; 0 means the end of the stream. The streams are separate pipes, so a
// child that fills the one nobody reads stalls.
std::expected<std::size_t, std::error_code> Child::Read(Stream stream, char* buffer,
                                                        std::size_t size) {
  int fd = stream == Stream::Output ? impl_->out.Get() : impl_->err.Get();
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

std::error_code Child::Kill() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->reaped) return {};
  if (::kill(impl_->pid, SIGKILL) != 0 && errno != ESRCH) return {errno, std::system_category()};
  return {};
}

int Child::Wait() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->reaped) return impl_->exitCode;
  }
  // Wait without reaping, so Kill never signals a recycled process id.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) break;
  }
  // Reaping happens under the lock, so Kill sees either a pid still held by the child or reaped
  // already set. Of several waiting threads the first one reaps, and the others return the stored
  // code.
  std::lock_guard lock(impl_->mutex);
  if (!impl_->reaped) {
    impl_->exitCode = WaitPid(impl_->pid);
    impl_->reaped = true;
  }
  return impl_->exitCode;
}

long Child::Pid() const {
  return static_cast<long>(impl_->pid);
}

}  // namespace vpnombrix::platform
