#include "ingest/ResumoFileStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "log/uRegisterLog.h"
#include "util/TextEncoding.h"

namespace fs = std::filesystem;

namespace ingest {

namespace {

// Groups up to this many files sync each file; larger ones sync the file
// system once.
constexpr std::size_t kSyncOneByOneUpTo = 4;

std::system_error ioError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

std::string pendingName(uint64_t number) { return "resumo" + std::to_string(number) + ".txt"; }
std::string temporaryName(uint64_t number) { return "resumo" + std::to_string(number) + ".tmp"; }

bool hasExtension(const fs::path& file, std::string_view ext) {
  std::string e = file.extension().string();
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  return e == ext;
}

// The number of a name made exactly "resumo" + decimal number + ".txt".
std::optional<uint64_t> canonicalNumber(const std::string& name) {
  constexpr std::string_view prefix = "resumo", suffix = ".txt";
  if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return std::nullopt;
  const std::string digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return ResumoFileStore::fileOrderKey(name);
}

void writeAll(int fd, const std::string& data, const std::string& name) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ioError("writing " + name);
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string readAll(int dirFd, const std::string& name) {
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ioError("opening " + name);
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      errno = saved;
      throw ioError("reading " + name);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

ResumoFileStore::ResumoFileStore(fs::path folder) : folder_(std::move(folder)) {
  fs::create_directories(folder_);
  // The summaries are the machines' data: for this user only.
  fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
  folderFd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd_ < 0) throw ioError("opening the folder " + folder_.string());
}

ResumoFileStore::~ResumoFileStore() {
  stopRemover();
  ::close(folderFd_);
}

// --- file format ------------------------------------------------------------

std::optional<uint64_t> ResumoFileStore::fileOrderKey(const fs::path& file) {
  const std::string name = file.filename().string();
  uint64_t key = 0;
  bool any = false;
  for (const char c : name) {
    if (c < '0' || c > '9') continue;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (key > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    key = key * 10 + digit;
    any = true;
  }
  if (!any) return std::nullopt;
  return key;
}

ResumoLines ResumoFileStore::linesOfFile(const std::string& content) {
  const std::string converted = util::textAsUtf8(content);
  const std::string_view text = converted;
  ResumoLines lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(pos, end - pos));
    if (end == text.size()) break;
    pos = end + 1;
    if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
  return lines;
}

std::size_t ResumoFileStore::fileSize(const ResumoLines& resumo) {
  std::size_t size = 0;
  for (const auto& line : resumo) size += line.size() + 2;
  return size;
}

std::string ResumoFileStore::fileContent(const ResumoLines& resumo) {
  std::string content;
  content.reserve(fileSize(resumo));
  for (const auto& line : resumo) {
    content += line;
    content += "\r\n";
  }
  return content;
}

void ResumoFileStore::syncFolder() {
  if (::fsync(folderFd_) != 0) throw ioError("syncing the folder " + folder_.string());
}

// --- loading ----------------------------------------------------------------

std::string PendingFile::name() const {
  return otherName.empty() ? pendingName(number) : otherName;
}

std::vector<std::pair<uint64_t, std::string>> ResumoFileStore::scan() {
  std::vector<std::pair<uint64_t, std::string>> found;
  for (const auto& item : fs::directory_iterator(folder_)) {
    if (!item.is_regular_file()) continue;
    std::string name = item.path().filename().string();
    if (hasExtension(item.path(), ".tmp") && name.rfind("resumo", 0) == 0) {
      // Written but never acknowledged: the collector sends it again.
      ::unlinkat(folderFd_, name.c_str(), 0);
      continue;
    }
    if (!hasExtension(item.path(), ".txt")) continue;
    const auto key = fileOrderKey(name);
    if (!key) {
      LogError("[ResumoList] Pending file without a sequence number left aside: " + name);
      foreignFiles_ = true;
      continue;
    }
    nextNumber_ = std::max(nextNumber_, *key + 1);
    // A usual name is kept as its number alone: a million of them fit in
    // a few tens of megabytes.
    if (canonicalNumber(name) == key) name.clear();
    found.emplace_back(*key, std::move(name));
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::vector<StoredResumo> ResumoFileStore::load() {
  std::vector<StoredResumo> loaded;
  for (auto& [key, name] : scan()) {
    if (name.empty()) name = pendingName(key);
    try {
      auto resumo = std::make_shared<const ResumoLines>(linesOfFile(readAll(folderFd_, name)));
      loaded.push_back({std::move(resumo), name});
    } catch (const std::exception& e) {
      LogError("[ResumoList] Pending file left aside: " + std::string(e.what()));
      foreignFiles_ = true;
    }
  }
  return loaded;
}

std::deque<PendingFile> ResumoFileStore::loadIndex() {
  std::deque<PendingFile> index;
  for (auto& [key, name] : scan()) {
    PendingFile file{key, 0, std::move(name)};
    struct stat st {};
    if (::fstatat(folderFd_, file.name().c_str(), &st, 0) == 0)
      file.size = static_cast<uint64_t>(st.st_size);
    index.push_back(std::move(file));
  }
  return index;
}

ResumoLines ResumoFileStore::read(const PendingFile& file) const {
  return linesOfFile(readAll(folderFd_, file.name()));
}

PendingFile ResumoFileStore::indexOf(const StoredResumo& stored) {
  PendingFile file{fileOrderKey(stored.fileName).value_or(0), fileSize(*stored.resumo), {}};
  if (canonicalNumber(stored.fileName) != file.number) file.otherName = stored.fileName;
  return file;
}

void ResumoFileStore::writeOut(std::deque<StoredResumo>& queued) {
  stopRemover();
  bool changed = false;
  for (auto& entry : queued) {
    struct stat st {};
    if (::fstatat(folderFd_, entry.fileName.c_str(), &st, 0) == 0) continue;
    // Lost meanwhile (removed by hand): written again from memory.
    const std::string tmp = entry.fileName + ".tmp";
    const int fd = ::openat(folderFd_, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw ioError("creating " + tmp);
    try {
      writeAll(fd, fileContent(*entry.resumo), tmp);
      if (::fdatasync(fd) != 0) throw ioError("syncing " + tmp);
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    if (::renameat(folderFd_, tmp.c_str(), folderFd_, entry.fileName.c_str()) != 0)
      throw ioError("renaming " + tmp);
    changed = true;
  }
  std::vector<std::string> names;
  names.reserve(queued.size());
  for (const auto& entry : queued) names.push_back(entry.fileName);
  if (renumber(names)) {
    changed = true;
    for (std::size_t i = 0; i < names.size(); ++i) queued[i].fileName = std::move(names[i]);
  }
  if (changed || removalsUnsynced_) syncFolder();
}

void ResumoFileStore::writeOut(std::deque<PendingFile>& queued) {
  stopRemover();
  std::vector<std::string> names;
  names.reserve(queued.size());
  for (const auto& entry : queued) {
    names.push_back(entry.name());
    struct stat st {};
    if (::fstatat(folderFd_, names.back().c_str(), &st, 0) != 0)
      LogError("[ResumoList] Pending file lost: " + names.back());
  }
  const bool changed = renumber(names);
  if (changed)
    for (std::size_t i = 0; i < queued.size(); ++i) queued[i] = {i, queued[i].size, {}};
  if (changed || removalsUnsynced_) syncFolder();
}

bool ResumoFileStore::renumber(std::vector<std::string>& names) {
  if (!mayRenumber(names)) return false;
  // Numbers grow along the queue, so the i-th file's number is at least i
  // and each rename's target is free; the order holds after every step.
  bool changed = false;
  uint64_t number = 0;
  for (auto& name : names) {
    std::string target = pendingName(number++);
    if (name == target) continue;
    if (::renameat(folderFd_, name.c_str(), folderFd_, target.c_str()) != 0)
      throw ioError("renaming " + name);
    name = std::move(target);
    changed = true;
  }
  return changed;
}

bool ResumoFileStore::mayRenumber(const std::vector<std::string>& names) const {
  if (foreignFiles_) return false;
  std::optional<uint64_t> previous;
  for (const auto& name : names) {
    const auto number = canonicalNumber(name);
    if (!number || (previous && *number <= *previous)) return false;
    previous = number;
  }
  // Nothing else may have appeared in the folder meanwhile.
  std::size_t txtFiles = 0;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(folder_, ec))
    if (hasExtension(item.path(), ".txt")) ++txtFiles;
  return !ec && txtFiles == names.size();
}

// --- removal ----------------------------------------------------------------

void ResumoFileStore::remove(std::string fileName) {
  {
    std::lock_guard lock(removalLock_);
    if (!remover_.joinable()) remover_ = std::thread([this] { removerLoop(); });
    removals_.push_back(std::move(fileName));
  }
  removalChanged_.notify_all();
}

void ResumoFileStore::syncRemovals() {
  {
    std::unique_lock lock(removalLock_);
    removalChanged_.wait(lock, [&] { return removals_.empty() && !removing_; });
    if (!removalsUnsynced_) return;
    removalsUnsynced_ = false;
  }
  syncFolder();
}

void ResumoFileStore::removerLoop() {
  for (;;) {
    std::vector<std::string> names;
    {
      std::unique_lock lock(removalLock_);
      removalChanged_.wait(lock, [&] { return removerStopping_ || !removals_.empty(); });
      if (removals_.empty()) return;  // stopping, nothing left
      names.swap(removals_);
      removing_ = true;
    }
    bool removed = false;
    for (const auto& name : names) {
      if (::unlinkat(folderFd_, name.c_str(), 0) == 0) {
        removed = true;
      } else if (errno != ENOENT) {
        std::string line = "[ResumoList] " + std::generic_category().message(errno);
        line += ": ";
        line += name;
        LogError(line);
      }
    }
    {
      std::lock_guard lock(removalLock_);
      removing_ = false;
      removalsUnsynced_ = removalsUnsynced_ || removed;
    }
    removalChanged_.notify_all();
  }
}

void ResumoFileStore::stopRemover() {
  {
    std::lock_guard lock(removalLock_);
    removerStopping_ = true;
  }
  removalChanged_.notify_all();
  if (remover_.joinable()) remover_.join();
}

// --- writing ----------------------------------------------------------------

std::vector<ResumoFileStore::Written> ResumoFileStore::write(
    std::vector<std::vector<ResumoLines>>& batches) {
  struct File {
    std::size_t request;
    std::size_t index;  // of the summary in its batch
    uint64_t number;
  };
  std::vector<Written> outcome(batches.size());
  std::vector<File> files;
  std::size_t total = 0;
  for (const auto& batch : batches) total += batch.size();
  // A few files are synced one by one; more with one sync of the whole file
  // system, which costs about as much as one file's sync.
  const bool syncOneByOne = total <= kSyncOneByOneUpTo;

  const auto fail = [&](std::size_t request) {
    if (!outcome[request].error) outcome[request].error = std::current_exception();
  };

  for (std::size_t r = 0; r < batches.size(); ++r) {
    for (std::size_t i = 0; i < batches[r].size() && !outcome[r].error; ++i) {
      const File f{r, i, nextNumber_++};
      const std::string tmp = temporaryName(f.number);
      const int fd =
          ::openat(folderFd_, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      try {
        if (fd < 0) throw ioError("creating " + tmp);
        files.push_back(f);
        writeAll(fd, fileContent(batches[r][i]), tmp);
        if (syncOneByOne && ::fdatasync(fd) != 0) throw ioError("syncing " + tmp);
      } catch (...) {
        fail(r);
      }
      if (fd >= 0 && ::close(fd) != 0 && !outcome[r].error) {
        try {
          throw ioError("closing " + tmp);
        } catch (...) {
          fail(r);
        }
      }
    }
  }
  if (!syncOneByOne && !files.empty() && ::syncfs(folderFd_) != 0) {
    try {
      throw ioError("syncing the folder's file system");
    } catch (...) {
      for (const auto& f : files) fail(f.request);
    }
  }

  bool renamed = false;
  for (const auto& f : files) {
    if (outcome[f.request].error) continue;
    const std::string tmp = temporaryName(f.number), name = pendingName(f.number);
    try {
      if (::renameat(folderFd_, tmp.c_str(), folderFd_, name.c_str()) != 0)
        throw ioError("renaming " + tmp);
      renamed = true;
    } catch (...) {
      fail(f.request);
    }
  }
  if (renamed) {
    try {
      syncFolder();
    } catch (...) {
      for (const auto& f : files) fail(f.request);
    }
  }

  // A failed batch leaves no file behind: it was not acknowledged, so its
  // collector sends it again.
  for (const auto& f : files) {
    Written& written = outcome[f.request];
    if (written.error) {
      ::unlinkat(folderFd_, temporaryName(f.number).c_str(), 0);
      ::unlinkat(folderFd_, pendingName(f.number).c_str(), 0);
      continue;
    }
    auto& resumo = batches[f.request][f.index];
    written.stored.push_back(
        {std::make_shared<const ResumoLines>(std::move(resumo)), pendingName(f.number)});
  }
  return outcome;
}

}  // namespace ingest
