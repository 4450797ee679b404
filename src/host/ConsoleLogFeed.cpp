/*
 * Splits incoming log text into view lines under one mutex and hands each reader the tail beyond
 * its own cursor, waking waiters through a condition variable. Readers share the stored lines but
 * own their cursors, so one does not consume another's lines. A trim counter tells a reader that
 * its line count no longer matches the view.
 */
#include "host/ConsoleLogFeed.h"

namespace host {

void TConsoleLogFeed::appendLine(const std::string& line, bool danger) {
  {
    std::lock_guard lock(mutex_);
    std::size_t begin = 0;
    while (true) {
      std::size_t end = line.find('\n', begin);
      std::string part = line.substr(begin, end == std::string::npos ? end : end - begin);
      if (!part.empty() && part.back() == '\r') part.pop_back();
      if (view_.size() > kMaxLines) {
        view_.resize(kKeepLines);
        ++trims_;
      }
      view_.push_back({std::move(part), danger});
      if (end == std::string::npos) break;
      begin = end + 1;
    }
  }
  changed_.notify_all();
}

TConsoleLogFeed::TUpdate TConsoleLogFeed::next(TCursor& cursor, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] {
    return closed_ || cursor.trims != trims_ || cursor.lines < view_.size();
  });
  TUpdate update;
  update.closed = closed_;
  // A reader at 1000 lines when the view was cut to 300 resumes at 300; one at 200 stays there, as
  // the first 300 are untouched by a trim.
  if (cursor.trims != trims_) {
    update.trimmed = true;
    cursor.trims = trims_;
    if (cursor.lines > kKeepLines) cursor.lines = kKeepLines;
  }
  if (cursor.lines > view_.size()) cursor.lines = view_.size();
  update.lines.assign(view_.begin() + static_cast<std::ptrdiff_t>(cursor.lines), view_.end());
  cursor.lines = view_.size();
  return update;
}

void TConsoleLogFeed::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::size_t TConsoleLogFeed::size() const {
  std::lock_guard lock(mutex_);
  return view_.size();
}

}  // namespace host
