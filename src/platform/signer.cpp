/*
 * Turns the text of an expected signer into sorted values per attribute type and compares them
 * with the subject of a signing certificate. Parse splits and unescapes the text once, and Matches
 * then decodes a DER subject and looks up each named type in it. Both sides end up as sorted lists
 * of UTF-8 bytes under OpenSSL's NID, so order and the certificate's string encoding don't matter.
 * SubjectText uses the same decoding but yields text for people, which plays no part in the
 * comparison.
 */
#include "platform/signer.hpp"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

namespace vpnombrix::platform {
namespace {

struct NameDeleter {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameDeleter>;

NamePtr decodeName(std::span<const unsigned char> der) {
  const unsigned char* bytes = der.data();
  // d2i_X509_NAME moves bytes past what it consumed, which is what the length check below relies
  // on.
  NamePtr name(d2i_X509_NAME(nullptr, &bytes, static_cast<long>(der.size())));
  // Trailing bytes mean the blob was not one Name.
  if (name && bytes != der.data() + der.size()) name.reset();
  return name;
}

std::string trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An attribute type by short name ("CN", any case), long name ("commonName") or dotted OID.
int attributeType(const std::string& name) {
  // The text is tried as written first, because long names such as "commonName" are case-sensitive
  // and upper case would spoil them. Only then does "cn" become "CN".
  int nid = OBJ_txt2nid(name.c_str());
  if (nid != NID_undef) return nid;
  std::string upper = name;
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return OBJ_txt2nid(upper.c_str());
}

// The subject's values of one attribute type as UTF-8, sorted; nothing when one cannot be read.
std::optional<std::vector<std::string>> subjectValues(const X509_NAME* subject, int nid) {
  std::vector<std::string> values;
  // Each search resumes after index i, so repeated entries of one type are all collected. A type
  // that is absent gives an empty list, not an error.
  for (int i = X509_NAME_get_index_by_NID(subject, nid, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, nid, i)) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) return std::nullopt;
    // The explicit length keeps a zero byte inside the value, so it can't cut the value short and
    // make it look like a different one.
    values.emplace_back(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
  }
  std::ranges::sort(values);
  return values;
}

}  // namespace

std::expected<ExpectedSigner, std::string> ExpectedSigner::Parse(std::string_view text) {
  ExpectedSigner signer;
  auto& attributes = signer.attributes_;
  std::size_t pos = 0;
  const auto skipBlanks = [&] {
    while (pos < text.size() && text[pos] == ' ') ++pos;
  };
  while (true) {
    skipBlanks();
    std::size_t equals = text.find('=', pos);
    if (equals == std::string_view::npos) return std::unexpected("an attribute without \"=\"");
    std::string type = trim(text.substr(pos, equals - pos));
    if (type.empty()) return std::unexpected("an attribute without a type");
    int nid = attributeType(type);
    // Different spellings of a type share one NID, so "CN=A, commonName=B" expects two values of
    // the same type.
    if (nid == NID_undef) return std::unexpected("unknown attribute type \"" + type + "\"");
    pos = equals + 1;
    skipBlanks();
    if (pos < text.size() && text[pos] == '#') {
      return std::unexpected("encoded values (\"#...\") are not supported");
    }
    std::string value;
    // Unescaped blanks at the end are not part of the value; escaped ones are.
    std::size_t kept = 0;
    while (pos < text.size() && text[pos] != ',' && text[pos] != '+') {
      char c = text[pos];
      if (c == '\\') {
        if (pos + 1 >= text.size()) return std::unexpected("a backslash at the end");
        char next = text[pos + 1];
        int high = hexDigit(next);
        if (high >= 0) {
          int low = pos + 2 < text.size() ? hexDigit(text[pos + 2]) : -1;
          if (low < 0) return std::unexpected("a backslash before a single hexadecimal digit");
          // "\2C" gives 2 * 16 + 12 = 44, a comma. A character beyond ASCII takes one escape per
          // UTF-8 byte.
          value += static_cast<char>(high * 16 + low);
          pos += 3;
        } else if (std::string_view(" \"#+,;<=>\\").find(next) != std::string_view::npos) {
          value += next;
          pos += 2;
        } else {
          return std::unexpected(std::string("a backslash before \"") + next + "\"");
        }
        kept = value.size();
        continue;
      }
      if (std::string_view("\";<>").find(c) != std::string_view::npos) {
        return std::unexpected(std::string("an unescaped \"") + c + "\"");
      }
      value += c;
      if (c != ' ') kept = value.size();
      ++pos;
    }
    value.resize(kept);
    if (value.empty()) return std::unexpected("an empty value for \"" + type + "\"");
    attributes[nid].push_back(std::move(value));
    if (pos >= text.size()) break;
    // At least one more attribute must follow, so text ending in a separator fails at the search
    // for "=".
    ++pos;  // the separator
  }
  for (auto& [nid, values] : attributes) std::ranges::sort(values);
  return signer;
}

bool ExpectedSigner::Matches(std::span<const unsigned char> subject) const {
  NamePtr name = decodeName(subject);
  if (!name) return false;
  for (const auto& [nid, values] : attributes_) {
    auto have = subjectValues(name.get(), nid);
    // Duplicates count, as whole lists are compared: "CN=A" doesn't match a subject with two CN
    // entries, even if both are "A". Types not named in the expected signer are ignored.
    if (!have || *have != values) return false;
  }
  return true;
}

std::string SubjectText(std::span<const unsigned char> subject) {
  NamePtr name = decodeName(subject);
  if (!name) return "(unreadable subject)";
  // With a null buffer OpenSSL allocates the text, which must be released with OPENSSL_free after
  // copying.
  char* text = X509_NAME_oneline(name.get(), nullptr, 0);
  if (text == nullptr) return "(unreadable subject)";
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

}  // namespace vpnombrix::platform
