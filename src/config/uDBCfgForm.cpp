/*
 * Carries the database settings between a bound section and five edits. FillFields copies the
 * section into the edits; Validate checks them and copies them back through fill. The live checks
 * set up in the constructor recolour an edit as its text changes, apart from Validate. With no
 * section bound, the checks still run but nothing is copied.
 */
#include "config/uDBCfgForm.h"

namespace config {

TDBCfgForm::TDBCfgForm() {
  // Design-time texts, replaced as soon as a section is bound.
  edtServer.setText("edtServer");
  edtPort.setText("edtPort");
  edtDatabase.setText("edtDatabase");
  edtUsername.setText("edtUsername");
  // edtServerChange serves the server, database and user name edits.
  liveCheck(edtServer, &TFormUtils::validateNotEmptyStr);
  liveCheck(edtDatabase, &TFormUtils::validateNotEmptyStr);
  liveCheck(edtUsername, &TFormUtils::validateNotEmptyStr);
  liveCheck(edtPort, &TFormUtils::validatePort);
}

void TDBCfgForm::FillFields() {
  if (!_formData) return;
  edtServer.setText(_formData->server);
  edtDatabase.setText(_formData->database);
  edtUsername.setText(_formData->username);
  edtPassword.setText(_formData->password);
  edtPort.setText(std::to_string(_formData->port));
}

bool TDBCfgForm::Validate() {
  // The chain stops at the first failing check, so the edits after it are not looked at in that
  // call.
  const bool ok = formUtils.validateNotEmptyStr(edtServer) &&
                  formUtils.validateNotEmptyStr(edtDatabase) &&
                  formUtils.validateNotEmptyStr(edtUsername) && formUtils.validatePort(edtPort);
  // The port is converted only after validatePort has accepted its text.
  if (ok && _formData)
    _formData->fill(edtServer.Text(), edtDatabase.Text(), edtUsername.Text(), edtPassword.Text(),
                    strToInt(edtPort.Text()));
  return ok;
}

std::vector<TFrameField> TDBCfgForm::Fields() {
  return {
      {"edtServer", "Server:", &edtServer, nullptr, TFormUtils::notEmptyStr},
      {"edtPort", "Port:", &edtPort, nullptr, TFormUtils::port, false, true},
      {"edtDatabase", "Database:", &edtDatabase, nullptr, TFormUtils::notEmptyStr},
      {"edtUsername", "Username:", &edtUsername, nullptr, TFormUtils::notEmptyStr},
      {"edtPassword", "Password:", &edtPassword, nullptr, {}, true},
  };
}

}  // namespace config
