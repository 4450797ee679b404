#pragma once
// The console's screen log: the lines of the log register's screen view,
// kept for the page's live log stream.
//
// This is the one place the console meets the log register: it is handed to
// TRegisterLog::SetProperties as the screen view and receives each screen
// line with its danger flag. The view rule of the register's screen applies
// here: when it holds more than kMaxLines lines and a new one comes, it first
// keeps only its first kKeepLines lines (the newest go), then appends.
//
// Readers (one per open stream) ask for what they have not seen yet and wait
// for more; close() wakes them for good.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "log/uRegisterLog.h"

namespace host {

class TConsoleLogFeed : public logging::ILogScreenView {
 public:
  static constexpr std::size_t kMaxLines = 1000;
  static constexpr std::size_t kKeepLines = 300;

  struct TLine {
    std::string text;
    bool danger = false;
  };

  // Where a reader stands: the lines it has and the trims it has seen.
  struct TCursor {
    std::size_t lines = 0;
    std::uint64_t trims = 0;
  };

  // What a reader gets: whether the view was trimmed since its cursor (it
  // then keeps its first kKeepLines lines) and the lines that follow.
  struct TUpdate {
    bool trimmed = false;
    std::vector<TLine> lines;
    bool closed = false;
  };

  // A line holding line breaks is several view lines.
  void appendLine(const std::string& line, bool danger) override;

  // Waits up to timeout for anything past cursor, then returns it and
  // advances cursor.
  TUpdate next(TCursor& cursor, std::chrono::milliseconds timeout);

  void close();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TLine> view_;
  std::uint64_t trims_ = 0;
  bool closed_ = false;
};

}  // namespace host
