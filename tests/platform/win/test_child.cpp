// A small program that the Windows process tests start: it shows what it received (its
// arguments as the C runtime split them, its folder, an environment variable) and writes,
// waits and exits as asked. Output goes through WriteFile, byte for
// byte, as UTF-8.
//   test_child args A...        one "[A]" line per argument
//   test_child out-err STATUS   "out\n" on standard output, "err\n" on standard error
//   test_child cwd | env NAME | big BYTES | sleep MS | touch FILE
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

std::string narrow(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

void write(DWORD which, const std::string& text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written,
              nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 100;
  const std::wstring mode = argv[1];
  if (mode == L"args") {
    std::string out;
    for (int i = 2; i < argc; ++i) out += "[" + narrow(argv[i]) + "]\n";
    write(STD_OUTPUT_HANDLE, out);
    return 0;
  }
  if (mode == L"out-err" && argc == 3) {
    write(STD_OUTPUT_HANDLE, "out\n");
    write(STD_ERROR_HANDLE, "err\n");
    return std::wcstol(argv[2], nullptr, 10);
  }
  if (mode == L"cwd") {
    wchar_t dir[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, dir);
    write(STD_OUTPUT_HANDLE, narrow(dir));
    return 0;
  }
  if (mode == L"env" && argc == 3) {
    wchar_t value[1024];
    if (::GetEnvironmentVariableW(argv[2], value, 1024) == 0 &&
        ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
      write(STD_OUTPUT_HANDLE, "(unset)");
      return 0;
    }
    write(STD_OUTPUT_HANDLE, narrow(value));
    return 0;
  }
  if (mode == L"big" && argc == 3) {
    write(STD_OUTPUT_HANDLE, std::string(std::wcstoul(argv[2], nullptr, 10), 'x'));
    return 0;
  }
  if (mode == L"sleep" && argc == 3) {
    ::Sleep(std::wcstoul(argv[2], nullptr, 10));
    return 0;
  }
  if (mode == L"touch" && argc == 3) {
    ::Sleep(100);
    HANDLE file = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    ::WriteFile(file, "done", 4, &written, nullptr);
    ::CloseHandle(file);
    return 0;
  }
  return 100;
}
