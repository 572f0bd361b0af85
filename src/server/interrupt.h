// Being told of SIGINT, for the shutdown sequence. Until listenForInterrupt runs, SIGINT keeps
// the operating system's default action (the process ends at once); afterwards every SIGINT is
// caught for the rest of the process's life and at most one waits to be taken.
#pragma once

#include "base/result.h"

namespace pelorn::server {

// Installs the catcher and forgets any interrupt caught earlier. Call from one thread.
Status listenForInterrupt();
// Blocks until an interrupt arrives (after listenForInterrupt) and takes it.
void waitForInterrupt();

}  // namespace pelorn::server
