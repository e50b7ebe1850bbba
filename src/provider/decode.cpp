#include "provider/decode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/text.hpp"

namespace vpnombrix::provider::decode {
namespace {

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

// Builds a document as the library's own parser does, with one difference. The library finds
// each key of an object by searching every member before it (it keeps the members in order),
// so an object of n keys costs n * n / 2 comparisons: minutes for a few hundred thousand keys.
// Here every member is appended in order as it comes, and repeated keys are settled once the
// object is complete, after sorting its keys: n log n. A repeated key keeps its first place and
// takes its last value, as with the library's parser.
class Builder : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(Json& root) : root_(root) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool value) override { return put(Json(value)); }
  bool number_integer(number_integer_t value) override { return put(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return put(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return put(Json(value)); }
  bool string(string_t& value) override { return put(Json(std::move(value))); }
  bool binary(binary_t& value) override { return put(Json::binary(std::move(value))); }

  bool start_object(std::size_t) override {
    open_.push_back(place(Json(Json::value_t::object)));
    return true;
  }
  bool key(string_t& name) override {
    auto& members = *open_.back()->get_ptr<Json::object_t*>();
    static_cast<MemberList&>(members).emplace_back(std::move(name), Json());
    slot_ = &members.back().second;
    return true;
  }
  bool end_object() override {
    settleRepeatedKeys(*open_.back()->get_ptr<Json::object_t*>());
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open_.push_back(place(Json(Json::value_t::array)));
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    error_ = error.what();
    return false;
  }

  const std::string& Error() const { return error_; }

 private:
  using MemberList = Json::object_t::Container;
  // Objects this small are checked pair by pair.
  static constexpr std::size_t kSortFrom = 9;

  bool put(Json value) {
    place(std::move(value));
    return true;
  }

  // Stores a value where the document expects the next one and returns where it now lives.
  // The lists and objects still open above it do not change while it is filled, so the
  // pointers to them stay valid.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json* parent = open_.back();
    if (parent->is_array()) {
      auto& items = *parent->get_ptr<Json::array_t*>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  static bool anyRepeatedPairwise(const MemberList& members) {
    for (std::size_t i = 1; i < members.size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (members[i].first == members[j].first) return true;
    return false;
  }

  static void settleRepeatedKeys(MemberList& members) {
    const std::size_t n = members.size();
    if (n < 2 || (n < kSortFrom && !anyRepeatedPairwise(members))) return;
    // Keys with their places, sorted by key and then by place.
    std::vector<std::pair<std::string_view, std::size_t>> order;
    order.reserve(n);
    for (std::size_t i = 0; i < n; ++i) order.emplace_back(members[i].first, i);
    std::sort(order.begin(), order.end());
    std::vector<bool> drop(n, false);
    bool repeated = false;
    for (std::size_t b = 0, e = 0; b < n; b = e) {
      for (e = b + 1; e < n && order[e].first == order[b].first;) ++e;
      if (e - b < 2) continue;
      repeated = true;
      members[order[b].second].second = std::move(members[order[e - 1].second].second);
      for (std::size_t k = b + 1; k < e; ++k) drop[order[k].second] = true;
    }
    if (!repeated) return;
    MemberList kept;
    kept.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
      if (!drop[i]) kept.emplace_back(std::move(members[i]));
    members.swap(kept);
  }

  Json& root_;
  std::vector<Json*> open_;
  Json* slot_ = nullptr;
  std::string error_;
};

}  // namespace

Json Parse(const std::string& text) {
  if (!utils::JsonNestingWithin(text)) {
    throw DecodeError(fmt::format("json: nested deeper than {} levels", utils::kMaxJsonNesting));
  }
  Json root;
  Builder builder(root);
  if (!Json::sax_parse(text, &builder)) {
    // The library's message quotes the text it stopped at, which may be most of the input.
    throw DecodeError(utils::OutsideExcerpt(fmt::format("json: {}", builder.Error())));
  }
  return root;
}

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

}  // namespace vpnombrix::provider::decode

namespace vpnombrix::provider {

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
    if (!saturated) {
      value = value * 10 + (c - '0');
      if (value > kMax + 1) saturated = true;
    }
  }
  if (negative)
    return saturated || -value < kMin ? static_cast<std::int32_t>(kMin)
                                      : static_cast<std::int32_t>(-value);
  return saturated || value > kMax ? static_cast<std::int32_t>(kMax)
                                   : static_cast<std::int32_t>(value);
}

}  // namespace vpnombrix::provider
