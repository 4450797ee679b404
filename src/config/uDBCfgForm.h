#pragma once
// The database frame: server, port, database, user name and password.

#include "config/uDBCfgFormData.h"
#include "config/uFormCfgInterface.h"

namespace config {

class TDBCfgForm : public TCfgFrame<TDBCfgFormData> {
 public:
  TDBCfgForm();

  // Server not empty, database not empty, user name not empty, port valid,
  // in that order; then fill (the password is not checked).
  bool Validate() override;
  void FillFields() override;
  std::vector<TFrameField> Fields() override;

  TEdit edtServer;
  TEdit edtPort;
  TEdit edtDatabase;
  TEdit edtUsername;
  TEdit edtPassword;  // no live check
};

}  // namespace config
