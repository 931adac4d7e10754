#pragma once

#include "agent/runtime/main.h"

namespace pemberlux::runtime {

// The command line: `pemberlux` runs the agent; the subcommands sign in and
// out, show the status and reports, edit the folder list and steer the
// running agent through its control socket. Returns the exit status.
// `load_desktop` opens the tray for an agent started on a display.
int run(int argc, char** argv, const runtime::MakeEnv& make_env,
        const runtime::LoadDesktop& load_desktop = {});

}  // namespace pemberlux::runtime
