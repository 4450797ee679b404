#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/uService.h"
#include "support/TestServers.h"

namespace fs = std::filesystem;

TEST(UnitFile, describes_a_notify_service_started_at_boot) {
  const std::string unit = host::buildUnitFile("/opt/kova/bin/kovatornixrc");
  for (const char* line :
       {"Description=Kova ResumoConsolidado Svc\n", "Type=notify\n",
        "ExecStart=\"/opt/kova/bin/kovatornixrc\"\n", "Restart=on-failure\n",
        "WantedBy=multi-user.target\n", "LogsDirectory=KovaTornixRC\n",
        "Environment=KOVA_LOG_DIR=/var/log/KovaTornixRC\n", "Environment=KOVA_METRICS_PORT=9765\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line << "\n" << unit;
  EXPECT_NE(unit.find("Kova Resumo Consolidado Svc"), std::string::npos);
  EXPECT_LT(unit.find("[Unit]"), unit.find("[Service]"));
  EXPECT_LT(unit.find("[Service]"), unit.find("[Install]"));
}

// Each path below a temporary folder, the ExecStart word expected for it,
// and whether systemd takes such a program path at all (it refuses quotes
// and backslashes, however they are written). A path systemd takes is
// checked with systemd-analyze too, as an executable there.
TEST(UnitFile, executable_path_is_quoted_for_systemd) {
  struct Case {
    std::string path;
    std::string word;
  };
  const std::vector<Case> cases = {
      {"my kova/kovatornixrc", "my kova/kovatornixrc"},
      {"100%/kovatornixrc", "100%%/kovatornixrc"},
      // No variables are expanded in the program path.
      {"a $b/kovatornixrc", "a $b/kovatornixrc"},
      {"$HOME/kovatornixrc", "$HOME/kovatornixrc"},
  };
  const bool analyze = ::access("/usr/bin/systemd-analyze", X_OK) == 0;
  testsupport::TempDir tmp;
  int n = 0;
  for (const auto& c : cases) {
    const fs::path program = tmp.path() / c.path;
    const std::string unit = host::buildUnitFile(program);
    const std::string line = "ExecStart=\"" + tmp.path().string() + "/" + c.word + "\"\n";
    EXPECT_NE(unit.find(line), std::string::npos) << c.path << "\n" << unit;
    if (!analyze) continue;
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "#!/bin/sh\n";
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const fs::path unitFile = tmp.path() / ("kova-" + std::to_string(++n) + ".service");
    std::ofstream(unitFile) << unit;
    const std::string check = "/usr/bin/systemd-analyze verify '" + unitFile.string() + "' 2>&1";
    EXPECT_EQ(std::system(check.c_str()), 0) << "systemd-analyze refuses the unit of " << c.path;
  }
}

// A line break would start a setting of its own; systemd refuses quotes and
// backslashes in a program path, so the unit would never start.
TEST(UnitFile, path_systemd_cannot_take_is_refused) {
  for (const char* path :
       {"/opt/kova\nExecStartPre=/bin/evil", "/opt/my \"kova\"/x", "/opt/o'kova/x", "/opt/a\\b/x"})
    EXPECT_THROW(host::buildUnitFile(path), std::invalid_argument) << path;
}

TEST(UnitFile, disable_stops_the_service_only_under_a_running_systemd) {
  const std::vector<std::pair<bool, std::vector<std::string>>> cases = {
      {true, {"disable", "--now", "KovaTornixRC.service"}},
      // A container or chroot: stopping would fail, disabling alone works.
      {false, {"disable", "KovaTornixRC.service"}},
  };
  for (const auto& [booted, args] : cases)
    EXPECT_EQ(host::disableArguments(booted), args) << booted;
}
