/*
 * Checks how SIGINT and SIGTERM are masked in threads and in spawned programs. Threads made by
 * startThread report their own mask, which must block both signals while the creating thread's
 * mask stays open. The second test spawns a program from a thread that blocks them and reads the
 * signal state the kernel shows for it. Masks belong to a thread but SIGPIPE's disposition to the
 * whole process, so that test does its blocking in a short-lived thread and restores SIGPIPE
 * itself.
 */
#include "platform/StopSignals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include "support/SignalStatus.h"
#include "support/TestServers.h"

namespace {

bool blockedHere(int sig) {
  sigset_t mask;
  // With a null new set the call changes nothing and only reads the calling thread's mask;
  // SIG_BLOCK is then ignored.
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

struct StopSignalsSeen {
  bool sigint = false;
  bool sigterm = false;
};

StopSignalsSeen blockedInThisThread() { return {blockedHere(SIGINT), blockedHere(SIGTERM)}; }

template <class ThreadType>
StopSignalsSeen seenByStartedThread() {
  StopSignalsSeen seen;
  // The lambda writes to a local of this function, so the join must come before the result is read
  // and before the function returns.
  auto thread = platform::startThread<ThreadType>([&seen] { seen = blockedInThisThread(); });
  thread.join();
  return seen;
}

}  // namespace

TEST(StopSignals,
     threads_are_started_with_the_stop_signals_blocked_and_the_creator_keeps_its_mask) {
  // Both threads have started and finished before the loop body runs, so the creator's mask is
  // checked after both kinds of start.
  for (const auto& seen :
       {seenByStartedThread<std::thread>(), seenByStartedThread<std::jthread>()}) {
    EXPECT_TRUE(seen.sigint);
    EXPECT_TRUE(seen.sigterm);
  }
  const auto creator = blockedInThisThread();
  EXPECT_FALSE(creator.sigint) << "the creating thread must still take SIGINT";
  EXPECT_FALSE(creator.sigterm) << "the creating thread must still take SIGTERM";
}

TEST(StopSignals, a_program_spawned_from_a_blocking_thread_starts_with_a_clean_signal_state) {
  testsupport::TempDir dir;
  const std::string out = (dir.path() / "status").string();
  // The spawning thread blocks the stop signals and ignores SIGPIPE, as the
  // server's workers do.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  pid_t pid = -1;
  int rc = 0;
  std::thread([&] {
    const platform::StopSignalsBlocked blocked;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to a file, which can be read after the program has ended.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const platform::CleanSpawnAttributes attributes;
    char cat[] = "/bin/cat";
    // The program opens this path itself, so /proc/self is the spawned process and not the test.
    char status[] = "/proc/self/status";
    char* argv[] = {cat, status, nullptr};
    rc = posix_spawn(&pid, argv[0], &actions, attributes.get(), argv, environ);
    posix_spawn_file_actions_destroy(&actions);
  }).join();
  // Restored before the assertions, because a failed ASSERT leaves the test and SIGPIPE would stay
  // ignored for later ones.
  sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_EQ(rc, 0);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);

  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(testsupport::signalSet(text, "SigBlk"), 0U) << text;
  const auto ignored = testsupport::signalSet(text, "SigIgn");
  ASSERT_TRUE(ignored) << text;
  EXPECT_FALSE(testsupport::hasSignal(*ignored, SIGPIPE)) << "SIGPIPE stays ignored";
}
