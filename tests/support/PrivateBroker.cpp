/*
 * Runs mosquitto as a child process with its configuration, password file and log in a temporary
 * directory. The constructor writes the configuration; start() spawns the broker and polls the
 * port until it answers. pid_ carries the state: it is positive while a child is held, and goes
 * back to -1 once the child has been reaped or could not be spawned. start(), stop() and kill()
 * return early when there is nothing to do, so repeated calls do no harm.
 */
#include "support/PrivateBroker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {
namespace {

std::string mosquittoBinary() {
  const std::string configured = mqttServer().mosquittoBin;
  return configured.empty() ? "/usr/sbin/mosquitto" : configured;
}

// Runs a program to its end with stdout/stderr into `output`; its exit code.
int runProgram(const std::vector<std::string>& args, const std::string& output) {
  std::vector<char*> argv;
  // The pointers lead into args, which must stay alive until the spawn. The cast only satisfies
  // the signature; the strings are not modified.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // Must follow the open above: descriptor 2 becomes a copy of 1, which by then is the output
  // file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // Searches PATH, as the program may be given by bare name. Errors come back as the return value,
  // not through errno.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot run " + args[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal gives -1, so a caller comparing with 0 sees a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool acceptsConnections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A file that cannot be opened yields an empty string, so output() also works before the first
// start.
std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

PrivateBroker::PrivateBroker() : PrivateBroker(Options{}) {}

PrivateBroker::PrivateBroker(Options options) : options_(std::move(options)) { writeConfig(); }

PrivateBroker::~PrivateBroker() {
  try {
    stop();
  } catch (...) {
  }
}

void PrivateBroker::writeConfig() {
  const auto passwordFile = dir_.path() / "passwords";
  if (!options_.username.empty()) {
    // Without its create option mosquitto_passwd only updates an existing file, so an empty one is
    // made first.
    std::ofstream(passwordFile).close();
    if (runProgram(
            {"mosquitto_passwd", "-b", passwordFile.string(), options_.username, options_.password},
            (dir_.path() / "passwd.log").string()) != 0)
      throw std::runtime_error("mosquitto_passwd failed: " + readFile(dir_.path() / "passwd.log"));
  }
  std::ofstream conf(dir_.path() / "mosquitto.conf");
  conf << "per_listener_settings false\n"
       << "persistence false\n"
       << "log_dest stderr\n"
       << "log_type error\n"
       << "log_type warning\n"
       << "max_queued_messages 100000\n";
  // Started as root, mosquitto would switch to an unprivileged user, who may not be able to reach
  // the files in this directory.
  if (::geteuid() == 0) conf << "user root\n";
  if (options_.username.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    conf << "allow_anonymous false\n"
         << "password_file " << passwordFile.string() << "\n";
  }
  conf << "listener " << port() << " 127.0.0.1\n";
}

void PrivateBroker::start() {
  if (running()) return;
  const std::string binary = mosquittoBinary();
  const std::string conf = (dir_.path() / "mosquitto.conf").string();
  const std::string log = (dir_.path() / "mosquitto.log").string();
  std::vector<std::string> args = {binary, "-c", conf};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // After a failed spawn the value of pid_ is not defined, and running() would take a positive
    // one for a live broker.
    pid_ = -1;
    throw std::runtime_error("cannot start " + binary);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!acceptsConnections(port())) {
    int status = 0;
    // Notices a broker that died, for example over its configuration, without waiting out the 10
    // seconds. This call has also reaped the child, so pid_ is cleared before throwing; a later
    // stop() could otherwise signal a process that got the same number.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("mosquitto exited at start: " + output());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // Ends the silent broker first, so that the exception leaves no child behind.
      stop();
      throw std::runtime_error("mosquitto does not listen on port " + std::to_string(port()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void PrivateBroker::stop() {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  // With WNOHANG, 0 means the child is still running; any other result ends the loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Cleared only after the wait, so running() stays true until the process is gone and its port
  // can be taken again.
  pid_ = -1;
}

void PrivateBroker::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // May block without a time limit, because SIGKILL cannot be caught or ignored.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void PrivateBroker::restart() {
  stop();
  start();
}

// The log is opened for appending, so after a restart it holds the output of the earlier runs too.
std::string PrivateBroker::output() const { return readFile(dir_.path() / "mosquitto.log"); }

}  // namespace testsupport
