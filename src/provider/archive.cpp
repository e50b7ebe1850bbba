/*
 * Turns a zip of OpenVPN configurations into a sorted list of locations, and converts such lists
 * to and from JSON. ReadArchive opens the bytes with libzip, places each member by its file name,
 * reads its text within a byte budget shared by the whole archive, and files it under country and
 * city. Protocol flags and address maps are filled in after the last member, when both texts of a
 * city have had their chance to arrive. The JSON readers signal a wrong type by throwing
 * DecodeError, and EntriesFromJson runs them inside decode::Decoding to hand its caller a Result.
 * No state is kept between calls.
 */
#include "provider/archive.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <memory>

#include "logger/logger.hpp"
#include "provider/decode.hpp"

namespace vpnombrix::provider {
namespace {

using decode::Json;

// An empty text gives one empty field and neighbouring separators give empty fields between them,
// so the result has at least one element and index 0 may be read unchecked.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(sep, start);
    if (at == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool endsWith(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Changes ASCII letters only, whatever the locale; the bytes of a UTF-8 name stay as they are.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Country and city of a member's file name, or nothing when the name cannot be placed.
struct Place {
  std::string country;
  std::string city;
};

// Drops the suffix and the first two '_' fields, joins the rest with spaces and cuts at '#'.
// "a_b_United_States#New_York_udp.ovpn" becomes "United States#New York", hence country "United
// States" and city "New York"; "a_b_Spain.ovpn" gives "Spain" with an empty city. Fewer than two
// fields give nothing.
std::optional<Place> placeOf(const std::string& name) {
  std::string rest = name;
  if (endsWith(rest, "_udp.ovpn")) rest.resize(rest.size() - 9);
  if (endsWith(rest, ".ovpn")) rest.resize(rest.size() - 5);
  auto fields = split(rest, '_');
  if (fields.size() < 2) return std::nullopt;
  std::string location;
  for (std::size_t i = 2; i < fields.size(); ++i) {
    if (i > 2) location += ' ';
    location += fields[i];
  }
  if (name.find('#') == std::string::npos) return Place{location, ""};
  // The '#' may stand in one of the two dropped fields. Then split would return a single piece,
  // and pieces[1] below would read past the end.
  if (location.find('#') == std::string::npos) return std::nullopt;
  auto pieces = split(location, '#');
  return Place{pieces[0], pieces[1]};
}

// Being a map, the result holds an address once even when several "remote" lines repeat it.
std::map<std::string, double> remoteIps(const std::string& config) {
  std::map<std::string, double> out;
  for (auto& address : extractRemoteIps(config)) out[address] = kUnmeasured;
  return out;
}

// Derives the flags from the texts, so it has to run after the last member is stored: a city's TCP
// and UDP files are separate members and come in any order.
void finishCity(ZIPEntry& city) {
  city.TCP = !city.Config.TCP.empty();
  city.UDP = !city.Config.UDP.empty();
  if (city.TCP) city.TcpRemoteIps = remoteIps(city.Config.TCP);
  if (city.UDP) city.UdpRemoteIps = remoteIps(city.Config.UDP);
}

// Reading one entry of the client's list.
std::map<std::string, double> floatMap(const Json* value, const std::string& what) {
  std::map<std::string, double> out;
  if (!value || value->is_null()) return out;
  if (!value->is_object()) throw decode::DecodeError("json: " + what + " must be an object");
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (it.value().is_null()) {
      // A null value counts as zero here and in intMap, while a null in place of the whole map
      // gives an empty one.
      out[it.key()] = 0;
    } else if (it.value().is_number()) {
      out[it.key()] = it.value().get<double>();
    } else {
      throw decode::DecodeError("json: values of " + what + " must be numbers");
    }
  }
  return out;
}

// Unlike floatMap, keeps "absent or null" (nullopt) apart from an empty object (an empty map), so
// that ToJson can write null for the one and {} for the other.
std::optional<std::map<std::string, std::int64_t>> intMap(const Json* value,
                                                          const std::string& what) {
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_object()) throw decode::DecodeError("json: " + what + " must be an object");
  std::map<std::string, std::int64_t> out;
  for (auto it = value->begin(); it != value->end(); ++it) {
    const Json& v = it.value();
    if (v.is_null()) {
      out[it.key()] = 0;
    } else if (v.is_number_unsigned() &&
               v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out[it.key()] = static_cast<std::int64_t>(v.get<std::uint64_t>());
    } else if (v.is_number_integer() && !v.is_number_unsigned()) {
      // nlohmann's is_number_integer is also true for unsigned numbers. Without the second test,
      // an unsigned value above INT64_MAX, refused by the branch before, would be converted here
      // instead of ending in the error.
      out[it.key()] = v.get<std::int64_t>();
    } else {
      throw decode::DecodeError("json: values of " + what + " must be whole numbers");
    }
  }
  return out;
}

// Calls itself for the members of "cities". A null entry gives a default ZIPEntry rather than an
// error.
ZIPEntry entryFromJson(const Json& json) {
  ZIPEntry e;
  if (json.is_null()) return e;
  if (!json.is_object()) throw decode::DecodeError("json: a server entry must be an object");
  decode::Text(json, "name", e.Name);
  decode::Text(json, "country", e.Country);
  decode::Text(json, "city", e.City);
  decode::Flag(json, "tcp", e.TCP);
  decode::Flag(json, "udp", e.UDP);
  decode::Flag(json, "premium", e.Premium);
  decode::Text(json, "ip", e.IP);
  e.Pings = floatMap(decode::Member(json, "pings"), "\"pings\"");
  e.LastPingCheck = intMap(decode::Member(json, "last_ping_checks"), "\"last_ping_checks\"");
  if (const Json* config = decode::Member(json, "config"); config && !config->is_null()) {
    if (!config->is_object()) throw decode::DecodeError("json: \"config\" must be an object");
    decode::Text(*config, "tcp", e.Config.TCP);
    decode::Text(*config, "udp", e.Config.UDP);
  }
  if (const Json* cities = decode::Member(json, "cities"); cities && !cities->is_null()) {
    if (!cities->is_array()) throw decode::DecodeError("json: \"cities\" must be a list");
    for (const auto& city : *cities) e.Cities.push_back(entryFromJson(city));
  }
  e.TcpRemoteIps = floatMap(decode::Member(json, "tcp_remote_ips"), "\"tcp_remote_ips\"");
  e.UdpRemoteIps = floatMap(decode::Member(json, "udp_remote_ips"), "\"udp_remote_ips\"");
  return e;
}

// The archive is only read, so it is discarded instead of closed with zip_close, which is the call
// that writes changes back. Discarding also releases the source the archive was opened from.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Copies the text before zip_error_fini, because the string belongs to the error object. The error
// must not be used afterwards without a new init.
std::string zipErrorText(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

}  // namespace

// Leaves out empty optional members, but writes "last_ping_checks" and "config" even when there is
// nothing in them, as null and {}.
nlohmann::ordered_json ToJson(const ZIPEntry& e) {
  nlohmann::ordered_json j;
  j["name"] = e.Name;
  j["country"] = e.Country;
  if (!e.City.empty()) j["city"] = e.City;
  j["tcp"] = e.TCP;
  j["udp"] = e.UDP;
  j["premium"] = e.Premium;
  if (!e.IP.empty()) j["ip"] = e.IP;
  if (!e.Pings.empty()) j["pings"] = e.Pings;
  j["last_ping_checks"] =
      e.LastPingCheck ? nlohmann::ordered_json(*e.LastPingCheck) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  if (!e.Config.TCP.empty()) config["tcp"] = e.Config.TCP;
  if (!e.Config.UDP.empty()) config["udp"] = e.Config.UDP;
  j["config"] = std::move(config);
  if (!e.Cities.empty()) j["cities"] = ToJson(e.Cities);
  if (!e.TcpRemoteIps.empty()) j["tcp_remote_ips"] = e.TcpRemoteIps;
  if (!e.UdpRemoteIps.empty()) j["udp_remote_ips"] = e.UdpRemoteIps;
  return j;
}

nlohmann::ordered_json ToJson(const std::vector<ZIPEntry>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) list.push_back(ToJson(e));
  return list;
}

errortypes::Result<std::vector<ZIPEntry>> EntriesFromJson(const std::string& text) {
  return decode::Decoding([&] {
    Json json = decode::Parse(text);
    std::vector<ZIPEntry> out;
    if (json.is_null()) return out;
    if (!json.is_array()) throw decode::DecodeError("json: the server list must be a list");
    for (const auto& item : json) out.push_back(entryFromJson(item));
    return out;
  });
}

std::vector<std::string> extractRemoteIps(const std::string& configData) {
  std::vector<std::string> out;
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  for (const auto& line : split(configData, '\n')) {
    std::size_t begin = 0, end = line.size();
    while (begin < end && isSpace(line[begin])) ++begin;
    while (end > begin && isSpace(line[end - 1])) --end;
    std::string trimmed = line.substr(begin, end - begin);
    // A line with a ':' is skipped, since the result joins address and port with that same
    // character.
    if (trimmed.rfind("remote ", 0) != 0 || line.find(':') != std::string::npos) continue;
    auto fields = split(trimmed, ' ');
    if (fields.size() > 3) out.push_back(fmt::format("{}:{}", fields[1], fields[2]));
  }
  return out;
}

errortypes::Result<std::vector<ZIPEntry>> ReadArchive(const std::string& bytes,
                                                      const std::string& ip,
                                                      const ArchiveLimits& limits) {
  // libzip takes no bytes at all for an empty archive; an empty download is none.
  if (bytes.empty()) return errortypes::Fail(errortypes::PlainCause("zip: not a valid zip file"));
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller: libzip reads straight from bytes, which must stay
  // unchanged until archive is gone.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return errortypes::Fail(errortypes::PlainCause(zipErrorText(&error)));
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    // A successful open hands the source over to the archive; after a failed one it is still ours
    // to free.
    zip_source_free(source);
    return errortypes::Fail(errortypes::PlainCause(zipErrorText(&error)));
  }
  zip_error_fini(&error);

  zip_int64_t members = zip_get_num_entries(archive.get(), 0);
  if (members < 0 || static_cast<std::uint64_t>(members) > limits.maxMembers) {
    return errortypes::Fail(std::make_shared<ArchiveLimitError>(
        fmt::format("OmbrixAPI: the archive has more than {} members", limits.maxMembers)));
  }
  auto tooLarge = [&] {
    return errortypes::Fail(std::make_shared<ArchiveLimitError>(
        fmt::format("OmbrixAPI: the archive unpacks to more than {} bytes", limits.maxTotalBytes)));
  };

  std::map<std::string, std::map<std::string, ZIPEntry>> countries;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < members; ++i) {
    const char* rawName = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
    std::string name = rawName ? rawName : "";
    auto place = placeOf(name);
    if (!place) {
      logger::Error("OmbrixAPI: Archive member skipped, its name gives no location",
                    {{"name", name}, {"ip", ip}});
      continue;
    }
    zip_stat_t stat;
    // Refuses by the declared size before unpacking anything. The subtraction cannot wrap, because
    // total is never above the limit when a new member starts.
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &stat) == 0 &&
        (stat.valid & ZIP_STAT_SIZE) && stat.size > limits.maxTotalBytes - total) {
      return tooLarge();
    }
    std::unique_ptr<zip_file_t, FileCloser> file(
        zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
    if (!file) {
      logger::Error(zip_error_strerror(zip_get_error(archive.get())));
      zip_error_clear(archive.get());
      continue;
    }
    std::string content;
    char buffer[16384];
    bool readFailed = false;
    for (;;) {
      zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
      if (n < 0) {
        readFailed = true;
        break;
      }
      if (n == 0) break;
      // Counts the bytes really unpacked, as the declared size may be absent or false. With the
      // default limit of 64 MiB, two members of 40 MiB each stop the whole call during the second.
      // Bytes of a member that later fails to read stay counted.
      total += static_cast<std::uint64_t>(n);
      if (total > limits.maxTotalBytes) return tooLarge();
      content.append(buffer, static_cast<std::size_t>(n));
    }
    if (readFailed) {
      logger::Error(zip_error_strerror(zip_file_get_error(file.get())), {{"ip", ip}});
      continue;
    }
    bool udp = name.find("_udp") != std::string::npos;
    // Looked up after the read has succeeded: operator[] creates the country, and one without
    // cities would end up in the list as an empty group.
    auto& cities = countries[place->country];
    auto found = cities.find(place->city);
    if (found == cities.end()) {
      ZIPEntry entry;
      // The first member of a city gives the entry its Name; the other protocol's file adds its
      // text and leaves the name alone.
      entry.Name = name;
      entry.Country = place->country;
      entry.City = place->city;
      (udp ? entry.Config.UDP : entry.Config.TCP) = std::move(content);
      cities.emplace(place->city, std::move(entry));
    } else if (udp && !content.empty()) {
      found->second.Config.UDP = std::move(content);
    } else {
      // Not a UDP text: the member's TCP text, empty for an empty UDP member.
      found->second.Config.TCP = udp ? std::string() : std::move(content);
    }
  }

  std::vector<ZIPEntry> list;
  for (auto& [country, cities] : countries) {
    for (auto& [city, entry] : cities) finishCity(entry);
    // A country with one city becomes a plain entry that keeps its configurations. With more, the
    // group carries just the country and its Cities, and has no Name, flags or addresses of its
    // own.
    if (cities.size() == 1) {
      list.push_back(std::move(cities.begin()->second));
    } else {
      ZIPEntry group;
      group.Country = country;
      for (auto& [city, entry] : cities) group.Cities.push_back(std::move(entry));
      list.push_back(std::move(group));
    }
  }
  std::sort(list.begin(), list.end(),
            [](const ZIPEntry& a, const ZIPEntry& b) { return a.Country < b.Country; });
  for (auto& entry : list) {
    // The name is compared in lower case, so "DoubleVPN" matches as well. The group and its cities
    // start with the unmeasured value under kPingKey.
    if (lower(entry.Country) == kDoubleVpn) {
      entry.Pings = {{kPingKey, kUnmeasured}};
      for (auto& city : entry.Cities) city.Pings = {{kPingKey, kUnmeasured}};
    }
    std::sort(entry.Cities.begin(), entry.Cities.end(),
              [](const ZIPEntry& a, const ZIPEntry& b) { return a.City < b.City; });
  }
  return list;
}

}  // namespace vpnombrix::provider
