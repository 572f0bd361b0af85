// The start-up sequence and the orderly exit: loads .env, wires every subsystem together and
// blocks until the shutdown sequence has run.
#pragma once

namespace pelorn::app {
// The process's exit status: 0 after an orderly shutdown on SIGINT or SIGTERM, 1 after a start-up
// failure (a listener that cannot start among them, after the orderly shutdown), 2 when .env
// cannot be loaded.
int Run();
}  // namespace pelorn::app
