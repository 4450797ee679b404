#include "host/ConsoleMode.h"

#include <cstdio>

namespace host {

int runConsole() {
  std::fputs("The operator console (cfg) is not available in this build.\n", stderr);
  return 2;
}

}  // namespace host
