#include "config/ConfigText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>

#include "util/TextEncoding.h"

namespace fs = std::filesystem;

namespace configtext {

namespace {

[[noreturn]] void throwErrno(const std::string& what, const fs::path& file) {
  throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

}  // namespace

std::string readText(const fs::path& file) {
  if (fs::is_directory(file)) {
    errno = EISDIR;
    throwErrno("cannot read", file);
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throwErrno("cannot open", file);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throwErrno("cannot read", file);
  return util::textAsUtf8(raw);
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
