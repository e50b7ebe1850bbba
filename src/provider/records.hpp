#pragma once
// The records of the provider's API answers and of what the service hands on to the client.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vpnombrix::provider {

// The user's public location (written to the client in member order).
struct Whois {
  bool Green = false;
  std::string IP;
  std::string IPv6;
  std::string ISO;
  std::string Country;
  std::string CountryRes;
  std::string CountryFlag;
};

struct ZipLink {
  std::string ZIP;
  std::string Result;
};

struct Version {
  std::string Version;
};

// A promotion as the API sends it: every member a text.
struct PromoS {
  std::string ID, URL, Times, Random, RandomFrom, RandomTo, Timeout, AfterStarts, AfterConnects,
      AfterDays, OnStart, OnConnect, OnClose;
};

// A promotion as the service returns it: the URL and twelve integers.
struct Promo {
  std::int32_t ID = 0;
  std::string URL;
  std::int32_t Times = 0, Random = 0, RandomFrom = 0, RandomTo = 0, Timeout = 0, AfterStarts = 0,
               AfterConnects = 0, AfterDays = 0, OnStart = 0, OnConnect = 0, OnClose = 0;
};

nlohmann::ordered_json ToJson(const Whois& whois);
nlohmann::ordered_json ToJson(const Promo& promo);
// "{ID:7 URL:... Times:0 ...}": every member's name and value, for the debug log.
std::string Describe(const Promo& promo);

}  // namespace vpnombrix::provider
