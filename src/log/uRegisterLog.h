#pragma once
// The process-wide log register: every component logs through LogInfo,
// LogWarning, LogNotice and LogError. Each line goes to a daily file
// (prefix_yyyymmdd.log, mode 0640) in the configured folder, which keeps a
// bounded number of older files, and to the screen feed (log/LogFeed.h),
// from which screen views and the console's live log read. Logging never waits for a
// reader or for the main loop.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/LogFeed.h"
#include "util/DateTime.h"

// Level bits of activeLogLevels.
inline constexpr uint16_t logLevelInfo = 1;
inline constexpr uint16_t logLevelWarning = 2;
inline constexpr uint16_t logLevelNotice = 4;
inline constexpr uint16_t logLevelError = 8;

// Levels that produce output. INFO and ERROR from program start; the server
// core sets the same two each time it loads a configuration.
inline std::atomic<uint16_t> activeLogLevels{logLevelInfo | logLevelError};

// Source tag every level routine passes to TRegisterLog::Log.
inline const std::string logSourceTag = "TDMTornixRC";

// Level routines. When the level is active they call TRegisterLog::Log with
// logSourceTag and the level's prefix ("[INFO] ", ...). They never throw: a
// line that cannot be written is reported on stderr instead, because they
// are called from catch blocks and destructors.
void LogInfo(const std::string& text);
void LogWarning(const std::string& text);
void LogNotice(const std::string& text);
void LogError(const std::string& text);

namespace logging {

// One file found in the log folder.
struct TRecNameDate {
  std::string Name;                           // full path
  util::DateTime Date;                        // last-write time, local wall clock
  std::filesystem::file_time_type WriteTime;  // the same instant, for exact ordering
};

class TRegisterLog {
 public:
  using Clock = util::Clock;

  // The singleton; the first call creates it.
  static TRegisterLog& i();

  // Screen view (may be empty), log folder (empty: no file output), file name
  // prefix, maximum number of older files kept. The view is subscribed to
  // the screen feed: its lines are posted to uiLoop, or without one handed
  // to it on the logging thread. A later call replaces all of them.
  static void SetProperties(std::shared_ptr<ILogScreenView> pCompRichEdit,
                            const std::filesystem::path& pPathLogFiles,
                            const std::string& pFileName, int pQuantMaxLogs,
                            platform::EventLoop* uiLoop = nullptr);

  // Writes one line: "dd/mm hh:nn:ss" + two blanks + pMessage + CR LF to the
  // day's file, and publishes "dd/mm hh:nn:ss  [" + pFileName + "] " +
  // pMessage on the screen feed. The day's file stays open (reopened when
  // the day or the folder changes); the line is written to it before
  // returning, so none is lost on a stop. Throws std::system_error when the
  // file cannot be opened or written; a folder that cannot be created only
  // loses the line.
  static void Log(const std::string& pFileName, const std::string& pMessage, bool pDanger);

  // Drops the screen view and the folder and closes the file; later lines
  // are not written.
  static void myFree();

  // The screen feed: recent screen lines for any number of readers.
  static LogFeed& feed();

  // Files of folder whose names match mask (* and ?), oldest first; folders
  // are not listed.
  static std::vector<TRecNameDate> LoadDirectorySorted(const std::filesystem::path& folder,
                                                       const std::string& mask);

  // Clock deciding the time stamp and the day of the file (tests inject one).
  // An empty clock restores the local wall clock.
  static void SetClock(Clock clock);

  // Name of the file the next line goes to; empty when there is no folder or
  // it cannot be created.
  static std::filesystem::path currentLogFileName();

 private:
  struct Properties {
    std::filesystem::path folder;
    std::string prefix;
    int maxFiles = 0;
  };

  TRegisterLog() = default;
  Properties properties() const;
  util::DateTime now() const;
  // The day's file in the folder (without creating the folder).
  static std::filesystem::path dayFile(const Properties& p, util::DateTime when);
  // The same, creating the folder; empty when there is none or it cannot be
  // created.
  std::filesystem::path logFileName(const Properties& p, util::DateTime when) const;
  void writeToFile(const Properties& p, util::DateTime when, const std::string& line);
  static void deleteOldLogs(const Properties& p);

  // The day's file, kept open between lines.
  class OpenFile {
   public:
    OpenFile() = default;
    ~OpenFile() { close(); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    // Open as name and still linked in its folder.
    bool isOpenAs(const std::filesystem::path& name) const;
    void open(const std::filesystem::path& name);  // throws std::system_error
    void append(const std::string& line);          // throws std::system_error
    void close() noexcept;

   private:
    int fd_ = -1;
    std::filesystem::path name_;
  };

  LogFeed feed_;
  mutable std::mutex propertiesLock_;  // guards props_, screen_ and clock_
  Properties props_;
  LogFeed::Subscription screen_;
  Clock clock_;
  std::mutex fileLock_;  // serialises file writes and the clean-up; guards file_
  OpenFile file_;
};

}  // namespace logging
