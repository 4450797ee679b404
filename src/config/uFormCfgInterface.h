#pragma once
// What every configuration frame offers the console: copy its section into
// its fields, and check its fields and copy them back.

#include <vector>

#include "config/uFormUtils.h"

namespace config {

class IFormCfg {
 public:
  virtual ~IFormCfg() = default;
  // Runs the frame's checks; when they pass and a section is bound, copies
  // the fields into the section. Whether the checks passed.
  virtual bool Validate() = 0;
  // Copies the bound section into the fields (nothing when unbound).
  virtual void FillFields() = 0;
  // The frame's rows, top to bottom.
  virtual std::vector<TFrameField> Fields() = 0;
};

// A frame bound to one section, which it does not own: whoever destroys the
// section unbinds it first (setFormData(nullptr)).
template <class TSection>
class TCfgFrame : public IFormCfg {
 public:
  TSection* FormData() const { return _formData; }
  void setFormData(TSection* section) { _formData = section; }

 protected:
  TCfgFrame() = default;
  TCfgFrame(const TCfgFrame&) = delete;
  TCfgFrame& operator=(const TCfgFrame&) = delete;

  // Makes check the edit's live check: every change recolours it.
  void liveCheck(TEdit& edit, bool (TFormUtils::*check)(const TEdit&) const) {
    edit.OnChange = [this, check](TEdit& sender) {
      formUtils.validationColor(sender,
                                [this, check](const TEdit& e) { return (formUtils.*check)(e); });
    };
  }

  TFormUtils formUtils;
  TSection* _formData = nullptr;
};

}  // namespace config
