/*
 * Prepares the surroundings of a test and puts them back: temporary folders, environment
 * variables, a trusted root certificate, a private registry, fake tools on PATH and planted links.
 * Most of this is state of the whole process or machine, changed in a constructor and restored in
 * the destructor, so objects that touch the same state must end in reverse order of their
 * creation. FakeTools and the tool program communicate through files in a temporary folder: the
 * script and the name table are written here, and the record of calls is read back. The folder,
 * registry and tool helpers build on TempDir, ScopedEnv, ReadFile and WriteFile.
 */
#include "support/test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#else
#include <signal.h>
#endif

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/system.hpp"

namespace vpnombrix::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  // A fresh folder under a random name, owner-only, on every system.
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  // The array's size counts the closing null: 62 letters and digits make 63, so the last valid
  // index is 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "vpnombrix-test-";
    for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
    std::error_code ec;
    // True only when this call made the folder, so two test programs cannot share one. A name that
    // is already a folder gives false without an error, and the next attempt draws another name.
    if (fs::create_directory(base / name, ec)) {
      path_ = base / name;
      // Replaces the mode that the umask left, which may let group and others in.
      fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace, ec);
      return;
    }
    if (ec) throw std::runtime_error("cannot make a temporary folder: " + ec.message());
  }
  throw std::runtime_error("cannot make a temporary folder: every name taken");
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken its own rights to the folder away; without them remove_all could not
  // list it. The error_code forms keep the destructor from throwing on file system errors.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // had_ tells the destructor whether to put a value back or to unset the variable.
  if (auto old = platform::GetEnv(name_)) {
    had_ = true;
    old_ = std::move(*old);
  }
  platform::SetEnv(name_, value);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    platform::SetEnv(name_, old_);
  else
    platform::UnsetEnv(name_);
}

#ifdef _WIN32
// Reads the first certificate of the file, converts it to DER, adds it to the store and checks
// that it can be found there. Certificate and store problems end up in failure_ instead of an
// exception, so a test can ask Failure() and skip.
TrustedRoot::TrustedRoot(const fs::path& pem) {
  const std::string text = ReadFile(pem);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // A null pointer makes i2d_X509 allocate the buffer itself, which is why OPENSSL_free releases
  // it below.
  unsigned char* der = nullptr;
  const int length = cert == nullptr ? -1 : i2d_X509(cert, &der);
  X509_free(cert);
  // Returning here leaves store_ and added_ null, so the destructor has nothing to undo.
  if (length <= 0) {
    failure_ = "cannot read " + pem.string();
    return;
  }
  HCERTSTORE store =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  PCCERT_CONTEXT added = nullptr;
  // CERT_STORE_ADD_NEW fails when the certificate is already in the store. So the destructor never
  // removes one that was there before the test.
  if (store == nullptr ||
      !::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der,
                                          static_cast<DWORD>(length), CERT_STORE_ADD_NEW, &added)) {
    failure_ = "cannot add to the machine's ROOT store: error " + std::to_string(::GetLastError());
  }
  OPENSSL_free(der);
  // Kept even when adding failed, so that the destructor closes the store.
  store_ = store;
  added_ = added;
  if (!failure_.empty()) return;
  // The store as the system's TLS clients open it must show the certificate.
  HCERTSTORE roots = ::CertOpenSystemStoreW(0, L"ROOT");
  PCCERT_CONTEXT found = roots == nullptr ? nullptr
                                          : ::CertFindCertificateInStore(roots, X509_ASN_ENCODING, 0,
                                                                         CERT_FIND_EXISTING, added,
                                                                         nullptr);
  if (found != nullptr) ::CertFreeCertificateContext(found);
  if (roots != nullptr) ::CertCloseStore(roots, 0);
  if (found == nullptr) {
    failure_ = "the system's ROOT store does not show a certificate added to the machine's";
  }
}

TrustedRoot::~TrustedRoot() {
  // Deleting also frees the certificate context, whatever the outcome, so it must not be freed
  // again. It has to happen before the store is closed.
  if (added_ != nullptr) ::CertDeleteCertificateFromStore(static_cast<PCCERT_CONTEXT>(added_));
  if (store_ != nullptr) ::CertCloseStore(static_cast<HCERTSTORE>(store_), 0);
}

namespace {

constexpr wchar_t kTestsKey[] = L"Software\\VPNOmbrix Tests";

std::wstring widen(const std::string& text) {
  return fs::path(text).wstring();
}

// The predefined keys of this process redirected to the two subkeys of key (under the current
// user's own key); an empty key gives them back.
void overrideHives(const std::wstring& key) {
  // HKEY_CURRENT_USER must come last: the subkeys of both hives are created through it, and once
  // redirected it would no longer lead to the user's own key. A key "K" gives "K\HKLM" and
  // "K\HKCU".
  for (auto [hive, name] : {std::pair{HKEY_LOCAL_MACHINE, L"HKLM"}, {HKEY_CURRENT_USER, L"HKCU"}}) {
    if (key.empty()) {
      ::RegOverridePredefKey(hive, nullptr);
      continue;
    }
    HKEY target = nullptr;
    // Opens the key when it exists already, which is how a started program gets the same keys as
    // the test that made them.
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, (key + L"\\" + name).c_str(), 0, nullptr, 0,
                          KEY_ALL_ACCESS, nullptr, &target, nullptr) != ERROR_SUCCESS) {
      throw std::runtime_error("cannot make the test registry's keys");
    }
    // The system keeps its own handle to the target, so this one can be closed right away, before
    // a failure is thrown.
    const LONG overridden = ::RegOverridePredefKey(hive, target);
    ::RegCloseKey(target);
    if (overridden != ERROR_SUCCESS) {
      throw std::runtime_error("cannot redirect the registry: error " + std::to_string(overridden));
    }
  }
}

}  // namespace

TestRegistry::TestRegistry() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string name;
  for (int i = 0; i < 8; ++i) name += kLetters[pick(random)];
  // Relative to the user's own HKEY_CURRENT_USER, so the path is valid only while that hive is not
  // redirected.
  key_ = fs::path(kTestsKey).string() + "\\" + name;
  // Both subkeys are made while HKEY_CURRENT_USER is still the user's own.
  overrideHives(widen(key_));
  env_ = std::make_unique<ScopedEnv>("VPNOMBRIX_TEST_REGISTRY", key_);
}

TestRegistry::~TestRegistry() {
  // The order matters: the variable goes first, so that no program started later looks for the
  // key, then the hives are given back. Only then does key_ lead to the test's tree again and not
  // to a path inside it.
  env_.reset();
  overrideHives(L"");
  ::RegDeleteTreeW(HKEY_CURRENT_USER, widen(key_).c_str());
  // The common parent goes with the last test registry (it stays while another one holds it).
  ::RegDeleteKeyW(HKEY_CURRENT_USER, kTestsKey);
}

// Goes through the redirected hives, so the path is taken inside this test's registry.
void TestRegistry::DeleteKey(platform::registry::Hive hive, const std::string& path) const {
  ::RegDeleteTreeW(hive == platform::registry::Hive::CurrentUser ? HKEY_CURRENT_USER
                                                                  : HKEY_LOCAL_MACHINE,
                   widen(path).c_str());
}

void RedirectRegistry() {
  // An empty value counts as not set, since overrideHives reads an empty key as the order to undo
  // the redirection.
  if (auto key = platform::GetEnv("VPNOMBRIX_TEST_REGISTRY"); key && !key->empty()) {
    overrideHives(widen(*key));
  }
}
#else
// Nothing is checked here, so failure_ stays empty. OpenSSL reads the variable when it loads its
// default paths, so the object must exist before the client under test does that.
TrustedRoot::TrustedRoot(const fs::path& pem) : env_("SSL_CERT_FILE", pem.string()) {}

TrustedRoot::~TrustedRoot() = default;

// dir_ is declared before env_: the folder exists when its path is read, and the variable is
// restored before the folder is removed.
TestRegistry::TestRegistry() : env_("VPNOMBRIX_REGISTRY_DIR", dir_.Path().string()) {}

TestRegistry::~TestRegistry() = default;

void TestRegistry::DeleteKey(platform::registry::Hive hive, const std::string& path) const {
  fs::path key = dir_.Path() / (hive == platform::registry::Hive::CurrentUser
                                    ? "HKEY_CURRENT_USER"
                                    : "HKEY_LOCAL_MACHINE");
  // Registry paths use backslashes, which POSIX does not take as separators, so the parts are
  // joined one by one: "Software\App" becomes the folder Software/App under the hive's folder.
  // Removing a key that does not exist is no error.
  std::string part;
  std::istringstream parts(path);
  while (std::getline(parts, part, '\\')) key /= part;
  fs::remove_all(key);
}

void RedirectRegistry() {}
#endif

std::string ToolCall::Line() const {
  std::string line = name;
  // Nothing is quoted: the one argument "a b" reads the same as the two arguments "a" and "b".
  // Compare args where that matters.
  for (const auto& a : args) line += " " + a;
  return line;
}

fs::path FakeToolProgram() {
  return VPNOMBRIX_FAKE_TOOL;
}

#ifdef _WIN32
constexpr char kPathSeparator = ';';
#else
constexpr char kPathSeparator = ':';
#endif

// tmp_ is declared before both variables, so its path is ready for them and the folder outlives
// them. The old PATH stays behind the new folder, so tools that were not installed here are still
// found.
FakeTools::FakeTools()
    : dirEnv_("FAKE_TOOL_DIR", tmp_.Path().string()),
      pathEnv_("PATH", (tmp_.Path() / "bin").string() + kPathSeparator + std::getenv("PATH")) {
  fs::create_directories(BinDir());
  // Gives a tool that runs before the first Script call a valid, empty script to read.
  WriteFile(tmp_.Path() / "script.json", "{}");
}

fs::path FakeTools::Install(const std::string& name, const fs::path& dir) {
  fs::path target = (dir.empty() ? BinDir() : dir) / name;
#ifdef _WIN32
  // Windows starts only programs with an extension: "child" is installed as child.exe, and the
  // tool learns from names.json that a call to child.exe is a call to "child".
  if (!target.has_extension()) {
    target += ".exe";
    // names_ keeps earlier entries, because the file is written whole each time.
    names_[name + ".exe"] = name;
    WriteFile(tmp_.Path() / "names.json", names_.dump());
  }
#endif
  fs::create_directories(target.parent_path());
  // copy_file refuses an existing target, so installing a name twice needs the old program gone
  // first.
  fs::remove(target);
  fs::copy_file(FakeToolProgram(), target);
  fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
  return target;
}

void FakeTools::Script(const std::string& name, nlohmann::json rule) {
  // The first rule for a name turns its missing entry into an array, and later ones are appended:
  // {"git": [first, second]}. The whole script is rewritten, so a rule reaches the tools that read
  // the file afterwards.
  script_[name].push_back(std::move(rule));
  WriteFile(tmp_.Path() / "script.json", script_.dump());
}

// Reads the record anew on each call, so it can be polled with WaitUntil. When no tool has run yet
// there is no file, and the list is empty.
std::vector<ToolCall> FakeTools::Calls() const {
  std::vector<ToolCall> calls;
  std::ifstream in(tmp_.Path() / "calls.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    // Each line is a JSON object of its own; a malformed one throws.
    auto j = nlohmann::json::parse(line);
    // The values follow the order of ToolCall's fields. Only pid may be absent and is then 0.
    calls.push_back({j["name"], j["args"].get<std::vector<std::string>>(), j["cwd"], j["start_ns"],
                     j["end_ns"], j.value("pid", 0LL)});
  }
  return calls;
}

std::vector<std::string> FakeTools::CallLines() const {
  std::vector<std::string> lines;
  for (const auto& call : Calls()) lines.push_back(call.Line());
  return lines;
}

#ifdef _WIN32
bool ProcessGone(long long pid) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return true;
  // A process handle is signalled once the process has ended; the timeout of 0 makes this a check
  // and not a wait.
  const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}
#else
bool ProcessGone(long long pid) {
  // Signal 0 delivers nothing and only tests whether the id exists. An ended child keeps its id
  // until its parent has waited for it, so until then this returns false.
  return ::kill(static_cast<pid_t>(pid), 0) != 0;
}
#endif

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline catches a condition that came true during the final sleep,
  // and gives a deadline of 0 one try.
  return cond();
}

#ifdef _WIN32
bool PlantSymbolicLink(const fs::path& target, const fs::path& link) {
  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE: a link without the privilege in developer mode.
  constexpr DWORD kUnprivileged = 0x2;
  // Wine answers success and makes nothing: the link must be seen.
  return ::CreateSymbolicLinkW(link.c_str(), target.c_str(), kUnprivileged) &&
         fs::is_symlink(fs::symlink_status(link));
}

bool PlantLink(const fs::path& target, const fs::path& link) {
  if (PlantSymbolicLink(target, link)) return true;
  // A hard link needs an existing file to point to, unlike a symbolic one.
  if (!fs::exists(target)) WriteFile(target, "");
  // Success returns false here, because the link made is a hard one; failure throws below.
  if (::CreateHardLinkW(link.c_str(), target.c_str(), nullptr)) return false;
  throw std::runtime_error("cannot link " + link.string() + " to " + target.string() +
                           ": error " + std::to_string(::GetLastError()));
}
#else
bool PlantSymbolicLink(const fs::path& target, const fs::path& link) {
  // Throws when the link cannot be made, so on POSIX a normal return is true.
  fs::create_symlink(target, link);
  return true;
}

bool PlantLink(const fs::path& target, const fs::path& link) {
  return PlantSymbolicLink(target, link);
}
#endif

std::string ReadFile(const fs::path& path) {
  // Binary mode keeps line endings as they are on Windows. A file that cannot be opened reads as
  // an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
  // Replaces earlier content; the parent folder must exist already. The stream closes on return,
  // so a program started next sees the content.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace vpnombrix::testing
