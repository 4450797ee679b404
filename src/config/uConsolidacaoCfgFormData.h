#pragma once
// Consolidation section of conf.json (key "consolidacao").

#include "config/uFormData.h"

namespace config {

class TConsolidacaoCfgFormData : public TFormData {
 public:
  TConsolidacaoCfgFormData();

  // Largest thread count a file may ask for. 0 stays readable: the console
  // saves it (shown red) and the scheduler runs one thread for it.
  static constexpr int kMaxThreads = 64;

  int qtdeThreads = 0;  // at most this many per-machine consolidation threads

  void fill(int pQtdeThreads);

  TJsonObject toJsonObj() const override;
  void reset() override;
  using TFormData::loadFromJson;
  // A missing or unreadable "qtde_threads", or one outside 0..kMaxThreads,
  // keeps the current value and raises the error.
  void loadFromJson(const TJsonObject& obj) override;

 private:
  void setDefaults();
};

}  // namespace config
