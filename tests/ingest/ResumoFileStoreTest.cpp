// The pending queue's file store on its own: what a write of several
// batches hands back, the names writeOut gives the queued summaries, and
// what a start makes of the journal a crash left behind.
// The queue's behaviour over the same files is in ResumoListTest.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "ingest/PendingFilesSupport.h"
#include "ingest/ResumoFileStore.h"
#include "support/TestServers.h"

namespace fs = std::filesystem;

namespace {

using pendingtest::filesIn;
using pendingtest::readFile;
using pendingtest::resumo;
using pendingtest::writeFile;

using ingest::ResumoFileStore;
using ingest::ResumoLines;
using ingest::StoredResumo;

std::vector<std::string> namesOf(const std::vector<StoredResumo>& stored) {
  std::vector<std::string> names;
  for (const auto& s : stored) names.push_back(s.fileName);
  return names;
}

// A summary loaded: its file's name and its lines.
using Loaded = std::pair<std::string, ResumoLines>;

std::vector<Loaded> loadedFrom(ResumoFileStore& store) {
  std::vector<Loaded> loaded;
  for (const auto& s : store.load()) loaded.emplace_back(s.fileName, *s.resumo);
  return loaded;
}

class ResumoFileStoreTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  fs::path folder() const { return dir.path() / "resumos"; }
  fs::path journal() const { return dir.path() / "resumos.journal"; }
  fs::path journalFile() const { return pendingtest::journalFileOf(folder()); }
  // The bytes of slot k, as the journal file holds them.
  std::string slot(std::size_t k) const {
    return readFile(journalFile())
        .substr(k * ResumoFileStore::kJournalSlotBytes, ResumoFileStore::kJournalSlotBytes);
  }

  // resumo0.txt .. resumo2.txt durable, then A, B, C written to the
  // journal (resumo3.txt .. resumo5.txt) and the store abandoned before
  // their files were made durable, as a crash leaves it.
  void crashAfterJournaledWrite() {
    ResumoFileStore store(folder());
    std::vector<std::vector<ResumoLines>> durable = {{resumo("x"), resumo("y"), resumo("z")}};
    ASSERT_FALSE(store.write(durable)[0].error);
    std::vector<std::vector<ResumoLines>> batches = {{resumo("A")}, {resumo("B"), resumo("C")}};
    const auto written = store.writeJournaled(batches);
    ASSERT_EQ(written.slot, std::optional<std::size_t>(0));
    ASSERT_FALSE(written.written[0].error);
    ASSERT_FALSE(written.written[1].error);
  }
};

const std::vector<Loaded> kAfterCrash = {
    {"resumo0.txt", resumo("x")}, {"resumo1.txt", resumo("y")}, {"resumo2.txt", resumo("z")},
    {"resumo3.txt", resumo("A")}, {"resumo4.txt", resumo("B")}, {"resumo5.txt", resumo("C")}};

TEST_F(ResumoFileStoreTest, EachBatchGetsItsFilesOrItsErrorAndAFailedOneLeavesNoFile) {
  ResumoFileStore store(folder());
  EXPECT_TRUE(store.load().empty());
  // The second batch's first file cannot be made. The last batch is too
  // large for a journal slot, so the group is written as files at once.
  fs::create_directory(folder() / "resumo1.tmp");
  std::vector<std::vector<ResumoLines>> batches = {
      {{"A"}},
      {{"B"}, {"C"}},
      {{"D"}, {"E"}},
      {{std::string(ResumoFileStore::kJournalSlotBytes, 'z')}}};

  auto written = store.write(batches);

  ASSERT_EQ(written.size(), 4u);
  EXPECT_FALSE(written[0].error);
  EXPECT_EQ(namesOf(written[0].stored), std::vector<std::string>{"resumo0.txt"});
  EXPECT_EQ(*written[0].stored[0].resumo, ResumoLines{"A"});
  EXPECT_TRUE(written[1].error);
  EXPECT_TRUE(written[1].stored.empty());
  EXPECT_FALSE(written[2].error);
  EXPECT_EQ(namesOf(written[2].stored), (std::vector<std::string>{"resumo2.txt", "resumo3.txt"}));
  EXPECT_EQ(*written[2].stored[1].resumo, ResumoLines{"E"});
  EXPECT_FALSE(written[3].error);
  EXPECT_EQ(filesIn(folder()), (std::set<std::string>{"resumo0.txt", "resumo1.tmp", "resumo2.txt",
                                                      "resumo3.txt", "resumo4.txt"}));
}

TEST_F(ResumoFileStoreTest, WriteOutNamesTheQueuedFilesFromZeroAndRestoresLostOnes) {
  std::deque<StoredResumo> queued;
  {
    ResumoFileStore store(folder());
    std::vector<std::vector<ResumoLines>> batches = {{{"A"}, {"B"}, {"C"}}};
    auto written = store.write(batches);
    for (auto& s : written[0].stored) queued.push_back(std::move(s));
    store.remove(queued.front().fileName);
    queued.pop_front();
    fs::remove(folder() / "resumo2.txt");  // lost meanwhile

    store.writeOut(queued);
  }
  EXPECT_EQ(queued[0].fileName, "resumo0.txt");
  EXPECT_EQ(queued[1].fileName, "resumo1.txt");
  EXPECT_EQ(filesIn(folder()), (std::set<std::string>{"resumo0.txt", "resumo1.txt"}));
  std::ifstream restored(folder() / "resumo1.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(restored), {}), "C\r\n");

  ResumoFileStore reopened(folder());
  const auto loaded = reopened.load();
  EXPECT_EQ(namesOf(loaded), (std::vector<std::string>{"resumo0.txt", "resumo1.txt"}));
  EXPECT_EQ(*loaded[1].resumo, ResumoLines{"C"});
}

// A failed folder sync leaves the removals unsynced: the next call syncs
// again rather than take them for durable.
TEST_F(ResumoFileStoreTest, RemovalsStayToSyncAfterAFailedSync) {
  class FailingFolderSync : public ResumoFileStore {
   public:
    using ResumoFileStore::ResumoFileStore;
    int failuresLeft = 0;
    int syncs = 0;

   protected:
    void syncFolder(int fd) override {
      ++syncs;
      if (failuresLeft > 0) {
        --failuresLeft;
        throw std::system_error(EIO, std::generic_category(), "syncing the folder");
      }
      ResumoFileStore::syncFolder(fd);
    }
  };
  FailingFolderSync store(folder());
  std::vector<std::vector<ResumoLines>> batches = {{{"A"}}};
  const auto written = store.write(batches);
  ASSERT_FALSE(written[0].error);
  store.remove(written[0].stored[0].fileName);
  store.failuresLeft = 1;
  const int before = store.syncs;
  EXPECT_THROW(store.syncRemovals(), std::system_error);
  store.syncRemovals();
  EXPECT_EQ(store.syncs, before + 2) << "the second call did not sync";
  store.syncRemovals();
  EXPECT_EQ(store.syncs, before + 2) << "nothing left to sync";
}

}  // namespace

namespace {

TEST_F(ResumoFileStoreTest, TheFolderIsForItsOwnerOnlyWhetherNewOrFoundOpen) {
  const struct {
    const char* name;
    std::optional<fs::perms> before;  // nullopt: the folder does not exist
  } cases[] = {
      {"new", std::nullopt}, {"found_0755", fs::perms(0755)}, {"found_0777", fs::perms(0777)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / c.name / "resumos";
    if (c.before) {
      fs::create_directories(path);
      fs::permissions(path, *c.before);
    }
    ResumoFileStore store(path);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all);
  }
}

// A record still valid at the start is written out again whatever state
// the crash left its files in, each summary once, under its own number.
TEST_F(ResumoFileStoreTest, AValidJournalRecordIsReplayedOnceWhateverItsFilesLookLike) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> crash;  // what the crash did to the folder
  } cases[] = {
      {"files_as_named", [](const fs::path&) {}},
      {"renames_lost",
       [](const fs::path& f) {
         for (const char* n : {"resumo3.txt", "resumo4.txt", "resumo5.txt"}) fs::remove(f / n);
       }},
      {"contents_lost",
       [](const fs::path& f) {
         writeFile(f / "resumo3.txt", "");
         writeFile(f / "resumo5.txt", "C|li");
       }},
      {"one_rewritten_one_half_written",
       [](const fs::path& f) {
         fs::remove(f / "resumo4.txt");
         writeFile(f / "resumo4.txt.tmp", "B|line1\r\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::remove_all(journal());
    crashAfterJournaledWrite();
    c.crash(folder());

    {
      ResumoFileStore store(folder());
      EXPECT_EQ(loadedFrom(store), kAfterCrash);
    }
    // The record was cleared: with the files gone, nothing comes back.
    for (const auto& [name, lines] : kAfterCrash) fs::remove(folder() / name);
    ResumoFileStore again(folder());
    EXPECT_TRUE(again.load().empty());
    EXPECT_TRUE(filesIn(folder()).empty());
  }
}

// A journal of another size than ours (cut short or grown, by a damaged
// disk or another release) is made anew only once the records it holds at
// our layout are replayed: they may be of acknowledged summaries.
TEST_F(ResumoFileStoreTest, AJournalOfAnotherSizeIsReplayedBeforeItIsMadeAnew) {
  const struct {
    const char* name;
    std::function<void(std::string&)> change;
  } cases[] = {
      {"grown", [](std::string& b) { b += "more"; }},
      {"cut_after_the_first_slot",
       [](std::string& b) { b.resize(ResumoFileStore::kJournalSlotBytes); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::remove_all(journal());
    crashAfterJournaledWrite();  // the record's files are not written yet
    std::string bytes = readFile(journalFile());
    c.change(bytes);
    writeFile(journalFile(), bytes);

    {
      ResumoFileStore store(folder());
      EXPECT_EQ(loadedFrom(store), kAfterCrash);
    }
    EXPECT_EQ(filesIn(journal()), std::set<std::string>{"journal.jrn"});
    EXPECT_EQ(fs::file_size(journalFile()),
              ResumoFileStore::kJournalSlots * ResumoFileStore::kJournalSlotBytes);
    for (const auto& [name, lines] : kAfterCrash) fs::remove(folder() / name);
    ResumoFileStore again(folder());
    EXPECT_TRUE(again.load().empty());
  }
}

// A record cut short or damaged was being written when the crash came: its
// batches were never acknowledged, and nothing of it is loaded.
TEST_F(ResumoFileStoreTest, ATornJournalRecordIsIgnored) {
  const struct {
    const char* name;
    std::function<void(std::string&)> tear;  // what reached the slot's bytes
  } cases[] = {
      {"cut_short", [](std::string& b) { std::fill(b.begin() + 40, b.end(), '\0'); }},
      {"content_changed", [](std::string& b) { b[60] ^= 0x20; }},
      {"header_only", [](std::string& b) { std::fill(b.begin() + 32, b.end(), '\0'); }},
      {"length_beyond_slot", [](std::string& b) { b[29] = '\x7f'; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::remove_all(journal());
    crashAfterJournaledWrite();
    std::string bytes = readFile(journalFile());
    ASSERT_EQ(bytes.size(), ResumoFileStore::kJournalSlots * ResumoFileStore::kJournalSlotBytes);
    c.tear(bytes);
    writeFile(journalFile(), bytes);

    ResumoFileStore store(folder());
    EXPECT_EQ(loadedFrom(store), std::vector<Loaded>(kAfterCrash.begin(), kAfterCrash.begin() + 3));
    EXPECT_EQ(filesIn(folder()),
              (std::set<std::string>{"resumo0.txt", "resumo1.txt", "resumo2.txt"}));
  }
}

// Numbers go on above those of the files and of the journal's records,
// even when a record's files never made it into the folder.
TEST_F(ResumoFileStoreTest, NumbersContinueAboveTheJournalsRecords) {
  crashAfterJournaledWrite();
  for (const char* n : {"resumo3.txt", "resumo4.txt", "resumo5.txt"}) fs::remove(folder() / n);
  ResumoFileStore store(folder());
  store.load();
  std::vector<std::vector<ResumoLines>> batches = {{resumo("D")}};
  const auto written = store.write(batches);
  ASSERT_FALSE(written[0].error);
  EXPECT_EQ(written[0].stored[0].fileName, "resumo6.txt");
}

// Groups the journal cannot take are written as files made durable at
// once: a group larger than a slot, and one that finds every slot busy.
TEST_F(ResumoFileStoreTest, GroupsTheJournalCannotTakeAreWrittenAsDurableFiles) {
  const std::string big(ResumoFileStore::kJournalSlotBytes, 'x');
  const struct {
    const char* name;
    std::size_t busySlots;  // records written before, left uncleared
    std::vector<ResumoLines> batch;
  } cases[] = {
      {"larger_than_a_slot", 0, {resumo("A"), {"A|" + big}}},
      {"every_slot_busy", ResumoFileStore::kJournalSlots, {resumo("A"), resumo("B")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::remove_all(journal());
    std::vector<Loaded> expected;
    {
      ResumoFileStore store(folder());
      for (std::size_t i = 0; i < c.busySlots; ++i) {
        std::vector<std::vector<ResumoLines>> one = {{resumo("busy" + std::to_string(i))}};
        ASSERT_TRUE(store.writeJournaled(one).slot.has_value());
        expected.emplace_back("resumo" + std::to_string(i) + ".txt",
                              resumo("busy" + std::to_string(i)));
      }
      std::vector<std::vector<ResumoLines>> batches = {c.batch};
      auto written = store.writeJournaled(batches);
      EXPECT_FALSE(written.slot.has_value());
      ASSERT_FALSE(written.written[0].error);
      ASSERT_EQ(written.written[0].stored.size(), c.batch.size());
      for (std::size_t i = 0; i < c.batch.size(); ++i) {
        const auto& name = written.written[0].stored[i].fileName;
        EXPECT_EQ(readFile(folder() / name), ResumoFileStore::fileContent(c.batch[i]));
        expected.emplace_back(name, c.batch[i]);
      }
    }
    ResumoFileStore next(folder());
    EXPECT_EQ(loadedFrom(next), expected);
  }
}

// A burst: a group of more summaries than the process may hold descriptors
// is written whole, journaled or not, and a later start finds every one.
TEST_F(ResumoFileStoreTest, AGroupLargerThanTheDescriptorLimitIsWrittenWhole) {
  constexpr std::size_t kLimit = 128, kBatches = 600;
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  std::vector<Loaded> expected;
  {
    ResumoFileStore store(folder());
    rlimit low = before;
    low.rlim_cur = kLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<std::vector<ResumoLines>> small, large;
    for (std::size_t i = 0; i < kBatches; ++i) {
      small.push_back({{"s" + std::to_string(i)}});                                // fits a slot
      large.push_back({{"L" + std::to_string(i) + "|" + std::string(300, 'x')}});  // does not
    }
    const auto journaled = store.writeJournaled(small);
    const auto durable = store.writeJournaled(large);
    std::vector<ResumoFileStore::Journaled> toMaterialise;
    toMaterialise.push_back(journaled);
    store.materialise(toMaterialise);
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_TRUE(journaled.slot.has_value());
    EXPECT_FALSE(durable.slot.has_value()) << "too large for a slot";
    for (const auto* written : {&journaled.written, &durable.written}) {
      ASSERT_EQ(written->size(), kBatches);
      for (const auto& w : *written) {
        ASSERT_FALSE(w.error);
        for (const auto& stored : w.stored) expected.emplace_back(stored.fileName, *stored.resumo);
      }
    }
  }
  ResumoFileStore next(folder());
  EXPECT_EQ(loadedFrom(next), expected);
}

// A try that failed in clearing its record may have cleared it on disk: the
// next try must not put a file whose data is not on disk in place of the
// good one (a power loss would leave an empty summary and no record).
TEST_F(ResumoFileStoreTest, ATryAfterAFailedClearingReplacesNoFileBeforeItsDataIsSynced) {
  class FailingSyncs : public ResumoFileStore {
   public:
    using ResumoFileStore::ResumoFileStore;
    std::string failing;  // part of the name of the next sync to fail

   protected:
    void syncData(int fd, const std::string& what) override {
      if (!failing.empty() && what.find(failing) != std::string::npos) {
        failing.clear();
        throw std::system_error(EIO, std::generic_category(), "syncing " + what);
      }
      ResumoFileStore::syncData(fd, what);
    }
  };
  const auto inode = [](const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  FailingSyncs store(folder());
  std::vector<std::vector<ResumoLines>> batches = {{resumo("A")}};
  std::vector<ResumoFileStore::Journaled> writes;
  writes.push_back(store.writeJournaled(batches));
  ASSERT_TRUE(writes[0].slot.has_value());
  const fs::path file = folder() / "resumo0.txt";

  store.failing = "journal.jrn";  // the file is durable, the record's clearing fails
  EXPECT_THROW(store.materialise(writes), std::system_error);
  ASSERT_TRUE(writes[0].slot.has_value());
  const auto inPlace = inode(file);
  ASSERT_NE(inPlace, 0u);
  store.failing = "resumo0.txt";  // the next try's file does not reach the disk
  EXPECT_THROW(store.materialise(writes), std::system_error);
  EXPECT_EQ(inode(file), inPlace) << "replaced by a file whose data is not synced";

  store.materialise(writes);
  EXPECT_FALSE(writes[0].slot.has_value());
  EXPECT_EQ(readFile(file), ResumoFileStore::fileContent(resumo("A")));
}

// Once made durable, a group's record is cleared and its slot serves again.
TEST_F(ResumoFileStoreTest, MaterialisingClearsTheRecordAndFreesItsSlot) {
  ResumoFileStore store(folder());
  std::vector<ResumoFileStore::Journaled> writes;
  for (std::size_t i = 0; i < ResumoFileStore::kJournalSlots; ++i) {
    std::vector<std::vector<ResumoLines>> one = {{resumo(std::to_string(i))}};
    writes.push_back(store.writeJournaled(one));
    EXPECT_EQ(writes.back().slot, std::optional<std::size_t>(i));
  }
  store.materialise(writes);
  for (const auto& w : writes) EXPECT_FALSE(w.slot.has_value());
  for (std::size_t k = 0; k < ResumoFileStore::kJournalSlots; ++k)
    EXPECT_EQ(slot(k).substr(0, 32), std::string(32, '\0'));
  std::vector<std::vector<ResumoLines>> next = {{resumo("next")}};
  EXPECT_EQ(store.writeJournaled(next).slot, std::optional<std::size_t>(0));
}

}  // namespace
