// Authenticode verification on POSIX through Debian's osslsigncode: the signature must verify
// against the trust anchor alone, and the leaf signer's subject must carry the expected
// components. Where osslsigncode is missing, every check fails with that reason.
#include <sstream>
#include <vector>

#include "platform/process.hpp"
#include "platform/signature.hpp"

namespace vpnombrix::platform {
namespace {

std::string trim(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) {
    part = trim(part);
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The subject of the primary signature's signer: the first "Subject:" line after
// "Signer's certificate:" in osslsigncode's report, e.g. "/C=GB/O=Example/CN=Example Ltd".
std::string signerSubject(const std::string& report) {
  auto section = report.find("Signer's certificate:");
  if (section == std::string::npos) return {};
  auto subject = report.find("Subject:", section);
  if (subject == std::string::npos) return {};
  auto end = report.find('\n', subject);
  return trim(report.substr(subject + 8, end == std::string::npos ? end : end - subject - 8));
}

// Every expected component ("CN=Example Ltd", comma-separated when several) must equal one
// component of the subject exactly, so a longer or look-alike name does not pass.
bool subjectMatches(const std::string& subject, const std::string& expected) {
  auto have = split(subject, '/');
  auto want = split(expected, ',');
  if (want.empty()) return false;
  for (const auto& component : want) {
    bool found = false;
    for (const auto& h : have) found = found || h == component;
    if (!found) return false;
  }
  return true;
}

// The last line of the report that says what went wrong, for the log.
std::string failureLine(const RunResult& run) {
  std::string last;
  std::stringstream in(run.output);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line == "Failed") continue;
    if (line.find("fail") != std::string::npos || line.find("error") != std::string::npos ||
        line.find("Error") != std::string::npos || line.find("No signature") != std::string::npos ||
        line.find("Unable") != std::string::npos) {
      last = line;
    }
  }
  return last.empty() ? run.FailureText() : last;
}

}  // namespace

SignatureResult VerifySignature(const std::filesystem::path& file, const SignaturePolicy& policy) {
  try {
    if (policy.expectedSigner.empty()) return {false, "no expected signer is configured"};
    if (policy.trustAnchor.empty()) return {false, "no trust anchor is configured"};
    std::error_code ec;
    if (!std::filesystem::is_regular_file(policy.trustAnchor, ec)) {
      return {false, "trust anchor not found: " + policy.trustAnchor.string()};
    }
    if (!std::filesystem::is_regular_file(file, ec)) {
      return {false, "file not found: " + file.string()};
    }
    if (!LookPath("osslsigncode")) {
      return {false, "signature verification is not available (osslsigncode not found)"};
    }
    // -ignore-cdp: revocation lists are not fetched, so the check never reaches the network.
    auto run = Run("osslsigncode", {"verify", "-CAfile", policy.trustAnchor.string(), "-ignore-cdp",
                                    "-in", file.string()});
    if (!run.Succeeded() || run.output.find("Signature verification: ok") == std::string::npos) {
      return {false, "signature does not verify: " + failureLine(run)};
    }
    std::string subject = signerSubject(run.output);
    if (subject.empty()) return {false, "signer not found in the verification report"};
    if (!subjectMatches(subject, policy.expectedSigner)) {
      return {false, "unexpected signer: " + subject};
    }
    return {true, {}};
  } catch (const std::exception& e) {
    return {false, std::string("signature check failed: ") + e.what()};
  }
}

}  // namespace vpnombrix::platform
