#include "ingest/ResumoFileStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "log/uRegisterLog.h"
#include "platform/StopSignals.h"
#include "util/TextEncoding.h"

namespace fs = std::filesystem;

namespace ingest {

namespace {

// Groups up to this many files sync each file; larger ones sync the file
// system once.
constexpr std::size_t kSyncOneByOneUpTo = 4;
// Off the acknowledgement's path more files are synced one by one: a sync
// of the file system also waits for every other writer's dirty data, and
// the next group's journal sync would queue behind it on the disk.
constexpr std::size_t kMaterialiseOneByOneUpTo = 64;

// Reads errno at the moment of the call, so nothing that may change errno can come between the
// failed system call and this one. Where a descriptor must be closed first, as in readAll, errno
// is saved and put back.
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
  // A leading zero is refused because pendingName would not give the same name back: "resumo7.txt"
  // is canonical, "resumo007.txt" is not. "resumo0.txt" passes. Digits too large for 64 bits end
  // as nullopt through fileOrderKey.
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return ResumoFileStore::fileOrderKey(name);
}

// A write may take fewer bytes than asked, so the loop goes on from what was taken, and an
// interrupted call is simply repeated. Empty data makes no call at all.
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

// Like writeAll, but at an explicit offset: the descriptor's own position is neither used nor
// moved, so slots can be written in any order through one descriptor.
void pwriteAll(int fd, const std::string& data, off_t offset, const std::string& name) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ioError("writing " + name);
    }
    done += static_cast<std::size_t>(n);
  }
}

// --- journal records --------------------------------------------------------
//
// A record: header (magic, CRC-32 of the rest of the record, sequence,
// summary count, zero, total length), then per summary its number, its
// size and its file's content. Integers little endian.

constexpr std::string_view kRecordMagic = "KJR1";
// Magic 4, CRC 4, sequence 8, count 4, zero 4 and length 8 bytes make 32. The fixed offsets in
// recordOf and parseRecord follow from this layout and have to change together with it.
constexpr std::size_t kRecordHeaderBytes = 32;
constexpr std::size_t kCrcFrom = 8;  // magic and CRC are not covered

constexpr const char* kJournalFile = "journal.jrn";
// A journal found with another size than ours (cut short, or grown): kept
// under this name until its records are replayed.
constexpr const char* kJournalKeptAside = "journal.jrn.old";

std::string slotName(std::size_t slot) {
  return "slot " + std::to_string(slot) + " of the journal";
}

off_t slotOffset(std::size_t slot) {
  return static_cast<off_t>(slot * ResumoFileStore::kJournalSlotBytes);
}

// The common reflected CRC-32, a byte at a time through a table built on the first call. The text
// "123456789" gives 0xCBF43926, which is a quick check after a change.
std::uint32_t crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const unsigned char byte : data) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void putInt(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t getInt(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i)
    value |= std::uint64_t{static_cast<unsigned char>(in[at + i])} << (8 * i);
  return value;
}

// Builds the record with zeros for length and CRC and fills them in afterwards. The length goes in
// first because the CRC covers it. One summary of 10 bytes gives 32 + 12 + 10 = 54 bytes. Content
// is copied, so the views need to live only during the call.
std::string recordOf(std::uint64_t sequence,
                     const std::vector<std::pair<uint64_t, std::string_view>>& entries) {
  std::string record(kRecordMagic);
  putInt(record, 0, 4);  // CRC, below
  putInt(record, sequence, 8);
  putInt(record, entries.size(), 4);
  putInt(record, 0, 4);
  putInt(record, 0, 8);  // length, below
  for (const auto& [number, content] : entries) {
    putInt(record, number, 8);
    putInt(record, content.size(), 4);
    record += content;
  }
  std::string length;
  putInt(length, record.size(), 8);
  record.replace(24, 8, length);
  std::string crc;
  putInt(crc, crc32(std::string_view(record).substr(kCrcFrom)), 4);
  record.replace(4, 4, crc);
  return record;
}

struct Record {
  std::uint64_t sequence = 0;
  std::size_t slot = 0;
  std::vector<std::pair<uint64_t, std::string>> files;
};

// The record at the start of a slot's bytes; nullopt when there is none
// or it is incomplete or damaged.
std::optional<Record> parseRecord(std::string_view bytes) {
  if (bytes.size() < kRecordHeaderBytes || bytes.substr(0, 4) != kRecordMagic) return std::nullopt;
  // The length comes from disk and is checked against the bytes at hand before it is used to cut
  // the record, since the CRC can only be computed over a plausible length. What follows the
  // record in its slot is ignored.
  const std::uint64_t length = getInt(bytes, 24, 8);
  if (length < kRecordHeaderBytes || length > bytes.size()) return std::nullopt;
  const std::string_view record = bytes.substr(0, length);
  if (getInt(record, 4, 4) != crc32(record.substr(kCrcFrom))) return std::nullopt;
  Record parsed;
  parsed.sequence = getInt(record, 8, 8);
  const std::uint64_t count = getInt(record, 16, 4);
  std::size_t at = kRecordHeaderBytes;
  for (std::uint64_t i = 0; i < count; ++i) {
    // The position never passes the end of the record, so this subtraction cannot wrap, while
    // adding a size read from disk to the position is avoided. 12 bytes are the number and size in
    // front of each content.
    if (record.size() - at < 12) return std::nullopt;
    const std::uint64_t number = getInt(record, at, 8);
    const std::uint64_t size = getInt(record, at + 8, 4);
    at += 12;
    if (record.size() - at < size) return std::nullopt;
    parsed.files.emplace_back(number, std::string(record.substr(at, size)));
    at += size;
  }
  // The entries must fill the record exactly; bytes left over mean that count and length disagree,
  // and the whole record is refused.
  if (at != record.size()) return std::nullopt;
  return parsed;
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

// The valid records of the first `slots` slots of a journal file.
std::vector<Record> journalRecords(int journal, std::size_t slots) {
  std::vector<Record> records;
  for (std::size_t k = 0; k < slots; ++k) {
    std::string bytes(ResumoFileStore::kJournalSlotBytes, '\0');
    const ssize_t n = ::pread(journal, bytes.data(), bytes.size(), slotOffset(k));
    if (n < 0) throw ioError("reading " + slotName(k));
    bytes.resize(static_cast<std::size_t>(n));
    if (auto record = parseRecord(bytes)) {
      record->slot = k;
      records.push_back(std::move(*record));
    }
  }
  return records;
}

}  // namespace

ResumoFileStore::ResumoFileStore(fs::path folder) : folder_(std::move(folder)) {
  fs::create_directories(folder_);
  // The summaries are the machines' data: for this user only.
  fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
  folderFd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd_ < 0) throw ioError("opening the folder " + folder_.string());
  try {
    for (platform::FileDescriptor* fd : {&writerFolder_, &materialiserFolder_}) {
      *fd = platform::FileDescriptor(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (fd->get() < 0) throw ioError("opening the folder " + folder_.string());
    }
    openJournal();
  } catch (...) {
    ::close(folderFd_);
    throw;
  }
}

// The remover thread unlinks through folderFd_, so it has to finish its queue and be joined before
// the descriptor is closed.
ResumoFileStore::~ResumoFileStore() {
  stopRemover();
  ::close(folderFd_);
}

// --- file format ------------------------------------------------------------

std::optional<uint64_t> ResumoFileStore::fileOrderKey(const fs::path& file) {
  // Joins all digits of the name, wherever they stand, into one number: "resumo12.txt" and
  // "a1b2.txt" both give 12. A name without digits has no place in the order and gives nullopt.
  const std::string name = file.filename().string();
  uint64_t key = 0;
  bool any = false;
  for (const char c : name) {
    if (c < '0' || c > '9') continue;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying whether key * 10 + digit would still fit in 64 bits; afterwards the
    // wrapped value could not be told from a real one.
    if (key > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    key = key * 10 + digit;
    any = true;
  }
  if (!any) return std::nullopt;
  return key;
}

// CR, LF and CRLF each end a line. A terminator at the very end adds no empty line, so
// "a\r\nb\r\n" gives two lines, while "a\n\nb" gives three with an empty one in the middle. Empty
// content gives no lines.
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

// Counts two bytes per line for the CRLF that fileContent appends, so the two must change
// together: lines of 3 and 0 bytes make 7. indexOf relies on it for the size of a file it does not
// look at.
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

void ResumoFileStore::syncFolder(int fd) {
  if (::fsync(fd) != 0) throw ioError("syncing the folder " + folder_.string());
}

// --- loading ----------------------------------------------------------------

std::string PendingFile::name() const {
  return otherName.empty() ? pendingName(number) : otherName;
}

std::vector<std::pair<uint64_t, std::string>> ResumoFileStore::scan() {
  // Comes before the listing, so that the files it writes are found with the rest. It also has to
  // precede the removal of temporary files: a journaled summary may have nothing but its .tmp file
  // in the folder until the replay writes the .txt one.
  replayJournal();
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
    // Keeps new numbers above every number found, so that a summary written later sorts behind
    // those already queued and never takes an existing name.
    nextNumber_ = std::max(nextNumber_, *key + 1);
    // A usual name is kept as its number alone: a million of them fit in
    // a few tens of megabytes.
    if (canonicalNumber(name) == key) name.clear();
    found.emplace_back(*key, std::move(name));
  }
  // Orders by number, and by name where two files share one. With "resumo7.txt" and
  // "resumo007.txt" the first wins, since its name was emptied above.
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

// Takes number and size only, without reading contents; read fetches the lines when they are
// wanted. A file whose stat fails stays in the index with size 0.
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
  // A name that pendingName would not reproduce is kept in full. An absent canonical number
  // compares unequal to any number, so a name without digits, which gets number 0, is kept as
  // well.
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
    writeDurably(entry.fileName, fileContent(*entry.resumo));
    changed = true;
  }
  std::vector<std::string> names;
  names.reserve(queued.size());
  for (const auto& entry : queued) names.push_back(entry.fileName);
  if (renumber(names)) {
    changed = true;
    for (std::size_t i = 0; i < names.size(); ++i) queued[i].fileName = std::move(names[i]);
  }
  if (changed || removalsUnsynced_) syncFolder(folderFd_);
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
  if (changed || removalsUnsynced_) syncFolder(folderFd_);
}

// Closes the gaps in the numbering so that it starts at 0 again: files 3, 7 and 8 become 0, 1 and
// 2. The names are updated in place for the caller, who also has to sync the folder when true
// comes back.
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
  {
    // A record left valid is replayed at the next start under its own
    // numbers, which must stay above those of the files queued before it.
    std::lock_guard lock(slotLock_);
    // A slot counts as busy from takeSlot until its record has been cleared on disk, including one
    // whose clearing failed.
    if (std::find(slotBusy_.begin(), slotBusy_.end(), true) != slotBusy_.end()) return false;
  }
  std::optional<uint64_t> previous;
  for (const auto& name : names) {
    const auto number = canonicalNumber(name);
    // The numbers must rise strictly along the queue. For 5, 3 a rename in queue order could run
    // into a name still in use, and a stop halfway would leave the files in a wrong order.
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
    if (!remover_.joinable()) remover_ = platform::startThread([this] { removerLoop(); });
    removals_.push_back(std::move(fileName));
  }
  removalChanged_.notify_all();
}

void ResumoFileStore::syncRemovals() {
  {
    std::unique_lock lock(removalLock_);
    removalChanged_.wait(lock, [&] { return removals_.empty() && !removing_; });
    if (!removalsUnsynced_) return;
    // Cleared first: a removal made while the folder syncs sets it again.
    removalsUnsynced_ = false;
  }
  try {
    syncFolder(folderFd_);
  } catch (...) {
    // Still not durable: the next call syncs again.
    std::lock_guard lock(removalLock_);
    removalsUnsynced_ = true;
    throw;
  }
}

void ResumoFileStore::removerLoop() {
  for (;;) {
    std::vector<std::string> names;
    {
      std::unique_lock lock(removalLock_);
      removalChanged_.wait(lock, [&] { return removerStopping_ || !removals_.empty(); });
      // Stopping alone does not end the thread; names queued before the stop are still unlinked,
      // and it returns when the queue is empty.
      if (removals_.empty()) return;  // stopping, nothing left
      // Taking the whole batch at once lets the unlinks run without the lock, so remove does not
      // wait for the disk.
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
      // Added to the earlier value, since a batch that removed nothing must not hide an unsynced
      // removal from a batch before it.
      removalsUnsynced_ = removalsUnsynced_ || removed;
    }
    removalChanged_.notify_all();
  }
}

void ResumoFileStore::stopRemover() {
  {
    // The flag is set under the lock so that the thread cannot miss it between testing its
    // condition and going to sleep. A second call finds nothing to join, which lets the destructor
    // follow writeOut.
    std::lock_guard lock(removalLock_);
    removerStopping_ = true;
  }
  removalChanged_.notify_all();
  if (remover_.joinable()) remover_.join();
}

// --- journal ----------------------------------------------------------------

void ResumoFileStore::openJournal() {
  fs::path folder = folder_;
  if (!folder.has_filename()) folder = folder.parent_path();
  const fs::path journal = folder.string() + ".journal";
  const bool isNew = !fs::exists(journal);
  fs::create_directories(journal);
  fs::permissions(journal, fs::perms::owner_all, fs::perm_options::replace);
  journalFolder_ =
      platform::FileDescriptor(::open(journal.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (journalFolder_.get() < 0) throw ioError("opening the folder " + journal.string());
  const int dir = journalFolder_.get();
  bool created = false;
  constexpr std::size_t bytes = kJournalSlots * kJournalSlotBytes;
  struct stat st {};
  const bool exists = ::fstatat(dir, kJournalFile, &st, 0) == 0;
  if (exists && static_cast<std::size_t>(st.st_size) != bytes) {
    // Its records may be of acknowledged summaries: replayed at the next
    // load rather than lost with it. One kept aside earlier stays first.
    struct stat kept {};
    if (::fstatat(dir, kJournalKeptAside, &kept, 0) == 0) {
      LogError("[ResumoList] " + std::string(kJournalFile) + " of " + std::to_string(st.st_size) +
               " bytes made anew; " + kJournalKeptAside + " is replayed first");
    } else if (::renameat(dir, kJournalFile, dir, kJournalKeptAside) != 0) {
      throw ioError(std::string("renaming ") + kJournalFile);
    }
  }
  if (!exists || static_cast<std::size_t>(st.st_size) != bytes) {
    // Written whole with zeros, so that a record's write changes no
    // allocation, and renamed in only once complete.
    const std::string fresh = std::string(kJournalFile) + ".new";
    platform::FileDescriptor fd(
        ::openat(dir, fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw ioError("creating " + fresh);
    if (const int e = ::posix_fallocate(fd.get(), 0, static_cast<off_t>(bytes)); e != 0) {
      errno = e;
      throw ioError("allocating " + fresh);
    }
    const std::string zeros(kJournalSlotBytes, '\0');
    for (std::size_t k = 0; k < kJournalSlots; ++k)
      pwriteAll(fd.get(), zeros, slotOffset(k), fresh);
    if (::fsync(fd.get()) != 0) throw ioError("syncing " + fresh);
    if (::renameat(dir, fresh.c_str(), dir, kJournalFile) != 0) throw ioError("renaming " + fresh);
    created = true;
  }
  journal_ = platform::FileDescriptor(::openat(dir, kJournalFile, O_RDWR | O_CLOEXEC));
  writerJournal_ = platform::FileDescriptor(::openat(dir, kJournalFile, O_RDWR | O_CLOEXEC));
  if (!journal_.valid() || !writerJournal_.valid())
    throw ioError(std::string("opening ") + kJournalFile);
  if (created && ::fsync(dir) != 0) throw ioError("syncing the folder " + journal.string());
  if (isNew) {
    const platform::FileDescriptor parent(
        ::open(folder.parent_path().empty() ? "." : folder.parent_path().c_str(),
               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0 || ::fsync(parent.get()) != 0)
      throw ioError("syncing the folder above " + journal.string());
  }
  slotBusy_.assign(kJournalSlots, false);
  keptAside_ =
      platform::FileDescriptor(::openat(dir, kJournalKeptAside, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
}

void ResumoFileStore::replayJournal() {
  std::vector<Record> records = journalRecords(journal_.get(), kJournalSlots);
  std::size_t ours = records.size();
  if (keptAside_.valid()) {
    struct stat st {};
    if (::fstat(keptAside_.get(), &st) != 0)
      throw ioError(std::string("reading ") + kJournalKeptAside);
    const auto slots =
        (static_cast<std::size_t>(st.st_size) + kJournalSlotBytes - 1) / kJournalSlotBytes;
    for (auto& record : journalRecords(keptAside_.get(), slots)) {
      record.slot = kJournalSlots;  // none of ours
      records.push_back(std::move(record));
    }
  }
  if (records.empty()) {
    forgetKeptAside();
    return;
  }
  std::sort(records.begin(), records.end(),
            [](const Record& a, const Record& b) { return a.sequence < b.sequence; });
  std::size_t summaries = 0;
  for (const auto& record : records) {
    for (const auto& [number, content] : record.files) {
      writeDurably(pendingName(number), content);
      nextNumber_ = std::max(nextNumber_, number + 1);
      ++summaries;
    }
    nextRecord_ = std::max(nextRecord_, record.sequence + 1);
  }
  syncFolder(folderFd_);
  std::vector<std::size_t> replayed;
  replayed.reserve(ours);
  for (const auto& record : records)
    if (record.slot < kJournalSlots) replayed.push_back(record.slot);
  clearSlots(replayed, journal_.get());
  forgetKeptAside();
  LogInfo("[ResumoList] " + std::to_string(summaries) + " pending summaries written again from " +
          std::to_string(records.size()) + " journal records");
}

void ResumoFileStore::forgetKeptAside() {
  if (!keptAside_.valid()) return;
  keptAside_ = platform::FileDescriptor();
  if (::unlinkat(journalFolder_.get(), kJournalKeptAside, 0) != 0)
    throw ioError(std::string("removing ") + kJournalKeptAside);
  syncFolder(journalFolder_.get());
}

// Does not wait for a slot: when all are busy, writeJournaled falls back to syncing the files.
std::optional<std::size_t> ResumoFileStore::takeSlot() {
  std::lock_guard lock(slotLock_);
  for (std::size_t k = 0; k < slotBusy_.size(); ++k) {
    if (slotBusy_[k]) continue;
    slotBusy_[k] = true;
    return k;
  }
  return std::nullopt;
}

void ResumoFileStore::releaseSlot(std::size_t slot) {
  std::lock_guard lock(slotLock_);
  slotBusy_[slot] = false;
}

void ResumoFileStore::clearSlots(const std::vector<std::size_t>& slots, int journal) {
  if (slots.empty()) return;
  const std::string zeros(kRecordHeaderBytes, '\0');
  for (const auto slot : slots) pwriteAll(journal, zeros, slotOffset(slot), slotName(slot));
  syncData(journal, kJournalFile);
}

platform::FileDescriptor ResumoFileStore::writeTemporary(const std::string& name,
                                                         const std::string& content) {
  const std::string tmp = name + ".tmp";
  platform::FileDescriptor fd(
      ::openat(folderFd_, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw ioError("creating " + tmp);
  writeAll(fd.get(), content, tmp);
  return fd;
}

void ResumoFileStore::renameIntoPlace(const std::string& name) {
  const std::string tmp = name + ".tmp";
  if (::renameat(folderFd_, tmp.c_str(), folderFd_, name.c_str()) != 0)
    throw ioError("renaming " + tmp);
}

void ResumoFileStore::writeDurably(const std::string& name, const std::string& content) {
  syncData(writeTemporary(name, content).get(), name + ".tmp");
  renameIntoPlace(name);
}

void ResumoFileStore::syncData(int fd, const std::string& what) {
  if (::fdatasync(fd) != 0) throw ioError("syncing " + what);
}

// --- writing ----------------------------------------------------------------

ResumoFileStore::Journaled ResumoFileStore::writeJournaled(
    std::vector<std::vector<ResumoLines>>& batches) {
  if (auto journaled = writeToJournal(batches)) return std::move(*journaled);
  return writeFilesDurably(batches);
}

std::optional<ResumoFileStore::Journaled> ResumoFileStore::writeToJournal(
    std::vector<std::vector<ResumoLines>>& batches) {
  // A burst too large for a slot is not copied here before its files are.
  std::size_t bytes = 0;
  for (const auto& batch : batches)
    for (const auto& resumo : batch) bytes += fileSize(resumo);
  if (bytes > kJournalSlotBytes) return std::nullopt;
  std::vector<std::string> contents;
  for (const auto& batch : batches)
    for (const auto& resumo : batch) contents.push_back(fileContent(resumo));
  if (contents.empty()) return std::nullopt;
  const uint64_t first = nextNumber_;
  std::vector<std::pair<uint64_t, std::string_view>> entries;
  entries.reserve(contents.size());
  for (std::size_t k = 0; k < contents.size(); ++k) entries.emplace_back(first + k, contents[k]);
  const std::string record = recordOf(nextRecord_, entries);
  if (record.size() > kJournalSlotBytes) return std::nullopt;
  const auto slot = takeSlot();
  if (!slot) return std::nullopt;
  nextNumber_ += contents.size();
  ++nextRecord_;

  Journaled result;
  result.written.resize(batches.size());
  try {
    pwriteAll(writerJournal_.get(), record, slotOffset(*slot), slotName(*slot));
    syncData(writerJournal_.get(), slotName(*slot));
  } catch (...) {
    for (auto& written : result.written) written.error = std::current_exception();
    // Whatever reached the disk must not be replayed: the batches fail.
    try {
      clearSlots({*slot}, writerJournal_.get());
      releaseSlot(*slot);
    } catch (const std::exception& e) {
      LogError("[ResumoList] Journal slot left out of use: " + std::string(e.what()));
    }
    return result;
  }
  result.slot = slot;
  uint64_t number = first;
  for (std::size_t r = 0; r < batches.size(); ++r)
    for (auto& resumo : batches[r])
      result.written[r].stored.push_back(
          {std::make_shared<const ResumoLines>(std::move(resumo)), pendingName(number++)});
  return result;
}

ResumoFileStore::Journaled ResumoFileStore::writeFilesDurably(
    std::vector<std::vector<ResumoLines>>& batches) {
  struct File {
    std::size_t request;
    std::size_t index;  // of the summary in its batch
    uint64_t number;
    platform::FileDescriptor fd;
    std::string content;
  };
  Journaled result;
  std::vector<Written>& outcome = result.written;
  outcome.resize(batches.size());
  std::vector<File> files;

  const auto fail = [&](std::size_t request) {
    if (!outcome[request].error) outcome[request].error = std::current_exception();
  };
  const auto failAll = [&] {
    for (const auto& f : files) fail(f.request);
  };

  // Files are synced one by one only in a group of a few; a larger one is
  // synced with its file system, so its files are closed once written: a
  // burst of thousands of batches must not hold a descriptor for each.
  std::size_t stillOpen = 0;  // files before this one are closed
  const auto closeWritten = [&] {
    for (; stillOpen < files.size(); ++stillOpen) {
      File& f = files[stillOpen];
      if (f.fd.get() < 0) continue;
      try {
        if (::close(f.fd.release()) != 0) throw ioError("closing " + temporaryName(f.number));
      } catch (...) {
        fail(f.request);
      }
    }
  };

  // Every summary to a temporary file of its own, not synced yet.
  for (std::size_t r = 0; r < batches.size(); ++r) {
    for (std::size_t i = 0; i < batches[r].size() && !outcome[r].error; ++i) {
      const uint64_t number = nextNumber_++;
      const std::string tmp = temporaryName(number);
      platform::FileDescriptor fd(
          ::openat(folderFd_, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      try {
        if (fd.get() < 0) throw ioError("creating " + tmp);
        files.push_back({r, i, number, std::move(fd), fileContent(batches[r][i])});
        writeAll(files.back().fd.get(), files.back().content, tmp);
      } catch (...) {
        fail(r);
      }
      if (files.size() > kSyncOneByOneUpTo) closeWritten();
    }
  }

  if (files.size() <= kSyncOneByOneUpTo) {
    // A few files are synced one by one; more with one sync of the whole
    // file system, which costs about as much as one file's sync.
    for (const auto& f : files) {
      if (outcome[f.request].error) continue;
      try {
        if (::fdatasync(f.fd.get()) != 0) throw ioError("syncing " + temporaryName(f.number));
      } catch (...) {
        fail(f.request);
      }
    }
  } else if (!files.empty() && ::syncfs(writerFolder_.get()) != 0) {
    try {
      throw ioError("syncing the folder's file system");
    } catch (...) {
      failAll();
    }
  }
  bool renamed = false;
  for (auto& f : files) {
    if (outcome[f.request].error) continue;
    const std::string tmp = temporaryName(f.number), name = pendingName(f.number);
    try {
      if (f.fd.get() >= 0 && ::close(f.fd.release()) != 0) throw ioError("closing " + tmp);
      if (::renameat(folderFd_, tmp.c_str(), folderFd_, name.c_str()) != 0)
        throw ioError("renaming " + tmp);
      renamed = true;
    } catch (...) {
      fail(f.request);
    }
  }
  if (renamed) {
    try {
      syncFolder(writerFolder_.get());
    } catch (...) {
      failAll();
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
  return result;
}

void ResumoFileStore::materialise(std::vector<Journaled>& writes) {
  // The journaled summaries' files are written here, from memory, on every
  // try (after a failed one no file's sync is taken on trust: the kernel
  // reports a failed write-back only once), each under a temporary name
  // synced before it is renamed into place: a try that failed in clearing
  // the records may have cleared them on disk, and then a file in place
  // must not be replaced by one whose data is not on disk.
  std::size_t count = 0;
  for (const auto& write : writes)
    if (write.slot)
      for (const auto& outcome : write.written) count += outcome.stored.size();
  if (count == 0) return;
  // A few files are synced one by one, each one's writeback started once it
  // is written, so that the syncs find their data written and share the
  // file system's commits; more with one sync of the file system, their
  // descriptors closed as they go.
  const bool oneByOne = count <= kMaterialiseOneByOneUpTo;
  std::vector<std::string> names;
  std::vector<platform::FileDescriptor> fds;
  for (const auto& write : writes) {
    if (!write.slot) continue;
    for (const auto& outcome : write.written) {
      for (const auto& stored : outcome.stored) {
        platform::FileDescriptor fd = writeTemporary(stored.fileName, fileContent(*stored.resumo));
        names.push_back(stored.fileName);
        if (!oneByOne) continue;
        ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        fds.push_back(std::move(fd));
      }
    }
  }
  if (oneByOne) {
    for (std::size_t i = 0; i < fds.size(); ++i) syncData(fds[i].get(), names[i] + ".tmp");
  } else if (::syncfs(materialiserFolder_.get()) != 0) {
    throw ioError("syncing the folder's file system");
  }
  for (const auto& name : names) renameIntoPlace(name);
  syncFolder(materialiserFolder_.get());
  // Only now may the summaries be stored and their files removed: a record
  // still valid at the next start writes them again.
  std::vector<std::size_t> cleared;
  for (const auto& write : writes)
    if (write.slot) cleared.push_back(*write.slot);
  clearSlots(cleared, journal_.get());
  for (auto& write : writes) {
    if (!write.slot) continue;
    releaseSlot(*write.slot);
    write.slot.reset();
  }
}

std::vector<ResumoFileStore::Written> ResumoFileStore::write(
    std::vector<std::vector<ResumoLines>>& batches) {
  // Both steps in one call, for a caller that wants the files themselves durable on return. Errors
  // of single batches come back in the result, while a failure in materialise is thrown.
  std::vector<Journaled> writes;
  writes.push_back(writeJournaled(batches));
  materialise(writes);
  return std::move(writes.front().written);
}

}  // namespace ingest
