/*
 * Turns a message into one line of a daily log file and one line of the screen feed. The level
 * functions filter by the active level mask and pass to Log, which stamps the line, writes it to
 * the file and then publishes it. propertiesLock_ guards the settings, the clock and the screen
 * subscription, while fileLock_ guards the open file; neither is taken while the other is held.
 * While no folder is set, lines reach only the feed. Old files are removed when a day's file is
 * about to be created.
 */
#include "log/uRegisterLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace logging {

namespace {

// "dd/mm hh:nn:ss"
std::string timeStamp(util::DateTime when) { return util::formatDateTime("dd/mm hh:nn:ss", when); }

// "yyyymmdd"
std::string dayStamp(util::DateTime when) { return util::formatDateTime("yyyymmdd", when); }

// Wildcard match with '*' (any run) and '?' (any one character).
bool matchesMask(std::string_view name, std::string_view mask) {
  // Greedy match that remembers only the latest star. With name "log_20240105.log" and mask
  // "log*.log", the star first takes nothing, then grows one character at a time until ".log"
  // lines up at position 12 and both strings end together.
  size_t n = 0, m = 0, starMask = std::string_view::npos, starName = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      starMask = m++;
      starName = n;
    } else if (starMask != std::string_view::npos) {
      // Mismatch after a star: let the star take one more character and try the rest of the mask
      // again from there.
      m = starMask + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

// Reads errno, so nothing that may change it can run between the failed call and this one.
[[noreturn]] void throwIoError(const std::string& what, const fs::path& file) {
  throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

}  // namespace

fs::path TRegisterLog::dayFile(const Properties& p, util::DateTime when) {
  return p.folder / (p.prefix + "_" + dayStamp(when) + ".log");
}

bool TRegisterLog::OpenFile::isOpenAs(const fs::path& name) const {
  if (fd_ < 0 || name != name_) return false;
  // A deleted file stays writable through its descriptor but has no link left; answering false
  // makes writeToFile create the day's file again instead of writing where nobody can read.
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && st.st_nlink > 0;  // not deleted meanwhile
}

void TRegisterLog::OpenFile::open(const fs::path& name) {
  close();
  // O_APPEND continues a file already begun that day, for instance after a restart.
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) throwIoError("cannot open log file", name);
  fd_ = fd;
  name_ = name;
}

// Unbuffered: the line is with the system when this returns.
void TRegisterLog::OpenFile::append(const std::string& line) {
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    // write may take only part of the line, so the loop goes on from the first byte not yet
    // written.
    const ssize_t written = ::write(fd_, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int saved = errno;
      // close() clears name_ and may change errno, so both are kept for the exception. The file is
      // left closed, which makes the next line open it afresh.
      const fs::path name = name_;
      close();
      errno = saved;
      throwIoError("cannot write log file", name);
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

void TRegisterLog::OpenFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  name_.clear();
}

}  // namespace logging

namespace {

void logAtLevel(uint16_t level, const char* prefix, bool danger, const std::string& text) {
  if ((activeLogLevels.load(std::memory_order_relaxed) & level) == 0) return;
  // A failure to log ends here, on stderr, instead of reaching the code that only wanted to log.
  try {
    logging::TRegisterLog::Log(logSourceTag, prefix + text, danger);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "log line lost: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "log line lost\n");
  }
}

}  // namespace

void LogInfo(const std::string& text) { logAtLevel(logLevelInfo, "[INFO] ", false, text); }
void LogWarning(const std::string& text) { logAtLevel(logLevelWarning, "[WARNING] ", false, text); }
void LogNotice(const std::string& text) { logAtLevel(logLevelNotice, "[NOTICE] ", false, text); }
void LogError(const std::string& text) { logAtLevel(logLevelError, "[ERROR] ", true, text); }

namespace logging {

TRegisterLog& TRegisterLog::i() {
  static TRegisterLog instance;
  return instance;
}

void TRegisterLog::SetProperties(std::shared_ptr<ILogScreenView> pCompRichEdit,
                                 const fs::path& pPathLogFiles, const std::string& pFileName,
                                 int pQuantMaxLogs, platform::EventLoop* uiLoop) {
  TRegisterLog& self = i();
  // Declared before the lock, so it is destroyed after the lock is released. With no view given it
  // stays empty, and the swap below ends the previous subscription.
  LogFeed::Subscription screen;
  if (pCompRichEdit) screen = self.feed_.subscribe(std::move(pCompRichEdit), uiLoop);
  std::lock_guard lock(self.propertiesLock_);
  self.props_ = Properties{pPathLogFiles, pFileName, std::max(pQuantMaxLogs, 0)};
  std::swap(self.screen_, screen);  // the old view is let go outside the lock
}

// Clears the folder first, so that a later line finds none set and opens no file; the feed and the
// clock stay as they are.
void TRegisterLog::myFree() {
  TRegisterLog& self = i();
  LogFeed::Subscription screen;
  {
    std::lock_guard lock(self.propertiesLock_);
    self.props_ = Properties{};
    std::swap(self.screen_, screen);
  }
  std::lock_guard lock(self.fileLock_);
  self.file_.close();
}

LogFeed& TRegisterLog::feed() { return i().feed_; }

void TRegisterLog::SetClock(Clock clock) {
  TRegisterLog& self = i();
  std::lock_guard lock(self.propertiesLock_);
  self.clock_ = std::move(clock);
}

TRegisterLog::Properties TRegisterLog::properties() const {
  std::lock_guard lock(propertiesLock_);
  return props_;
}

util::DateTime TRegisterLog::now() const {
  // The clock is called on a copy, outside the lock, so it may itself use the register without
  // deadlocking.
  Clock clock;
  {
    std::lock_guard lock(propertiesLock_);
    clock = clock_;
  }
  return clock ? clock() : util::now();
}

void TRegisterLog::Log(const std::string& pFileName, const std::string& pMessage, bool pDanger) {
  TRegisterLog& self = i();
  const Properties p = self.properties();
  // One reading serves both the stamp and the file name, so a line stamped 23:59:59 goes to that
  // day's file even if written after midnight.
  const util::DateTime when = self.now();
  const std::string stamp = timeStamp(when);

  std::exception_ptr fileError;
  try {
    self.writeToFile(p, when, stamp + "  " + pMessage + "\r\n");
  } catch (...) {
    fileError = std::current_exception();
  }
  // On the screen all the same: a full disk is when its lines matter most.
  self.feed_.publish(stamp + "  [" + pFileName + "] " + pMessage, pDanger);
  if (fileError) std::rethrow_exception(fileError);
}

fs::path TRegisterLog::logFileName(const Properties& p, util::DateTime when) const {
  if (p.folder.empty()) return {};
  std::error_code ec;
  if (!fs::is_directory(p.folder, ec)) fs::create_directories(p.folder, ec);
  // The folder's presence decides, not the result of creating it: another process may have made it
  // in between. An empty path tells writeToFile to skip the line.
  if (!fs::is_directory(p.folder, ec)) return {};
  return dayFile(p, when);
}

fs::path TRegisterLog::currentLogFileName() {
  TRegisterLog& self = i();
  return self.logFileName(self.properties(), self.now());
}

void TRegisterLog::writeToFile(const Properties& p, util::DateTime when, const std::string& line) {
  std::lock_guard lock(fileLock_);
  // The usual case passes straight to append; a new day, changed settings, a deleted file or an
  // earlier write error leads to reopening.
  if (p.folder.empty() || !file_.isOpenAs(dayFile(p, when))) {
    file_.close();
    const fs::path file = logFileName(p, when);
    if (file.empty()) return;
    std::error_code ec;
    // Cleaning up only for a file that does not exist yet spares a folder scan on each reopening,
    // and the new file is not among those counted.
    if (!fs::exists(file, ec)) deleteOldLogs(p);
    file_.open(file);
  }
  file_.append(line);
}

void TRegisterLog::deleteOldLogs(const Properties& p) {
  std::error_code ec;
  if (!fs::is_directory(p.folder, ec)) return;
  const std::vector<TRecNameDate> files = LoadDirectorySorted(p.folder, p.prefix + "*.log");
  // Also keeps the unsigned subtraction below from wrapping. With 8 files and a limit of 5, the
  // excess is 3 and the three oldest, at the front of the list, go.
  if (files.size() <= static_cast<size_t>(p.maxFiles)) return;
  const size_t excess = files.size() - static_cast<size_t>(p.maxFiles);
  for (size_t k = 0; k < excess; ++k) fs::remove(files[k].Name, ec);  // failures are skipped
}

std::vector<TRecNameDate> TRegisterLog::LoadDirectorySorted(const fs::path& folder,
                                                            const std::string& mask) {
  std::vector<TRecNameDate> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    if (!matchesMask(entry.path().filename().string(), mask)) continue;
    // Separate from ec, which ends the loop: one file that cannot be examined must not cut the
    // scan short.
    std::error_code entryEc;
    if (entry.is_directory(entryEc)) continue;
    const auto written = entry.last_write_time(entryEc);
    if (entryEc) continue;  // vanished meanwhile
    found.push_back(TRecNameDate{entry.path().string(),
                                 util::utcToLocal(floor<milliseconds>(file_clock::to_sys(written))),
                                 written});
  }
  std::sort(found.begin(), found.end(), [](const TRecNameDate& a, const TRecNameDate& b) {
    // Equal write times fall back to the name, which keeps the order the same from run to run.
    return a.WriteTime != b.WriteTime ? a.WriteTime < b.WriteTime : a.Name < b.Name;
  });
  return found;
}

}  // namespace logging
