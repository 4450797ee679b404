#pragma once
// The edited fields of the configuration frames and the checks run on them.
//
// A frame is plain C++: each input is a TEdit (its text, its background
// colour and a change handler fired whenever the text is set to a different
// value) or a TCheckBox. The console shows them; the rules live here.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace config {

// Background of an edit: the normal window colour, or red when its live
// check fails.
enum class TFieldColor { clWindow, clRed };

// "white" or "red", as the console's page names the colours.
const char* colorName(TFieldColor color);

class TEdit {
 public:
  using TChangeEvent = std::function<void(TEdit& sender)>;

  const std::string& Text() const { return text_; }
  // Setting a different text fires OnChange, as typing does.
  void setText(const std::string& text);

  TFieldColor Color = TFieldColor::clWindow;
  bool Visible = true;
  TChangeEvent OnChange;

 private:
  std::string text_;
};

struct TCheckBox {
  bool Checked = false;
  bool Visible = true;
};

// A decimal integer as the edits hold it: an optional sign and digits, the
// whole text; nullopt for anything else (empty, blanks, out of range).
std::optional<int> parseInteger(std::string_view text);

// The conversion of a text that must hold an integer; raises
// EConvertError ("'x' is not a valid integer value") when it does not.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
int strToInt(const std::string& text);

class TFormUtils {
 public:
  // A check on an edit's text.
  using procValidation = std::function<bool(const TEdit& sender)>;

  // The text is not empty (blanks count as text).
  bool validateNotEmptyStr(const TEdit& sender) const;
  // The text is an integer from 1 to 65535.
  bool validatePort(const TEdit& sender) const;
  // The text is an integer of at least 1.
  bool validateInterval(const TEdit& sender) const;
  // The text is an integer of at least 1 and at most the thread count a
  // configuration file may hold.
  bool validateThreadCount(const TEdit& sender) const;
  // The edit's background: the window colour when check passes, red when
  // it fails.
  void validationColor(TEdit& sender, const procValidation& check) const;

  // The same checks on a bare text.
  static bool notEmptyStr(std::string_view text);
  static bool port(std::string_view text);
  static bool interval(std::string_view text);
  static bool threadCount(std::string_view text);
};

// One row of a frame as the console lists it.
struct TFrameField {
  std::string name;     // the edit's or box's name, e.g. "edtServer"
  std::string caption;  // the row's label
  TEdit* edit = nullptr;
  TCheckBox* box = nullptr;
  // The row's live check; empty when the row has none.
  std::function<bool(std::string_view text)> liveCheck;
  bool password = false;    // shown as "#"; its text never leaves the frame
  bool digitsOnly = false;  // the edit takes digits only
};

}  // namespace config
