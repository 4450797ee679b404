#pragma once
// Files that must survive a crash, and the file descriptor they go through.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace platform {

// Owns one open file descriptor and closes it when it goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release();
  // Closes now; false (errno set) when close() failed. A no-op when empty.
  bool close();

 private:
  int fd_ = -1;
};

// Writes every byte, going on after short writes and interrupted calls.
// Throws std::system_error ("cannot write <name>").
void writeAll(int fd, std::string_view data, const std::filesystem::path& name);

// Flushes a folder's entries (a rename or a new link in it) to the disk.
// Throws std::system_error.
void syncFolder(const std::filesystem::path& folder);

// Replaces file with content whole, so that a crash leaves either the old or
// the new file: a hidden temporary file beside it is written with the given
// mode, flushed and synced, renamed into place, then the folder is synced.
// On a failure the temporary file is removed, the old file stays as it was
// and std::system_error names the step and the file ("cannot write
// /etc/x.conf"); its code is the system's error.
void writeFileAtomically(const std::filesystem::path& file, std::string_view content,
                         mode_t mode = 0600);

// A new folder in parent, named prefix and six random characters, open to
// this user only (mode 0700): what is written into it cannot be swapped or
// read by another user, even in a shared temporary folder. Throws
// std::system_error.
std::filesystem::path makePrivateFolder(const std::filesystem::path& parent,
                                        std::string_view prefix);

// Creates file, which must not exist yet (a link in its place is refused
// too), with mode and content. Throws std::system_error.
void writeNewFile(const std::filesystem::path& file, std::string_view content, mode_t mode);

}  // namespace platform
