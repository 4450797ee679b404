/*
 * Compiles a pattern once into a PCRE2 program and runs it over subjects, copying the matched text
 * out. The constructor keeps the program behind a shared pointer, so copies of a Regex share it
 * and the last one frees it. A search only reads that program and takes match data of its own, and
 * the groups it returns are separate strings that outlive the subject.
 */
#include "util/Regex.h"

// Must stand before pcre2.h, which maps the unsuffixed function names to the 8-bit library by this
// width.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <stdexcept>

namespace util {

struct Regex::Code {
  pcre2_code* code = nullptr;
  // Freeing null does nothing, so a failed compile can unwind through here.
  ~Code() { pcre2_code_free(code); }
};

namespace {

std::string pcre2Message(int errorCode) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(errorCode, buffer, sizeof buffer) < 0) return "unknown error";
  return reinterpret_cast<const char*>(buffer);
}

using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

uint32_t compileFlags(const Regex::Options& options) {
  uint32_t flags = 0;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.utf) flags |= PCRE2_UTF;
  if (options.dollarEndOnly) flags |= PCRE2_DOLLAR_ENDONLY;
  return flags;
}

// PCRE2 reports a subject that is not valid UTF-8 with one code per kind of
// fault, all between these two.
bool isUtfError(int rc) { return rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21; }

}  // namespace

Regex::Regex(std::string_view pattern, Options options) : pattern_(pattern) {
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  auto code = std::make_shared<Code>();
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                             compileFlags(options), &errorCode, &errorOffset, nullptr);
  if (!code->code)
    throw std::invalid_argument("invalid regular expression \"" + pattern_ + "\" at offset " +
                                std::to_string(errorOffset) + ": " + pcre2Message(errorCode));
  // JIT is only a speed-up; without it the interpreter runs the same pattern.
  pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE);
  code_ = std::move(code);
}

RegexMatch Regex::search(std::string_view subject) const {
  RegexMatch result;
  // Sized from the pattern, so there is an offset pair for every group and a match never returns
  // 0.
  MatchData data(pcre2_match_data_create_from_pattern(code_->code, nullptr),
                 &pcre2_match_data_free);
  if (!data) throw std::bad_alloc();
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), 0, 0, data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH || isUtfError(rc)) return result;
  if (rc < 0) throw std::runtime_error("regular expression search failed: " + pcre2Message(rc));

  uint32_t groupCount = 0;
  pcre2_pattern_info(code_->code, PCRE2_INFO_CAPTURECOUNT, &groupCount);
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  result.success_ = true;
  result.groups_.resize(groupCount + 1);
  // Groups past rc - 1 did not take part in the match.
  for (uint32_t i = 0; i <= groupCount && i < static_cast<uint32_t>(rc); ++i) {
    const PCRE2_SIZE start = ovector[std::size_t{2} * i];
    const PCRE2_SIZE end = ovector[std::size_t{2} * i + 1];
    // A group can be unset below the highest one that matched: (a)|(b) on "b" returns 3 and leaves
    // group 1 absent.
    if (start == PCRE2_UNSET) continue;
    result.groups_[i] = std::string(subject.substr(start, end - start));
  }
  return result;
}

}  // namespace util
