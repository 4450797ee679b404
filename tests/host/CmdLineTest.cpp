/*
 * Checks how the host code looks up command-line words: a plain parameter must match whole,
 * ignoring letter case, while a switch also needs a leading slash or dash. The lookups are handed
 * their list, except in the test that stores one with setCommandLine and reads it back through the
 * overloads without a list.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/uService.h"

using Params = std::vector<std::string>;

TEST(CmdLine, cfg_matches_whole_parameters_in_any_letter_case) {
  struct Case {
    Params params;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{"cfg"}, true},   {{"CFG"}, true},    {{"Cfg"}, true},   {{"/install", "cfg"}, true},
      {{"/cfg"}, false}, {{"-cfg"}, false},  {{"cfg2"}, false}, {{"xcfg"}, false},
      {{}, false},       {{"--cfg"}, false}, {{" cfg"}, false},
  };
  for (const auto& c : cases) {
    // Brackets keep an empty list or a leading space visible when a case fails, as in [ cfg].
    std::string shown;
    for (const auto& p : c.params) shown += "[" + p + "]";
    EXPECT_EQ(host::hasCmdLineParam(c.params, "cfg"), c.expected) << shown;
  }
  EXPECT_TRUE(host::hasCmdLineParam(Params{"LogTela"}, "logtela"));
}

TEST(CmdLine, stored_command_line_leaves_out_the_program_path) {
  const char* argv[] = {"/opt/kova/cfg", "logtela"};
  host::setCommandLine(2, argv);
  EXPECT_EQ(host::commandLineParams(), (Params{"logtela"}));
  EXPECT_FALSE(host::hasCmdLineParam("cfg")) << "parameter 0 is not a parameter";
  EXPECT_TRUE(host::hasCmdLineParam("LOGTELA"));
  // A count of zero replaces the stored list with an empty one, though argv still holds two
  // entries.
  host::setCommandLine(0, argv);
  EXPECT_TRUE(host::commandLineParams().empty());
}

TEST(CmdLine, service_host_switches_take_a_slash_or_dash_in_any_letter_case) {
  EXPECT_TRUE(host::hasSwitch({"/install"}, "install"));
  EXPECT_TRUE(host::hasSwitch({"-INSTALL"}, "install"));
  EXPECT_TRUE(host::hasSwitch({"/install", "/SILENT"}, "silent"));
  EXPECT_FALSE(host::hasSwitch({"install"}, "install"));
  EXPECT_FALSE(host::hasSwitch({"SILENT"}, "silent"));
  EXPECT_FALSE(host::hasSwitch({"/installed"}, "install"));
  EXPECT_FALSE(host::hasSwitch({"/"}, ""));
}
