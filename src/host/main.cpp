// Program entry: the word "cfg" opens the operator console; anything else
// is the service host (service mode, /install, /uninstall).

#include "host/ConsoleMode.h"
#include "host/uService.h"

int main(int argc, char* argv[]) {
  host::setCommandLine(argc, argv);
  if (host::hasCmdLineParam("cfg")) return host::runConsole();
  return host::runServiceHost(host::commandLineParams());
}
