/*
 * Walks the arguments once from the left and returns at the first one that decides the outcome. A
 * later -dev overwrites an earlier one, so "-dev -dev=false" leaves dev off.
 */
#include "service/options.hpp"

#include <fmt/format.h>

#include <optional>

namespace vpnombrix::service {
namespace {

std::optional<bool> parseBool(const std::string& text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args) {
  ParseResult result;
  for (const auto& arg : args) {
    if (arg == "--") break;
    // A lone "-" ends parsing as a plain word does. The size check also guarantees that arg[1]
    // exists for the next line.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Splits at the first '=': "--dev=true" becomes "dev" and "true". "-dev=" yields an empty
    // value rather than none, so it is rejected below instead of switching dev on.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      result.outcome = ParseResult::Outcome::Help;
      return result;
    }
    if (name != "dev") {
      result.outcome = ParseResult::Outcome::Error;
      result.error = fmt::format("unknown option: {}", arg);
      return result;
    }
    if (!value) {
      result.options.dev = true;
      continue;
    }
    auto flag = parseBool(*value);
    if (!flag) {
      result.outcome = ParseResult::Outcome::Error;
      result.error = fmt::format("invalid boolean value \"{}\" for -dev", *value);
      return result;
    }
    result.options.dev = *flag;
  }
  return result;
}

std::string Usage(const std::string& program) {
  return fmt::format("Usage of {}:\n  -dev\n    \tdevelopment mode\n", program);
}

}  // namespace vpnombrix::service
