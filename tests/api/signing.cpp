/*
 * Produces small Windows executables signed with a chosen test certificate, along with the root
 * certificate to check them against. An unsigned image is assembled byte by byte in memory and
 * written next to the target, then osslsigncode signs it into place with the certificate and key
 * picked by the signer. A failing tool surfaces as an exception that carries its output. The
 * certificates must already have been made by the build.
 */
#include "signing.hpp"

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "platform/process.hpp"

namespace vpnombrix::testing {
namespace fs = std::filesystem;
namespace {

// Stores the low byte first, as PE fields require: 0x14c becomes 4c 01. The index is not checked,
// so the caller must keep it inside the image.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = v & 0xff;
  b[at + 1] = v >> 8;
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xff;
}

// Throws on failure, so a test stops at the cause instead of going on without a signed file.
void run(const std::string& program, const std::vector<std::string>& args) {
  auto result = platform::Run(program, args);
  if (!result.Succeeded()) {
    throw std::runtime_error(program + " failed: " + result.FailureText() + "\n" + result.output);
  }
}

// The folder of certificates that the build made (make_test_certs.sh).
fs::path certsDir() {
  return VPNOMBRIX_TEST_CERTS;
}

// Gives the file name stem that the certificate (".pem") and its key (".key") share. The switch
// has no default, so the throw after it catches values outside the enumeration.
const char* certName(TestSigning::Signer signer) {
  using enum TestSigning::Signer;
  switch (signer) {
    case Expected:
      return "expected";
    case SameRootOtherName:
      return "extra-word";
    case TrailingDot:
      return "trailing-dot";
    case SlashInValue:
      return "slash-in-value";
    case CommaInValue:
      return "comma-in-value";
    case ExtraCommonName:
      return "extra-cn";
    case OtherRoot:
      return "stranger";
  }
  throw std::invalid_argument("unknown test signer");
}

}  // namespace

fs::path TestSigning::TrustAnchor() {
  return certsDir() / "root.pem";
}

void TestSigning::WritePe(const fs::path& path) {
  // A minimal PE32 console program: DOS header, PE header, optional header with 16 data
  // directories, one code section holding a single "ret".
  std::vector<std::uint8_t> image(0x400, 0);
  image[0] = 'M';
  image[1] = 'Z';
  // The DOS header names the offset of the PE header here, so this value and the next line must
  // agree.
  put32(image, 0x3c, 0x40);
  const std::size_t pe = 0x40;
  image[pe] = 'P';
  image[pe + 1] = 'E';
  const std::size_t coff = pe + 4;
  put16(image, coff, 0x14c);        // i386
  put16(image, coff + 2, 1);        // one section
  // Made up of 96 bytes of fixed fields and 16 data directories of 8 bytes each; the section
  // header starts right after it.
  put16(image, coff + 16, 224);     // optional header size
  put16(image, coff + 18, 0x0102);  // executable, 32-bit
  const std::size_t opt = coff + 20;
  put16(image, opt, 0x10b);
  put32(image, opt + 16, 0x1000);    // entry point
  put32(image, opt + 28, 0x400000);  // image base
  put32(image, opt + 32, 0x1000);    // section alignment
  put32(image, opt + 36, 0x200);     // file alignment
  put16(image, opt + 40, 4);
  put16(image, opt + 48, 4);
  // One 0x1000 unit for the headers and one for the section, which is loaded at 0x1000.
  put32(image, opt + 56, 0x2000);  // image size
  put32(image, opt + 60, 0x200);   // headers size
  put16(image, opt + 68, 3);       // console
  put32(image, opt + 92, 16);      // data directories
  // Works out to 0x138. The 40-byte section header ends at 0x160, within the 0x200 bytes declared
  // for the headers.
  const std::size_t section = opt + 224;
  const char name[] = ".text";
  for (std::size_t i = 0; i < 5; ++i) image[section + i] = name[i];
  put32(image, section + 8, 0x1000);
  put32(image, section + 12, 0x1000);
  put32(image, section + 16, 0x200);
  put32(image, section + 20, 0x200);
  put32(image, section + 36, 0x60000020);
  // The section's data starts at file offset 0x200 and is loaded at 0x1000, the entry point, so
  // this "ret" is the first instruction run.
  image[0x200] = 0xc3;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
}

// The unsigned image gets a name of its own, "a.exe.unsigned" for "a.exe", because the tool reads
// one file and writes another. Any earlier file at the target is removed first.
void TestSigning::WriteSignedPe(const fs::path& path, Signer signer) {
  const std::string name = certName(signer);
  fs::path unsigned_ = path;
  unsigned_ += ".unsigned";
  WritePe(unsigned_);
  fs::remove(path);
  run("osslsigncode",
      {"sign", "-certs", (certsDir() / (name + ".pem")).string(), "-key",
       (certsDir() / (name + ".key")).string(), "-in", unsigned_.string(), "-out", path.string()});
  // Reached only when signing succeeded; after a failure the exception leaves the unsigned file in
  // place.
  fs::remove(unsigned_);
}

}  // namespace vpnombrix::testing
