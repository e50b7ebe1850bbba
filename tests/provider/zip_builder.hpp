#pragma once
// ZIP archives built in memory for the tests (libzip).

#include <string>
#include <utility>
#include <vector>

namespace vpnombrix::testing {

struct ZipMember {
  std::string name{};
  std::string content{};
  // Stored without compression, so that tests can corrupt its bytes in place.
  bool stored = false;
};

std::string BuildZip(const std::vector<ZipMember>& members);

}  // namespace vpnombrix::testing
