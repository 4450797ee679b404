/*
 * Drives the log register and the error rate limiter against a temporary folder and checks the
 * exact bytes that reach the disk. The register is process-wide state behind static calls, so each
 * test relies on the fixture to point it at its own folder first and to free it afterwards. Time
 * moves only when a test stores into the fixture's clock, which the register and the limiter read
 * through callbacks, so no test waits for a real midnight or minute. Results are read back from
 * the day's file, from /proc/self/fd, or from a view that an event loop feeds.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "log/LogRateLimit.h"
#include "log/uRegisterLog.h"
#include "platform/EventLoop.h"
#include "support/CaseName.h"
#include "support/TestServers.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Builds a wall-clock time with no time zone attached, so the expected stamps hold on any machine:
// at(2026, 12, 14, 7, 45, 3) is what the log shows as "14/12 07:45:03".
util::DateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return util::DateTime{local_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} +
                        seconds{s}};
}

// Returns the bytes as stored. A file that cannot be opened gives an empty string instead of an
// error, so a missing file shows up as a failed comparison.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void touch(const fs::path& file, fs::file_time_type when) {
  // The stream is a temporary that is flushed and closed at the end of this statement. The time
  // must be set after that, since a later flush would replace it with the present.
  std::ofstream(file) << "old\r\n";
  fs::last_write_time(file, when);
}

// Splits at each CR LF and leaves the terminators out. For "a\r\nb\r\n" the matches are at 1 and
// 4, start ends at 6, which is the size, and the result is a, b. A tail without CR LF is not
// returned but fails the check below; empty text gives no lines and passes.
std::vector<std::string> splitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t pos; (pos = text.find("\r\n", start)) != std::string::npos; start = pos + 2)
    lines.push_back(text.substr(start, pos - start));
  EXPECT_EQ(start, text.size()) << "text does not end with CR LF";
  return lines;
}

const std::string prefix = "KovaResumoConsolidadoSvc";

// The files under folder this process holds open.
std::set<fs::path> openFilesUnder(const fs::path& folder) {
  std::set<fs::path> open;
  std::error_code ec;
  // Each entry is a link to what the descriptor refers to. A failure to open this directory gives
  // an empty set, and a descriptor closed between the listing and the reading of its link is
  // skipped through linkEc. Only direct children of folder match, because the whole parent path is
  // compared.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkEc;
    const fs::path target = fs::read_symlink(fd.path(), linkEc);
    if (!linkEc && target.parent_path() == folder) open.insert(target);
  }
  return open;
}

class RegisterLog : public ::testing::Test {
 protected:
  // Hands the register a callback that reads clock_ whenever it is called, so storing a new time
  // affects the lines logged after it. The last property, 30, is how many older files survive a
  // cleanup. The log folder does not exist yet at this point; the first line written creates it.
  void SetUp() override {
    clock_ = at(2026, 12, 14, 7, 45, 3);
    logging::TRegisterLog::SetClock([this] { return clock_.load(); });
    logging::TRegisterLog::SetProperties(nullptr, folder(), prefix, 30);
  }
  // The register outlives the fixture, so the callback holding this must be taken away before the
  // fixture is destroyed. The level mask is global too and is put back so that a test that changes
  // it cannot affect the next.
  void TearDown() override {
    logging::TRegisterLog::myFree();
    logging::TRegisterLog::SetClock({});
    activeLogLevels = logLevelInfo | logLevelError;
  }
  fs::path folder() const { return dir_.path() / "Log"; }
  fs::path todaysFile() const { return folder() / (prefix + "_20261214.log"); }

  testsupport::TempDir dir_;
  // Atomic because logging threads and the limiter's own thread read it while the test may be
  // storing a new time.
  std::atomic<util::DateTime> clock_;
};

TEST_F(RegisterLog, writes_time_stamp_two_blanks_level_prefix_and_crlf_to_the_days_file) {
  LogInfo("Ready to start ;)");
  // Still the same day, so the second line joins the first file although its own stamp has moved
  // on.
  clock_ = at(2026, 12, 14, 23, 59, 59);
  LogError("Thread raise db error!");

  EXPECT_EQ(readFile(todaysFile()),
            "14/12 07:45:03  [INFO] Ready to start ;)\r\n"
            "14/12 23:59:59  [ERROR] Thread raise db error!\r\n");
}

TEST_F(RegisterLog, writes_text_as_utf8_bytes) {
  LogInfo("Servidor não disponível");
  // The letters ã and í are the byte pairs C3 A3 and C3 AD. A hex escape takes in every hex digit
  // that follows, so these end correctly only because o and v are not hex digits.
  EXPECT_EQ(readFile(todaysFile()),
            "14/12 07:45:03  [INFO] Servidor n\xC3\xA3o dispon\xC3\xADvel\r\n");
}

TEST_F(RegisterLog, first_line_after_midnight_goes_to_a_new_file) {
  LogInfo("before");
  clock_ = at(2026, 12, 15, 0, 0, 1);
  LogInfo("after");
  EXPECT_EQ(readFile(todaysFile()), "14/12 07:45:03  [INFO] before\r\n");
  EXPECT_EQ(readFile(folder() / (prefix + "_20261215.log")), "15/12 00:00:01  [INFO] after\r\n");
}

TEST_F(RegisterLog, days_file_stays_open_until_the_day_changes_or_the_register_is_freed) {
  LogInfo("one");
  EXPECT_EQ(openFilesUnder(folder()), std::set<fs::path>{todaysFile()});
  LogInfo("two");
  // Read while the register still holds the file open, so each line must have left its buffers by
  // the time the log call returns.
  EXPECT_EQ(readFile(todaysFile()),
            "14/12 07:45:03  [INFO] one\r\n"
            "14/12 07:45:03  [INFO] two\r\n");

  const fs::path tomorrow = folder() / (prefix + "_20261215.log");
  clock_ = at(2026, 12, 15, 0, 0, 0);
  LogInfo("three");
  // Comparing the whole set shows both that the new day's file is open and that the descriptor of
  // the previous day was closed.
  EXPECT_EQ(openFilesUnder(folder()), std::set<fs::path>{tomorrow});
  EXPECT_EQ(readFile(tomorrow), "15/12 00:00:00  [INFO] three\r\n");

  // Removed meanwhile (by hand or by a rotation): the next line makes it anew.
  fs::remove(tomorrow);
  // On Linux a removed file stays writable through an open descriptor, so writing on would succeed
  // and the line would vanish with the nameless file. The register has to notice that the name is
  // gone; the new file then holds this line alone.
  LogInfo("four");
  EXPECT_EQ(readFile(tomorrow), "15/12 00:00:00  [INFO] four\r\n");

  logging::TRegisterLog::myFree();
  EXPECT_TRUE(openFilesUnder(folder()).empty());
}

TEST_F(RegisterLog, warning_and_notice_levels_write_nothing) {
  // The info and error bits together are compared with a plain number, so renumbering the level
  // flags shows up here. It also relies on teardown having restored the mask after earlier tests.
  EXPECT_EQ(activeLogLevels.load(), 9);
  LogWarning("w");
  LogNotice("n");
  EXPECT_FALSE(fs::exists(todaysFile()));
}

TEST_F(RegisterLog, message_with_crlf_becomes_several_lines_only_the_first_stamped) {
  // The stamp is put once per call, not per line. Whoever reads the log back has to take a line
  // without a stamp as the continuation of the one above it.
  LogInfo("first\r\nsecond\r\nthird");
  const auto lines = splitCrLf(readFile(todaysFile()));
  EXPECT_EQ(lines, (std::vector<std::string>{"14/12 07:45:03  [INFO] first", "second", "third"}));
}

TEST_F(RegisterLog, without_folder_nothing_is_written_and_no_error) {
  logging::TRegisterLog::SetProperties(nullptr, "", prefix, 30);
  // Log is called directly because the level routines swallow write errors, and behind them this
  // check would prove nothing.
  EXPECT_NO_THROW(logging::TRegisterLog::Log(logSourceTag, "lost", false));
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(RegisterLog, folder_that_cannot_be_created_loses_the_line_without_error) {
  // A regular file stands where a parent folder is needed, so creating the folder fails for every
  // user, root included, which permission bits would not ensure.
  const fs::path blocker = dir_.path() / "a-file";
  std::ofstream(blocker) << "x";
  logging::TRegisterLog::SetProperties(nullptr, blocker / "Log", prefix, 30);
  EXPECT_TRUE(logging::TRegisterLog::currentLogFileName().empty());
  EXPECT_NO_THROW(logging::TRegisterLog::Log(logSourceTag, "lost", false));
  EXPECT_NO_THROW(LogError("lost too"));
  EXPECT_EQ(readFile(blocker), "x");
}

TEST_F(RegisterLog, creates_missing_folder_with_its_parents) {
  logging::TRegisterLog::SetProperties(nullptr, dir_.path() / "a" / "b" / "Log", prefix, 30);
  LogInfo("x");
  EXPECT_TRUE(fs::exists(dir_.path() / "a" / "b" / "Log" / (prefix + "_20261214.log")));
}

TEST_F(RegisterLog, write_failure_raises_from_log_but_not_from_level_routines) {
  fs::create_directories(todaysFile());  // the day's file name is taken by a folder
  // Unlike a folder that cannot be made, a file that cannot be opened is an error that Log passes
  // on. The level routines catch it, so program code that logs through them is not interrupted by
  // a full or broken disk.
  EXPECT_THROW(logging::TRegisterLog::Log(logSourceTag, "x", false), std::system_error);
  EXPECT_NO_THROW(LogInfo("x"));
  EXPECT_NO_THROW(LogError("x"));
}

TEST_F(RegisterLog, new_day_keeps_the_newest_older_files_of_its_prefix_only) {
  fs::create_directories(folder());
  // File k gets the age base + (40 - k) days: k = 0 is 60 days old and k = 39 is 99 days old, so a
  // higher number means an older file. Numbering from 100 keeps the names equally long, which
  // makes name order the exact reverse of age.
  const auto base = fs::file_time_type::clock::now() - hours(24 * 100);
  // An empty folder named like a log file, older than every file: were it
  // listed it would be the first one deleted.
  const fs::path subFolder = folder() / (prefix + "_folder.log");
  fs::create_directory(subFolder);
  fs::last_write_time(subFolder, base - hours(24));
  std::vector<fs::path> older;
  for (int k = 0; k < 40; ++k) {
    older.push_back(folder() / (prefix + "_old" + std::to_string(100 + k) + ".log"));
    // Names run against age so ordering by name would pick the wrong ones.
    touch(older.back(), base + hours(24 * (40 - k)));
  }
  // Differs from the tested prefix in one late letter. Its 35 files are more than the 30 allowed,
  // so a cleanup matching too loosely would delete some of them.
  const std::string otherPrefix = "KovaResumoConsolidadeSvc";
  for (int k = 0; k < 35; ++k)
    touch(folder() / (otherPrefix + "_" + std::to_string(k) + ".log"), base + hours(k));

  LogInfo("first line of the day");

  const auto mine = logging::TRegisterLog::LoadDirectorySorted(folder(), prefix + "*.log");
  // The 30 older files kept plus the one just created, which is the newest and therefore last in
  // the list.
  EXPECT_EQ(mine.size(), 31u);
  EXPECT_EQ(mine.back().Name, todaysFile().string());
  for (int k = 0; k < 40; ++k)
    EXPECT_EQ(fs::exists(older[k]), k < 30) << older[k];  // the 10 oldest are k = 30..39
  EXPECT_EQ(logging::TRegisterLog::LoadDirectorySorted(folder(), otherPrefix + "*.log").size(),
            35u);
  EXPECT_TRUE(fs::is_directory(subFolder));
}

TEST_F(RegisterLog, cleanup_runs_only_when_the_days_file_is_created) {
  // With a limit of 0 every older file goes as soon as a cleanup runs, so a surviving file proves
  // that none ran.
  logging::TRegisterLog::SetProperties(nullptr, folder(), prefix, 0);
  LogInfo("creates the file");
  const fs::path late = folder() / (prefix + "_late.log");
  touch(late, fs::file_time_type::clock::now() - hours(48));
  LogInfo("appends");
  EXPECT_TRUE(fs::exists(late));
  // The day change creates a file and so triggers the cleanup. It removes the late file and also
  // the previous day's file, which the register itself held open until now, leaving only the new
  // one.
  clock_ = at(2026, 12, 15, 0, 0, 0);
  LogInfo("next day");
  EXPECT_FALSE(fs::exists(late));
  EXPECT_FALSE(fs::exists(todaysFile()));
  EXPECT_EQ(logging::TRegisterLog::LoadDirectorySorted(folder(), prefix + "*.log").size(), 1u);
}

TEST_F(RegisterLog, lists_matching_files_oldest_first_with_local_last_write_time) {
  const char* oldTz = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer getenv returned. Later oldTz
  // serves only to tell an unset variable from an empty one.
  const std::string savedTz = oldTz ? oldTz : "";
  setenv("TZ", "BRT3", 1);  // UTC-3 all year
  tzset();
  fs::create_directories(folder());
  // 11:05:09 UTC, which at three hours behind is 08:05:09 local, the time expected in the listing
  // below.
  const auto utc = sys_days{2024y / 3 / 11} + hours(11) + minutes(5) + seconds(9);
  const auto fileTime = [&](seconds offset) {
    return file_clock::from_sys(time_point_cast<file_clock::duration>(utc + offset));
  };
  // By time the order is c, b, a, which is not the order of the names. The text file fails the
  // pattern by its ending, y_a.log by its beginning, and x_dir.log matches but is a folder.
  touch(folder() / "x_b.log", fileTime(seconds(0)));
  touch(folder() / "x_a.log", fileTime(seconds(60)));
  touch(folder() / "x_c.log", fileTime(seconds(-60)));
  touch(folder() / "x_c.txt", fileTime(seconds(-120)));
  touch(folder() / "y_a.log", fileTime(seconds(-120)));
  fs::create_directory(folder() / "x_dir.log");

  const auto list = logging::TRegisterLog::LoadDirectorySorted(folder(), "x_*.log");

  // The zone is restored before the first ASSERT, because a failing ASSERT leaves the function at
  // once and would hand the changed zone to the tests that follow.
  if (oldTz)
    setenv("TZ", savedTz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, (folder() / "x_c.log").string());
  EXPECT_EQ(list[1].Name, (folder() / "x_b.log").string());
  EXPECT_EQ(list[2].Name, (folder() / "x_a.log").string());
  EXPECT_EQ(list[1].Date, at(2024, 3, 11, 8, 5, 9));
}

TEST_F(RegisterLog, lines_of_concurrent_threads_never_interleave) {
  constexpr int threads = 8;
  constexpr int linesEach = 300;
  // Makes each line over 200 bytes long, so that writes cut into each other would break the
  // pattern checked below.
  const std::string filler(200, '#');
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([t, &filler] {
      // The thread number t is captured by value because the loop variable changes while the
      // threads start. The constant linesEach needs no capture.
      for (int n = 0; n < linesEach; ++n)
        LogInfo("thread " + std::to_string(t) + " line " + std::to_string(n) + " " + filler);
    });
  for (auto& w : workers) w.join();

  const auto lines = splitCrLf(readFile(todaysFile()));
  ASSERT_EQ(lines.size(), static_cast<size_t>(threads * linesEach));
  // The whole line must match, so a fragment of another line anywhere in it fails. The digit class
  // 0-7 and the count 200 follow from threads and filler and must change with them.
  const std::regex shape("14/12 07:45:03  \\[INFO\\] thread ([0-7]) line ([0-9]+) #{200}");
  std::set<std::pair<int, int>> seen;
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
  }
  // 8 times 300 gives 2400 lines, and as many distinct pairs of thread and line number, so none
  // was lost and none written twice.
  EXPECT_EQ(seen.size(), static_cast<size_t>(threads * linesEach));
}

// Keeps what the register hands over. The members have no lock: calls are expected on the loop's
// thread, which in these tests is the thread that runs the loop and reads them.
class RecordingView : public logging::ILogScreenView {
 public:
  explicit RecordingView(platform::EventLoop& loop) : loop_(loop) {}
  void appendLine(const std::string& line, bool danger) override {
    // Keeps the answer for the latest call only, which is enough for tests that log a single line.
    onLoopThread = loop_.isLoopThread();
    lines.push_back({line, danger});
  }
  std::vector<std::pair<std::string, bool>> lines;
  bool onLoopThread = false;

 private:
  platform::EventLoop& loop_;
};

TEST_F(RegisterLog, screen_lines_reach_the_view_on_the_loop_without_the_logger_waiting) {
  platform::EventLoop loop;
  auto view = std::make_shared<RecordingView>(loop);
  logging::TRegisterLog::SetProperties(view, folder(), prefix, 30, &loop);

  // The loop is not running yet. A logger that waited for the view would hang in the join below,
  // and the file is read before the loop runs to show that the disk does not depend on the screen.
  std::thread worker([] { LogError("boom"); });
  worker.join();  // returns although nobody runs the loop
  EXPECT_EQ(readFile(todaysFile()), "14/12 07:45:03  [ERROR] boom\r\n");
  ASSERT_TRUE(loop.runUntil([&] { return !view->lines.empty(); }, seconds(10)));

  ASSERT_EQ(view->lines.size(), 1u);
  // The screen line carries the source tag, which the file line leaves out; the flag beside it is
  // true for errors and false for information.
  EXPECT_EQ(view->lines[0].first, "14/12 07:45:03  [TDMTornixRC] [ERROR] boom");
  EXPECT_TRUE(view->lines[0].second);
  EXPECT_TRUE(view->onLoopThread);
  EXPECT_EQ(readFile(todaysFile()), "14/12 07:45:03  [ERROR] boom\r\n");
}

TEST_F(RegisterLog, a_line_the_file_cannot_take_still_reaches_the_screen) {
  platform::EventLoop loop;
  auto view = std::make_shared<RecordingView>(loop);
  logging::TRegisterLog::SetProperties(view, folder(), prefix, 30, &loop);
  fs::create_directories(todaysFile());  // the day's file name is taken by a folder
  EXPECT_NO_THROW(LogError("disk full"));
  ASSERT_TRUE(loop.runUntil([&] { return !view->lines.empty(); }, seconds(10)));
  EXPECT_EQ(view->lines[0].first, "14/12 07:45:03  [TDMTornixRC] [ERROR] disk full");
}

TEST_F(RegisterLog, screen_line_from_the_loop_thread_reaches_the_view_on_the_loop) {
  platform::EventLoop loop;
  auto view = std::make_shared<RecordingView>(loop);
  // An empty folder turns off the file only; the view still gets its lines.
  logging::TRegisterLog::SetProperties(view, "", prefix, 30, &loop);
  // The posted call runs inside runUntil, so here the logger itself is on the loop's thread.
  // Waiting for the view at this point would block the very thread that has to serve it.
  loop.post([] { LogInfo("on the loop"); });
  ASSERT_TRUE(loop.runUntil([&] { return !view->lines.empty(); }, seconds(10)));
  EXPECT_EQ(view->lines[0],
            std::make_pair(std::string("14/12 07:45:03  [TDMTornixRC] [INFO] on the loop"), false));
  EXPECT_TRUE(view->onLoopThread);
}

TEST_F(RegisterLog, after_myFree_lines_are_dropped) {
  // Teardown calls myFree again, so freeing a register that is already freed has to do nothing.
  logging::TRegisterLog::myFree();
  LogInfo("gone");
  EXPECT_FALSE(fs::exists(folder()));
}

}  // namespace

namespace {

TEST_F(RegisterLog, log_files_are_made_for_the_owner_and_the_group_to_read) {
  // This mask takes away only the write bits of group and others. An ordinary creation mode of
  // 0666 would come out as 0644, so the 0640 expected below shows that the log file is created
  // without read access for others. The mask belongs to the whole process and is put back right
  // after the write.
  const mode_t previous = ::umask(022);
  LogInfo("x");
  ::umask(previous);
  struct stat st {};
  ASSERT_EQ(::stat(todaysFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// ---- Lines limited to one per kind and minute ----

struct RateEvent {
  int second;  // after the first event
  const char* kind;
};

struct RateCase {
  const char* name;
  std::vector<RateEvent> events;
  // Lines written, each "<kind> <number of the event>" and what is added.
  std::vector<std::string> lines;
  // How many kinds are told apart; further ones are counted together as one.
  std::size_t maxKinds = 64;
  // When set: the second at which the counts held back are flushed.
  std::optional<int> flushAt = std::nullopt;
};

// Events are numbered from 1 across all kinds. Take a at 0, 10, 20 and 60: the first is written,
// the next two are held, and at 60 a full minute has passed, so "a 4" comes out with 2 more. At 59
// it would still be held. A flush writes the last held event and counts only the others: of a 2, a
// 3 and a 4 it writes "a 4 (2 more like it not logged)", and a single held event, such as b 6,
// comes out without a count.
const RateCase rateCases[] = {
    {"first_of_each_kind_is_logged", {{0, "a"}, {0, "b"}}, {"a 1", "b 2"}},
    {"flood_within_a_minute_gives_one_line", {{0, "a"}, {1, "a"}, {30, "a"}, {59, "a"}}, {"a 1"}},
    {"next_line_counts_those_left_out",
     {{0, "a"}, {10, "a"}, {20, "a"}, {60, "a"}},
     {"a 1", "a 4 (2 more like it not logged)"}},
    {"kinds_are_counted_apart",
     {{0, "a"}, {1, "b"}, {2, "a"}, {3, "b"}, {3, "b"}, {61, "a"}, {61, "b"}},
     {"a 1", "b 2", "a 6 (1 more like it not logged)", "b 7 (2 more like it not logged)"}},
    {"the_minute_runs_from_the_last_line_written",
     {{0, "a"}, {50, "a"}, {60, "a"}, {100, "a"}, {120, "a"}},
     {"a 1", "a 3 (1 more like it not logged)", "a 5 (1 more like it not logged)"}},
    {"a_clock_set_back_logs_at_once", {{100, "a"}, {50, "a"}}, {"a 1", "a 2"}},
    // With two kinds told apart, c, d and h share a line; a and b, quiet for
    // a minute, make room for e and g.
    {"kinds_beyond_the_limit_share_one_line",
     {{0, "a"}, {0, "b"}, {0, "c"}, {1, "d"}, {61, "e"}, {61, "g"}, {61, "h"}},
     {"a 1", "b 2", "c 3", "e 5", "g 6", "h 7 (1 more like it not logged)"},
     2},
    // A burst followed by silence: its last event comes out with the count
    // of the others once the kind is quiet, and not before.
    {"a_burst_ending_in_silence_is_counted_once_quiet",
     {{0, "a"}, {1, "a"}, {2, "a"}, {3, "a"}, {4, "b"}, {5, "b"}},
     {"a 1", "b 5", "a 4 (2 more like it not logged)", "b 6"},
     64,
     70},
    {"nothing_is_flushed_before_a_minute", {{0, "a"}, {1, "a"}}, {"a 1"}, 64, 59},
    {"burst_of_kinds_beyond_the_limit_is_flushed_too",
     {{0, "a"}, {0, "c"}, {1, "d"}, {2, "e"}},
     {"a 1", "c 2", "e 4 (1 more like it not logged)"},
     1,
     62},
};

class RateLimitedLines : public RegisterLog, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateLimitedLines, one_line_per_kind_and_minute_with_a_count) {
  const RateCase& tc = GetParam();
  const util::DateTime start = clock_.load();
  logging::LogRateLimit limit([this] { return clock_.load(); }, minutes(1), tc.maxKinds);
  std::vector<std::string> written;
  for (std::size_t i = 0; i < tc.events.size(); ++i) {
    // Offsets count from 07:45:03 and stay within minutes, so all lines land in one day's file.
    // One case moves the clock backwards.
    clock_ = start + seconds(tc.events[i].second);
    limit.error(tc.events[i].kind, std::string(tc.events[i].kind) + " " + std::to_string(i + 1));
  }
  if (tc.flushAt) {
    clock_ = start + seconds(*tc.flushAt);
    limit.flushQuiet();
  }
  // Read while the limiter is still alive. On ending it writes the counts it holds, and those
  // lines would spoil the cases that expect events to stay held back.
  std::istringstream file(readFile(todaysFile()));
  for (std::string line; std::getline(file, line);) {
    const std::string marker = "[ERROR] ";
    const auto at = line.find(marker);
    ASSERT_NE(at, std::string::npos) << line;
    // The line was split at LF, so the CR is still at its end and the final 1 drops it. For "14/12
    // 07:45:03  [ERROR] a 1" plus CR the length is 28 and the marker is at 16, so 28 - 16 - 8 - 1
    // leaves the 3 characters "a 1".
    written.push_back(line.substr(at + marker.size(), line.size() - at - marker.size() - 1));
  }
  EXPECT_EQ(written, tc.lines);
}

// The held count of a burst comes out by itself, from the limiter's own
// thread, once the kind has been quiet for the period.
TEST_F(RegisterLog, a_held_count_is_written_without_a_later_event) {
  const util::DateTime start = clock_.load();
  // The minute is measured on the test's clock, while the 10 ms are real time for the limiter's
  // own thread. The 50 ms sleep below therefore gives that thread several chances to write too
  // early.
  logging::LogRateLimit limit([this] { return clock_.load(); }, minutes(1), 64,
                              std::chrono::milliseconds(10));
  for (const char* text : {"a 1", "a 2", "a 3"}) limit.error("a", text);
  const auto written = [&] {
    return readFile(todaysFile()).find("a 3 (1 more like it not logged)") != std::string::npos;
  };
  clock_ = start + seconds(30);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(written()) << "written before the kind was quiet for a minute";
  clock_ = start + seconds(61);
  EXPECT_TRUE(testsupport::waitFor(written, std::chrono::seconds(10))) << readFile(todaysFile());
}

// The count of the last burst before the limiter ends is written as it
// ends, without waiting for the kind to be quiet.
TEST_F(RegisterLog, a_held_count_is_written_when_the_limiter_ends) {
  {
    // The clock never moves here, so the minute cannot have passed and the second line can only
    // come from the limiter's end at the closing brace. It is the last event, a 3, with a 2 as the
    // one left out.
    logging::LogRateLimit limit([this] { return clock_.load(); });
    for (const char* text : {"a 1", "a 2", "a 3"}) limit.error("a", text);
  }
  const std::vector<std::string> lines = splitCrLf(readFile(todaysFile()));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"14/12 07:45:03  [ERROR] a 1",
                                      "14/12 07:45:03  [ERROR] a 3 (1 more like it not logged)"}));
}

INSTANTIATE_TEST_SUITE_P(RegisterLog, RateLimitedLines, ::testing::ValuesIn(rateCases),
                         testsupport::caseName);

}  // namespace
