/*
 * Turns the text of edit fields into integers and pass or fail answers, and an answer into a
 * background colour. The checks on a TEdit forward to the static ones on bare text, so both give
 * the same verdict. The numeric checks and strToInt all rest on parseInteger, which reports
 * unusable text as nullopt; strToInt turns that into an exception.
 */
#include "config/uFormUtils.h"

#include <charconv>

#include "config/uConsolidacaoCfgFormData.h"

namespace config {

const char* colorName(TFieldColor color) { return color == TFieldColor::clRed ? "red" : "white"; }

void TEdit::setText(const std::string& text) {
  // The new text is stored before OnChange runs, so the handler reads it, and a handler that sets
  // the same text again does not recurse.
  if (text == text_) return;
  text_ = text;
  if (OnChange) OnChange(*this);
}

std::optional<int> parseInteger(std::string_view text) {
  // std::from_chars takes a minus sign but no plus, so "+80" loses its plus here and gives 80.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Stopping short of the end means trailing characters: "80a" parses 80, then is refused.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

int strToInt(const std::string& text) {
  if (auto value = parseInteger(text)) return *value;
  throw EConvertError("'" + text + "' is not a valid integer value");
}

bool TFormUtils::notEmptyStr(std::string_view text) { return !text.empty(); }

bool TFormUtils::port(std::string_view text) {
  auto value = parseInteger(text);
  return value && *value >= 1 && *value <= 65535;
}

bool TFormUtils::interval(std::string_view text) {
  auto value = parseInteger(text);
  return value && *value >= 1;
}

bool TFormUtils::threadCount(std::string_view text) {
  auto value = parseInteger(text);
  return value && *value >= 1 && *value <= TConsolidacaoCfgFormData::kMaxThreads;
}

bool TFormUtils::validateNotEmptyStr(const TEdit& sender) const {
  return notEmptyStr(sender.Text());
}
bool TFormUtils::validatePort(const TEdit& sender) const { return port(sender.Text()); }
bool TFormUtils::validateInterval(const TEdit& sender) const { return interval(sender.Text()); }
bool TFormUtils::validateThreadCount(const TEdit& sender) const {
  return threadCount(sender.Text());
}

void TFormUtils::validationColor(TEdit& sender, const procValidation& check) const {
  sender.Color = check(sender) ? TFieldColor::clWindow : TFieldColor::clRed;
}

}  // namespace config
