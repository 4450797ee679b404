#include "log/uRegisterLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <system_error>

#include "platform/EventLoop.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// "dd/mm hh:nn:ss"
std::string timeStamp(util::DateTime when) { return util::formatDateTime("dd/mm hh:nn:ss", when); }

// "yyyymmdd"
std::string dayStamp(util::DateTime when) { return util::formatDateTime("yyyymmdd", when); }

// Wildcard match with '*' (any run) and '?' (any one character).
bool matchesMask(std::string_view name, std::string_view mask) {
  size_t n = 0, m = 0, starMask = std::string_view::npos, starName = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      starMask = m++;
      starName = n;
    } else if (starMask != std::string_view::npos) {
      m = starMask + 1;
      n = ++starName;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

[[noreturn]] void throwIoError(const std::string& what, const fs::path& file) {
  throw std::system_error(errno, std::generic_category(), what + " " + file.string());
}

void appendLine(const fs::path& file, const std::string& line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throwIoError("cannot open log file", file);
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int saved = errno;
      ::close(fd);
      errno = saved;
      throwIoError("cannot write log file", file);
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  if (::close(fd) != 0) throwIoError("cannot close log file", file);
}

void logAtLevel(uint16_t level, const char* prefix, bool danger, const std::string& text) {
  if ((activeLogLevels.load(std::memory_order_relaxed) & level) == 0) return;
  try {
    TRegisterLog::Log(logSourceTag, prefix + text, danger);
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

TRegisterLog& TRegisterLog::i() {
  static TRegisterLog instance;
  return instance;
}

void TRegisterLog::SetProperties(std::shared_ptr<ILogScreenView> pCompRichEdit,
                                 const fs::path& pPathLogFiles, const std::string& pFileName,
                                 int pQuantMaxLogs, platform::EventLoop* uiLoop) {
  TRegisterLog& self = i();
  std::lock_guard lock(self.propertiesLock_);
  self.props_ = Properties{std::move(pCompRichEdit), uiLoop, pPathLogFiles, pFileName,
                           std::max(pQuantMaxLogs, 0)};
}

void TRegisterLog::myFree() {
  TRegisterLog& self = i();
  std::lock_guard lock(self.propertiesLock_);
  self.props_ = Properties{};
}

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
  const util::DateTime when = self.now();
  const std::string stamp = timeStamp(when);

  self.writeToFile(p, when, stamp + "  " + pMessage + "\r\n");

  if (!p.screen) return;
  const std::string screenLine = stamp + "  [" + pFileName + "] " + pMessage;
  ILogScreenView& view = *p.screen;
  if (p.uiLoop == nullptr) {
    view.appendLine(screenLine, pDanger);
    return;
  }
  try {
    p.uiLoop->invoke([&] { view.appendLine(screenLine, pDanger); });
  } catch (const std::future_error&) {
    // The loop was destroyed before it ran the line: the screen is gone.
  }
}

fs::path TRegisterLog::logFileName(const Properties& p, util::DateTime when) const {
  if (p.folder.empty()) return {};
  std::error_code ec;
  if (!fs::is_directory(p.folder, ec)) fs::create_directories(p.folder, ec);
  if (!fs::is_directory(p.folder, ec)) return {};
  return p.folder / (p.prefix + "_" + dayStamp(when) + ".log");
}

fs::path TRegisterLog::currentLogFileName() {
  TRegisterLog& self = i();
  return self.logFileName(self.properties(), self.now());
}

void TRegisterLog::writeToFile(const Properties& p, util::DateTime when, const std::string& line) {
  const fs::path file = logFileName(p, when);
  if (file.empty()) return;
  std::lock_guard lock(fileLock_);
  std::error_code ec;
  if (!fs::exists(file, ec)) deleteOldLogs(p);
  appendLine(file, line);
}

void TRegisterLog::deleteOldLogs(const Properties& p) {
  std::error_code ec;
  if (!fs::is_directory(p.folder, ec)) return;
  const std::vector<TRecNameDate> files = LoadDirectorySorted(p.folder, p.prefix + "*.log");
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
    std::error_code entryEc;
    if (entry.is_directory(entryEc)) continue;
    const auto written = entry.last_write_time(entryEc);
    if (entryEc) continue;  // vanished meanwhile
    found.push_back(TRecNameDate{entry.path().string(),
                                 util::utcToLocal(floor<milliseconds>(file_clock::to_sys(written))),
                                 written});
  }
  std::sort(found.begin(), found.end(), [](const TRecNameDate& a, const TRecNameDate& b) {
    return a.WriteTime != b.WriteTime ? a.WriteTime < b.WriteTime : a.Name < b.Name;
  });
  return found;
}
