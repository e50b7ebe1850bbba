// OpenVPN as the profiles call it: its paths and command line, the clean-up of stray OpenVPN
// processes, and the code page 866 decoder for the output of the Windows tools.

#include "profile/openvpn.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "logger/logger.hpp"
#include "command/command.hpp"
#include "platform/process.hpp"
#include "utils/text.hpp"

namespace vpnombrix::profile {
namespace {

// taskkill and tasklist: run, log the output, report a failure on standard error only.
void runAndLog(std::string_view label, const std::string& program,
               const std::vector<std::string>& args) {
  const auto result = command::Command(program, args).CombinedOutput();
  const std::string resolved = platform::LookPath(program).value_or(program);
  logger::Info(fmt::format("{} command output {} [{}]\n{}", label, resolved, fmt::join(args, " "),
                           result.output));
  decodeRu(result.output);
  if (!result.Succeeded()) {
    logger::ConsoleLine(fmt::format("{} command error {}", label, result.FailureText()));
  }
}

// Code page 866 from 0x80 on (the lower half is ASCII).
constexpr std::array<char16_t, 128> kCP866High{
    // 0x80: А to Я
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B,
    0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    // 0xA0: а to п
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
    0x043C, 0x043D, 0x043E, 0x043F,
    // 0xB0: shades and box drawing
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    // 0xE0: р to я
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B,
    0x044C, 0x044D, 0x044E, 0x044F,
    // 0xF0
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E, 0x00B0, 0x2219, 0x00B7, 0x221A,
    0x2116, 0x00A4, 0x25A0, 0x00A0};

void appendUtf8(std::string& out, char16_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

void killOpenVPN() {
  runAndLog("openvpnkill", "taskkill.exe", {"/F", "/IM", "openvpn.exe"});
  runAndLog("tasklist", "tasklist.exe", {});
}

std::string DecodeCP866(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    if (byte < 0x80) {
      out += static_cast<char>(byte);
    } else {
      appendUtf8(out, kCP866High[byte - 0x80]);
    }
  }
  return out;
}

void decodeRu(std::string_view b) {
  if (b.empty()) return;
  try {
    logger::Info("decodeRu", {{"data", DecodeCP866(b)}});
  } catch (const std::exception& e) {
    logger::Info(std::string("decodeRu panic ") + e.what());
  }
}

std::filesystem::path getOpenvpnDir(const utils::Locations& locations) {
  return locations.ToolsDir() / "openvpn";
}

std::filesystem::path getOpenvpnPath(const utils::Locations& locations) {
  return getOpenvpnDir(locations) / "openvpn.exe";
}

std::vector<std::string> OpenVPNArgs(const Profile::Fields& fields,
                                     const std::filesystem::path& configPath,
                                     const std::filesystem::path& authPath) {
  std::vector<std::string> args{"--config", configPath.string(), "--verb",
                                "2",        "--script-security", "1"};
  if (!authPath.empty()) {
    args.insert(args.end(), {"--auth-user-pass", authPath.string()});
  }
  args.emplace_back("--block-outside-dns");
  const auto dns = utils::TrimSpace(fields.DNS);
  // Anything but an address could be read by OpenVPN as options of their own; the start
  // endpoint refuses such a value before a run begins.
  if (fields.CustomDNS && IsIPAddress(dns)) {
    args.insert(args.end(), {"--dhcp-option", "DNS", std::string(dns)});
  }
  return args;
}

}  // namespace vpnombrix::profile
