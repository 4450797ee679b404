#pragma once
// The consolidation frame: the per-machine thread count.

#include "config/uConsolidacaoCfgFormData.h"
#include "config/uFormCfgInterface.h"

namespace config {

class TConsolidacaoCfgForm : public TCfgFrame<TConsolidacaoCfgFormData> {
 public:
  TConsolidacaoCfgForm();

  // The thread count not empty; then fill with it as an integer. Its live
  // check is stricter (at least 1), so 0 is saved while shown red.
  bool Validate() override;
  void FillFields() override;
  std::vector<TFrameField> Fields() override;

  TEdit edtQtdeThreads;
};

}  // namespace config
