// Command-line parsing: the single option -config (also --config, -config=x).
#pragma once

#include <string>
#include <vector>

namespace qov::cmd {

struct Flags {
  std::string config_path;
};

enum class FlagsOutcome { kRun, kHelp, kUsageError };

struct ParsedFlags {
  FlagsOutcome outcome = FlagsOutcome::kRun;
  Flags flags;
  std::string error;  // for kUsageError: "flag provided but not defined: -x"
};

// Options end at the first argument that is not an option, or after "--".
ParsedFlags parseFlags(const std::vector<std::string>& args);
std::string usageText(const std::string& program);

}  // namespace qov::cmd
