#pragma once
// Shared pieces of the pending queue's tests: files of the folder read and
// written as bytes, the folder's listing, and a two-line summary.

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ingest/ResumoFileStore.h"
#include "ingest/uResumoList.h"

namespace pendingtest {

inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const std::filesystem::path& file, const std::string& content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

// Names of the files directly in folder, sorted.
inline std::set<std::string> filesIn(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder))
    names.insert(item.path().filename().string());
  return names;
}

inline ingest::ResumoLines resumo(const std::string& tag) {
  return {tag + "|line1", tag + "|line2"};
}

// A summary whose group no journal slot holds: it is written as files
// before its batch is acknowledged.
inline ingest::ResumoLines tooLargeForTheJournal(const std::string& tag) {
  return {tag + "|" + std::string(ingest::ResumoFileStore::kJournalSlotBytes, 'x')};
}

// The journal file beside a queue's folder.
inline std::filesystem::path journalFileOf(const std::filesystem::path& folder) {
  return std::filesystem::path(folder.string() + ".journal") / "journal.jrn";
}

// The summaries a start would find if the machine stopped now: the queue's
// journal copied into `into` first, then its folder (a record is cleared
// only once its files are in place and durable, so nothing falls between
// the two), and a queue opened over the copy. Files that go while the
// folder is copied (temporary ones) are left out, as a start drops them.
inline std::vector<ingest::ResumoLines> summariesAfterACrash(const std::filesystem::path& folder,
                                                             const std::filesystem::path& into) {
  namespace fs = std::filesystem;
  fs::remove_all(into);
  const fs::path journal = folder.string() + ".journal";
  for (const fs::path& from : {journal, folder}) {
    const fs::path to = into / from.filename();
    fs::create_directories(to);
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(from, ec))
      fs::copy_file(item.path(), to / item.path().filename(), ec);
  }
  std::vector<ingest::ResumoLines> all;
  ingest::TResumoList copy(into / folder.filename());
  while (const auto head = copy.get()) {
    all.push_back(*head);
    copy.del();
  }
  return all;
}

}  // namespace pendingtest
