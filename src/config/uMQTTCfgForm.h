#pragma once
// The MQTT frame: automatic reconnection and its interval, broker host name,
// port with the TLS box, user name, password and client identifier.

#include "config/uFormCfgInterface.h"
#include "config/uMQTTCfgFormData.h"

namespace config {

class TMQTTCfgForm : public TCfgFrame<TMQTTCfgFormData> {
 public:
  TMQTTCfgForm();

  // Host name not empty, port valid; then fill. The interval is not
  // checked: a text that is not an integer raises EConvertError and the
  // section is left as it was.
  bool Validate() override;
  void FillFields() override;
  std::vector<TFrameField> Fields() override;

  // Row 1 (panelAutoReconnect).
  TCheckBox cbAutoReconnect;
  TEdit edtInterval;
  TEdit edtHostname;
  TEdit edtPort;
  TCheckBox cbUseSSL;
  TEdit edtUsername;
  TEdit edtPassword;
  // Row 6 (panelClientID).
  TEdit edtClientID;

  // Hides rows 1 and 6 (the console shows neither).
  void hideReconnectionAndClientID();
  bool panelAutoReconnectVisible() const { return edtInterval.Visible; }
  bool panelClientIDVisible() const { return edtClientID.Visible; }
};

}  // namespace config
