#include "core/handwriting_queue.h"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "core/catalog.h"
#include "core/date_extractor.h"
#include "core/failure.h"
#include "core/import_pipeline.h"
#include "core/ocr.h"
#include "core/paths.h"
#include "core/text.h"

namespace quorvel {

namespace {

using nlohmann::json;

constexpr const char* kStopped = "Stopped";
constexpr const char* kGone = "That scan is no longer in the library.";
// The most pages a message names; the rest are counted.
constexpr std::size_t kNamedPages = 5;

// What the reader's files are, with the owner and mode of the folders that
// hold them: a change (a new download, a file put back, a mode or owner
// mended) may let a reader that could not start start now. The folders'
// times are left out: what else is made in them changes nothing.
std::string readerFiles(const HandwritingSettings& s) {
  std::string out;
  for (const std::optional<std::string>& path : {s.serverPath, s.modelPath, s.mmprojPath}) {
    if (!path) {
      out += "-\n";
      continue;
    }
    out += *path + "\n";
    bool file = true;
    for (std::filesystem::path at(*path); !at.empty(); at = at.parent_path(), file = false) {
      struct stat info {};
      if (::stat(at.c_str(), &info) != 0) {
        out += "-\n";
      } else {
        out += std::to_string(info.st_mode) + ":" + std::to_string(info.st_uid);
        if (file)
          out += ":" + std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
                 std::to_string(info.st_mtim.tv_nsec) + ":" + std::to_string(info.st_ctim.tv_sec) + "." +
                 std::to_string(info.st_ctim.tv_nsec);
        out += "\n";
      }
      if (!at.has_relative_path()) break;  // the root folder
    }
  }
  // The sizes the download recorded tell a whole model from one cut short.
  struct stat record {};
  if (::stat((QuorvelPaths::modelDir() + "/installed.json").c_str(), &record) == 0)
    out += std::to_string(record.st_size) + ":" + std::to_string(record.st_mtim.tv_sec) + "." +
           std::to_string(record.st_mtim.tv_nsec) + ":" + std::to_string(record.st_ino) + "\n";
  return out;
}

// Why the pages wait, and what mends it: the first sentence of the reason,
// without the server's output that may follow it (the log keeps that). A
// download mends missing or broken files; a program others could change is
// mended where it lies.
std::string pausedText(std::string why, const HandwritingSettings& settings) {
  if (std::size_t end = why.find(". "); end != std::string::npos) why.resize(end + 1);
  std::string text = why + " The pages stay queued and are read once the reader starts.";
  if (!settings.isComplete()) {
    text += " To mend it, download the handwriting reader again in Settings.";
  } else if (std::optional<std::string> open =
                 settings.serverPath ? LlamaServer::othersCanChange(*settings.serverPath) : std::nullopt) {
    text += " To mend it, make " + *open +
            " yours and writable by you alone (for example: chmod go-w " + *open + ").";
  }
  return text;
}

// "A", "A and B", "A, B and C", "A, B, C, D, E and 3 more".
std::string namedPages(const std::vector<std::string>& titles) {
  std::vector<std::string> names(titles.begin(),
                                 titles.begin() + static_cast<std::ptrdiff_t>(std::min(titles.size(), kNamedPages)));
  if (titles.size() > names.size()) names.push_back(std::to_string(titles.size() - names.size()) + " more");
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

// Told once the queue is idle, for every page that failed since it was last idle.
std::string failuresText(const std::vector<std::string>& titles) {
  if (titles.size() == 1)
    return "1 page couldn't be read in full: " + titles.front() + ". You'll find it in Needs Review.";
  return std::to_string(titles.size()) + " pages couldn't be read in full: " + namedPages(titles) +
         ". You'll find them in Needs Review.";
}

// The most "work.json" may hold: far more pages than an archive has, in far
// fewer bytes than would take memory worth noticing. A longer file is no list.
constexpr std::size_t kMostIds = 250'000;
constexpr std::size_t kMostBytes = 6 << 20;

// Collects the integers of one flat JSON array, with no tree built for them;
// stops at anything else, or at more than kMostIds of them.
struct IdCollector : nlohmann::json_sax<json> {
  std::vector<std::int64_t> ids;
  int depth = 0;
  bool add(std::int64_t id) {
    if (depth != 1 || ids.size() >= kMostIds) return false;
    ids.push_back(id);
    return true;
  }
  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t n) override { return add(n); }
  bool number_unsigned(number_unsigned_t n) override {
    return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
           add(static_cast<std::int64_t>(n));
  }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return false; }
  bool key(string_t&) override { return false; }
  bool end_object() override { return false; }
  bool start_array(std::size_t) override { return ++depth == 1; }
  bool end_array() override { return --depth == 0; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The ids of a JSON array of integers, each once and in its first place; none
// for anything else. An id below 1 names no item and is left out.
std::optional<std::vector<std::int64_t>> decodeIds(const std::string& bytes) {
  IdCollector collector;
  if (!json::sax_parse(bytes, &collector) || collector.depth != 0) return std::nullopt;
  std::vector<std::int64_t> ids;
  std::unordered_set<std::int64_t> seen;
  for (std::int64_t id : collector.ids)
    if (id > 0 && seen.insert(id).second) ids.push_back(id);
  return ids;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

HandwritingQueue::HandwritingQueue(Catalog& catalog, HandwritingEngine& engine)
    : catalog_(catalog), engine_(engine) {
  // Held until restored: a save of the list before then keeps them.
  std::string bytes;
  if (readWholeFile(filePath(), bytes, kMostBytes)) {
    if (std::optional<std::vector<std::int64_t>> ids = decodeIds(bytes)) held_ = saved_ = std::move(*ids);
  }
}

HandwritingQueue::~HandwritingQueue() { shutdown(); }

void HandwritingQueue::shutdown() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard guard(lock_);
    shuttingDown_ = true;
    threads = std::move(retired_);
    retired_.clear();
    if (worker_.joinable()) threads.push_back(std::move(worker_));
  }
  woken_.notify_all();
  for (std::jthread& t : threads) t.request_stop();
  for (std::jthread& t : threads)
    if (t.joinable() && t.get_id() == std::this_thread::get_id()) t.detach();
  // The others join as they go; the worker leaves "work.json" as it stands.
}

void HandwritingQueue::resume() {
  {
    std::lock_guard guard(lock_);
    ++wakes_;
  }
  woken_.notify_all();
}

void HandwritingQueue::setRetryPeriod(std::chrono::milliseconds period) {
  std::lock_guard guard(lock_);
  retryPeriod_ = period;
}

void HandwritingQueue::setPaused(std::optional<std::string> why, bool forReader) {
  Report copy;
  {
    std::lock_guard guard(lock_);
    forReader = forReader && why.has_value();
    if (state_.paused == why && state_.pausedForReader == forReader) return;
    state_.paused = std::move(why);
    state_.pausedForReader = forReader;
    copy = changedLocked();
  }
  notify(copy);
}

void HandwritingQueue::saveAgain() {
  Report copy;
  {
    std::lock_guard guard(lock_);
    if (state_.unsaved.empty()) return;
    persistLocked();
    copy = changedLocked();
  }
  notify(copy);
}

bool HandwritingQueue::waitToRetry(std::stop_token stop, bool anyPeriod) {
  const std::string before = readerFiles(engine_.settings());
  std::unique_lock guard(lock_);
  const std::uint64_t wakes = wakes_;
  while (true) {
    const bool woken =
        woken_.wait_for(guard, stop, retryPeriod_, [&] { return wakes_ != wakes || shuttingDown_; });
    if (stop.stop_requested() || shuttingDown_) return false;
    guard.unlock();
    saveAgain();  // a list that couldn't be saved is saved once there is room
    if (woken || anyPeriod) return true;
    const bool changed = readerFiles(engine_.settings()) != before;
    if (changed) return true;
    guard.lock();
  }
}

std::string HandwritingQueue::filePath() { return QuorvelPaths::dataRoot() + "/work.json"; }

QueueState HandwritingQueue::snapshot() const {
  std::lock_guard guard(lock_);
  return state_;
}

void HandwritingQueue::persistLocked() {
  std::vector<std::int64_t> ids;
  if (state_.currentItemId) ids.push_back(*state_.currentItemId);
  ids.insert(ids.end(), state_.waiting.begin(), state_.waiting.end());
  if (!held_.empty()) {
    std::unordered_set<std::int64_t> listed(ids.begin(), ids.end());
    for (std::int64_t id : held_)
      if (listed.insert(id).second) ids.push_back(id);
  }
  int error = 0;
  if (ids.empty()) {
    std::error_code ignored;  // no file is the same as an empty list
    std::filesystem::remove(filePath(), ignored);
  } else if (!writeFileAtomically(filePath(), json(ids).dump())) {
    error = errno != 0 ? errno : EIO;
  }
  // The state in memory stays authoritative; the pages the file lacks are told.
  if (error == 0) {
    saved_ = ids;
    state_.unsaved.clear();
    state_.unsavedReason.reset();
    return;
  }
  state_.unsaved.clear();
  const std::unordered_set<std::int64_t> saved(saved_.begin(), saved_.end());
  for (std::int64_t id : ids)
    if (!saved.count(id)) state_.unsaved.push_back(id);
  state_.unsavedReason = state_.unsaved.empty()
                             ? std::nullopt
                             : std::optional(plainWriteReason(std::error_code(error, std::generic_category()),
                                                              filePath()));
}

HandwritingQueue::Report HandwritingQueue::changedLocked() { return {state_, ++revision_}; }

void HandwritingQueue::notify(const Report& report) const {
  // The caller let go of the state's lock before this: a worker's newer state
  // can get here first, and the older one must then not be the last shown.
  std::lock_guard guard(reporting_);
  if (report.revision <= reported_) return;
  reported_ = report.revision;
  if (onChange) onChange(report.state);
}

void HandwritingQueue::reapRetired() {
  std::vector<std::jthread> done;
  {
    std::lock_guard guard(lock_);
    done = std::move(retired_);
    retired_.clear();
  }
  for (std::jthread& t : done) {
    if (t.get_id() == std::this_thread::get_id()) {
      // Called from that worker's own last callback: it cannot join itself.
      std::lock_guard guard(lock_);
      retired_.push_back(std::move(t));
    }
  }
  // The others have left their loop; their jthreads join here as they go.
}

int HandwritingQueue::restore() {
  // Its readings could not be stored: the file waits for an opening that can write.
  if (catalog_.readOnlyReason()) return 0;
  std::string bytes;
  std::optional<std::vector<std::int64_t>> ids;
  if (readWholeFile(filePath(), bytes, kMostBytes)) ids = decodeIds(bytes);
  if (!ids || ids->empty()) return 0;
  // Pages removed since the list was saved are left out rather than each
  // told and saved again in turn: the list is never longer than the library.
  std::vector<std::int64_t> known;
  for (std::int64_t id : *ids)
    if (catalog_.getItem(id)) known.push_back(id);
  {
    std::lock_guard guard(lock_);
    held_.clear();  // queued now, or gone
  }
  // A reader that cannot start holds them, told, until it can (readOne).
  enqueue(known);
  return static_cast<int>(ids->size());
}

void HandwritingQueue::enqueue(const std::vector<std::int64_t>& ids) {
  Report copy;
  {
    std::lock_guard guard(lock_);
    std::unordered_set<std::int64_t> queued(state_.waiting.begin(), state_.waiting.end());
    if (state_.currentItemId) queued.insert(*state_.currentItemId);
    for (std::int64_t id : ids)
      if (queued.insert(id).second) state_.waiting.push_back(id);
    persistLocked();
    ++wakes_;  // a page waiting for the reader tries again
    if (!running_ && !shuttingDown_) {
      if (worker_.joinable()) retired_.push_back(std::move(worker_));
      running_ = true;
      state_.failures = 0;  // counted anew for this run
      failedTitles_.clear();
      worker_ = std::jthread([this](std::stop_token stop) { runLoop(stop); });
    }
    copy = changedLocked();
  }
  woken_.notify_all();
  notify(copy);
  reapRetired();
}

void HandwritingQueue::cancel(std::int64_t id) {
  Report copy;
  bool current = false;
  std::optional<std::stop_source> worker;
  {
    std::lock_guard guard(lock_);
    std::erase(state_.waiting, id);
    persistLocked();
    current = state_.currentItemId == id;
    if (current && running_) worker = worker_.get_stop_source();
    copy = changedLocked();
  }
  // Stop requests run the reading's stop callbacks: never under the lock.
  if (current) {
    if (worker) worker->request_stop();  // the worker reports when it stops
  } else {
    notify(copy);
  }
}

void HandwritingQueue::cancelAll() {
  std::optional<std::stop_source> worker;
  {
    std::lock_guard guard(lock_);
    state_.waiting.clear();
    persistLocked();
    if (running_) worker = worker_.get_stop_source();
  }
  if (worker) worker->request_stop();
}

void HandwritingQueue::runLoop(std::stop_token stop) {
  bool lastFailed = false;  // the last page's message tells its failure
  while (true) {
    Report copy;
    std::int64_t id = 0;
    {
      std::lock_guard guard(lock_);
      if (shuttingDown_) {
        running_ = false;
        return;
      }
      if (state_.waiting.empty() || stop.stop_requested()) {
        state_.currentItemId.reset();
        state_.progress.reset();
        state_.paused.reset();
        state_.pausedForReader = false;
        titles_.clear();
        if (stop.stop_requested()) {
          state_.waiting.clear();
          state_.lastMessage = kStopped;
        }
        // A failure told only by a message that a later page overwrote, or
        // by "Stopped", is told again, with the others.
        if (state_.failures > 1 || (state_.failures == 1 && !lastFailed))
          state_.lastMessage = failuresText(failedTitles_);
        persistLocked();
        running_ = false;
        copy = changedLocked();
      } else {
        id = state_.waiting.front();
        state_.waiting.erase(state_.waiting.begin());
        state_.currentItemId = id;
        state_.progress.reset();
        copy = changedLocked();
      }
    }
    notify(copy);
    if (!copy.state.currentItemId) return;
    learnTitles();

    Outcome outcome;
    try {
      outcome = readOne(id, stop);
    } catch (...) {
      // No exception may leave the worker; the item keeps its state.
      outcome = {"That scan couldn't be read.", true, knownTitle(id).value_or("A scan")};
    }
    Report done;
    {
      std::lock_guard guard(lock_);
      if (shuttingDown_) {
        running_ = false;  // the interrupted item stays first in "work.json"
        return;
      }
      state_.currentItemId.reset();
      state_.progress.reset();
      state_.paused.reset();
      state_.pausedForReader = false;
      state_.lastMessage = outcome.message;
      titles_.erase(id);
      if (outcome.failed) {
        ++state_.failures;
        failedTitles_.push_back(outcome.title);
      }
      lastFailed = outcome.failed;
      persistLocked();
      // Told at once while more pages wait: the count of failures may take
      // its place once the queue is idle.
      if (state_.failures > 0 && !state_.waiting.empty()) done = changedLocked();
    }
    if (done.revision != 0) notify(done);
  }
}

void HandwritingQueue::learnTitles() {
  std::vector<std::int64_t> unknown;
  {
    std::lock_guard guard(lock_);
    for (std::int64_t id : state_.waiting)
      if (!titles_.count(id)) unknown.push_back(id);
    if (state_.currentItemId && !titles_.count(*state_.currentItemId)) unknown.push_back(*state_.currentItemId);
  }
  for (std::int64_t id : unknown) {
    std::optional<ArchiveItem> item = catalog_.getItem(id);
    if (!item) continue;
    std::lock_guard guard(lock_);
    titles_[id] = item->displayTitle();
  }
}

std::optional<std::string> HandwritingQueue::knownTitle(std::int64_t id) {
  std::lock_guard guard(lock_);
  auto it = titles_.find(id);
  if (it == titles_.end()) return std::nullopt;
  return it->second;
}

HandwritingQueue::Outcome HandwritingQueue::readOne(std::int64_t id, std::stop_token stop) {
  // Named as it was while it waited: the person may not know which page went.
  const auto gone = [&] {
    std::optional<std::string> title = knownTitle(id);
    return Outcome{title ? *title + " is no longer in the library." : kGone};
  };
  std::optional<ArchiveItem> item = catalog_.getItem(id);
  if (!item) return gone();
  const std::string title = item->displayTitle();
  std::error_code ignored;
  if (!std::filesystem::exists(item->path, ignored)) {
    catalog_.setHandwritingUnread(id, 0);
    return {title + ": the scan file is missing.", true, title};
  }

  OcrResult result;
  for (bool logged = false;;) {
    try {
      result = engine_.readPage(
          item->path,
          [this](const HandwritingProgress& progress) {
            Report copy;
            {
              std::lock_guard guard(lock_);
              state_.progress = progress;
              copy = changedLocked();
            }
            notify(copy);
          },
          stop);
    } catch (const Cancelled&) {
      return {kStopped};
    }
    if (!result.readerDidNotStart) break;
    // Every page would fail alike: this one and the rest wait for the reader.
    const std::string why =
        result.error ? *result.error
                     : engine_.server().lastError().value_or("The handwriting reader couldn't start.");
    if (!logged) Log::append("handwriting.log", item->path + ": the reader couldn't start: " + why);
    logged = true;
    setPaused(pausedText(why, engine_.settings()), /*forReader=*/true);
    if (!waitToRetry(stop, /*anyPeriod=*/false)) return {kStopped};
    setPaused(std::nullopt);
  }
  if (result.error) {
    catalog_.setHandwritingUnread(id, result.pieces);
    return {title + ": " + *result.error, true, title};
  }
  if (result.lines.empty()) return {title + ": no handwriting found."};

  std::string uncertainJson;
  if (!result.uncertain.empty()) {
    try {
      uncertainJson = encodeUncertainWords(result.uncertain);
    } catch (...) {
      uncertainJson.clear();  // words that cannot be encoded are left out
    }
  }
  // Checked and stored in one go, with the dates found: a correction saved
  // from the item page meanwhile is never replaced, nor are the dates its
  // save took from it.
  const std::string text = joinLines(result.lines);
  Catalog::ReadingFindings findings;
  findings.dates = DateExtractor::extractForItem(text, item->fileName, id);
  if (result.unreadPieces > 0) findings.unreadPieces = std::pair{result.unreadPieces, result.pieces};
  for (bool logged = false;; logged = true) {
    if (catalog_.saveReadingUnlessCorrected(id, text, result.engine, std::nullopt, uncertainJson, findings))
      return {title + ": kept your corrected text."};
    // The catalog reports failure only through lastError(), which a success
    // never clears: read the row back to know whether the reading is stored.
    std::optional<Transcription> stored = catalog_.getTranscription(id);
    if (stored && stored->rawText == text && stored->engine == result.engine) break;
    if (!catalog_.getItem(id)) return {title + " is no longer in the library."};  // removed while it was read
    std::string reason =
        plainWriteReason(catalog_.lastError().value_or("unknown error"), catalog_.filePath());
    reason = reason.substr(0, reason.find(" in: "));  // never the statement itself
    if (!logged) Log::append("handwriting.log", item->path + ": storing the reading failed: " + reason);
    // The reading is kept here and stored once it can be; the page stays first in the list.
    setPaused(title + ": the reading couldn't be stored (" + reason +
              "). It's kept, and stored as soon as it can be.");
    if (!waitToRetry(stop, /*anyPeriod=*/true)) return {kStopped};
  }
  setPaused(std::nullopt);

  catalog_.setOcrStatus(id, OcrStatus::done);
  if (onItemDone) onItemDone(id);

  if (result.unreadPieces > 0)
    return {title + ": handwriting read, but " + std::to_string(result.unreadPieces) + " of " +
                std::to_string(result.pieces) + " pieces couldn't be read. It's in Needs Review.",
            true, title};
  std::string message = title + ": handwriting read";
  if (!result.uncertain.empty())
    message += " · " + std::to_string(result.uncertain.size()) + " to check";
  return {message};
}

}  // namespace quorvel
