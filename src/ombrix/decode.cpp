/*
 * Turns JSON text into checked C++ values and reports bad input through one exception type,
 * DecodeError. Parse produces the document, Member finds a member by name, and the typed readers
 * either convert a value or throw with a message naming what was found instead. JSON null is
 * accepted by each reader as "nothing given". TextToInt stands apart: it reads a decimal number
 * from plain text and never throws.
 */
#include "ombrix/decode.hpp"

#include <fmt/format.h>

#include <limits>

#include "utils/text.hpp"

namespace vpnombrix::ombrix::decode {
namespace {

// Folds only the ASCII letters A to Z; other bytes, such as those of UTF-8 sequences, must match
// exactly.
bool sameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* typeName(const Json& value) {
  if (value.is_string()) return "a text";
  if (value.is_boolean()) return "a boolean";
  if (value.is_number()) return "a number";
  if (value.is_array()) return "a list";
  if (value.is_object()) return "an object";
  return "null";
}

[[noreturn]] void wrongType(std::string_view what, const char* want, const Json& got) {
  throw DecodeError(
      fmt::format("json: cannot decode {} as {}: it is {}", what, want, typeName(got)));
}

}  // namespace

Json Parse(const std::string& text) {
  // The depth is checked on the raw text, before the parser builds anything from it.
  if (!utils::JsonNestingWithin(text)) {
    throw DecodeError(
        fmt::format("json: nested deeper than {} levels", utils::kMaxJsonNesting));
  }
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw DecodeError(fmt::format("json: {}", e.what()));
  }
}

// An exact match wins at once, wherever it stands. Otherwise the last key in iteration order that
// differs only in letter case is taken. Returns null when nothing matches or object is not an
// object.
const Json* Member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (sameFold(it.key(), key)) folded = &it.value();
  }
  return folded;
}

void Text(const Json& object, std::string_view key, std::string& into) {
  const Json* m = Member(object, key);
  // A missing or null member leaves into untouched, so a default set by the caller survives.
  if (!m || m->is_null()) return;
  if (!m->is_string()) wrongType(fmt::format("member \"{}\"", key), "a text", *m);
  into = m->get<std::string>();
}

void Flag(const Json& object, std::string_view key, bool& into) {
  const Json* m = Member(object, key);
  if (!m || m->is_null()) return;
  if (!m->is_boolean()) wrongType(fmt::format("member \"{}\"", key), "a boolean", *m);
  into = m->get<bool>();
}

std::string AsText(const Json& value, std::string_view what) {
  if (value.is_null()) return {};
  if (!value.is_string()) wrongType(what, "a text", value);
  return value.get<std::string>();
}

std::vector<std::string> AsTextList(const Json& value, std::string_view what) {
  std::vector<std::string> out;
  if (value.is_null()) return out;
  if (!value.is_array()) wrongType(what, "a list", value);
  // Null items are kept as empty texts, so ["a", null] gives two entries, "a" and "".
  for (const auto& item : value) out.push_back(AsText(item, what));
  return out;
}

std::map<std::string, std::string> AsTextMap(const Json& value, std::string_view what) {
  std::map<std::string, std::string> out;
  if (value.is_null()) return out;
  if (!value.is_object()) wrongType(what, "an object", value);
  for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = AsText(it.value(), what);
  return out;
}

std::map<std::string, std::vector<std::string>> AsTextListMap(const Json& value,
                                                              std::string_view what) {
  std::map<std::string, std::vector<std::string>> out;
  if (value.is_null()) return out;
  if (!value.is_object()) wrongType(what, "an object", value);
  for (auto it = value.begin(); it != value.end(); ++it)
    out[it.key()] = AsTextList(it.value(), what);
  return out;
}

}  // namespace vpnombrix::ombrix::decode

namespace vpnombrix::ombrix {

// Anything but an optional sign and digits gives 0: "12a", "-" and "" all do. Values out of range
// are clamped, so "99999999999" gives 2147483647.
std::int32_t TextToInt(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  std::int64_t value = 0;
  bool saturated = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return 0;
    // Accumulation stops once the limit is passed, which keeps the 64-bit value from overflowing
    // on long input. The loop still goes on, because a later non-digit must turn the result into
    // 0.
    if (!saturated) {
      value = value * 10 + (c - '0');
      // kMax + 1 is still exact here: 2147483648 with a minus sign is kMin itself.
      if (value > kMax + 1) saturated = true;
    }
  }
  if (negative)
    return saturated || -value < kMin ? static_cast<std::int32_t>(kMin)
                                      : static_cast<std::int32_t>(-value);
  return saturated || value > kMax ? static_cast<std::int32_t>(kMax)
                                   : static_cast<std::int32_t>(value);
}

}  // namespace vpnombrix::ombrix
