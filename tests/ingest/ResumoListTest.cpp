#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ingest/PendingFilesSupport.h"
#include "ingest/uResumoList.h"
#include "platform/Paths.h"
#include "support/TestServers.h"

namespace fs = std::filesystem;

namespace {

using pendingtest::filesIn;
using pendingtest::readFile;
using pendingtest::resumo;
using pendingtest::tooLargeForTheJournal;
using pendingtest::writeFile;

// Every summary of the queue, head first, removing them.
std::vector<ingest::ResumoLines> drain(ingest::IResumoList& queue) {
  std::vector<ingest::ResumoLines> all;
  while (auto head = queue.get()) {
    all.push_back(*head);
    queue.del();
  }
  queue.syncRemovals();
  return all;
}

class ResumoListTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  fs::path folder() const { return dir.path() / "resumos"; }
};

TEST_F(ResumoListTest, EmptyQueueHasNoHeadAndCountsZero) {
  ingest::TResumoList queue(folder());
  EXPECT_EQ(queue.get(), nullptr);
  EXPECT_EQ(queue.count(), 0u);
  queue.del();  // nothing to remove: no effect
  EXPECT_EQ(queue.count(), 0u);
}

TEST_F(ResumoListTest, AddAppendsInOrderBehindWhatIsQueued) {
  ingest::TResumoList queue(folder());
  queue.add({resumo("A")});
  queue.add({resumo("B"), resumo("C")});
  EXPECT_EQ(queue.count(), 3u);
  EXPECT_EQ(*queue.get(), resumo("A"));
  EXPECT_EQ(drain(queue),
            (std::vector<ingest::ResumoLines>{resumo("A"), resumo("B"), resumo("C")}));
}

TEST_F(ResumoListTest, EverySummaryIsAFileAsSoonAsAddReturns) {
  ingest::TResumoList queue(folder());
  const ingest::ResumoLines spaced = {"  S00123|2024-03-11T13:45:10.250Z|x|1|v|0|0|p  ",
                                      "\tsecond\t"};
  queue.add({spaced, resumo("B")});
  EXPECT_EQ(filesIn(folder()), (std::set<std::string>{"resumo0.txt", "resumo1.txt"}));
  EXPECT_EQ(readFile(folder() / "resumo0.txt"),
            "  S00123|2024-03-11T13:45:10.250Z|x|1|v|0|0|p  \r\n\tsecond\t\r\n");
  EXPECT_EQ(readFile(folder() / "resumo1.txt"), "B|line1\r\nB|line2\r\n");
}

TEST_F(ResumoListTest, RemovingTheHeadRemovesItsFile) {
  ingest::TResumoList queue(folder());
  queue.add({resumo("A"), resumo("B")});
  const auto head = queue.get();
  queue.del();
  EXPECT_EQ(*head, resumo("A"));  // still valid after del
  EXPECT_EQ(queue.count(), 1u);
  queue.syncRemovals();  // waits for the file's removal
  EXPECT_EQ(filesIn(folder()), (std::set<std::string>{"resumo1.txt"}));
}

TEST_F(ResumoListTest, SummariesSurviveACrashAfterAdd) {
  // What a crash leaves: the folder as it is once add() has returned, with
  // no exit step. A copy of it is loaded by a new queue.
  const fs::path crashed = dir.path() / "after-crash";
  {
    ingest::TResumoList queue(folder());
    queue.add({resumo("A")});
    queue.add({resumo("B"), resumo("C")});
    queue.del();
    queue.syncRemovals();
    fs::copy(folder(), crashed);
  }
  ingest::TResumoList reloaded(crashed);
  EXPECT_EQ(reloaded.count(), 2u);
  reloaded.add({resumo("D")});
  EXPECT_EQ(drain(reloaded),
            (std::vector<ingest::ResumoLines>{resumo("B"), resumo("C"), resumo("D")}));
  EXPECT_TRUE(filesIn(crashed).empty());
}

TEST_F(ResumoListTest, SummariesJournaledBeforeACrashAreQueuedOnceAtTheNextStart) {
  // What a crash leaves right after an acknowledgement: the group in the
  // journal, its files named but never made durable (here: one lost).
  {
    ingest::ResumoFileStore store(folder());
    std::vector<std::vector<ingest::ResumoLines>> durable = {{resumo("A")}};
    ASSERT_FALSE(store.write(durable)[0].error);
    std::vector<std::vector<ingest::ResumoLines>> batches = {{resumo("B"), resumo("C")}};
    ASSERT_TRUE(store.writeJournaled(batches).slot.has_value());
  }
  fs::remove(folder() / "resumo2.txt");
  {
    ingest::TResumoList queue(folder());
    EXPECT_EQ(queue.count(), 3u);
    queue.add({resumo("D")});
    EXPECT_TRUE(fs::exists(folder() / "resumo3.txt"));
  }
  ingest::TResumoList next(folder());
  EXPECT_EQ(drain(next),
            (std::vector<ingest::ResumoLines>{resumo("A"), resumo("B"), resumo("C"), resumo("D")}));
  EXPECT_TRUE(filesIn(folder()).empty());
}

TEST_F(ResumoListTest, ExitNumbersTheWaitingSummariesFromZero) {
  {
    ingest::TResumoList queue(folder());
    queue.add({resumo("gone"), resumo("A"), resumo("B"), resumo("C")});
    queue.del();
    queue.syncRemovals();
    EXPECT_EQ(filesIn(folder()),
              (std::set<std::string>{"resumo1.txt", "resumo2.txt", "resumo3.txt"}));
  }
  EXPECT_EQ(filesIn(folder()),
            (std::set<std::string>{"resumo0.txt", "resumo1.txt", "resumo2.txt"}));
  EXPECT_EQ(readFile(folder() / "resumo0.txt"), "A|line1\r\nA|line2\r\n");

  ingest::TResumoList next(folder());
  EXPECT_EQ(drain(next), (std::vector<ingest::ResumoLines>{resumo("A"), resumo("B"), resumo("C")}));
  EXPECT_TRUE(filesIn(folder()).empty());
}

TEST_F(ResumoListTest, EmptyQueueLeavesNoFileAtExit) {
  { ingest::TResumoList queue(folder()); }
  EXPECT_TRUE(filesIn(folder()).empty());
}

TEST_F(ResumoListTest, AFileRemovedJustBeforeTheEndIsGoneAfterIt) {
  {
    ingest::TResumoList queue(folder());
    queue.add({resumo("A"), resumo("B")});
    queue.del();  // the end comes before the background removal
  }
  EXPECT_EQ(filesIn(folder()), (std::set<std::string>{"resumo0.txt"}));
  EXPECT_EQ(readFile(folder() / "resumo0.txt"), "B|line1\r\nB|line2\r\n");
}

TEST_F(ResumoListTest, LoadsByTheNumberInTheNameAndNumbersOnAboveIt) {
  fs::create_directories(folder());
  writeFile(folder() / "resumo2.txt", "two\r\n");
  writeFile(folder() / "resumo10.txt", "ten\r\n");
  writeFile(folder() / "resumo1.txt", "one\r\n");
  writeFile(folder() / "x1y1.txt", "eleven\r\n");  // digits 11
  ingest::TResumoList queue(folder());
  queue.add({{"new"}});
  EXPECT_TRUE(fs::exists(folder() / "resumo12.txt"));
  EXPECT_EQ(drain(queue),
            (std::vector<ingest::ResumoLines>{{"one"}, {"two"}, {"ten"}, {"eleven"}, {"new"}}));
}

TEST_F(ResumoListTest, NumbersKeepGrowingAcrossRestarts) {
  const fs::path crashed = dir.path() / "after-crash";
  {
    ingest::TResumoList queue(folder());
    queue.add({resumo("A"), resumo("B")});
    fs::copy(folder(), crashed);
  }
  {
    ingest::TResumoList first(crashed);  // holds resumo0, resumo1
    first.add({resumo("C")});
    EXPECT_TRUE(fs::exists(crashed / "resumo2.txt"));
  }
  ingest::TResumoList second(crashed);
  EXPECT_EQ(drain(second),
            (std::vector<ingest::ResumoLines>{resumo("A"), resumo("B"), resumo("C")}));
}

// The queue keeps no copy of a summary: it reads the file when the summary
// is taken, and a file gone by then gives a summary without lines.
TEST_F(ResumoListTest, SummariesAreReadFromTheirFilesWhenTaken) {
  fs::create_directories(folder());
  writeFile(folder() / "resumo7.txt", "loaded|line\r\n");
  ingest::TResumoList queue(folder());
  queue.add({resumo("A"), resumo("B"), resumo("C")});
  writeFile(folder() / "resumo9.txt", "B|changed\r\n");
  fs::remove(folder() / "resumo10.txt");
  const auto heads = queue.peek(10);
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_EQ(*heads[0], ingest::ResumoLines{"loaded|line"});
  EXPECT_EQ(*heads[1], resumo("A"));
  EXPECT_EQ(*heads[2], ingest::ResumoLines{"B|changed"});
  EXPECT_TRUE(heads[3]->empty());
  EXPECT_EQ(queue.peek(2).size(), 2u);
  EXPECT_EQ(*queue.get(), ingest::ResumoLines{"loaded|line"});
  EXPECT_EQ(queue.count(), 4u);
}

TEST_F(ResumoListTest, AFileUnreadableWhenTakenIsLeftOnDiskWhenItsEntryGoes) {
  fs::create_directories(folder());
  ingest::TResumoList queue(folder());
  queue.add({resumo("A"), resumo("B"), resumo("C")});
  // resumo0.txt cannot be opened (a link to nothing); resumo1.txt cannot
  // either when first looked at, and can again before it is taken.
  fs::remove(folder() / "resumo0.txt");
  fs::create_symlink(folder() / "nowhere.txt", folder() / "resumo0.txt");
  fs::rename(folder() / "resumo1.txt", folder() / "resumo1.away");
  fs::create_symlink(folder() / "nowhere.txt", folder() / "resumo1.txt");
  EXPECT_TRUE(queue.get()->empty());
  EXPECT_TRUE(queue.peek(2)[1]->empty());
  queue.del();
  queue.syncRemovals();
  EXPECT_TRUE(fs::is_symlink(folder() / "resumo0.txt"));

  fs::remove(folder() / "resumo1.txt");
  fs::rename(folder() / "resumo1.away", folder() / "resumo1.txt");
  EXPECT_EQ(*queue.get(), resumo("B"));
  queue.del();
  queue.syncRemovals();
  EXPECT_FALSE(fs::exists(folder() / "resumo1.txt"));
  EXPECT_EQ(queue.count(), 1u);
}

// A file there but unreadable (here a folder in its place) is never given
// as empty nor skipped: a peek stops before it, and once it is the head,
// get() says so until it can be read again.
TEST_F(ResumoListTest, AFileThereButUnreadableStaysInItsPlaceUntilItCanBeRead) {
  ingest::TResumoList queue(folder());
  queue.add({resumo("A"), resumo("B"), resumo("C")});
  fs::rename(folder() / "resumo1.txt", folder() / "resumo1.away");
  fs::create_directory(folder() / "resumo1.txt");

  const auto heads = queue.peek(3);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(*heads[0], resumo("A"));
  queue.del();
  EXPECT_THROW(queue.get(), ingest::PendingFileUnreadable);
  EXPECT_THROW(queue.peek(2), ingest::PendingFileUnreadable);
  EXPECT_EQ(queue.count(), 2u);

  fs::remove(folder() / "resumo1.txt");
  fs::rename(folder() / "resumo1.away", folder() / "resumo1.txt");
  EXPECT_EQ(drain(queue), (std::vector<ingest::ResumoLines>{resumo("B"), resumo("C")}));
}

TEST_F(ResumoListTest, LeavesAsideFilesWithoutANumberAndDropsUnfinishedWrites) {
  fs::create_directories(folder());
  writeFile(folder() / "notes.txt", "keep me\r\n");
  writeFile(folder() / "resumo99999999999999999999999.txt", "too big\r\n");
  writeFile(folder() / "resumo4.tmp", "half writ");
  writeFile(folder() / "resumo3.txt", "three\r\n");
  writeFile(folder() / "other.dat", "not a summary");
  {
    ingest::TResumoList queue(folder());
    EXPECT_EQ(queue.count(), 1u);
    EXPECT_FALSE(fs::exists(folder() / "resumo4.tmp"));
    queue.add({{"new"}});
    EXPECT_TRUE(fs::exists(folder() / "resumo4.txt"));
  }
  // Foreign files stay, and the waiting summaries keep their numbers.
  EXPECT_EQ(filesIn(folder()),
            (std::set<std::string>{"notes.txt", "resumo99999999999999999999999.txt", "other.dat",
                                   "resumo3.txt", "resumo4.txt"}));
}

TEST_F(ResumoListTest, ReadsLinesWhateverTheLineBreaksAndByteOrderMark) {
  EXPECT_EQ(ingest::TResumoList::linesOfFile("a\r\nb\nc\rd"),
            (ingest::ResumoLines{"a", "b", "c", "d"}));
  EXPECT_EQ(ingest::TResumoList::linesOfFile("a\r\n\r\nb\r\n"),
            (ingest::ResumoLines{"a", "", "b"}));
  EXPECT_EQ(ingest::TResumoList::linesOfFile(""), ingest::ResumoLines{});
  EXPECT_EQ(ingest::TResumoList::linesOfFile("\xEF\xBB\xBFS\xC3\xA9|x\r\n"),
            (ingest::ResumoLines{"S\xC3\xA9|x"}));
  // "Sé" in UTF-16, little and big endian.
  EXPECT_EQ(ingest::TResumoList::linesOfFile(std::string("\xFF\xFES\0\xE9\0\r\0\n\0", 10)),
            (ingest::ResumoLines{"S\xC3\xA9"}));
  EXPECT_EQ(ingest::TResumoList::linesOfFile(std::string("\xFE\xFF\0S\0\xE9", 6)),
            (ingest::ResumoLines{"S\xC3\xA9"}));
}

TEST_F(ResumoListTest, OrderKeyIsTheDigitsOfTheName) {
  EXPECT_EQ(ingest::TResumoList::fileOrderKey("/some/dir9/resumo12.txt"), 12u);
  EXPECT_EQ(ingest::TResumoList::fileOrderKey("a1b2c3.txt"), 123u);
  EXPECT_EQ(ingest::TResumoList::fileOrderKey("resumo.txt"), std::nullopt);
  EXPECT_EQ(ingest::TResumoList::fileOrderKey("resumo18446744073709551616.txt"), std::nullopt);
}

// A group too large for a journal slot is written as files before it is
// reported; one that cannot be made fails whole.
TEST_F(ResumoListTest, AFailedWriteQueuesNothingAndLeavesNoFile) {
  ingest::TResumoList queue(folder());
  // The temporary file of the second summary cannot be created.
  fs::create_directory(folder() / "resumo1.tmp");
  EXPECT_THROW(queue.add({resumo("A"), tooLargeForTheJournal("B")}), std::system_error);
  EXPECT_EQ(queue.count(), 0u);
  EXPECT_EQ(filesIn(folder()), (std::set<std::string>{"resumo1.tmp"}));
  queue.add({resumo("C")});
  EXPECT_EQ(drain(queue), (std::vector<ingest::ResumoLines>{resumo("C")}));
}

TEST_F(ResumoListTest, AsynchronousAppendsReportInSubmissionOrderOnceOnDisk) {
  ingest::TResumoList queue(folder());
  std::mutex lock;
  std::vector<std::string> reports;
  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i) {
    // Every third request carries nothing and only waits for its turn.
    std::vector<ingest::ResumoLines> resumos;
    if (i % 3 != 0) resumos = {resumo(std::to_string(i))};
    const auto sent = resumos;
    queue.addAsync(std::move(resumos), [&, i, sent](std::exception_ptr error) {
      // Now and then: a start at this moment finds the summary.
      bool onDisk = true;
      if (!sent.empty() && i % 25 == 1) {
        const auto found =
            pendingtest::summariesAfterACrash(folder(), dir.path() / ("crash" + std::to_string(i)));
        onDisk = std::find(found.begin(), found.end(), sent[0]) != found.end();
      }
      std::lock_guard guard(lock);
      reports.push_back(std::to_string(i) + (error ? " failed" : "") + (onDisk ? "" : " no file"));
    });
  }
  queue.flush();
  std::vector<std::string> expected;
  for (int i = 0; i < kRequests; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(reports, expected);
  const auto all = drain(queue);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front(), resumo("1"));
  EXPECT_EQ(all.back(), resumo("299"));
}

// Acknowledged summaries whose files cannot be made durable at first are
// tried again, and no later group is queued ahead of them: a summary stored
// after a newer one of its machine would count as late and delete it.
TEST_F(ResumoListTest, AGroupNotMadeDurableAtFirstIsTriedAgainAheadOfLaterOnes) {
  const fs::path obstacle = folder() / "resumo0.txt.tmp";
  std::promise<void> laterReported;
  auto later = laterReported.get_future().share();
  std::vector<std::chrono::milliseconds> pauses;
  ingest::TResumoList queue(folder(), [&](std::chrono::milliseconds pause) {
    pauses.push_back(pause);
    later.wait();
    fs::remove(obstacle);
  });
  std::promise<void> firstReported;
  queue.addAsync({resumo("A")}, [&](std::exception_ptr error) {
    EXPECT_FALSE(error);
    // Its file goes, and writing it again fails until the pause.
    fs::remove(folder() / "resumo0.txt");
    fs::create_directory(obstacle);
    firstReported.set_value();
  });
  firstReported.get_future().wait();
  queue.addAsync({resumo("B")}, [&](std::exception_ptr) { laterReported.set_value(); });
  queue.flush();
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{ingest::TResumoList::kFirstRetryPause});
  EXPECT_EQ(drain(queue), (std::vector<ingest::ResumoLines>{resumo("A"), resumo("B")}));
}

// After a failed try, a sync that succeeds proves nothing: the kernel
// reports a lost write-back once. The next try writes every file of the
// group again from memory, not only the one that failed; here the other
// file's content is spoiled meanwhile, as a lost write-back leaves it.
TEST_F(ResumoListTest, AGroupTriedAgainHasEveryFileWrittenAgain) {
  const fs::path obstacle = folder() / "resumo0.txt.tmp";
  ingest::TResumoList queue(folder(), [&](std::chrono::milliseconds) { fs::remove(obstacle); });
  queue.addAsync({resumo("A"), resumo("B")}, [&](std::exception_ptr error) {
    EXPECT_FALSE(error);
    fs::remove(folder() / "resumo0.txt");
    fs::create_directory(obstacle);
    std::ofstream(folder() / "resumo1.txt", std::ios::trunc) << "spoilt";
  });
  queue.flush();
  EXPECT_EQ(drain(queue), (std::vector<ingest::ResumoLines>{resumo("A"), resumo("B")}));
}

// The reports of a group come before its files are durable; waiting for the
// reports does not wait for a disk that holds the files up.
TEST_F(ResumoListTest, ReportsAreAwaitedWithoutTheFilesTheDiskHoldsUp) {
  const fs::path obstacle = folder() / "resumo0.txt.tmp";
  std::promise<void> retry;
  const auto retried = retry.get_future().share();
  ingest::TResumoList queue(folder(), [&](std::chrono::milliseconds) {
    retried.wait();
    fs::remove(obstacle);
  });
  bool reported = false;
  queue.addAsync({resumo("A")}, [&](std::exception_ptr error) {
    EXPECT_FALSE(error);
    fs::remove(folder() / "resumo0.txt");
    fs::create_directory(obstacle);
    reported = true;
  });
  auto awaited = std::async(std::launch::async, [&] { queue.awaitReports(); });
  EXPECT_EQ(awaited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  retry.set_value();
  awaited.get();
  EXPECT_TRUE(reported);
  EXPECT_EQ(drain(queue), (std::vector<ingest::ResumoLines>{resumo("A")}));
}

TEST_F(ResumoListTest, AFailedAsynchronousAppendIsReportedAndOthersGoOn) {
  ingest::TResumoList queue(folder());
  fs::create_directory(folder() / "resumo0.tmp");
  std::vector<bool> failed;
  queue.addAsync({tooLargeForTheJournal("A")},
                 [&](std::exception_ptr e) { failed.push_back(e != nullptr); });
  queue.flush();
  queue.addAsync({resumo("B")}, [&](std::exception_ptr e) { failed.push_back(e != nullptr); });
  queue.flush();
  EXPECT_EQ(failed, (std::vector<bool>{true, false}));
  EXPECT_EQ(drain(queue), (std::vector<ingest::ResumoLines>{resumo("B")}));
}

TEST_F(ResumoListTest, WaitEndsWhenASummaryIsQueuedOrWaitersAreWoken) {
  ingest::TResumoList queue(folder());
  std::thread adder([&] { queue.add({resumo("A")}); });
  EXPECT_TRUE(queue.waitNotEmpty(std::chrono::seconds(30)));
  adder.join();
  queue.del();
  std::atomic<bool> stop{false}, returned{false};
  std::thread waiter([&] {
    queue.waitNotEmpty(std::chrono::hours(1), [&] { return stop.load(); });
    returned = true;
  });
  stop = true;
  queue.wakeWaiters();
  EXPECT_TRUE(testsupport::waitFor([&] { return returned.load(); }));
  waiter.join();
}

TEST(ResumoListInstance, IsOneQueueOverTheDataFolder) {
  testsupport::TempDir appdata;
  ::setenv("KOVA_COMMON_APPDATA", appdata.path().c_str(), 1);
  ingest::TResumoList::releaseInstance();
  std::shared_ptr<ingest::IResumoList> a, b;
  std::thread other([&] { a = ingest::TResumoList::instance(); });
  b = ingest::TResumoList::instance();
  other.join();
  EXPECT_EQ(a, b);
  a->add({{"line"}});
  const fs::path folder = platform::dataFolder(true) / "resumos";
  EXPECT_EQ(folder, appdata.path() / "Kova" / "tornixsrv" / "rc" / "resumos");
  EXPECT_TRUE(fs::exists(folder / "resumo0.txt"));
  a.reset();
  b.reset();
  ingest::TResumoList::releaseInstance();
  EXPECT_EQ(ingest::TResumoList::instance()->count(), 1u);
  ingest::TResumoList::releaseInstance();
}

}  // namespace

namespace {

// Once a large batch has been written and queued (its summaries wait on
// disk, the queue keeps their index), and again once its summaries have been
// stored and the queue is empty.
TEST_F(ResumoListTest, MemoryIsGivenBackOnceALargeBatchIsQueuedAndOnceItIsStored) {
  ingest::TResumoList queue(folder());
  const std::string bigLine(ingest::TResumoList::kGiveBackAfterBytes / 4, 'x');
  const struct {
    const char* name;
    std::vector<ingest::ResumoLines> batch;
    std::size_t givenBackQueued;  // times memory was given back once the batch is queued
    std::size_t removed;          // summaries stored (removed) before the wait
    std::size_t givenBack;        // times memory was given back after the wait
  } steps[] = {
      {"small_batch_stored", {resumo("A"), resumo("B")}, 0, 2, 0},
      {"large_batch_partly_stored", {{bigLine, bigLine}, {bigLine, bigLine}, resumo("C")}, 1, 2, 1},
      {"rest_stored", {}, 1, 1, 2},
      {"nothing_more_removed", {}, 2, 0, 2},
      {"small_batch_after_it", {resumo("D")}, 2, 1, 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.batch.empty()) queue.add(step.batch);
    EXPECT_EQ(queue.memoryGivenBack(), step.givenBackQueued);
    for (std::size_t i = 0; i < step.removed; ++i) queue.del();
    queue.waitNotEmpty(std::chrono::milliseconds(0));
    EXPECT_EQ(queue.memoryGivenBack(), step.givenBack);
  }
}

}  // namespace
