/*
 * Checks the text of the generated systemd unit: its required lines, the order of its sections and
 * the treatment of unusual characters in the program path.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "host/uService.h"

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

TEST(UnitFile, executable_path_is_quoted_for_systemd) {
  // Quotes and backslashes gain a backslash, while % and $ are doubled, because systemd would
  // otherwise expand them: 100% becomes 100%% and $HOME becomes $$HOME.
  const std::string unit = host::buildUnitFile("/opt/my \"kova\"/100%/$HOME/a\\b");
  EXPECT_NE(unit.find("ExecStart=\"/opt/my \\\"kova\\\"/100%%/$$HOME/a\\\\b\"\n"),
            std::string::npos)
      << unit;
}

TEST(UnitFile, path_with_a_line_break_is_refused) {
  // A line break would end ExecStart and turn the rest into a directive of its own.
  EXPECT_THROW(host::buildUnitFile("/opt/kova\nExecStartPre=/bin/evil"), std::invalid_argument);
}
