// The daemon's entry routine: command line, configuration, banners, data directory, identity,
// the node assembly, the signal wait and the orderly shutdown.
#pragma once

namespace qov::cmd {

// Returns the process exit status: 0 after an orderly shutdown, 2 after a usage error
// (fatal start-up failures end the process with 1 from inside).
int runDaemon(int argc, char** argv);

}  // namespace qov::cmd
