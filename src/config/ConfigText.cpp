#include "config/ConfigText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace configtext {

namespace {

[[noreturn]] void throwErrno(const std::string& what, const fs::path& file) {
  throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr uint32_t replacementChar = 0xFFFD;

}  // namespace

std::string utf16ToUtf8(std::string_view bytes, bool bigEndian) {
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t k) -> uint32_t {
    const auto a = static_cast<unsigned char>(bytes[2 * k]);
    const auto b = static_cast<unsigned char>(bytes[2 * k + 1]);
    return bigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  std::string out;
  out.reserve(bytes.size());
  for (size_t k = 0; k < units; ++k) {
    const uint32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      const uint32_t low = unit(k + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++k;
        continue;
      }
    }
    appendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? replacementChar : u);
  }
  if (bytes.size() % 2 != 0) appendUtf8(out, replacementChar);
  return out;
}

std::string readText(const fs::path& file) {
  if (fs::is_directory(file)) {
    errno = EISDIR;
    throwErrno("cannot read", file);
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throwErrno("cannot open", file);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throwErrno("cannot read", file);
  const std::string_view view(raw);
  if (view.starts_with("\xEF\xBB\xBF")) return raw.substr(3);
  if (view.starts_with("\xFF\xFE")) return utf16ToUtf8(view.substr(2), false);
  if (view.starts_with("\xFE\xFF")) return utf16ToUtf8(view.substr(2), true);
  return raw;
}

void writeFileAtomically(const fs::path& file, std::string_view content) {
  std::string tmpl = file.string() + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throwErrno("cannot create a temporary file for", file);
  const fs::path tmp = tmpl;
  auto failWith = [&](const char* what) {
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    errno = saved;
    throwErrno(what, file);
  };
  if (::fchmod(fd, 0600) != 0) failWith("cannot protect");
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failWith("cannot write");
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) failWith("cannot sync");
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) failWith("cannot close");
  if (::rename(tmp.c_str(), file.c_str()) != 0) failWith("cannot replace");

  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throwErrno("cannot open the folder of", file);
  const int synced = ::fsync(dir);
  const int saved = errno;
  ::close(dir);
  errno = saved;
  if (synced != 0) throwErrno("cannot sync the folder of", file);
}

}  // namespace configtext
