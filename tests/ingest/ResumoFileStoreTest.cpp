// The pending queue's file store on its own: what a write of several
// batches hands back, and the names writeOut gives the queued summaries.
// The queue's behaviour over the same files is in ResumoListTest.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ingest/ResumoFileStore.h"
#include "support/TestServers.h"

namespace fs = std::filesystem;

namespace {

using ingest::ResumoFileStore;
using ingest::ResumoLines;
using ingest::StoredResumo;

std::set<std::string> filesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(folder))
    names.insert(item.path().filename().string());
  return names;
}

std::vector<std::string> namesOf(const std::vector<StoredResumo>& stored) {
  std::vector<std::string> names;
  for (const auto& s : stored) names.push_back(s.fileName);
  return names;
}

class ResumoFileStoreTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  fs::path folder() const { return dir.path() / "resumos"; }
};

TEST_F(ResumoFileStoreTest, EachBatchGetsItsFilesOrItsErrorAndAFailedOneLeavesNoFile) {
  ResumoFileStore store(folder());
  EXPECT_TRUE(store.load().empty());
  // The second batch's first file cannot be made.
  fs::create_directory(folder() / "resumo1.tmp");
  std::vector<std::vector<ResumoLines>> batches = {{{"A"}}, {{"B"}, {"C"}}, {{"D"}, {"E"}}};

  auto written = store.write(batches);

  ASSERT_EQ(written.size(), 3u);
  EXPECT_FALSE(written[0].error);
  EXPECT_EQ(namesOf(written[0].stored), std::vector<std::string>{"resumo0.txt"});
  EXPECT_EQ(*written[0].stored[0].resumo, ResumoLines{"A"});
  EXPECT_TRUE(written[1].error);
  EXPECT_TRUE(written[1].stored.empty());
  EXPECT_FALSE(written[2].error);
  EXPECT_EQ(namesOf(written[2].stored), (std::vector<std::string>{"resumo2.txt", "resumo3.txt"}));
  EXPECT_EQ(*written[2].stored[1].resumo, ResumoLines{"E"});
  EXPECT_EQ(filesIn(folder()),
            (std::set<std::string>{"resumo0.txt", "resumo1.tmp", "resumo2.txt", "resumo3.txt"}));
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

}  // namespace
