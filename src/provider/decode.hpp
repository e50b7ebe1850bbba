#pragma once
// Lenient decoding of the provider's JSON answers and of the client's server list: members that
// a record does not know are ignored, missing members and null keep the zero value, member
// names match without regard to letter case (an exact match preferred), and a member of the
// wrong JSON type is an error.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "errortypes/errortypes.hpp"

namespace vpnombrix::provider::decode {

using Json = nlohmann::ordered_json;

// A decoding failure: malformed JSON or a member of the wrong type. Its text is the answer the
// client sees.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The JSON value of text; throws DecodeError when it is not JSON.
Json Parse(const std::string& text);

// The member of object for key: the exactly named one, else the last one whose name matches
// without regard to letter case; null when none (or when object is not an object).
const Json* Member(const Json& object, std::string_view key);

// Readers of one member into a record's member; a missing or null member leaves it unchanged.
void Text(const Json& object, std::string_view key, std::string& into);
void Flag(const Json& object, std::string_view key, bool& into);

// The value itself as the given type (null gives the zero value).
std::string AsText(const Json& value, std::string_view what);
std::map<std::string, std::string> AsTextMap(const Json& value, std::string_view what);
std::map<std::string, std::vector<std::string>> AsTextListMap(const Json& value,
                                                              std::string_view what);
std::vector<std::string> AsTextList(const Json& value, std::string_view what);

// Runs fn and turns a DecodeError into the operation's error.
template <typename Fn>
auto Decoding(Fn&& fn) -> errortypes::Result<decltype(fn())> {
  try {
    return fn();
  } catch (const DecodeError& e) {
    return errortypes::Fail(errortypes::PlainCause(e.what()));
  }
}

}  // namespace vpnombrix::provider::decode

namespace vpnombrix::provider {

// A decimal integer text (optional sign, then digits) as a 32-bit integer: any other text gives
// 0, a value out of range the nearest limit.
std::int32_t TextToInt(std::string_view text);

}  // namespace vpnombrix::provider
