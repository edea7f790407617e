// qovd: the node daemon. See lifecycle.h for the entry routine.
#include "cmd/qovd/lifecycle.h"

int main(int argc, char** argv) { return qov::cmd::runDaemon(argc, argv); }
