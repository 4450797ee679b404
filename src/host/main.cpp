// Program entry: the word "cfg" opens the operator console; anything else
// is the service host (service mode, /install, /uninstall).

#include <ctime>

#include "host/ConsoleMode.h"
#include "host/uService.h"
#include "platform/TsanSuppressions.h"

int main(int argc, char* argv[]) {
  // The C library's zone state is read here, before any thread starts:
  // later local-time conversions on several threads then only read it.
  ::tzset();
  host::setCommandLine(argc, argv);
  if (host::hasCmdLineParam("cfg")) return host::runConsole();
  return host::runServiceHost(host::commandLineParams());
}
