#pragma once
// The run files of every profile as a whole: the names they have in the run folder, and their
// removal when the service starts and stops, so that none outlives the runs it served (the
// credentials file holds the user name and password in plain text).

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "utils/paths.hpp"

namespace vpnombrix::profile {

// Whether name is that of a run file ("<id>-tcp", "<id>-udp.auth", "<id>-tcp-block.sh", with an
// identifier of letters and digits) or of an unfinished replacement of one (the same name
// followed by ".tmp-" and a suffix).
bool IsRunFileName(std::string_view name);

// Removes every run file and every unfinished replacement of one from the run folder of
// locations, leaving everything else there alone. Called before the first run of the process
// (after a crash the files of its runs are still there) and after the last one. Returns how many
// files were removed; failures are logged and skipped.
std::size_t RemoveRunFiles(const utils::Locations& locations);

}  // namespace vpnombrix::profile
