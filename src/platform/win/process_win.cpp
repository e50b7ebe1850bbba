// Windows backend of the process layer: CreateProcessW with a hidden window, the arguments
// quoted the Windows way (platform/command_line.hpp), and the program found on the search path
// before the start, so that the current folder is never searched.
//
// Handles: every handle this backend makes is created non-inheritable. A child's standard
// handles are made inheritable only for its start and listed in PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
// so the child inherits exactly those, even when another thread starts a program at the same
// moment.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <mutex>

#include "platform/command_line.hpp"
#include "platform/process.hpp"
#include "platform/win/win_util.hpp"

namespace vpnombrix::platform {
using win::LastError;
using win::UniqueHandle;
using win::Widen;
namespace {

// The exit code TerminateProcess gives a child that Kill ended: read back as -1, the status the
// layer reports for a child that did not exit by itself.
constexpr UINT kKilledExitCode = static_cast<UINT>(-1);

std::optional<std::wstring> envW(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
  if (length == 0 || length >= size) return std::nullopt;
  value.resize(length);
  return value;
}

std::vector<std::wstring> split(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring part = text.substr(start, end - start);
    // A PATH entry may be written in quotes ("C:\Program Files\x";...).
    if (part.size() >= 2 && part.front() == L'"' && part.back() == L'"') {
      part = part.substr(1, part.size() - 2);
    }
    if (!part.empty()) parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

bool isFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool hasFolder(std::wstring_view name) {
  return name.find_first_of(L"\\/:") != std::wstring_view::npos;
}

// The extensions that make a file name a program (PATHEXT), lower case.
std::vector<std::wstring> programExtensions() {
  auto list = envW(L"PATHEXT");
  auto extensions = split(list && !list->empty() ? *list : L".COM;.EXE;.BAT;.CMD", L';');
  for (auto& extension : extensions) {
    std::ranges::transform(extension, extension.begin(),
                           [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
  }
  return extensions;
}

bool hasExtension(std::wstring_view name) {
  const std::size_t dot = name.rfind(L'.');
  return dot != std::wstring_view::npos && name.find_first_of(L"\\/", dot) == std::wstring_view::npos;
}

// The file that base names: base itself when it has an extension and exists, else base with
// the first extension of PATHEXT under which a file exists.
std::optional<std::wstring> withExtension(const std::wstring& base,
                                          const std::vector<std::wstring>& extensions) {
  if (hasExtension(base) && isFile(base)) return base;
  for (const auto& extension : extensions) {
    std::wstring candidate = base + extension;
    if (isFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// The program file that CreateProcessW gets: a name with a folder as it is (with an extension
// from PATHEXT when it has none), a bare name from the folders of PATH in order. The current
// folder is not searched (on Windows it would be first).
std::optional<std::wstring> resolve(const std::wstring& program) {
  if (program.empty()) return std::nullopt;
  const auto extensions = programExtensions();
  if (hasFolder(program)) return withExtension(program, extensions);
  auto path = envW(L"PATH");
  if (!path) return std::nullopt;
  for (const auto& dir : split(*path, L';')) {
    std::wstring base = dir;
    if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
    base += program;
    if (auto found = withExtension(base, extensions)) return found;
  }
  return std::nullopt;
}

// The null device, for a child's standard input and for output nobody reads. Inheritable:
// it is only ever handed to children through their handle list.
std::expected<UniqueHandle, std::error_code> openNull(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  UniqueHandle nul(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr));
  if (!nul) return std::unexpected(LastError());
  return nul;
}

// A pipe whose read end stays in this process and whose write end goes to a child.
struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};

std::expected<Pipe, std::error_code> makePipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, 0)) return std::unexpected(LastError());
  Pipe pipe{UniqueHandle(read), UniqueHandle(write)};
  if (!::SetHandleInformation(pipe.write.Get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
    return std::unexpected(LastError());
  }
  return pipe;
}

// A process attribute list that names the handles a child inherits.
class HandleList {
 public:
  std::error_code Init(std::vector<HANDLE> handles) {
    // The list must not name a handle twice (output and error may be one pipe).
    std::ranges::sort(handles);
    handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
    handles_ = std::move(handles);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = Get();
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return LastError();
    initialised_ = true;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return LastError();
    }
    return {};
  }
  ~HandleList() {
    if (initialised_) ::DeleteProcThreadAttributeList(Get());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST Get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }

 private:
  std::vector<unsigned char> buffer_;
  std::vector<HANDLE> handles_;
  bool initialised_ = false;
};

// Starts program with its standard input on NUL and output and error on the given handles (NUL
// where nullptr). The caller owns the returned process handle.
std::expected<UniqueHandle, std::error_code> spawn(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const ProcessOptions& options, HANDLE output,
                                                   HANDLE error, DWORD* pid = nullptr,
                                                   DWORD extraFlags = 0) {
  auto file = resolve(Widen(program));
  if (!file) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  auto input = openNull(GENERIC_READ);
  if (!input) return std::unexpected(input.error());
  UniqueHandle nullOutput;
  if (output == nullptr || error == nullptr) {
    auto opened = openNull(GENERIC_WRITE);
    if (!opened) return std::unexpected(opened.error());
    nullOutput = std::move(*opened);
    if (output == nullptr) output = nullOutput.Get();
    if (error == nullptr) error = nullOutput.Get();
  }
  HandleList inherited;
  if (auto failed = inherited.Init({input->Get(), output, error})) return std::unexpected(failed);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = input->Get();
  startup.StartupInfo.hStdOutput = output;
  startup.StartupInfo.hStdError = error;
  startup.lpAttributeList = inherited.Get();

  std::wstring commandLine = Widen(ProgramCommandLine(program, args));
  const std::wstring dir = Widen(options.workingDir);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(file->c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT | extraFlags,
                        nullptr, dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo,
                        &info)) {
    return std::unexpected(LastError());
  }
  ::CloseHandle(info.hThread);
  if (pid != nullptr) *pid = info.dwProcessId;
  return UniqueHandle(info.hProcess);
}

// Reads from a pipe; 0 at its end (the writer closed it: ERROR_BROKEN_PIPE).
std::expected<std::size_t, std::error_code> readPipe(HANDLE pipe, char* buffer, std::size_t size) {
  DWORD n = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
  if (::ReadFile(pipe, buffer, chunk, &n, nullptr)) return static_cast<std::size_t>(n);
  const DWORD error = ::GetLastError();
  if (error == ERROR_BROKEN_PIPE) return 0;
  return std::unexpected(win::Win32Error(error));
}

int exitCodeOf(HANDLE process) {
  ::WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return -1;
  return static_cast<int>(code);
}

RunResult runCapturing(const std::string& program, const std::vector<std::string>& args,
                       const ProcessOptions& options, bool withError) {
  RunResult result;
  auto pipe = makePipe();
  if (!pipe) {
    result.startError = pipe.error();
    return result;
  }
  auto process = spawn(program, args, options, pipe->write.Get(),
                       withError ? pipe->write.Get() : nullptr);
  // Only the child holds the write end now, so the pipe ends when the child does.
  pipe->write.Reset();
  if (!process) {
    result.startError = process.error();
    return result;
  }
  char buffer[16384];
  for (;;) {
    auto n = readPipe(pipe->read.Get(), buffer, sizeof buffer);
    if (!n || *n == 0) break;
    result.output.append(buffer, *n);
  }
  result.exitCode = exitCodeOf(process->Get());
  return result;
}

}  // namespace

std::string FoldProgramPathCase(const std::string& path) {
  std::string folded = path;
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

std::optional<std::string> LookPath(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find_first_of("\\/:") != std::string::npos) return program;
  auto found = resolve(Widen(program));
  if (!found) return std::nullopt;
  return win::Narrow(*found);
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const ProcessOptions& options) {
  return runCapturing(program, args, options, true);
}

RunResult RunStdout(const std::string& program, const std::vector<std::string>& args,
                    const ProcessOptions& options) {
  return runCapturing(program, args, options, false);
}

std::error_code StartDetached(const std::string& program, const std::vector<std::string>& args,
                              const ProcessOptions& options) {
  // A process group of its own: a Ctrl+C meant for this console does not reach it. Nothing is
  // left to reap on Windows once its handle is closed.
  auto process = spawn(program, args, options, nullptr, nullptr, nullptr,
                       CREATE_NEW_PROCESS_GROUP);
  if (!process) return process.error();
  return {};
}

struct Child::Impl {
  UniqueHandle process;
  DWORD pid = 0;
  UniqueHandle out;
  UniqueHandle err;
  std::mutex mutex;  // guards reaped and exitCode against Kill racing the wait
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
  auto out = makePipe();
  if (!out) return fail(StartStep::OutputPipe, out.error());
  auto err = makePipe();
  if (!err) return fail(StartStep::ErrorPipe, err.error());
  auto impl = std::make_unique<Impl>();
  auto process = spawn(program, args, options, out->write.Get(), err->write.Get(), &impl->pid);
  if (!process) return fail(StartStep::Launch, process.error());
  impl->process = std::move(*process);
  impl->out = std::move(out->read);
  impl->err = std::move(err->read);
  return std::unique_ptr<Child>(new Child(std::move(impl)));
}

Child::~Child() {
  if (!impl_) return;
  bool reaped = false;
  {
    std::lock_guard lock(impl_->mutex);
    reaped = impl_->reaped;
  }
  if (!reaped) {
    Kill();
    Wait();
  }
}

std::expected<std::size_t, std::error_code> Child::Read(Stream stream, char* buffer,
                                                        std::size_t size) {
  return readPipe(stream == Stream::Output ? impl_->out.Get() : impl_->err.Get(), buffer, size);
}

std::error_code Child::Kill() {
  std::lock_guard lock(impl_->mutex);
  // The process handle stays open until the child is reaped, so the id is never another's.
  if (impl_->reaped) return {};
  if (::WaitForSingleObject(impl_->process.Get(), 0) == WAIT_OBJECT_0) return {};
  if (!::TerminateProcess(impl_->process.Get(), kKilledExitCode)) {
    const DWORD error = ::GetLastError();
    // It ended between the two calls.
    if (::WaitForSingleObject(impl_->process.Get(), 0) == WAIT_OBJECT_0) return {};
    return win::Win32Error(error);
  }
  return {};
}

int Child::Wait() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->reaped) return impl_->exitCode;
  }
  const int code = exitCodeOf(impl_->process.Get());
  std::lock_guard lock(impl_->mutex);
  if (!impl_->reaped) {
    impl_->exitCode = code;
    impl_->reaped = true;
  }
  return impl_->exitCode;
}

long Child::Pid() const {
  return static_cast<long>(impl_->pid);
}

}  // namespace vpnombrix::platform
