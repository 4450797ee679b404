#pragma once
// The operator console (the command-line word "cfg").

namespace host {

// Runs the console until it is closed; the process's exit code.
int runConsole();

}  // namespace host
