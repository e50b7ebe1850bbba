#pragma once
// Where the service keeps its data, in release and in development mode.
//
// The locations are a value worked out once from the mode (Locations::Make) by the application
// root and handed to the modules that need them. Development mode (-dev) keeps the data under
// (executable's directory)/../dev and the shipped programs under (executable's
// directory)/tools/win. Every function that returns a directory (or a file in it) creates the
// directory first, with every missing parent, each with permission bits 0755.

#include <filesystem>

#include "errortypes/errortypes.hpp"

namespace vpnombrix::utils {

struct IoErrorTag;
// Failures to create the temporary directory or to get random data.
using IoError = errortypes::ErrorKind<IoErrorTag>;

class Locations {
 public:
  // The locations of a mode: the executable's directory and the machine folder, looked up once.
  // Throws IoError when the executable's directory cannot be found.
  static Locations Make(bool development);
  Locations(bool development, std::filesystem::path root, std::filesystem::path machineDir);

  bool IsDevelopment() const { return development_; }
  // Absolute directory of the running executable.
  const std::filesystem::path& Root() const { return root_; }
  // The machine folder ("C:\ProgramData\VPNOmbrix"), whatever the mode; not created here.
  const std::filesystem::path& MachineDir() const { return machineDir_; }
  // The data directory: the machine folder in release mode, (root)/../dev in development mode.
  // Throws IoError ("utils: Failed to create data directory" / "... dev directory").
  std::filesystem::path DataDir() const;
  std::filesystem::path AuthPath() const;
  std::filesystem::path LogPath() const;
  std::filesystem::path LogPath2() const;
  // The directory of OpenVPN's run files: the data directory itself in release mode,
  // (root)/../dev/tmp in development mode.
  [[nodiscard]] errortypes::Result<std::filesystem::path> TempDir() const;
  // The folder of the programs shipped beside the service: (root) in release mode,
  // (root)/tools/win in development mode.
  std::filesystem::path ToolsDir() const;

 private:
  std::filesystem::path devDir() const;
  std::filesystem::path logDir() const;

  bool development_;
  std::filesystem::path root_;
  std::filesystem::path machineDir_;
};

// Creates dir with every missing parent, giving each folder made here the bits 0755; folders
// that exist are left as they are. A failure's message is the system error text.
errortypes::Result<> MakeDirs(const std::filesystem::path& dir);

}  // namespace vpnombrix::utils
