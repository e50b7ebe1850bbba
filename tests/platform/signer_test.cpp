// The expected signer against certificate subjects made in memory: the comparison both
// backends of VerifySignature make once the signature itself has been verified.
#include "platform/signer.hpp"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "support/named_case.hpp"

namespace vpnombrix::platform {
namespace {

// One entry of a subject: attribute type, value (UTF-8), and the ASN.1 string type it is
// stored as (V_ASN1_BMPSTRING for UCS-2, as older certificates have it).
struct Entry {
  // A short name, long name or dotted number, as X509_NAME_add_entry_by_txt takes it.
  const char* type;
  std::string value;
  int stringType = V_ASN1_UTF8STRING;
};

// The DER encoding of a Name with the entries in order, each in an RDN of its own.
std::vector<unsigned char> subjectOf(const std::vector<Entry>& entries) {
  X509_NAME* name = X509_NAME_new();
  for (const auto& e : entries) {
    std::string bytes = e.value;
    if (e.stringType == V_ASN1_BMPSTRING) {
      // The test values are ASCII: UCS-2 big-endian is a zero byte before each.
      bytes.clear();
      for (char c : e.value) {
        // For example, "VP" becomes the four bytes 00 56 00 50.
        bytes += '\0';
        bytes += c;
      }
    }
    // Location -1 appends the entry and set 0 gives it a new RDN, which keeps the order of the
    // list.
    X509_NAME_add_entry_by_txt(name, e.type, e.stringType,
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()), -1, 0);
  }
  // A null pointer makes i2d_X509_NAME allocate the buffer itself, so it has to be released with
  // OPENSSL_free after the copy. A negative length, meaning failure, gives an empty vector.
  unsigned char* der = nullptr;
  const int length = i2d_X509_NAME(name, &der);
  std::vector<unsigned char> out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  X509_NAME_free(name);
  return out;
}

const std::vector<Entry> kSigner = {{"O", "VPN Ombrix"}, {"CN", "VPN Ombrix Ltd"}};

// One expected signer text, the subject it is compared with, and whether the two should match.
struct MatchCase : testing::NamedCase<MatchCase> {
  std::string expected;
  std::vector<Entry> subject;
  bool matches;
};

class SignerMatchTest : public ::testing::TestWithParam<MatchCase> {};

// Parsing must succeed in the cases that do not match as well, so a false result comes from the
// comparison and not from a refused text.
TEST_P(SignerMatchTest, ComparesAttributeValuesNotText) {
  const auto& c = GetParam();
  auto signer = ExpectedSigner::Parse(c.expected);
  ASSERT_TRUE(signer) << signer.error();
  EXPECT_EQ(signer->Matches(subjectOf(c.subject)), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Subjects, SignerMatchTest,
    ::testing::Values(
        MatchCase{"CommonName", "CN=VPN Ombrix Ltd", kSigner, true},
        MatchCase{"TwoAttributesInAnyOrder", "CN=VPN Ombrix Ltd, O=VPN Ombrix", kSigner, true},
        MatchCase{"LongNameAndNumber", "commonName=VPN Ombrix Ltd + 2.5.4.10=VPN Ombrix", kSigner,
                  true},
        MatchCase{"LowerCaseType", "cn=VPN Ombrix Ltd", kSigner, true},
        MatchCase{"BlanksAroundTypesAndValues", "  CN =  VPN Ombrix Ltd  ", kSigner, true},
        MatchCase{"OtherStringEncoding", "CN=VPN Ombrix Ltd",
                  {{"CN", "VPN Ombrix Ltd", V_ASN1_BMPSTRING}}, true},
        MatchCase{"PrintableString", "CN=VPN Ombrix Ltd",
                  {{"CN", "VPN Ombrix Ltd", V_ASN1_PRINTABLESTRING}}, true},
        MatchCase{"ValueCaseDiffers", "CN=vpn ombrix ltd", kSigner, false},
        MatchCase{"ValueIsLonger", "CN=VPN Ombrix", kSigner, false},
        MatchCase{"AttributeMissing", "CN=VPN Ombrix Ltd, OU=Releases", kSigner, false},
        MatchCase{"ExtraEntryOfANamedType", "CN=VPN Ombrix Ltd",
                  {{"CN", "VPN Ombrix Ltd"}, {"CN", "Attacker"}}, false},
        MatchCase{"BothEntriesNamed", "CN=VPN Ombrix Ltd, CN=Second",
                  {{"CN", "Second"}, {"CN", "VPN Ombrix Ltd"}}, true},
        MatchCase{"SeparatorInsideAValue", "CN=VPN Ombrix Ltd, O=VPN Ombrix",
                  {{"CN", "VPN Ombrix Ltd, O=VPN Ombrix"}}, false},
        MatchCase{"EscapedSeparatorMatchesTheWholeValue", R"(CN=VPN Ombrix Ltd\, O=VPN Ombrix)",
                  {{"CN", "VPN Ombrix Ltd, O=VPN Ombrix"}}, true},
        MatchCase{"SlashInsideAnotherValue", "CN=VPN Ombrix Ltd",
                  {{"O", "x/CN=VPN Ombrix Ltd"}, {"CN", "Attacker"}}, false},
        MatchCase{"HexEscape", R"(CN=VPN\20Ombrix\2c Ltd)", {{"CN", "VPN Ombrix, Ltd"}}, true},
        MatchCase{"EscapedTrailingBlankIsKept", R"(CN=VPN Ombrix Ltd\ )", kSigner, false}),
    testing::CaseName);

TEST(ExpectedSigner, RefusesTextThatIsNoSigner) {
  // In turn: empty text, no equals sign, no type, no value, an empty second value, an unknown
  // type, a backslash at the end, half a hex pair, an escaped ordinary letter, a bare semicolon,
  // and a value in the # hex form.
  for (const char* text : {"", "VPN Ombrix Ltd", "=VPN", "CN=", "CN=VPN Ombrix Ltd, O=",
                           "XQ=VPN Ombrix Ltd", "CN=VPN\\", "CN=VPN\\4", "CN=a\\qb", "CN=a;b",
                           "CN=#0403"}) {
    EXPECT_FALSE(ExpectedSigner::Parse(text)) << text;
  }
}

TEST(ExpectedSigner, NeverMatchesASubjectThatDoesNotDecode) {
  auto signer = ExpectedSigner::Parse("CN=VPN Ombrix Ltd");
  ASSERT_TRUE(signer);
  auto subject = subjectOf(kSigner);
  EXPECT_TRUE(signer->Matches(subject));
  EXPECT_FALSE(signer->Matches({}));
  // One byte short, the encoding's stated length runs past the end of the data.
  EXPECT_FALSE(signer->Matches(std::span(subject).first(subject.size() - 1)));
  // A complete name followed by one more byte is refused too: the decoding has to use up the whole
  // input.
  subject.push_back(0);
  EXPECT_FALSE(signer->Matches(subject));
}

TEST(SubjectText, IsOpenSslsOneLineForm) {
  EXPECT_EQ(SubjectText(subjectOf(kSigner)), "/O=VPN Ombrix/CN=VPN Ombrix Ltd");
  // Empty input is no encoded name, so a fixed text is returned in place of a subject.
  EXPECT_EQ(SubjectText({}), "(unreadable subject)");
}

}  // namespace
}  // namespace vpnombrix::platform
