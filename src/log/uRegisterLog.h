#pragma once
// The process-wide log register: every component logs through LogInfo,
// LogWarning, LogNotice and LogError. Each line goes to a daily file
// (prefix_yyyymmdd.log) in the configured folder, which keeps a bounded
// number of older files, and optionally to a screen view on the main loop.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/DateTime.h"

namespace platform {
class EventLoop;
}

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

// Where screen lines go (the console implements it). appendLine receives the
// whole screen line (without line break) and whether it is an error line; it
// is called on the loop given to SetProperties while the logging thread waits.
class ILogScreenView {
 public:
  virtual ~ILogScreenView() = default;
  virtual void appendLine(const std::string& line, bool danger) = 0;
};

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
  // prefix, maximum number of older files kept. uiLoop is the loop on which
  // the view is called; without one the view is called on the logging thread.
  // A later call replaces all of them.
  static void SetProperties(std::shared_ptr<ILogScreenView> pCompRichEdit,
                            const std::filesystem::path& pPathLogFiles,
                            const std::string& pFileName, int pQuantMaxLogs,
                            platform::EventLoop* uiLoop = nullptr);

  // Writes one line: "dd/mm hh:nn:ss" + two blanks + pMessage + CR LF to the
  // day's file, and "dd/mm hh:nn:ss  [" + pFileName + "] " + pMessage to the
  // screen view. The file is opened, appended and closed before returning.
  // Throws std::system_error when the file cannot be opened or written; a
  // folder that cannot be created only loses the line.
  static void Log(const std::string& pFileName, const std::string& pMessage, bool pDanger);

  // Drops the screen view and the folder; later lines are not written.
  static void myFree();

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
    std::shared_ptr<ILogScreenView> screen;
    platform::EventLoop* uiLoop = nullptr;
    std::filesystem::path folder;
    std::string prefix;
    int maxFiles = 0;
  };

  TRegisterLog() = default;
  Properties properties() const;
  util::DateTime now() const;
  std::filesystem::path logFileName(const Properties& p, util::DateTime when) const;
  void writeToFile(const Properties& p, util::DateTime when, const std::string& line);
  static void deleteOldLogs(const Properties& p);

  mutable std::mutex propertiesLock_;  // guards props_ and clock_
  Properties props_;
  Clock clock_;
  std::mutex fileLock_;  // serialises file writes and the clean-up
};
