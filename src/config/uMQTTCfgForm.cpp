/*
 * Moves the MQTT settings between the section object and the edits, in both directions. FillFields
 * copies the section into the edits; Validate checks the edits and, when they pass, converts them
 * and writes them back with one fill. Without a section attached, FillFields does nothing and
 * Validate only reports the checks.
 */
#include "config/uMQTTCfgForm.h"

namespace config {

TMQTTCfgForm::TMQTTCfgForm() {
  // Until FillFields or the user replaces them, these edits hold their own names, so the port
  // check fails on "edtPort".
  edtInterval.setText("edtInterval");
  edtHostname.setText("edtHostname");
  edtPort.setText("edtPort");
  edtUsername.setText("edtUsername");
  edtClientID.setText("edtClientID");
  liveCheck(edtInterval, &TFormUtils::validateInterval);
  liveCheck(edtHostname, &TFormUtils::validateNotEmptyStr);
  liveCheck(edtPort, &TFormUtils::validatePort);
}

void TMQTTCfgForm::hideReconnectionAndClientID() {
  // Only visibility changes: hidden inputs are still filled, and Validate still converts and
  // stores them.
  cbAutoReconnect.Visible = false;
  edtInterval.Visible = false;
  edtClientID.Visible = false;
}

void TMQTTCfgForm::FillFields() {
  if (!_formData) return;
  cbAutoReconnect.Checked = _formData->autoReconnect;
  edtInterval.setText(std::to_string(_formData->autoReconnectInterval));
  edtHostname.setText(_formData->brokerHostname);
  edtPort.setText(std::to_string(_formData->port));
  edtUsername.setText(_formData->username);
  edtPassword.setText(_formData->password);
  edtClientID.setText(_formData->clientID);
  cbUseSSL.Checked = _formData->useSSL;
}

bool TMQTTCfgForm::Validate() {
  const bool ok = formUtils.validateNotEmptyStr(edtHostname) && formUtils.validatePort(edtPort);
  if (ok && _formData) {
    // Every conversion before the first assignment, so a failing one
    // leaves the section untouched.
    const int port = strToInt(edtPort.Text());
    // The port has already passed a check built on the same parser, so the interval is the
    // conversion that can raise here.
    const int interval = strToInt(edtInterval.Text());
    _formData->fill(edtHostname.Text(), edtUsername.Text(), edtPassword.Text(), edtClientID.Text(),
                    port, interval, cbAutoReconnect.Checked, cbUseSSL.Checked);
  }
  return ok;
}

std::vector<TFrameField> TMQTTCfgForm::Fields() {
  // The rows point at this frame's own members, so they must not be used after the frame is gone.
  return {
      {"cbAutoReconnect", "auto reconnect", nullptr, &cbAutoReconnect, {}},
      {"edtInterval", "interval:", &edtInterval, nullptr, TFormUtils::interval, false, true},
      {"edtHostname", "Broker hostname:", &edtHostname, nullptr, TFormUtils::notEmptyStr},
      {"edtPort", "Port:", &edtPort, nullptr, TFormUtils::port, false, true},
      {"cbUseSSL", "UseSSL", nullptr, &cbUseSSL, {}},
      {"edtUsername", "Username:", &edtUsername, nullptr, {}},
      {"edtPassword", "Password:", &edtPassword, nullptr, {}, true},
      {"edtClientID", "Client ID:", &edtClientID, nullptr, {}},
  };
}

}  // namespace config
