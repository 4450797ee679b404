#pragma once
// Runs the program under test as a child process with an environment of the
// test's choosing, its output kept in files.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class ChildProcess {
 public:
  // Variables of ours the child never inherits from the test's environment.
  static constexpr const char* kDropped[] = {
      "NOTIFY_SOCKET",          "KOVA_SYSTEMD_UNIT_DIR", "KOVA_LOG_DIR",      "KOVA_COMMON_APPDATA",
      "KOVA_TEST_RECONNECT_MS", "KOVA_TEST_DB_PROBE_MS", "KOVA_CONSOLE_PORT", "KOVA_METRICS_PORT"};

  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env,
               const std::filesystem::path& outputDir)
      : stdout_(outputDir / "stdout.txt"), stderr_(outputDir / "stderr.txt") {
    std::vector<std::string> argStore{program.string()};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool drop = env.count(name) > 0;
      for (const char* d : kDropped) drop = drop || name == d;
      if (!drop) envStore.push_back(entry);
    }
    for (const auto& [name, value] : env) envStore.push_back(name + "=" + value);
    // No metrics server unless the test asks for one: tests run side by side.
    if (!env.count("KOVA_METRICS_PORT")) envStore.push_back("KOVA_METRICS_PORT=0");
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
      throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
  }

  ~ChildProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) {
    if (!status_) ::kill(pid_, sig);
  }

  // The wait status once the child has ended, or nullopt after the time-out.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

  // Exit code, or -1 when killed / still running after the time-out.
  int exitCode(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto status = waitExit(timeout);
    if (!status || !WIFEXITED(*status)) return -1;
    return WEXITSTATUS(*status);
  }

  std::string out() const { return readFile(stdout_); }
  std::string err() const { return readFile(stderr_); }

  static std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The files of a folder one after another in name order (a log folder's
  // days in date order); a folder not there yet reads as empty.
  static std::string readFolder(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
      files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& f : files) text += readFile(f);
    return text;
  }

 private:
  std::filesystem::path stdout_, stderr_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The children of one test, each with its output in a folder of its own
// (run0, run1, ...) under root.
class ChildLauncher {
 public:
  explicit ChildLauncher(std::filesystem::path root) : root_(std::move(root)) {}

  std::unique_ptr<ChildProcess> launch(const std::filesystem::path& program,
                                       const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env) {
    const std::filesystem::path out = root_ / ("run" + std::to_string(runs_++));
    std::filesystem::create_directories(out);
    return std::make_unique<ChildProcess>(program, args, env, out);
  }

 private:
  const std::filesystem::path root_;
  int runs_ = 0;
};
