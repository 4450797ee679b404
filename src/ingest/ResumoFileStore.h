#pragma once
// The files behind the pending summary queue: one file per queued summary
// in the queue's folder, "resumo" + sequence number + ".txt", holding the
// summary's lines, each ended by CR LF. Removals run on a thread of their
// own and are made durable on request. The queue's logic (order, waiting,
// the writer thread) lives in TResumoList.
//
// A write is made durable in two steps, so that the acknowledgement of a
// batch costs one sync of blocks already allocated: writeJournaled() puts
// the group's summaries, numbers and contents, as one record into a slot
// of a small journal beside the folder (the folder's name + ".journal",
// holding "journal.jrn", a file of fixed slots allocated once) and syncs
// that slot; the summaries are then on disk. materialise(), off the
// acknowledgement's path, writes their files under temporary names, syncs
// them, renames them into place, syncs the folder and only then clears the
// slot. A slot still valid at the next start is replayed (its files written again
// under the same numbers) before the folder is listed; a record cut short
// fails its checksum and is ignored, as its batches were never
// acknowledged. A group too large for a slot, or met with every slot busy,
// is written as files synced, renamed into place and the folder synced.
//
// Threads: load, writeJournaled and writeOut must not run at the same time
// (the queue serialises them); materialise may run alongside
// writeJournaled; remove and syncRemovals are safe from any thread.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/File.h"

namespace ingest {

// One summary: its lines, one per tag, each as received.
using ResumoLines = std::vector<std::string>;

// A summary on disk: its lines and the name of its file in the folder.
struct StoredResumo {
  std::shared_ptr<const ResumoLines> resumo;
  std::string fileName;
};

// A summary on disk as the queue keeps it, without its lines: which file
// and how big.
struct PendingFile {
  std::uint64_t number = 0;  // the order key
  std::uint64_t size = 0;    // bytes of the file
  std::string otherName;     // the file's name, when it is not "resumo" + number + ".txt"
  std::string name() const;
};

class ResumoFileStore {
 public:
  // The outcome of one batch of write(): either its summaries, in order,
  // each with its file, or the error that left none of them on disk.
  struct Written {
    std::exception_ptr error;
    std::vector<StoredResumo> stored;
  };

  // Opens folder, creating it when missing; the folder is made 0700.
  explicit ResumoFileStore(std::filesystem::path folder);
  // Unlinks the removals still waiting and ends the remover thread.
  virtual ~ResumoFileStore();
  ResumoFileStore(const ResumoFileStore&) = delete;
  ResumoFileStore& operator=(const ResumoFileStore&) = delete;

  const std::filesystem::path& folder() const { return folder_; }

  // The pending files, in their order: by order key, then by name.
  // Temporary files of writes never finished are deleted; a ".txt" file
  // without a sequence number or that cannot be read is left aside (and
  // logged). New sequence numbers continue above every number found.
  std::vector<StoredResumo> load();

  // What writeJournaled() hands back: each batch's outcome, and the
  // journal slot that holds the summaries until materialise() (none when
  // their files are durable already).
  struct Journaled {
    std::vector<Written> written;
    std::optional<std::size_t> slot;
  };

  // Journal slots and their size: a group's record (header, then per
  // summary its number, size and content) must fit in one.
  static constexpr std::size_t kJournalSlots = 16;
  static constexpr std::size_t kJournalSlotBytes = std::size_t{128} << 10;

  // Makes the summaries of every batch durable, each under a file name of
  // its own: through a journal slot when the group fits a free one (one
  // sync of the slot; the files are named but written only by
  // materialise()), otherwise each to a new file, synced file by file (a
  // small group) or with one sync of the file system, renamed into place
  // and the folder synced. The batches' summaries are moved into the
  // outcome; a batch that failed leaves no file behind and no valid record.
  Journaled writeJournaled(std::vector<std::vector<ResumoLines>>& batches);
  // Writes the files of the journaled writes from memory, syncs them and
  // the folder (once for all of them), then clears and frees their slots.
  // On failure the slots stay valid, for a later try or the next start to
  // replay, and the error propagates; a later try writes every file again.
  void materialise(std::vector<Journaled>& writes);
  // writeJournaled() and materialise() in one: the files are durable when
  // it returns.
  std::vector<Written> write(std::vector<std::vector<ResumoLines>>& batches);

  // load() and loadIndex() first replay the journal's valid records, in
  // the order they were written, and clear them.
  // The pending files in queue order, each known by its name and size
  // alone (no file is read); the same files load() reads, except that an
  // unreadable one shows only when read().
  std::deque<PendingFile> loadIndex();
  // The lines of a pending file; std::system_error when it cannot be read.
  ResumoLines read(const PendingFile& file) const;
  static PendingFile indexOf(const StoredResumo& stored);

  // Unlinks a file in the background; syncRemovals waits for that.
  void remove(std::string fileName);
  // Waits until every file remove() was given is gone, then makes those
  // removals durable (one folder sync).
  void syncRemovals();

  // At the queue's end, with the summaries still queued (in order): ends
  // the remover, writes again from memory any of their files that went
  // missing, and, when the folder holds nothing else, renames them to the
  // numbers 0, 1, 2, ... in queue order (updating their file names). The
  // folder is synced when anything changed.
  void writeOut(std::deque<StoredResumo>& queued);
  // The same for a queue that keeps only the index: a file that went
  // missing is logged, not written again.
  void writeOut(std::deque<PendingFile>& queued);

  // Order key of a pending file: every run of characters other than 0-9
  // removed from the name (without folder), the rest read as a decimal
  // number; nullopt when no digit is left or the number exceeds 64 bits.
  static std::optional<std::uint64_t> fileOrderKey(const std::filesystem::path& file);
  // The lines of a pending file's content: cut at CR LF, LF or CR; a
  // byte-order mark selects UTF-8 or UTF-16 (little or big endian), without
  // one the content is taken as UTF-8.
  static ResumoLines linesOfFile(const std::string& content);
  // A summary's file content: each line followed by CR LF.
  static std::string fileContent(const ResumoLines& resumo);
  // The size of fileContent(resumo).
  static std::size_t fileSize(const ResumoLines& resumo);

 protected:
  // Makes the folder's entries durable through fd, one of its descriptors
  // (fsync); throws std::system_error when it cannot. Tests make it fail.
  virtual void syncFolder(int fd);
  // Syncs a file's data (fdatasync); what names it in the error. The same
  // for tests.
  virtual void syncData(int fd, const std::string& what);

 private:
  // Opens the journal, creating it filled with zeros when missing.
  void openJournal();
  // Writes the summaries of every valid record again (those of a journal
  // kept aside too), syncs them, then clears the records and removes the
  // journal kept aside; numbers go on above theirs.
  void replayJournal();
  void forgetKeptAside();
  std::optional<std::size_t> takeSlot();
  // Overwrites the slots' headers and syncs them through journal: their
  // records are no longer valid.
  void clearSlots(const std::vector<std::size_t>& slots, int journal);
  void releaseSlot(std::size_t slot);
  // Writes name anew through name + ".tmp", synced, then renamed.
  void writeDurably(const std::string& name, const std::string& content);
  // name + ".tmp" written, not synced (its descriptor handed back);
  // name + ".tmp" renamed to name.
  platform::FileDescriptor writeTemporary(const std::string& name, const std::string& content);
  void renameIntoPlace(const std::string& name);
  // writeJournaled()'s two ways: nullopt when the group has no summary,
  // does not fit a slot or finds every slot busy.
  std::optional<Journaled> writeToJournal(std::vector<std::vector<ResumoLines>>& batches);
  Journaled writeFilesDurably(std::vector<std::vector<ResumoLines>>& batches);
  // The pending files' numbers and names (empty for "resumo" + number +
  // ".txt"), sorted in queue order.
  std::vector<std::pair<std::uint64_t, std::string>> scan();
  bool mayRenumber(const std::vector<std::string>& names) const;
  // Gives the files `names` (in queue order) the numbers 0, 1, 2, ... when
  // allowed, updating the names; true when anything was renamed.
  bool renumber(std::vector<std::string>& names);
  void removerLoop();
  void stopRemover();

  const std::filesystem::path folder_;
  int folderFd_ = -1;
  // The folder again for the syncs of writeJournaled() and of
  // materialise(): a failed write-back is reported once per open file, to
  // the first sync through it, so each thread that syncs the folder (or its
  // file system) has a descriptor of its own, and no thread's sync takes
  // the failure another's data met.
  platform::FileDescriptor writerFolder_;
  platform::FileDescriptor materialiserFolder_;
  std::uint64_t nextNumber_ = 0;
  std::uint64_t nextRecord_ = 0;  // sequence of the next journal record

  platform::FileDescriptor journalFolder_;
  platform::FileDescriptor journal_;  // kJournalSlots slots of kJournalSlotBytes each
  // A journal of another size found at the start, until it is replayed.
  platform::FileDescriptor keptAside_;
  // The same file for writeJournaled(). The kernel reports a failed
  // write-back once per open file, to the first sync through it: with a
  // descriptor of its own, the sync of a record reports its failure even
  // when the materialiser's sync of the journal met it first.
  platform::FileDescriptor writerJournal_;
  mutable std::mutex slotLock_;  // guards slotBusy_
  std::vector<bool> slotBusy_;   // holds a record not cleared yet
  bool foreignFiles_ = false;    // .txt files in the folder that are not queued

  // The remover thread unlinks the files of removed summaries, so that a
  // file system's slow unlink does not hold up the persistence thread.
  std::mutex removalLock_;  // guards the fields below
  std::condition_variable removalChanged_;
  std::vector<std::string> removals_;  // files waiting to be unlinked
  bool removing_ = false;              // the remover holds names
  bool removalsUnsynced_ = false;
  bool removerStopping_ = false;
  std::thread remover_;
};

}  // namespace ingest
