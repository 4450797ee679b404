#include "config/uConsolidacaoCfgForm.h"

namespace config {

TConsolidacaoCfgForm::TConsolidacaoCfgForm() {
  edtQtdeThreads.setText("edtQtdeThreads");
  liveCheck(edtQtdeThreads, &TFormUtils::validateThreadCount);
}

void TConsolidacaoCfgForm::FillFields() {
  if (!_formData) return;
  edtQtdeThreads.setText(std::to_string(_formData->qtdeThreads));
}

bool TConsolidacaoCfgForm::Validate() {
  // 0 is saved (shown red); a count the file cannot hold is not, or the
  // server would refuse it at its next start. A text that is no number
  // raises the conversion error below.
  const auto count = parseInteger(edtQtdeThreads.Text());
  const bool ok = formUtils.validateNotEmptyStr(edtQtdeThreads) &&
                  (!count || (*count >= 0 && *count <= TConsolidacaoCfgFormData::kMaxThreads));
  if (ok && _formData) _formData->fill(strToInt(edtQtdeThreads.Text()));
  return ok;
}

std::vector<TFrameField> TConsolidacaoCfgForm::Fields() {
  return {{"edtQtdeThreads", "Quantidade de Threads:", &edtQtdeThreads, nullptr,
           TFormUtils::threadCount, false, true}};
}

}  // namespace config
