#pragma once
// OpenVPN as the profiles call it: where the program lives, its command line, ending stray
// OpenVPN processes before a launch, and decoding what the Windows tools print in the DOS
// Cyrillic code page.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "profile/profile.hpp"
#include "utils/paths.hpp"

namespace vpnombrix::profile {

// Ends every process named "openvpn.exe" ("taskkill.exe"), then lists the processes
// ("tasklist.exe"), logging both outputs. Failures are only reported on standard error.
void killOpenVPN();

// Decodes bytes of the DOS Cyrillic code page 866 to UTF-8 (every byte has a character).
std::string DecodeCP866(std::string_view bytes);
// Logs the decoded text of b as "decodeRu" (field `data`) when b is non-empty.
void decodeRu(std::string_view b);

// The OpenVPN program and its working folder: (root)/openvpn, or in development mode
// (root)/tools/win/openvpn.
std::filesystem::path getOpenvpnDir(const utils::Locations& locations);
std::filesystem::path getOpenvpnPath(const utils::Locations& locations);

// The OpenVPN command line of a run: the configuration file, the fixed options, the credentials
// file when there is one (empty path: none), "--block-outside-dns" and the custom DNS server
// (only when it is an address).
std::vector<std::string> OpenVPNArgs(const Profile::Fields& fields,
                                     const std::filesystem::path& configPath,
                                     const std::filesystem::path& authPath);

}  // namespace vpnombrix::profile
