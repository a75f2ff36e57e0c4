#pragma once
// The first-in-first-out list of items waiting for a handwriting reading, and
// its one worker thread that reads them one at a time and stores the texts in
// the catalog. The list survives a quit in "work.json" in the data folder.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/handwriting_engine.h"

namespace quorvel {

class Catalog;

// The queue as the views see it.
struct QueueState {
  std::optional<std::int64_t> currentItemId;  // being read now
  std::vector<std::int64_t> waiting;          // in reading order; no id twice, never the current one
  std::optional<HandwritingProgress> progress;  // last report of the current reading
  std::optional<std::string> lastMessage;       // what became of the last item, or "Stopped"
  // Set while the current page waits: for a reader that cannot start, or for
  // room to store its reading. Why, and what to do; the pages stay queued.
  std::optional<std::string> paused;
  // The pause is for a reader that cannot start (rather than for room to
  // store a reading): the reader's state as the sidebar tells it.
  bool pausedForReader = false;
  // Pages whose reading failed, wholly or in part, since the queue was last
  // idle; each is kept in Needs Review.
  std::int64_t failures = 0;
  // Pages asked for that the saved list ("work.json") lacks, because it
  // couldn't be written, and why: a quit now leaves them unread.
  std::vector<std::int64_t> unsaved;
  std::optional<std::string> unsavedReason;

  bool isBusy() const { return currentItemId.has_value() || !waiting.empty(); }
  bool operator==(const QueueState&) const = default;
};

// Any thread may call. One lock guards the state and the worker; it is held
// while "work.json" is written, never while a callback runs or a page is read.
// The catalog and the engine must outlive the queue; the destructor stops the
// worker and waits for it.
class HandwritingQueue {
 public:
  HandwritingQueue(Catalog& catalog, HandwritingEngine& engine);
  ~HandwritingQueue();
  HandwritingQueue(const HandwritingQueue&) = delete;
  HandwritingQueue& operator=(const HandwritingQueue&) = delete;

  // Set once, before the first enqueue() or restore(). Called without the
  // lock, on the caller's thread (enqueue, cancel) or on the worker's, one
  // call at a time and in the order of the changes: a state that another
  // thread's newer one has overtaken is not reported, so the last report
  // always shows the state as it stands.
  std::function<void(const QueueState&)> onChange;  // after each change the views show
  std::function<void(std::int64_t)> onItemDone;     // an item's handwriting text was stored

  // The data root + "/work.json": a compact JSON array of item ids, the
  // current one first; deleted when the list is empty.
  static std::string filePath();

  // A copy of the state.
  QueueState snapshot() const;

  // Queues the ids saved in "work.json" that still name an item and returns
  // how many the file held; 0, with the file left as it is, when it is
  // missing, empty, not an array of integers, longer than any list the queue
  // writes, or while the catalog cannot be written (its readOnlyReason()). A reader that cannot start keeps them waiting, told,
  // until it can. Until they are restored, every save of the list keeps them.
  int restore();

  // Writes the list again when its last write failed, and reports the state.
  void saveAgain();

  // Appends each id that is neither current nor waiting, saves the list,
  // starts the worker when none runs, then calls onChange (also when nothing
  // was added).
  void enqueue(const std::vector<std::int64_t>& ids);

  // Takes the id out of the waiting list and saves the list. When it is the
  // item being read, stops the worker (which drops every waiting item and
  // reports "Stopped"); otherwise calls onChange.
  void cancel(std::int64_t id);

  // Empties the waiting list, saves it and stops the worker, which reports
  // "Stopped" once the current reading has ended.
  void cancelAll();

  // Stops the worker and waits for it, keeping the list saved as it stands
  // (the page being read stays first): at quit, before the model server goes,
  // so no reading is cut short and stored with pieces missing. The queue
  // takes no more work afterwards.
  void shutdown();

  // A page that waits for the reader to start tries again now (it also does
  // by itself once the reader's files change, and on enqueue()).
  void resume();

  // How often a waiting page looks again whether its reader's files changed,
  // or tries again to store its reading. Tests shorten it.
  void setRetryPeriod(std::chrono::milliseconds period);

 private:
  struct Outcome {
    Outcome(std::string message = {}, bool failed = false, std::string title = {})
        : message(std::move(message)), failed(failed), title(std::move(title)) {}
    std::string message;
    bool failed = false;  // told in the count of failures
    std::string title;    // of a failed page, named with the others
  };
  void runLoop(std::stop_token stop);
  Outcome readOne(std::int64_t id, std::stop_token stop);
  // Sets or clears the current page's pause and reports it.
  void setPaused(std::optional<std::string> why, bool forReader = false);
  // Waits until resumed, or the reader's files change, or a period passes
  // when `anyPeriod`; false on a stop.
  bool waitToRetry(std::stop_token stop, bool anyPeriod);
  // Saves the list, keeping the ids of the file not yet restored; notes in
  // the state which pages a failed write leaves out.
  void persistLocked();
  // The title of a page, looked up while it waits, for the words of a page
  // that was removed before it was read.
  std::optional<std::string> knownTitle(std::int64_t id);
  void learnTitles();
  // A copy of the state, numbered in the order of the changes.
  struct Report {
    QueueState state;
    std::uint64_t revision = 0;
  };
  // Reports the state, unless a newer one went out.
  void notify(const Report& report) const;
  // The state with the next revision, to report once the lock is let go.
  Report changedLocked();
  void reapRetired();

  Catalog& catalog_;
  HandwritingEngine& engine_;

  // Held while onChange runs; recursive for a callback that changes the queue.
  mutable std::recursive_mutex reporting_;
  mutable std::uint64_t reported_ = 0;  // the newest revision reported; guarded by reporting_

  mutable std::mutex lock_;  // guards everything below
  QueueState state_;
  std::uint64_t revision_ = 0;  // counts the changes of state_ that are reported
  bool running_ = false;     // a worker is in its loop
  bool shuttingDown_ = false;  // the destructor stops the worker: the list stays saved
  std::uint64_t wakes_ = 0;    // counts enqueue() and resume(), which wake a waiting page
  std::condition_variable_any woken_;
  std::chrono::milliseconds retryPeriod_{2000};
  std::vector<std::int64_t> held_;  // ids of "work.json" not yet restored
  std::vector<std::int64_t> saved_;  // the ids the file holds, as last written or read
  std::vector<std::string> failedTitles_;  // the pages counted in state_.failures
  std::map<std::int64_t, std::string> titles_;  // of waiting pages, learnt by the worker
  std::jthread worker_;      // the current (or last) worker
  std::vector<std::jthread> retired_;  // finished workers still to be joined
};

}  // namespace quorvel
