/*
 * Checks how the platform path functions react to KOVA_COMMON_APPDATA and to the file system. The
 * variable belongs to the whole process, so the tests that depend on it set or clear it themselves
 * and the fixture clears it again afterwards. Folders are created below the fixture's temporary
 * directory, not under /var/lib.
 */
#include "platform/Paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/TestServers.h"

namespace fs = std::filesystem;

namespace {

class Paths : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("KOVA_COMMON_APPDATA"); }
  testsupport::TempDir dir_;
};

TEST_F(Paths, common_app_data_defaults_to_var_lib) {
  unsetenv("KOVA_COMMON_APPDATA");
  EXPECT_EQ(platform::commonAppDataDir(), fs::path("/var/lib"));
  // An empty value has to count as unset, otherwise the result would be an empty path.
  setenv("KOVA_COMMON_APPDATA", "", 1);
  EXPECT_EQ(platform::commonAppDataDir(), fs::path("/var/lib"));
}

TEST_F(Paths, data_folder_is_created_below_the_common_folder_with_optional_rc_level) {
  setenv("KOVA_COMMON_APPDATA", dir_.path().c_str(), 1);
  EXPECT_EQ(platform::dataFolder(), dir_.path() / "Kova" / "tornixsrv");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "Kova" / "tornixsrv"));
  EXPECT_FALSE(fs::exists(dir_.path() / "Kova" / "tornixsrv" / "rc"));
  EXPECT_EQ(platform::dataFolder(true), dir_.path() / "Kova" / "tornixsrv" / "rc");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "Kova" / "tornixsrv" / "rc"));
}

TEST_F(Paths, data_folder_that_cannot_be_created_raises) {
  const fs::path blocker = dir_.path() / "file";
  std::ofstream(blocker) << "x";
  // The common folder is a regular file here, so no folder can be created below it.
  setenv("KOVA_COMMON_APPDATA", blocker.c_str(), 1);
  EXPECT_THROW(platform::dataFolder(), fs::filesystem_error);
}

TEST_F(Paths, executable_dir_holds_the_running_program) {
  const fs::path dir = platform::executableDir();
  EXPECT_TRUE(dir.is_absolute());
  EXPECT_TRUE(fs::exists(dir / "test_platform"));
}

}  // namespace
