// The configuration frames: filling, live colours and validation.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/uConsolidacaoCfgForm.h"
#include "config/uDBCfgForm.h"
#include "config/uMQTTCfgForm.h"

using namespace config;

namespace {

// The three frames, bound (or not) to sections of their own.
struct Frames {
  // The sections are declared before the frames that receive their addresses, so they are
  // destroyed after them.
  config::TDBCfgFormData dbData;
  config::TMQTTCfgFormData mqttData;
  config::TConsolidacaoCfgFormData consolidacaoData;
  TDBCfgForm db;
  TMQTTCfgForm mqtt;
  TConsolidacaoCfgForm consolidacao;

  // With bound false the frames keep their design-time texts, while the sections still exist with
  // their defaults, so a test can show that nothing was written to them. With bound true each
  // frame gets its section first, because FillFields copies from it into the edits.
  explicit Frames(bool bound) {
    if (!bound) return;
    db.setFormData(&dbData);
    mqtt.setFormData(&mqttData);
    consolidacao.setFormData(&consolidacaoData);
    db.FillFields();
    mqtt.FillFields();
    consolidacao.FillFields();
  }
  // Joins the JSON of all three sections, so one string comparison also notices a change in a
  // section that belongs to another frame.
  std::string sections() const {
    return dbData.toJsonObj().dump() + mqttData.toJsonObj().dump() +
           consolidacaoData.toJsonObj().dump();
  }
};

// Each text runs through three checks that differ at the edges. Not-empty wants just one
// character, so a blank passes. A port must lie in 1 to 65535, while an interval has no such upper
// limit and accepts 65536. Both numeric checks accept a plus sign but refuse a leading blank,
// trailing letters and a number too large to convert.
TEST(FormUtils, checks_on_texts) {
  struct Row {
    std::string text;
    bool notEmpty, port, interval;
  };
  const std::vector<Row> rows = {
      {"", false, false, false},   {" ", true, false, false},
      {"0", true, false, false},   {"1", true, true, true},
      {"65535", true, true, true}, {"65536", true, false, true},
      {"-1", true, false, false},  {"+80", true, true, true},
      {"12a", true, false, false}, {"99999999999", true, false, false},
      {" 80", true, false, false},
  };
  TFormUtils utils;
  for (const auto& row : rows) {
    TEdit edit;
    edit.setText(row.text);
    EXPECT_EQ(utils.validateNotEmptyStr(edit), row.notEmpty) << '"' << row.text << '"';
    EXPECT_EQ(utils.validatePort(edit), row.port) << '"' << row.text << '"';
    EXPECT_EQ(utils.validateInterval(edit), row.interval) << '"' << row.text << '"';
    // The colour follows whichever check is passed in: clWindow when it holds, clRed when it does
    // not.
    utils.validationColor(edit, [&](const TEdit& e) { return utils.validatePort(e); });
    EXPECT_EQ(edit.Color, row.port ? TFieldColor::clWindow : TFieldColor::clRed) << row.text;
  }
}

TEST(FormUtils, an_edit_fires_its_change_handler_only_for_a_different_text) {
  TEdit edit;
  int changes = 0;
  edit.OnChange = [&](TEdit&) { ++changes; };
  edit.setText("a");
  edit.setText("a");
  edit.setText("b");
  // Of the three calls, the first "a" differs from the empty start and "b" differs from "a"; the
  // repeated "a" fires nothing.
  EXPECT_EQ(changes, 2);
}

TEST(FormUtils, strToInt_names_the_text_it_cannot_convert) {
  EXPECT_EQ(strToInt("42"), 42);
  try {
    strToInt("4x");
    FAIL() << "no conversion error";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'4x' is not a valid integer value");
  }
}

TEST(CfgFrames, fill_fields_copies_each_section_and_colours_the_loaded_values) {
  // Starts unbound because the constructor would otherwise fill the edits from the defaults,
  // before the values below are in the sections.
  Frames f(false);
  f.dbData.fill("pg.local", "kova", "", "segredo", 0);
  // The order is host name, user name, password, client ID, port, interval and two flags. The four
  // texts all differ, so a swap among them shows up in the expectations below.
  f.mqttData.fill("", "mq", "mqsenha", "cli-7", 1883, 0, false, false);
  f.consolidacaoData.fill(0);
  f.db.setFormData(&f.dbData);
  f.mqtt.setFormData(&f.mqttData);
  f.consolidacao.setFormData(&f.consolidacaoData);
  f.db.FillFields();
  f.mqtt.FillFields();
  f.consolidacao.FillFields();

  EXPECT_EQ(f.db.edtServer.Text(), "pg.local");
  EXPECT_EQ(f.db.edtDatabase.Text(), "kova");
  EXPECT_EQ(f.db.edtPassword.Text(), "segredo");
  // A value that fails its check is still copied into the edit and only coloured, so the operator
  // sees what the section holds.
  EXPECT_EQ(f.db.edtPort.Text(), "0");
  EXPECT_EQ(f.db.edtServer.Color, TFieldColor::clWindow);
  EXPECT_EQ(f.db.edtUsername.Color, TFieldColor::clRed);
  EXPECT_EQ(f.db.edtPort.Color, TFieldColor::clRed);

  EXPECT_FALSE(f.mqtt.cbAutoReconnect.Checked);
  EXPECT_FALSE(f.mqtt.cbUseSSL.Checked);
  EXPECT_EQ(f.mqtt.edtInterval.Text(), "0");
  EXPECT_EQ(f.mqtt.edtInterval.Color, TFieldColor::clRed);
  EXPECT_EQ(f.mqtt.edtHostname.Color, TFieldColor::clRed);
  EXPECT_EQ(f.mqtt.edtPort.Color, TFieldColor::clWindow);
  EXPECT_EQ(f.mqtt.edtUsername.Text(), "mq");
  EXPECT_EQ(f.mqtt.edtPassword.Text(), "mqsenha");
  EXPECT_EQ(f.mqtt.edtClientID.Text(), "cli-7");

  EXPECT_EQ(f.consolidacao.edtQtdeThreads.Text(), "0");
  EXPECT_EQ(f.consolidacao.edtQtdeThreads.Color, TFieldColor::clRed);
}

TEST(CfgFrames, the_first_failing_check_ends_validation_and_nothing_is_copied) {
  // Each row breaks one field of an otherwise valid database frame.
  struct Row {
    // A pointer to member, so that a row can name an edit before any frame exists; it is applied
    // to each row's own frame.
    TEdit TDBCfgForm::*edit;
    std::string text;
  };
  const std::vector<Row> rows = {{&TDBCfgForm::edtServer, ""},
                                 {&TDBCfgForm::edtDatabase, ""},
                                 {&TDBCfgForm::edtUsername, ""},
                                 {&TDBCfgForm::edtPort, "x"}};
  for (const auto& row : rows) {
    // New frames for each row, so a field broken by one row cannot make the next one fail.
    Frames f(true);
    const std::string before = f.sections();
    // A valid change beside the broken field. If Validate copied values before all checks had
    // passed, "nova" would turn up in the section.
    f.db.edtPassword.setText("nova");
    (f.db.*row.edit).setText(row.text);
    EXPECT_FALSE(f.db.Validate()) << row.text;
    EXPECT_EQ(f.sections(), before);
    EXPECT_EQ(f.dbData.password, "");
  }
  // The counterpart of the loop: the same password with a valid port is saved, so the refusals
  // above come from the broken field and not from the password.
  Frames f(true);
  f.db.edtPassword.setText("nova");
  f.db.edtPort.setText("5432");
  ASSERT_TRUE(f.db.Validate());
  EXPECT_EQ(f.dbData.password, "nova");
  EXPECT_EQ(f.dbData.port, 5432);
}

TEST(CfgFrames, rows_and_captions) {
  Frames f(true);
  // Turns each row into "name=caption", so one comparison covers the order, the names and the
  // captions together.
  auto names = [](std::vector<TFrameField> fields) {
    std::vector<std::string> out;
    for (const auto& field : fields) out.push_back(field.name + "=" + field.caption);
    return out;
  };
  EXPECT_EQ(names(f.db.Fields()),
            (std::vector<std::string>{"edtServer=Server:", "edtPort=Port:", "edtDatabase=Database:",
                                      "edtUsername=Username:", "edtPassword=Password:"}));
  EXPECT_EQ(names(f.mqtt.Fields()),
            (std::vector<std::string>{
                "cbAutoReconnect=auto reconnect", "edtInterval=interval:",
                "edtHostname=Broker hostname:", "edtPort=Port:", "cbUseSSL=UseSSL",
                "edtUsername=Username:", "edtPassword=Password:", "edtClientID=Client ID:"}));
  EXPECT_EQ(names(f.consolidacao.Fields()),
            (std::vector<std::string>{"edtQtdeThreads=Quantidade de Threads:"}));
  // Checked before the call as well, so that the false below is known to be the effect of hiding.
  EXPECT_TRUE(f.mqtt.panelAutoReconnectVisible());
  f.mqtt.hideReconnectionAndClientID();
  EXPECT_FALSE(f.mqtt.panelAutoReconnectVisible());
  EXPECT_FALSE(f.mqtt.panelClientIDVisible());
}

// Compares two routes to the same verdict: the colour an edit takes when its text changes, and the
// liveCheck function its row offers. If one were changed without the other, they would disagree
// for some text in the list.
TEST(CfgFrames, each_rows_live_check_is_the_one_its_edit_colours_with) {
  Frames f(true);
  const std::vector<std::string> texts = {"", " ", "0", "1", "65535", "65536", "x"};
  std::vector<IFormCfg*> frames = {&f.db, &f.mqtt, &f.consolidacao};
  for (IFormCfg* frame : frames)
    for (const TFrameField& field : frame->Fields()) {
      // The edit is a pointer and may be null; such a row has no text to try.
      if (!field.edit) continue;
      for (const auto& text : texts) {
        // An edit fires its change handler only for a different text, so typing "1" into a field
        // that already holds "1" would leave the colour unset. "seed" is not in the list, so the
        // text under test is a change each time.
        field.edit->setText("seed");
        // "seed" itself turns a numeric field red, so the colour is reset here. Otherwise a
        // leftover red could pass for the result of the next text.
        field.edit->Color = TFieldColor::clWindow;
        field.edit->setText(text);
        const bool red = field.edit->Color == TFieldColor::clRed;
        // A row without a live check must stay in the window colour whatever is typed.
        if (field.liveCheck)
          EXPECT_EQ(red, !field.liveCheck(text)) << field.name << " '" << text << "'";
        else
          EXPECT_FALSE(red) << field.name << " has no live check";
      }
    }
}

// The edge cases of the frames, one row each.
TEST(CfgFrames, edge_cases) {
  enum Frame { db, mqtt, consolidacao };
  struct Row {
    std::string name;
    bool bound;
    Frame frame;
    std::function<void(Frames&)> type;              // what the operator types
    std::optional<bool> validates;                  // nullopt: conversion error
    std::function<TEdit&(Frames&)> field;           // the field whose colour is checked
    TFieldColor color;                              // its live colour
    std::function<bool(const Frames&)> afterwards;  // the sections after Validate
  };
  // Returns a check that keeps its own copy of the text, since the parameter it comes from is gone
  // by the time the row runs.
  auto unchanged = [](const std::string& before) {
    return [before](const Frames& f) { return f.sections() == before; };
  };
  // Serves bound and unbound rows alike: both start from default sections, and filling the edits
  // only reads from them.
  const std::string defaults = Frames(false).sections();
  auto dbPort = [](Frames& f) -> TEdit& { return f.db.edtPort; };
  // The text is captured by value because the returned function is stored in a row and called
  // later.
  auto setDbPort = [](const std::string& text) {
    return [text](Frames& f) { f.db.edtPort.setText(text); };
  };
  const std::vector<Row> rows = {
      {"port 65535 is valid", true, db, setDbPort("65535"), true, dbPort, TFieldColor::clWindow,
       [](const Frames& f) { return f.dbData.port == 65535; }},
      {"port 65536 is not", true, db, setDbPort("65536"), false, dbPort, TFieldColor::clRed,
       unchanged(defaults)},
      {"port 0 is not", true, db, setDbPort("0"), false, dbPort, TFieldColor::clRed,
       unchanged(defaults)},
      {"an empty port is not", true, db, setDbPort(""), false, dbPort, TFieldColor::clRed,
       unchanged(defaults)},
      {"MQTT port 65536 is not", true, mqtt, [](Frames& f) { f.mqtt.edtPort.setText("65536"); },
       false, [](Frames& f) -> TEdit& { return f.mqtt.edtPort; }, TFieldColor::clRed,
       unchanged(defaults)},
      {"a blank-only server name passes", true, db,
       [](Frames& f) { f.db.edtServer.setText("   "); }, true,
       [](Frames& f) -> TEdit& { return f.db.edtServer; }, TFieldColor::clWindow,
       [](const Frames& f) { return f.dbData.server == "   "; }},
      {"a thread count of 0 is saved though red", true, consolidacao,
       [](Frames& f) { f.consolidacao.edtQtdeThreads.setText("0"); }, true,
       [](Frames& f) -> TEdit& { return f.consolidacao.edtQtdeThreads; }, TFieldColor::clRed,
       [](const Frames& f) { return f.consolidacaoData.qtdeThreads == 0; }},
      {"a thread count of 64 is saved", true, consolidacao,
       [](Frames& f) { f.consolidacao.edtQtdeThreads.setText("64"); }, true,
       [](Frames& f) -> TEdit& { return f.consolidacao.edtQtdeThreads; }, TFieldColor::clWindow,
       [](const Frames& f) { return f.consolidacaoData.qtdeThreads == 64; }},
      // The configuration file holds at most 64: a larger count would be
      // saved and then refused by the server at its next start.
      {"a thread count of 65 is refused", true, consolidacao,
       [](Frames& f) { f.consolidacao.edtQtdeThreads.setText("65"); }, false,
       [](Frames& f) -> TEdit& { return f.consolidacao.edtQtdeThreads; }, TFieldColor::clRed,
       unchanged(defaults)},
      {"an empty thread count is refused", true, consolidacao,
       [](Frames& f) { f.consolidacao.edtQtdeThreads.setText(""); }, false,
       [](Frames& f) -> TEdit& { return f.consolidacao.edtQtdeThreads; }, TFieldColor::clRed,
       unchanged(defaults)},
      {"an MQTT interval that does not parse raises and changes nothing", true, mqtt,
       [](Frames& f) {
         // A valid change made next to the bad one: if Validate stored the host name before
         // converting the interval, the section would differ from the defaults.
         f.mqtt.edtHostname.setText("outro.broker");
         // This text fails in the conversion, so Validate throws instead of returning false, which
         // the row states with nullopt.
         f.mqtt.edtInterval.setText("dez");
       },
       std::nullopt, [](Frames& f) -> TEdit& { return f.mqtt.edtInterval; }, TFieldColor::clRed,
       unchanged(defaults)},
      {"an unbound database frame returns its check and changes nothing", false, db,
       [](Frames& f) { f.db.edtPort.setText("5432"); }, true, dbPort, TFieldColor::clWindow,
       unchanged(defaults)},
      {"an unbound frame still fails on its design-time port text", false, mqtt, [](Frames&) {},
       false, [](Frames& f) -> TEdit& { return f.mqtt.edtPort; }, TFieldColor::clWindow,
       unchanged(defaults)},
      {"an unbound consolidation frame with 0 passes and changes nothing", false, consolidacao,
       [](Frames& f) { f.consolidacao.edtQtdeThreads.setText("0"); }, true,
       [](Frames& f) -> TEdit& { return f.consolidacao.edtQtdeThreads; }, TFieldColor::clRed,
       unchanged(defaults)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, so neither typed texts nor saved values pass from one case to the
    // next.
    Frames f(row.bound);
    row.type(f);
    // The casts give the three branches one common type; the conditional operator cannot find one
    // for pointers to different frame classes by itself.
    IFormCfg* frame = row.frame == db     ? static_cast<IFormCfg*>(&f.db)
                      : row.frame == mqtt ? static_cast<IFormCfg*>(&f.mqtt)
                                          : static_cast<IFormCfg*>(&f.consolidacao);
    // Asks whether an answer is expected at all, not whether it is true: a row holding false also
    // enters this branch and is compared through the dereference.
    if (row.validates) {
      EXPECT_EQ(frame->Validate(), *row.validates);
    } else {
      EXPECT_THROW(frame->Validate(), EConvertError);
    }
    // The colour comes from typing and can differ from the verdict. A thread count of 0 is red yet
    // validates, and the unbound MQTT port fails though nothing was typed to colour it.
    EXPECT_EQ(row.field(f).Color, row.color);
    // Runs after Validate, including when it threw, so it sees what was really left in the
    // sections.
    EXPECT_TRUE(row.afterwards(f));
  }
}

}  // namespace
