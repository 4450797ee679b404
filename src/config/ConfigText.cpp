/*
 * Reads a configuration file's raw bytes and converts them to UTF-8 text, reporting each read
 * failure as a std::system_error built from errno.
 */
#include "config/ConfigText.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "util/TextEncoding.h"

namespace fs = std::filesystem;

namespace config::configtext {

namespace {

[[noreturn]] void throwErrno(const std::string& what, const fs::path& file) {
  throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

}  // namespace

std::string readText(const fs::path& file) {
  if (fs::is_directory(file)) {
    // Opening a directory as a stream can succeed on Linux, so errno is set by hand here.
    errno = EISDIR;
    throwErrno("cannot read", file);
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throwErrno("cannot open", file);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throwErrno("cannot read", file);
  return util::codePageTextAsUtf8(raw);
}

}  // namespace config::configtext
