// Being told of SIGINT and SIGTERM, for the shutdown sequence: a service manager or container
// runtime stops the service with SIGTERM, a terminal with SIGINT, and both get the same orderly
// shutdown. Until listenForInterrupt runs, both keep the operating system's default action (the
// process ends at once); afterwards every one is caught for the rest of the process's life and
// at most one of each waits to be taken.
#pragma once

#include "base/result.h"

namespace pelorn::server {

// Installs the catcher and forgets any interrupt caught earlier. Call from one thread.
Status listenForInterrupt();
// Blocks until an interrupt arrives (after listenForInterrupt) and takes it, or until
// wakeInterruptWait: true for an interrupt. Returns false at once when nothing listens.
bool waitForInterrupt();
// Ends the running waitForInterrupt, or the next one when none runs yet, without an interrupt.
// Safe from any thread.
void wakeInterruptWait();

}  // namespace pelorn::server
