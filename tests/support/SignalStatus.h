#pragma once
// The signal sets the kernel shows for a process or thread in
// /proc/.../status: "SigBlk" (blocked), "SigIgn" (ignored), as bit sets
// where signal n is bit n - 1.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

inline std::optional<std::uint64_t> signalSet(const std::string& statusText,
                                              const std::string& field) {
  std::istringstream lines(statusText);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(field + ":", 0) == 0)
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  return std::nullopt;
}

inline bool hasSignal(std::uint64_t set, int sig) { return ((set >> (sig - 1)) & 1U) != 0; }

struct TaskSignals {
  pid_t tid = 0;
  std::string name;
  std::uint64_t blocked = 0;
};

// Every thread of process pid that is still there while it is read.
inline std::vector<TaskSignals> taskSignals(pid_t pid) {
  std::vector<TaskSignals> tasks;
  std::error_code ec;
  const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::ifstream status(entry.path() / "status");
    const std::string text((std::istreambuf_iterator<char>(status)),
                           std::istreambuf_iterator<char>());
    const auto blocked = signalSet(text, "SigBlk");
    if (!blocked) continue;  // ended meanwhile
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    tasks.push_back(
        {static_cast<pid_t>(std::stol(entry.path().filename().string())), name, *blocked});
  }
  return tasks;
}

}  // namespace testsupport
