/*
 * Walks the arguments once and ends in one of three outcomes: run, help, or a usage error with its
 * message. The path starts as the default, and a later -config replaces an earlier one.
 */
#include "cmd/qovd/flags.h"

#include <fmt/format.h>

#include "cmd/qovd/config.h"

namespace qov::cmd {

ParsedFlags parseFlags(const std::vector<std::string>& args) {
  ParsedFlags out;
  out.flags.config_path = kDefaultConfigPath;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first positional argument ends the options
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    // This test must precede the next one, which would reject the empty name left by "--" as bad
    // syntax.
    if (a == "--") break;
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.outcome = FlagsOutcome::kUsageError;
      out.error = fmt::format("bad flag syntax: {}", a);
      return out;
    }
    std::string value;
    bool has_value = false;
    // Splits at the first '=', so -config=a=b gives the value "a=b". A bare -config= counts as
    // having an empty value and does not consume the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") {
      out.outcome = FlagsOutcome::kHelp;
      return out;
    }
    if (name != "config") {
      out.outcome = FlagsOutcome::kUsageError;
      out.error = fmt::format("flag provided but not defined: -{}", name);
      return out;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        out.outcome = FlagsOutcome::kUsageError;
        out.error = fmt::format("flag needs an argument: -{}", name);
        return out;
      }
      value = args[++i];
    }
    out.flags.config_path = value;
  }
  return out;
}

std::string usageText(const std::string& program) {
  return fmt::format("Usage of {}:\n  -config string\n    \tconfig file path (default \"{}\")\n",
                     program, kDefaultConfigPath);
}

}  // namespace qov::cmd
