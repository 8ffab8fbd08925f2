#pragma once

namespace qdb {

// Builds the application and runs its event loop (or the loopback host with
// --serve). Returns the process's exit status.
int run(int argc, char** argv);

}  // namespace qdb
