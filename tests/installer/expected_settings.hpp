/*
 * Supplies the whole settings text as one line of JSON in which only the code varies, ready for an
 * exact string comparison.
 */
#pragma once
// The client's new settings file as the migration must write it, byte for byte.

#include <string>

namespace vpnombrix::installer::test {

// The code is inserted as it stands, without JSON escaping: "abc" gives
// "code":"abc","exported":true. Key order counts, and the text has no blanks between tokens and no
// final line feed.
inline std::string ExpectedSettings(const std::string& code) {
  return R"({"autoLoad":true,"autoConnect":false,"autoHide":false,"customDns":"no","dns":"",)"
         R"("hideVpnUsage":"","blockIpv6Leak":false,"protocol":"auto","killSwitch":false,)"
         R"("code":")" +
         code +
         R"(","exported":true,"storage":{"version":0,"countries":null,"configs":null,)"
         R"("configsLastUpdate":null},"stats":{"starts":0,"connects":0,"days":0},)"
         R"("defaultCountry":"","defaultCity":"","defaultIp":"","defaultNumber":"",)"
         R"("allowSameCountry":true,"lastIP":null,"lastCountry":null,)"
         R"("promos":{"main":{"id":"","times":0},"block":{"id":"","times":0}},)"
         R"("promosShown":null,"timezones":null,"updateTimezone":false,"defaultTimezone":""})";
}

}  // namespace vpnombrix::installer::test
