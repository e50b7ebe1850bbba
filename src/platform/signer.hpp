#pragma once
// The expected signer of a code signature and its comparison with a signing certificate's
// subject, shared by both backends of VerifySignature. The subject is compared attribute by
// attribute, as decoded values, never as printed text: a subject printed as text cannot tell a
// separator from the same character inside a value.

#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vpnombrix::platform {

class ExpectedSigner {
 public:
  // Parses the expected signer as SignaturePolicy::expectedSigner describes it: "type=value"
  // pairs separated by "," (or "+"), blanks around types and values ignored, types by short
  // name ("CN", any case), long name ("commonName") or dotted number, and inside a value a
  // backslash escaping one special character or standing before two hexadecimal digits of a
  // byte. The error says what is wrong with the text.
  static std::expected<ExpectedSigner, std::string> Parse(std::string_view text);

  // Whether a certificate subject (the DER encoding of its Name) holds, for every attribute type
  // named, exactly the values named (in any order and string encoding). A subject that does not
  // decode never matches.
  bool Matches(std::span<const unsigned char> subject) const;

 private:
  // Expected values per attribute type (OpenSSL's NID), each list sorted.
  std::map<int, std::vector<std::string>> attributes_;
};

// A subject (DER-encoded Name) for the log, in OpenSSL's one-line form ("/O=.../CN=...").
std::string SubjectText(std::span<const unsigned char> subject);

}  // namespace vpnombrix::platform
