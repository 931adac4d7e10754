#pragma once

#include "agent/runtime/main.h"

namespace pemberlux::cli {

// The command line: `pemberlux` runs the agent; the subcommands sign in and
// out, show the status and reports, edit the folder list and steer the
// running agent through its control socket. Returns the exit status.
int run(int argc, char** argv, const main::MakeEnv& make_env);

}  // namespace pemberlux::cli
