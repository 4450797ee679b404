#pragma once
// Collects the log register's lines for a test (as a screen view) and makes
// them searchable. Lines reach it on the logging thread, or on the loop when
// one is given.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/uRegisterLog.h"

class LogCapture : public logging::ILogScreenView {
 public:
  void appendLine(const std::string& line, bool) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  bool contains(const std::string& text) const { return count(text) > 0; }
  // Position of the first line holding text after position from; -1 if none.
  int indexOf(const std::string& text, int from = 0) const {
    std::lock_guard lock(mutex_);
    for (int i = std::max(from, 0); i < static_cast<int>(lines_.size()); ++i)
      if (lines_[i].find(text) != std::string::npos) return i;
    return -1;
  }
  std::string dump() const {
    std::string all;
    for (const auto& l : lines()) all += l + "\n";
    return all;
  }

  // Installs a fresh capture as the register's only output.
  static std::shared_ptr<LogCapture> install(platform::EventLoop* loop = nullptr) {
    auto capture = std::make_shared<LogCapture>();
    logging::TRegisterLog::SetProperties(capture, {}, "test", 0, loop);
    return capture;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};
