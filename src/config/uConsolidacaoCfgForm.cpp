#include "config/uConsolidacaoCfgForm.h"

namespace config {

TConsolidacaoCfgForm::TConsolidacaoCfgForm() {
  edtQtdeThreads.setText("edtQtdeThreads");
  liveCheck(edtQtdeThreads, &TFormUtils::validateInterval);
}

void TConsolidacaoCfgForm::FillFields() {
  if (!_formData) return;
  edtQtdeThreads.setText(std::to_string(_formData->qtdeThreads));
}

bool TConsolidacaoCfgForm::Validate() {
  const bool ok = formUtils.validateNotEmptyStr(edtQtdeThreads);
  if (ok && _formData) _formData->fill(strToInt(edtQtdeThreads.Text()));
  return ok;
}

std::vector<TFrameField> TConsolidacaoCfgForm::Fields() {
  return {{"edtQtdeThreads", "Quantidade de Threads:", &edtQtdeThreads, nullptr,
           TFormUtils::interval, false, true}};
}

}  // namespace config
