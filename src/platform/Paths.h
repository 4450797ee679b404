#pragma once
// Folders of the installation: the executable's own folder and the
// machine-wide data folder (configuration, machine key, pending summaries).

#include <filesystem>

namespace platform {

// Folder holding the running executable (from /proc/self/exe).
std::filesystem::path executableDir();

// Machine-wide application-data folder: $KOVA_COMMON_APPDATA when set and
// not empty, otherwise /var/lib.
std::filesystem::path commonAppDataDir();

// commonAppDataDir()/Kova/tornixsrv, with a further "rc" level when rc is
// true. Every call creates the missing folders; throws
// std::filesystem::filesystem_error when they cannot be created.
std::filesystem::path dataFolder(bool rc = false);

}  // namespace platform
