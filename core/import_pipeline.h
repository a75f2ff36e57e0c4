#pragma once
// Adding scans and the printed-text worker; also home of the log writer.
//
// ImportPipeline is the one way scan files enter the catalog. add() expands
// folders, tests each file against the tombstones of removed scans and the
// catalog (same path, same content), writes its thumbnail, gives it a title,
// a kind and the dates of its file name, stores it and queues it for the
// printed-text worker, which reads it in the background and stores the text.
//
// Threads: any thread may call add(), ensureThumbnails(), enqueue(),
// enqueuePending(), queuedForOcr() and waitUntilIdle(), also at the same time;
// startOcrWorker() and stopOcrWorker() are for one owning thread. Callbacks are
// called from the pipeline's own threads (several at once are possible); the
// receiver hops to its own thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/models.h"

namespace quorvel {

class Catalog;
class OcrEngine;
template <class T>
class Channel;

// Appends time-stamped lines to files in the data folder's logs folder.
// Any thread; whole entries never interleave. Failures are silent.
namespace Log {
// Appends "<stamp> <entry>\n" to logs/<fileName>, creating folder and file as needed.
void append(const std::string& fileName, const std::string& entry);
}  // namespace Log

enum class ImportPhase { scanning, adding, recognizing, done, cancelled, failed };

// Progress of adding scans or of printed-text reading.
struct ImportProgress {
  ImportProgress() = default;
  ImportProgress(ImportPhase phase_, int done_, int total_, std::optional<std::string> currentFile_ = std::nullopt,
                 std::optional<std::string> message_ = std::nullopt)
      : phase(phase_), done(done_), total(total_), currentFile(std::move(currentFile_)), message(std::move(message_)) {}

  ImportPhase phase = ImportPhase::scanning;
  int done = 0;   // files finished so far
  int total = 0;  // files in this run; for recognizing: requests waiting
  std::optional<std::string> currentFile;
  std::optional<std::string> message;
  // At the end of adding: the files that could not be stored and why, in
  // plain words (the last reason met), and the files and folders that could
  // not be read. The message then says so too.
  int notAdded = 0;
  std::optional<std::string> notAddedReason;
  int unreadFiles = 0;
  int unreadFolders = 0;
  // For recognizing: a sentence the person is to be told, when a reading
  // could not be stored or stopped before its end.
  std::optional<std::string> notice;
};

class ImportPipeline {
 public:
  using ProgressCallback = std::function<void(const ImportProgress&)>;
  using ItemCallback = std::function<void(std::int64_t itemId)>;

  // Keeps the catalog (which must outlive the pipeline) and the page reader.
  // Starts nothing.
  ImportPipeline(Catalog& catalog, std::shared_ptr<OcrEngine> ocr);
  // Stops the printed-text worker (see stopOcrWorker()).
  ~ImportPipeline();
  ImportPipeline(const ImportPipeline&) = delete;
  ImportPipeline& operator=(const ImportPipeline&) = delete;

  Catalog& catalog() { return catalog_; }
  OcrEngine& ocr() { return *ocr_; }

  // Progress of adding (scanning, adding, done) and of reading (recognizing:
  // when a reading starts, when one fails and when one has ended, with the
  // requests still queued as the total).
  void setOnProgress(ProgressCallback callback);
  // An item's text, dates or thumbnail changed.
  void setOnItemRecognized(ItemCallback callback);

  // Readings at once; read when the worker starts. Defaults to 1 below 4
  // processor cores, else cores / 4.
  int ocrParallelism() const { return ocrParallelism_; }
  void setOcrParallelism(int width) { ocrParallelism_ = width; }
  // "<file name>: <message>" of the last failed reading.
  std::optional<std::string> lastError() const;
  // Files the last finished add() skipped because of a tombstone.
  int lastSkippedRemoved() const { return lastSkippedRemoved_; }

  // ---- Adding scans ----

  // Adds the supported scan files named and those inside the named folders
  // (in depth, hidden ones skipped), in the natural order of their paths, at
  // most addWindowWidth() at a time. Files found in a folder always respect
  // tombstones; files named directly follow respectRemoved (false: a removed
  // scan comes back and its tombstone goes). Blocks until done and returns
  // the ids of the new items in the order their additions finished. Never
  // fails as a whole: a file that cannot be added is counted and skipped;
  // the files the catalog could not store and the folders that could not be
  // read are told in the last progress report.
  // A stop request starts no further files and returns what was added.
  std::vector<std::int64_t> add(const std::vector<std::string>& paths, bool respectRemoved,
                                std::stop_token stop = {});

  // The entries of one folder, for the walk of collectEntries(). A listing
  // error (no permission, a failing disk) ends that folder's list, not the
  // walk, and is left in `error`; a folder removed since its parent was
  // listed is no error, only empty.
  using FolderListing = std::function<std::vector<std::filesystem::directory_entry>(
      const std::filesystem::path&, std::error_code& error)>;
  static std::vector<std::filesystem::directory_entry> listFolder(const std::filesystem::path& folder,
                                                                  std::error_code& error);

  // The first step of add(): the files to add with their tombstone flag,
  // sorted like a file browser sorts them (case ignored, runs of digits by
  // value). Only regular files with a supported extension count (a symbolic
  // link is followed, a link to a folder is not entered); hidden files and
  // folders are skipped. Folders are walked in depth with `list`; the number
  // of folders it could not list goes to `unreadFolders` when given.
  struct Entry {
    std::string path;
    bool respectRemoved = true;
    bool operator==(const Entry&) const = default;
  };
  static std::vector<Entry> collectEntries(const std::vector<std::string>& paths, bool respectRemoved,
                                           const FolderListing& list = listFolder,
                                           int* unreadFolders = nullptr);

  // Removes the temporary files that thumbnail writes of another process
  // left in the thumbnail folder (cut short by a crash), then remakes the
  // thumbnails of items whose scan still exists that are missing, empty or
  // cut off; returns how many it made. Does nothing while the catalog
  // can't be written (readOnlyReason()). Blocks.
  int ensureThumbnails();

  // The title a new item gets from its file name ("" for a camera's or
  // scanner's numbered default name).
  static std::string titleFromFileName(const std::string& fileName);
  // What the person is told when a reading they asked for could not read the
  // scan's file at `path`, for the errno `error` of looking for or reading it:
  // "“letter.png” couldn't be read again: its file isn't at /media/anna/Box/
  // letter.png. Is the disk that holds it connected?"
  static std::string notReadAgain(const std::string& fileName, const std::string& path, int error);
  // The kind a new item gets from words in its file name.
  static ItemKind guessKind(const std::string& fileName);

  // 2 below 4 processor cores, else cores / 2.
  static int addWindowWidth();
  // 1 below 4 processor cores, else cores / 4.
  static int defaultOcrParallelism();

  // ---- Printed-text worker ----

  // Starts the worker thread if it is not running.
  void startOcrWorker();
  // Ends the request stream and cancels the worker: requests not yet started
  // are dropped. Waits for the readings that are running. queuedForOcr() is
  // not reset. Must not be called from a callback of this pipeline.
  void stopOcrWorker();
  // Queues one reading; without force an item already read is left alone.
  // A request made while the worker is stopped is dropped and not counted.
  void enqueue(std::int64_t itemId, bool force = false);
  // Queues every item whose reading is pending, failed or running (in that
  // order, each newest first), except failed ones whose scan is gone, which
  // are queued once it is there; returns how many queued now. None while the
  // catalog cannot be written (its readOnlyReason()): they wait for an
  // opening that can store them.
  int enqueuePending();
  // Requests queued and not yet finished.
  int queuedForOcr() const;
  // Blocks until queuedForOcr() is 0 or `timeout` seconds have passed.
  void waitUntilIdle(double timeout);
  // One reading, on the calling thread: stores the text (a corrected text
  // stays), marks the item done, takes dates from text and file name (not
  // beside a corrected text) and calls the item callback. The worker calls
  // it; tests may too.
  //
  // While the worker runs, what could not be finished is taken up again:
  // a reading the catalog could not store (a full disk) is kept and stored
  // as soon as the catalog takes it; a scan whose file was not there, or
  // could not be read, is queued again once its file is there; a reading
  // that stopped on an error (a failing disk) is left pending and tried
  // again after a pause, a few times, then marked failed. The first two
  // and the last are told by a progress report with a notice.
  void recognizeOne(std::int64_t itemId, bool force);
  // How often the worker looks at what is to be taken up again: 2 s. A
  // stopped reading is tried again after ten times as long.
  void setRetrySeconds(double seconds) { retrySeconds_ = seconds; }
  // Readings kept because the catalog could not store them.
  int heldReadings() const;
  // How many times a stopped reading is tried in one run, the first included.
  static constexpr int kStoppedReadingTries = 3;

 private:
  struct Request {
    std::int64_t id = 0;
    bool force = false;
  };
  struct AddState;

  struct AddOutcome {
    std::optional<std::int64_t> id;        // the new item
    bool removed = false;                  // a tombstone stopped the file
    std::optional<std::string> notStored;  // why the catalog could not store it
    bool unread = false;                   // the file could not be read
    static AddOutcome added(std::int64_t itemId) { return {itemId, false, std::nullopt}; }
    static AddOutcome stoppedByTombstone() { return {std::nullopt, true, std::nullopt}; }
    static AddOutcome failed(std::string why) { return {std::nullopt, false, std::move(why)}; }
    static AddOutcome unreadable() { return {std::nullopt, false, std::nullopt, true}; }
  };
  AddOutcome addOne(const std::string& path, bool respectRemoved);
  void logError(const std::string& file, const std::string& message);
  struct Retries;
  // A reading that ended on an exception: pending again, told, retried later.
  void readingStopped(std::int64_t itemId, const std::string& why) noexcept;
  // Queues the item again once its file is there.
  void readWhenThere(std::int64_t itemId);
  // Stores kept readings and queues what waited for its file.
  void retryPending();
  void report(const ImportProgress& progress);
  void recognized(std::int64_t itemId);
  // Counts one request as finished; returns how many are left.
  int finishRequest();

  Catalog& catalog_;
  const std::shared_ptr<OcrEngine> ocr_;

  mutable std::mutex lock_;  // guards queued_ and continuation_
  int queued_ = 0;
  std::shared_ptr<Channel<Request>> continuation_;

  std::jthread worker_;  // touched only by the owning thread

  mutable std::mutex callbackLock_;  // guards the two callbacks
  ProgressCallback onProgress_;
  ItemCallback onItemRecognized_;

  std::atomic<int> ocrParallelism_{defaultOcrParallelism()};
  std::atomic<double> retrySeconds_{2.0};
  const std::unique_ptr<Retries> retries_;
  std::jthread retrier_;  // touched only by the owning thread
  mutable std::mutex errorLock_;  // guards lastError_
  std::optional<std::string> lastError_;
  std::atomic<int> lastSkippedRemoved_{0};

  // Content being added right now, by SHA-256: a second file with the same
  // bytes waits for the first to be stored, so the content test and the
  // insert of identical files never overlap.
  std::mutex intakeLock_;
  std::condition_variable intakeDone_;
  std::set<std::string> inFlight_;  // guarded by intakeLock_
};

}  // namespace quorvel
