// Files replaced whole: a reader sees the old file or the new one, never a
// mixture, and a failed write leaves the old file as it was.

#include "platform/File.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "support/TestServers.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps "\r\n" as written. A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads by offset, taken from the length collected so far, so the descriptor's own position is
// neither used nor moved. The loop ends at the end of the file or on an error.
std::string readFd(int fd) {
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// The order of the names is unspecified, so a caller that expects more than one has to sort them.
std::vector<std::string> entriesOf(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

// Lowers the largest file size this process may write while it lives; a
// write past it fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Ignored before the limit is lowered, since the default action of SIGXFSZ would end the test
    // process.
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = old_;
    // Only the soft limit changes. The hard limit stays, which is what lets the destructor raise
    // the soft one again without privileges.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Undone in reverse order: the limit goes back first, then the signal handler.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  // A copy would restore the limit and the handler a second time, possibly under another guard
  // that is still active.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = SIG_DFL;
};

// The second round overwrites a file that has mode 0600 and asks for 0644, so the mode must come
// from the argument and not from the file being replaced.
TEST(AtomicWrite, replaces_the_file_whole_with_the_given_mode_and_no_leftovers) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "unit.conf";
  { std::ofstream(file) << "old content that is longer than the new one"; }
  // Opened before the first write, so it keeps pointing at the original file while the name moves
  // on to new ones.
  platform::FileDescriptor reader(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());

  for (const mode_t mode : {mode_t{0600}, mode_t{0644}}) {
    // The mode is written in decimal, 384 and then 420, so the two rounds have different content.
    const std::string content = "new\r\n" + std::to_string(mode);
    platform::writeFileAtomically(file, content, mode);
    EXPECT_EQ(readFile(file), content);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"unit.conf"});
  }
  // The old file was replaced, not rewritten in place: a reader that had it
  // open still reads all of the old text.
  EXPECT_EQ(readFd(reader.get()), "old content that is longer than the new one");
}

// Each case breaks the write in another way and must end alike: an exception that names the
// target, the old text in conf.json, and a folder without extra entries.
TEST(AtomicWrite, a_failure_leaves_the_old_content_and_no_temporary_file) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "conf.json";
  const std::string old = "{\"old\": true}";
  struct Case {
    const char* name;
    fs::path target;
    std::function<void()> write;
    std::errc expected;
  };
  const std::vector<Case> cases = {
      {"the disk refuses more bytes half-way", file,
       [&] {
         // 64 KiB against a limit of 4096 bytes makes the write fail after it has begun. The guard
         // is local to the lambda, so the exception lifts the limit before the test writes files
         // again.
         FileSizeLimit limit(4096);
         platform::writeFileAtomically(file, std::string(64 * 1024, 'x'));
       },
       std::errc::file_too_large},
      {"the folder does not exist", dir.path() / "missing" / "conf.json",
       [&] { platform::writeFileAtomically(dir.path() / "missing" / "conf.json", "new"); },
       std::errc::no_such_file_or_directory},
      {"the name is taken by a folder", dir.path() / "sub",
       [&] { platform::writeFileAtomically(dir.path() / "sub", "new"); },
       std::errc::is_a_directory},
  };
  // Must exist before the loop, as the last case needs a folder in the way of its target. The
  // entry inside keeps it from being an empty folder.
  fs::create_directory(dir.path() / "sub");
  { std::ofstream(dir.path() / "sub" / "keep") << "x"; }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(file) << old; }
    try {
      c.write();
      ADD_FAILURE() << "expected std::system_error";
    } catch (const std::system_error& e) {
      // Two error codes are equal only if their categories agree as well, so the exception has to
      // carry the generic category that make_error_code uses.
      EXPECT_EQ(e.code(), std::make_error_code(c.expected)) << e.what();
      // The message must name the file the caller asked for, not just a temporary one.
      EXPECT_NE(std::string(e.what()).find(c.target.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(readFile(file), old);
    auto names = entriesOf(dir.path());
    std::sort(names.begin(), names.end());
    // "missing" is absent from the list, so the failed write did not create the folder either.
    EXPECT_EQ(names, (std::vector<std::string>{"conf.json", "sub"}));
  }
}

TEST(FileDescriptor, closes_once_and_moves_ownership) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "f";
  platform::FileDescriptor a(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(a.valid());
  const int raw = a.get();
  platform::writeAll(raw, "abc", file);
  platform::FileDescriptor b(std::move(a));
  // After the move only b owns the descriptor; if a still held it, its destructor would close the
  // number a second time.
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), raw);
  EXPECT_TRUE(b.close());
  EXPECT_FALSE(b.valid());
  EXPECT_TRUE(b.close());  // a second close is a no-op
  // Asks the system itself, since valid() only tells what the object believes. No file is opened
  // between the close and this check, so the number cannot have been given out again.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(readFile(file), "abc");
  // readFile has closed its stream by now, so the number is unused again and writing to it must
  // throw instead of being ignored.
  EXPECT_THROW(platform::writeAll(raw, "x", file), std::system_error);
}

}  // namespace
