#include "platform/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace platform {
namespace {

[[noreturn]] void throwErrno(int error, const std::string& what, const fs::path& file) {
  throw std::system_error(error, std::generic_category(), what + " " + file.string());
}

fs::path folderOf(const fs::path& file) {
  // A bare name such as "x.conf" has an empty parent, which open() would refuse, so "." stands in.
  return file.has_parent_path() ? file.parent_path() : fs::path(".");
}

}  // namespace

FileDescriptor::~FileDescriptor() { close(); }

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    close();
    // release() empties other, so only one object closes the descriptor.
    fd_ = other.release();
  }
  return *this;
}

int FileDescriptor::release() { return std::exchange(fd_, -1); }

bool FileDescriptor::close() {
  if (fd_ < 0) return true;
  // Linux frees the descriptor even when close() reports an error.
  return ::close(std::exchange(fd_, -1)) == 0;
}

void writeAll(int fd, std::string_view data, const fs::path& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as EIO rather than retried forever.
    if (n <= 0) throwErrno(n < 0 ? errno : EIO, "cannot write", name);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void syncFolder(const fs::path& folder) {
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) throwErrno(errno, "cannot open the folder", folder);
  if (::fsync(dir.get()) != 0) throwErrno(errno, "cannot sync the folder", folder);
}

void writeFileAtomically(const fs::path& file, std::string_view content, mode_t mode) {
  const fs::path folder = folderOf(file);
  // Appended, not "." + name: GCC 12 warns falsely (-Wrestrict) on that form.
  std::string hidden = ".";
  hidden += file.filename().string();
  hidden += ".XXXXXX";
  // The temporary file shares the target's folder because rename() cannot cross file systems.
  std::string tmpl = (folder / hidden).string();
  // mkstemp fills in the XXXXXX inside tmpl, so tmp may copy the path only after this call.
  FileDescriptor fd(::mkstemp(tmpl.data()));
  if (!fd.valid()) throwErrno(errno, "cannot create a temporary file for", file);
  // Removes the temporary file unless it was renamed into place.
  struct TemporaryFile {
    std::string path;
    bool placed = false;
    ~TemporaryFile() {
      if (!placed) ::unlink(path.c_str());
    }
  } tmp{tmpl};
  // fchmod sets the mode exactly, whatever the umask.
  if (::fchmod(fd.get(), mode) != 0) throwErrno(errno, "cannot protect", file);
  writeAll(fd.get(), content, file);
  if (::fsync(fd.get()) != 0) throwErrno(errno, "cannot sync", file);
  if (!fd.close()) throwErrno(errno, "cannot close", file);
  if (::rename(tmp.path.c_str(), file.c_str()) != 0) throwErrno(errno, "cannot replace", file);
  tmp.placed = true;
  syncFolder(folder);
}

fs::path makePrivateFolder(const fs::path& parent, std::string_view prefix) {
  std::string made = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(made.data()) == nullptr) throwErrno(errno, "cannot make a folder in", parent);
  return made;
}

void writeNewFile(const fs::path& file, std::string_view content, mode_t mode) {
  FileDescriptor fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) throwErrno(errno, "cannot create", file);
  writeAll(fd.get(), content, file);
  if (!fd.close()) throwErrno(errno, "cannot close", file);
}

}  // namespace platform
