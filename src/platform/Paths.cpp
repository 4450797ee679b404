/*
 * Finds the executable's folder through /proc and builds the data folder from an environment
 * variable or a fixed default, creating its missing levels on request.
 */
#include "platform/Paths.h"

#include <cstdlib>

namespace fs = std::filesystem;

namespace platform {

fs::path executableDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

fs::path commonAppDataDir() {
  const char* value = std::getenv("KOVA_COMMON_APPDATA");
  if (value == nullptr || *value == '\0') return "/var/lib";
  return value;
}

fs::path dataFolder(bool rc) {
  fs::path folder = commonAppDataDir() / "Kova" / "tornixsrv";
  if (rc) folder /= "rc";
  fs::create_directories(folder);
  return folder;
}

}  // namespace platform
