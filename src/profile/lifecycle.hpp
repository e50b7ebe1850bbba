#pragma once
// The process lifecycle of OpenVPN runs beyond the members of Profile (Start, Stop,
// StopParallel; profile.hpp): restarting every profile, ending stray OpenVPN processes, where
// OpenVPN lives and how it is called, and the wiring that lets the output rules reach all of
// it.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errortypes/errortypes.hpp"
#include "profile/output.hpp"
#include "profile/registry.hpp"
#include "utils/paths.hpp"

namespace vpnombrix::profile {

// Makes the output rules of registry's profiles call the real lifecycle (Profile Start and
// Stop, RestartProfiles of registry) and installs the hooks: ProcessHooks members left empty
// get the production behaviour (KillStray: killOpenVPN; ResetNetwork and ClearDNSCache: the
// network reset commands); SelfTest stays empty unless given.
void UseProcessLifecycle(const std::shared_ptr<Profiles>& registry, ProcessHooks hooks = {},
                         OutputDurations durations = {});

// Stops every registered profile (notify true), waits for their clean-ups, pauses, optionally
// resets networking and pauses again, then starts fresh copies of those that reconnect. The
// first failing stop or start ends it with that error. Restarts never overlap.
[[nodiscard]] errortypes::Result<> RestartProfiles(const std::shared_ptr<Profiles>& registry,
                                                   bool resetNet);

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
