#include "core/import_pipeline.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <sys/stat.h>
#include <unicode/ucol.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>

#include "core/catalog.h"
#include "core/concurrency.h"
#include "core/date_extractor.h"
#include "core/failure.h"
#include "core/image_tools.h"
#include "core/models.h"
#include "core/ocr.h"
#include "core/paths.h"
#include "core/text.h"

namespace quorvel {

namespace {
std::mutex& logLock() {
  static std::mutex lock;
  return lock;
}

// Hands the memory freed by a reading back to the system. A reading frees
// hundreds of megabytes into its thread's malloc arena, which glibc keeps:
// with readings spread over the arenas of several threads, peak memory for
// 200 pages rose from 340 to 660 MB. Under AddressSanitizer the heap is the
// sanitizer's own and there is nothing to trim; glibc's trim of its unused
// arenas crashed there now and then, on a null read, on a loaded machine.
void returnFreedMemory() {
#if !defined(__SANITIZE_ADDRESS__)
  ::malloc_trim(0);
#endif
}
}  // namespace

void Log::append(const std::string& fileName, const std::string& entry) {
  std::lock_guard guard(logLock());
  const std::string folder = QuorvelPaths::dataRoot() + "/logs";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::string path = folder + "/" + fileName;
  const std::string line = Stamp::string(nowMicros()) + " " + entry + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    writeFileAtomically(path, line);  // a failure loses the entry
    return;
  }
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);  // a failure to close is ignored
}

// ---- ImportPipeline ----

namespace {

int processorCount() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

bool isHiddenName(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && name.front() == '.';
}

// The last path component.
std::string lastComponent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "." and ".." components and doubled separators removed.
std::string standardized(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? path : out;
}

TimePoint micros(const struct timespec& ts) {
  return static_cast<TimePoint>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// The name of a scan's thumbnail: the first 24 digits of its SHA-256 in lower-case hex. None for
// anything else, which a catalog from elsewhere may hold, so that it never names a file.
std::optional<std::string> thumbnailKey(const std::string& sha256) {
  if (sha256.size() < 24) return std::nullopt;
  std::string key = sha256.substr(0, 24);
  const bool hex = std::all_of(key.begin(), key.end(),
                               [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  return hex ? std::optional<std::string>(std::move(key)) : std::nullopt;
}

// Whether a stored thumbnail path is one this program makes: "<key>.jpg" in the thumbnail folder.
bool isOwnThumbnail(const std::string& path) {
  const std::string folder = QuorvelPaths::thumbnailDir() + "/";
  if (!path.starts_with(folder) || !path.ends_with(".jpg")) return false;
  const std::string name = path.substr(folder.size(), path.size() - folder.size() - 4);
  return name.size() == 24 && thumbnailKey(name) == name;
}

// Why a file that could not be hashed cannot be read: what the system says
// opening it, that it is no file (a named pipe, a device), or that reading it
// failed.
std::string readFailure(const std::string& path) {
  const ImageTools::ScanFile file(path);
  if (file.isOpen()) return "reading it failed";
  if (file.problem() == ImageTools::ScanProblem::notRegularFile) return file.reason();
  return std::error_code(file.error(), std::generic_category()).message();
}

constexpr int kThumbnailEdge = 512;

// The order of a file browser: case ignored, digit runs by value. One
// collator per sort: ICU collators are not to be shared between threads.
template <class Entry>
void sortNaturally(std::vector<Entry>& entries) {
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open("", &status);
  if (U_FAILURE(status) || collator == nullptr) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.path < b.path; });
    return;
  }
  ucol_setAttribute(collator, UCOL_NUMERIC_COLLATION, UCOL_ON, &status);
  ucol_setStrength(collator, UCOL_SECONDARY);
  std::stable_sort(entries.begin(), entries.end(), [collator](const auto& a, const auto& b) {
    UErrorCode s = U_ZERO_ERROR;
    return ucol_strcollUTF8(collator, a.path.data(), static_cast<int32_t>(a.path.size()),
                            b.path.data(), static_cast<int32_t>(b.path.size()), &s) == UCOL_LESS;
  });
  ucol_close(collator);
}

// A camera's or scanner's own name for a file ("IMG 0042", "scan 12").
const text::Regex& defaultNamePattern() {
  static const text::Regex pattern("^(img|scan|dsc|image|pict?|pxl)\\s*[\\d ]+$",
                                   /*caseInsensitive=*/true);
  return pattern;
}

int letterCount(const std::string& text) {
  int n = 0;
  for (char32_t cp : text::codePoints(text)) n += text::isLetter(cp) ? 1 : 0;
  return n;
}

}  // namespace

struct ImportPipeline::AddState {
  std::mutex mutex;
  std::vector<std::int64_t> added;  // guarded by mutex
  int skipped = 0;                  // guarded by mutex
  int done = 0;                     // guarded by mutex
  int notStored = 0;                // guarded by mutex
  std::optional<std::string> why;   // guarded by mutex
  int unread = 0;                   // guarded by mutex

  int record(const AddOutcome& outcome) {
    std::lock_guard lock(mutex);
    if (outcome.id) added.push_back(*outcome.id);
    if (outcome.removed) ++skipped;
    if (outcome.unread) ++unread;
    if (outcome.notStored) {
      ++notStored;
      why = outcome.notStored;
    }
    return ++done;
  }
};

// What the worker takes up again (see recognizeOne()).
struct ImportPipeline::Retries {
  struct Held {
    std::uint64_t serial = 0;  // which keeping of the item's reading this is
    std::string fileName, text, engine;
    std::optional<double> confidence;
    Catalog::ReadingFindings findings;
  };
  std::mutex lock;  // guards the maps and serial
  std::map<std::int64_t, Held> held;
  // Items to queue again once their file is there, and from when.
  std::map<std::int64_t, std::chrono::steady_clock::time_point> waiting;
  std::map<std::int64_t, int> stopped;  // readings stopped by an error in this run
  std::uint64_t serial = 0;
  std::condition_variable_any wake;
};

ImportPipeline::ImportPipeline(Catalog& catalog, std::shared_ptr<OcrEngine> ocr)
    : catalog_(catalog), ocr_(std::move(ocr)), retries_(std::make_unique<Retries>()) {}

ImportPipeline::~ImportPipeline() { stopOcrWorker(); }

void ImportPipeline::setOnProgress(ProgressCallback callback) {
  std::lock_guard lock(callbackLock_);
  onProgress_ = std::move(callback);
}

void ImportPipeline::setOnItemRecognized(ItemCallback callback) {
  std::lock_guard lock(callbackLock_);
  onItemRecognized_ = std::move(callback);
}

std::optional<std::string> ImportPipeline::lastError() const {
  std::lock_guard lock(errorLock_);
  return lastError_;
}

int ImportPipeline::addWindowWidth() {
  const int cores = processorCount();
  return cores < 4 ? 2 : cores / 2;
}

int ImportPipeline::defaultOcrParallelism() {
  const int cores = processorCount();
  return cores < 4 ? 1 : cores / 4;
}

void ImportPipeline::report(const ImportProgress& progress) {
  ProgressCallback callback;
  {
    std::lock_guard lock(callbackLock_);
    callback = onProgress_;
  }
  if (callback) callback(progress);
}

void ImportPipeline::recognized(std::int64_t itemId) {
  ItemCallback callback;
  {
    std::lock_guard lock(callbackLock_);
    callback = onItemRecognized_;
  }
  if (callback) callback(itemId);
}

std::vector<std::filesystem::directory_entry> ImportPipeline::listFolder(const std::filesystem::path& folder,
                                                                       std::error_code& error) {
  namespace fs = std::filesystem;
  std::vector<fs::directory_entry> entries;
  error.clear();
  fs::directory_iterator it(folder, error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) entries.push_back(*it);
  // A folder removed since its parent was listed held nothing to leave out.
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) error.clear();
  return entries;
}

std::vector<ImportPipeline::Entry> ImportPipeline::collectEntries(const std::vector<std::string>& paths,
                                                                  bool respectRemoved,
                                                                  const FolderListing& list,
                                                                  int* unreadFolders) {
  namespace fs = std::filesystem;
  std::vector<Entry> entries;
  int unread = 0;
  for (const auto& path : paths) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);  // follows a symbolic link
    if (ec || !fs::exists(status)) continue;
    if (fs::is_directory(status)) {
      // In depth, one folder at a time, so that a folder that cannot be
      // listed leaves out only what it holds.
      std::vector<fs::path> folders{path};
      while (!folders.empty()) {
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        std::error_code listError;
        for (const fs::directory_entry& entry : list(folder, listError)) {
          if (isHiddenName(entry.path())) continue;
          std::error_code typeEc;
          // Links to folders are not entered, so no link leads the walk in a circle.
          if (entry.is_directory(typeEc) && !entry.is_symlink(typeEc)) {
            folders.push_back(entry.path());  // a folder named "pics.jpg" is entered, not added
          } else if (entry.is_regular_file(typeEc) && ImageTools::isSupported(entry.path().string())) {
            entries.push_back(Entry{entry.path().string(), true});
          }
        }
        if (listError) ++unread;
      }
    } else if (fs::is_regular_file(status) && ImageTools::isSupported(path)) {
      entries.push_back(Entry{path, respectRemoved});
    }
  }
  sortNaturally(entries);
  if (unreadFolders) *unreadFolders = unread;
  return entries;
}

std::vector<std::int64_t> ImportPipeline::add(const std::vector<std::string>& paths,
                                              bool respectRemoved, std::stop_token stop) {
  report(ImportProgress{ImportPhase::scanning, 0, 0, std::nullopt, std::nullopt});

  int unreadFolders = 0;
  const std::vector<Entry> entries = collectEntries(paths, respectRemoved, listFolder, &unreadFolders);
  const int total = static_cast<int>(entries.size());
  AddState state;
  {
    WorkWindow window(addWindowWidth());
    for (const Entry& entry : entries) {
      if (stop.stop_requested()) break;
      window.submit([this, &state, total, path = entry.path, respect = entry.respectRemoved] {
        AddOutcome outcome;
        try {
          outcome = addOne(path, respect);
        } catch (...) {
          // Counted as done like any other file that could not be added.
        }
        const int count = state.record(outcome);
        if (count % 5 == 0 || count == total) {
          report(ImportProgress{ImportPhase::adding, count, total, path, std::nullopt});
        }
      });
    }
    window.wait();
  }

  std::lock_guard lock(state.mutex);
  lastSkippedRemoved_ = state.skipped;
  const int finished = stop.stop_requested() ? state.done : total;
  ImportProgress end{ImportPhase::done, finished, total, std::nullopt, std::to_string(state.added.size()) + " added"};
  end.notAdded = state.notStored;
  end.notAddedReason = state.why;
  end.unreadFiles = state.unread;
  end.unreadFolders = unreadFolders;
  if (end.notAdded > 0) {
    *end.message += ", " + std::to_string(end.notAdded) + " couldn't be added";
    if (end.notAddedReason && !end.notAddedReason->empty()) *end.message += " because " + *end.notAddedReason;
  }
  // "1 file and 2 folders couldn't be read": each named only when there are some.
  auto counted = [](int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::string unread;
  if (end.unreadFiles > 0) unread = counted(end.unreadFiles, "file", "files");
  if (unreadFolders > 0) unread += (unread.empty() ? "" : " and ") + counted(unreadFolders, "folder", "folders");
  if (!unread.empty()) *end.message += ". " + unread + " couldn't be read";
  if (end.notAdded > 0 || !unread.empty()) *end.message += ".";
  report(end);
  return state.added;
}

ImportPipeline::AddOutcome ImportPipeline::addOne(const std::string& rawPath, bool respectRemoved) {
  // A path that is not UTF-8 could be stored but never found again by text.
  if (!isValidUtf8(rawPath)) {
    Log::append("ocr.log", replacingInvalidUtf8(rawPath) + "\n" +
                               "The file's path is not valid UTF-8, so it was not added." + "\n");
    return {};
  }
  const std::string path = standardized(rawPath);

  if (auto existing = catalog_.findByPath(path)) {
    if (existing->ocrStatus == OcrStatus::pending || existing->ocrStatus == OcrStatus::failed) {
      enqueue(existing->id, false);
    }
    return {};
  }
  // Before the file is read: a removed scan in a watched folder is never hashed.
  if (respectRemoved && catalog_.isRemovedPath(path)) return AddOutcome::stoppedByTombstone();

  const std::string sha = ImageTools::sha256(path);
  if (sha.empty()) {
    // No permission, or gone since the folder was listed.
    Log::append("ocr.log", path + "\n" + "The file couldn't be read (" + readFailure(path) +
                               "), so it was not added." + "\n");
    return AddOutcome::unreadable();
  }

  if (respectRemoved) {
    if (catalog_.isRemoved(path, sha)) return AddOutcome::stoppedByTombstone();
  } else {
    catalog_.clearRemoved(path, sha);
  }

  // Claim the content: a second file with the same bytes waits here until the
  // first is stored, then finds it below.
  {
    std::unique_lock lock(intakeLock_);
    intakeDone_.wait(lock, [&] { return !inFlight_.contains(sha); });
    if (catalog_.findBySha(sha)) return {};
    inFlight_.insert(sha);
  }
  struct Release {
    ImportPipeline* pipeline;
    const std::string& sha;
    ~Release() {
      {
        std::lock_guard lock(pipeline->intakeLock_);
        pipeline->inFlight_.erase(sha);
      }
      pipeline->intakeDone_.notify_all();
    }
  } release{this, sha};

  struct stat attributes {};
  const bool haveAttributes = ::stat(path.c_str(), &attributes) == 0;

  const std::string fileName = lastComponent(path);
  const std::optional<std::string> key = thumbnailKey(sha);  // always, for a digest made here
  const ImageTools::Thumbnail thumb =
      key ? ImageTools::makeThumbnail(path, QuorvelPaths::thumbnailDir(), *key, kThumbnailEdge)
          : ImageTools::Thumbnail{};
  if (ImageTools::exceedsPixelBudget({thumb.width, thumb.height})) {
    // Stored all the same, without a thumbnail; its reading fails at once.
    Log::append("ocr.log", path + "\n" + "The image claims " + std::to_string(thumb.width) + " by " +
                               std::to_string(thumb.height) +
                               " pixels, more than any scan has, so it was not decoded." + "\n");
  }

  ArchiveItem item;
  item.id = 0;
  item.path = path;
  item.fileName = fileName;
  item.title = titleFromFileName(fileName);
  item.kind = guessKind(fileName);
  item.fileSize = haveAttributes ? static_cast<std::int64_t>(attributes.st_size) : 0;
  item.fileModified = haveAttributes ? micros(attributes.st_mtim) : nowMicros();
  item.added = nowMicros();
  item.width = thumb.width;
  item.height = thumb.height;
  item.thumbnailPath = thumb.path;
  item.sha256 = sha;
  item.linkedItemId = std::nullopt;
  item.ocrStatus = OcrStatus::pending;
  item.favorite = false;
  item.notes = "";

  const std::int64_t id = catalog_.addItem(item);
  if (id == 0) {
    // An add running beside this one may have stored the same path first.
    if (catalog_.findByPath(path)) return {};
    return AddOutcome::failed(plainWriteReason(catalog_.lastError().value_or(""), catalog_.filePath()));
  }

  auto dates = DateExtractor::extract(text::withoutExtension(fileName), id);
  if (!dates.empty()) catalog_.replaceExtractedDates(id, dates);

  enqueue(id, false);
  return AddOutcome::added(id);
}

std::string ImportPipeline::titleFromFileName(const std::string& fileName) {
  std::string title = text::withoutExtension(fileName);
  std::replace(title.begin(), title.end(), '_', ' ');
  std::replace(title.begin(), title.end(), '-', ' ');
  const auto first = title.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  title = title.substr(first, title.find_last_not_of(" \t") - first + 1);

  if (defaultNamePattern().matches(title)) return "";
  const std::vector<std::string> characters = text::graphemes(title);
  if (characters.empty()) return title;
  return text::uppercased(characters.front()) + title.substr(characters.front().size());
}

ItemKind ImportPipeline::guessKind(const std::string& fileName) {
  const std::string name = text::lowercased(fileName);
  const auto has = [&name](std::initializer_list<const char*> words) {
    for (const char* word : words) {
      if (name.find(word) != std::string::npos) return true;
    }
    return false;
  };
  if (has({"letter"})) return ItemKind::letter;
  if (has({"back"})) return ItemKind::photoBack;
  if (has({"card", "funeral"})) return ItemKind::card;
  if (has({"news", "clipping", "obit"})) return ItemKind::newspaper;
  if (has({"photo", "portrait"})) return ItemKind::photo;
  if (has({"census", "deed", "certificate", "record"})) return ItemKind::document;
  return ItemKind::unknown;
}

namespace {

// A thumbnail write's temporary file that no write of this process is still
// filling: "<key>.jpg.tmp-<pid>-<n>" (writeFileAtomically()) with the pid of
// another process, which a crash or a cut power left behind.
bool isThumbnailLeftover(const std::string& name) {
  static const std::string kMark = ".jpg.tmp-";
  const std::size_t mark = name.find(kMark);
  if (mark == 0 || mark == std::string::npos) return false;
  const std::string tail = name.substr(mark + kMark.size());
  const std::size_t dash = tail.find('-');
  if (dash == 0 || dash == std::string::npos || dash + 1 == tail.size()) return false;
  const auto digits = [](std::string_view part) {
    return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view pid = std::string_view(tail).substr(0, dash);
  if (!digits(pid) || !digits(std::string_view(tail).substr(dash + 1))) return false;
  return pid != std::to_string(::getpid());
}

}  // namespace

int ImportPipeline::ensureThumbnails() {
  // A catalog that can't be written (read-only, or found damaged) would
  // refuse each thumbnail's path after its file was made: none is made, and
  // the thumbnail folder is left as it is.
  if (catalog_.readOnlyReason()) return 0;
  // Leftovers first, so that their room is free for the thumbnails made here.
  {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator at(QuorvelPaths::thumbnailDir(), ec), end; !ec && at != end; at.increment(ec)) {
      std::error_code ignored;  // one that cannot go now is tried at the next start
      if (!at->is_directory(ignored) && isThumbnailLeftover(at->path().filename().string()))
        fs::remove(at->path(), ignored);
    }
  }
  int made = 0;
  for (const ArchiveItem& item : catalog_.allItems()) {
    std::error_code ec;
    // One left empty or cut off by a full disk or a crash is made again too.
    // A path elsewhere (a catalog from another computer or crafted) is not taken for one.
    if (item.thumbnailPath && isOwnThumbnail(*item.thumbnailPath) &&
        ImageTools::isWholeJpeg(*item.thumbnailPath))
      continue;
    if (!std::filesystem::exists(item.path, ec)) continue;
    // A stored digest names the file only when it is one this program made.
    std::optional<std::string> key = thumbnailKey(item.sha256);
    if (!key) key = thumbnailKey(ImageTools::sha256(item.path));
    if (!key) continue;  // unreadable now: no key to name the file by
    const auto thumb =
        ImageTools::makeThumbnail(item.path, QuorvelPaths::thumbnailDir(), *key, kThumbnailEdge);
    if (!thumb.path) continue;
    catalog_.updateThumbnailPath(item.id, thumb.path);
    ++made;
    recognized(item.id);
  }
  return made;
}

// ---- Printed-text worker ----

void ImportPipeline::startOcrWorker() {
  if (worker_.joinable()) return;
  auto channel = std::make_shared<Channel<Request>>();
  {
    std::lock_guard lock(lock_);
    continuation_ = channel;
  }
  const int width = std::max(1, ocrParallelism_.load());
  worker_ = std::jthread([this, channel, width](std::stop_token stop) {
    WorkWindow window(width);
    while (auto request = channel->receive(stop)) {
      window.submit([this, request = *request] {
        // One reading's failure never stops the worker, nor passes unsaid.
        try {
          recognizeOne(request.id, request.force);
        } catch (const std::exception& error) {
          readingStopped(request.id, error.what());
        } catch (...) {
          readingStopped(request.id, "");
        }
        returnFreedMemory();
        // Told after each reading, so the status line counts down and clears
        // once the last one has ended.
        report(ImportProgress{ImportPhase::recognizing, 0, finishRequest(), std::nullopt, std::nullopt});
      });
    }
    window.wait();
  });
  retrier_ = std::jthread([this](std::stop_token stop) {
    for (;;) {
      {
        std::unique_lock lock(retries_->lock);
        retries_->wake.wait_for(lock, stop, std::chrono::duration<double>(retrySeconds_.load()),
                                [] { return false; });
      }
      if (stop.stop_requested()) return;
      try {
        retryPending();
      } catch (...) {
        // Tried again at the next look.
      }
    }
  });
}

void ImportPipeline::stopOcrWorker() {
  if (retrier_.joinable()) {
    retrier_.request_stop();
    retrier_.join();
  }
  retrier_ = std::jthread();
  std::shared_ptr<Channel<Request>> channel;
  {
    std::lock_guard lock(lock_);
    channel.swap(continuation_);
  }
  if (channel) channel->close();
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
  worker_ = std::jthread();
}

void ImportPipeline::enqueue(std::int64_t itemId, bool force) {
  std::shared_ptr<Channel<Request>> channel;
  {
    std::lock_guard lock(lock_);
    channel = continuation_;
    if (channel) ++queued_;
  }
  if (channel && !channel->send(Request{itemId, force})) finishRequest();
}

int ImportPipeline::finishRequest() {
  std::lock_guard lock(lock_);
  queued_ = std::max(0, queued_ - 1);
  return queued_;
}

int ImportPipeline::enqueuePending() {
  // A reading could not be stored: it waits for an opening that can write.
  if (catalog_.readOnlyReason()) return 0;
  std::vector<ArchiveItem> items;
  for (OcrStatus status : {OcrStatus::pending, OcrStatus::failed, OcrStatus::running}) {
    auto some = catalog_.listItems(std::nullopt, status, std::nullopt, 100000);
    // A failed reading whose scan is gone would only fail again, at every launch; it is
    // queued once its file is there (a disk plugged in later), or added again.
    if (status == OcrStatus::failed) {
      std::erase_if(some, [this](const ArchiveItem& item) {
        struct stat info {};
        if (::stat(item.path.c_str(), &info) == 0) return false;
        readWhenThere(item.id);
        return true;
      });
    }
    items.insert(items.end(), some.begin(), some.end());
  }
  for (const auto& item : items) enqueue(item.id, false);
  return static_cast<int>(items.size());
}

int ImportPipeline::queuedForOcr() const {
  std::lock_guard lock(lock_);
  return queued_;
}

void ImportPipeline::waitUntilIdle(double timeout) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout));
  while (queuedForOcr() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void ImportPipeline::recognizeOne(std::int64_t itemId, bool force) {
  const std::uint64_t failuresBefore = Catalog::failuresOnThisThread().count;
  const auto before = catalog_.getItem(itemId);
  if (!before) {
    // A reading the person asked for is not dropped without a word when the
    // catalog could not be read: that is no scan removed.
    if (force && Catalog::failuresOnThisThread().count != failuresBefore) {
      ImportProgress progress{ImportPhase::recognizing, 0, queuedForOcr(), std::nullopt, std::nullopt};
      progress.notice = "The scan couldn't be read again, as your archive couldn't be read: " +
                        plainWriteReason(Catalog::failuresOnThisThread().last, catalog_.filePath()) + ".";
      report(progress);
    }
    return;
  }
  if (!force && before->ocrStatus == OcrStatus::done) return;
  if (!ocr_->isAvailable()) {
    catalog_.setOcrStatus(itemId, OcrStatus::skipped);
    return;
  }
  struct stat info {};
  if (::stat(before->path.c_str(), &info) != 0) {
    // Failed, not pending: a pending item would be queued at every launch
    // and never read. Found again (a disk plugged in again), it is read.
    const int error = errno;
    const std::string message = error == ENOENT || error == ENOTDIR
                                    ? "The scan's file is missing: " + before->path
                                    : "The scan's file couldn't be read (" + std::string(std::strerror(error)) +
                                          "): " + before->path;
    logError(before->fileName, message);
    catalog_.setOcrStatus(itemId, OcrStatus::failed);
    readWhenThere(itemId);
    ImportProgress progress{ImportPhase::recognizing, 0, queuedForOcr(), before->fileName, message};
    if (force) progress.notice = notReadAgain(before->fileName, before->path, error);
    report(progress);
    return;
  }
  {
    // This reading takes the place of one kept to be stored.
    std::lock_guard lock(retries_->lock);
    retries_->held.erase(itemId);
  }
  catalog_.setOcrStatus(itemId, OcrStatus::running);
  report(ImportProgress{ImportPhase::recognizing, 0, queuedForOcr(), before->fileName, std::nullopt});

  const OcrResult result = ocr_->recognize(before->path);

  auto item = catalog_.getItem(itemId);
  if (!item) return;  // removed while it was read
  if (result.error) {
    logError(item->fileName, *result.error);
    // A correction the user saved stays done: its text is no reading's.
    catalog_.setReadingFailed(itemId);
    // A file that went during the reading is read once it is back.
    if (::stat(item->path.c_str(), &info) != 0) readWhenThere(itemId);
    ImportProgress progress{ImportPhase::recognizing, 0, queuedForOcr(), item->fileName, *result.error};
    if (force) {
      // A disk that gives read errors is told as such, not as a picture that could not be opened.
      const int error = readError(item->path);
      progress.notice = error != 0 ? notReadAgain(item->fileName, item->path, error)
                                   : "\u201c" + item->fileName + "\u201d couldn't be read again. " + *result.error;
    }
    report(progress);
    return;
  }

  std::string text;
  for (std::size_t i = 0; i < result.lines.size(); ++i) text += (i ? "\n" : "") + result.lines[i];
  // The dates and, with almost no printed text and no kind from the file
  // name, the kind (a photograph) go with the text in one transaction, and
  // only while the text the item keeps is this reading's: beside a text the
  // user typed, even during the reading, they are the user's save's to set.
  Catalog::ReadingFindings findings;
  findings.dates = DateExtractor::extractForItem(text, item->fileName, itemId);
  if (letterCount(text) < 12) findings.kindIfUnknown = ItemKind::photo;
  const std::uint64_t failures = Catalog::failuresOnThisThread().count;
  catalog_.saveRecognizedText(itemId, text, result.engine, result.averageConfidence, "",
                              false /*replaceCorrected*/, findings);
  if (Catalog::failuresOnThisThread().count != failures) {
    // Not stored (a full disk): kept, and stored as soon as the catalog takes it.
    const std::string reason = plainWriteReason(Catalog::failuresOnThisThread().last, catalog_.filePath());
    logError(item->fileName, "The text read couldn't be stored: " + reason);
    // Kept to be stored later, but not for a catalog that takes no writes while it is open.
    if (!catalog_.readOnlyReason()) {
      std::lock_guard lock(retries_->lock);
      retries_->held[itemId] = Retries::Held{++retries_->serial, item->fileName, text, result.engine,
                                             result.averageConfidence, std::move(findings)};
    }
    ImportProgress progress{ImportPhase::recognizing, 0, queuedForOcr(), item->fileName, reason};
    // Promised only where a later try of this session can store it.
    std::string prospect = " It is stored as soon as it can be.";
    if (catalog_.readOnlyReason()) {
      prospect = " It can't be stored while this archive is open: read it again once the archive can be changed.";
    } else if (needsRestart(reason)) {
      prospect = " It can't be stored until the disk is back and Quorvel Ink is started again.";
    }
    progress.notice = "The text read from \u201c" + item->fileName + "\u201d couldn't be stored: " + reason + "." +
                      prospect;
    report(progress);
    return;
  }
  recognized(itemId);
}

std::string ImportPipeline::notReadAgain(const std::string& fileName, const std::string& path, int error) {
  const std::string start = "\u201c" + fileName + "\u201d couldn't be read again: ";
  if (error == ENOENT || error == ENOTDIR)
    return start + "its file isn't at " + path + ". Is the disk that holds it connected?";
  if (error == EIO || error == ENXIO || error == ENODEV)
    return start + "the disk that holds its file gives read errors (" + path + ").";
  return start + "its file couldn't be reached (" + std::strerror(error) + "): " + path;
}

int ImportPipeline::heldReadings() const {
  std::lock_guard lock(retries_->lock);
  return static_cast<int>(retries_->held.size());
}

void ImportPipeline::readWhenThere(std::int64_t itemId) {
  std::lock_guard lock(retries_->lock);
  retries_->waiting[itemId] = std::chrono::steady_clock::now();
}

void ImportPipeline::readingStopped(std::int64_t itemId, const std::string& why) noexcept {
  try {
    const std::optional<ArchiveItem> item = catalog_.getItem(itemId);
    const std::string fileName = item ? item->fileName : "scan " + std::to_string(itemId);
    int tries = 0;
    {
      std::lock_guard lock(retries_->lock);
      tries = ++retries_->stopped[itemId];
      // Tried again after a pause: a disk that failed may be back by then.
      if (tries < kStoppedReadingTries)
        retries_->waiting[itemId] = std::chrono::steady_clock::now() +
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(10 * retrySeconds_.load()));
    }
    const bool again = tries < kStoppedReadingTries;
    // Pending, as it was before the reading: the next start reads it too. After
    // the last try, failed: the page then says it couldn't be read.
    if (item && item->ocrStatus == OcrStatus::running)
      catalog_.setOcrStatus(itemId, again ? OcrStatus::pending : OcrStatus::failed);
    const std::string reason = why.empty() ? std::string("something went wrong") : why;
    logError(fileName, "The reading stopped: " + reason);
    ImportProgress progress{ImportPhase::recognizing, 0, queuedForOcr(), fileName, reason};
    progress.notice = "Reading the text of \u201c" + fileName + "\u201d stopped: " + reason + "." +
                      (again ? " It is tried again in a little while." : "");
    report(progress);
    // The page shows what the catalog holds now.
    recognized(itemId);
  } catch (...) {
    // Nothing more can be done for it in this run; the next start reads it.
  }
}

void ImportPipeline::retryPending() {
  if (catalog_.readOnlyReason()) return;  // every write would be refused
  std::map<std::int64_t, Retries::Held> held;
  {
    std::lock_guard lock(retries_->lock);
    held = retries_->held;
  }
  for (auto& [id, reading] : held) {
    if (!catalog_.getItem(id)) {  // removed meanwhile
      std::lock_guard lock(retries_->lock);
      const auto at = retries_->held.find(id);
      if (at != retries_->held.end() && at->second.serial == reading.serial) retries_->held.erase(at);
      continue;
    }
    const std::uint64_t failures = Catalog::failuresOnThisThread().count;
    catalog_.saveRecognizedText(id, reading.text, reading.engine, reading.confidence, "", false, reading.findings);
    if (Catalog::failuresOnThisThread().count != failures) break;  // still no room: the rest waits too
    {
      std::lock_guard lock(retries_->lock);
      const auto at = retries_->held.find(id);
      if (at != retries_->held.end() && at->second.serial == reading.serial) retries_->held.erase(at);
    }
    recognized(id);
  }

  std::vector<std::int64_t> due;
  {
    std::lock_guard lock(retries_->lock);
    const auto now = std::chrono::steady_clock::now();
    for (auto at = retries_->waiting.begin(); at != retries_->waiting.end();) {
      if (at->second > now) {
        ++at;
        continue;
      }
      due.push_back(at->first);
      at = retries_->waiting.erase(at);
    }
  }
  for (std::int64_t id : due) {
    const std::optional<ArchiveItem> item = catalog_.getItem(id);
    if (!item || item->ocrStatus == OcrStatus::done) continue;
    struct stat info {};
    if (::stat(item->path.c_str(), &info) == 0) {
      enqueue(id, false);
    } else {
      readWhenThere(id);  // still not there
    }
  }
}

void ImportPipeline::logError(const std::string& file, const std::string& message) {
  {
    std::lock_guard lock(errorLock_);
    lastError_ = file + ": " + message;
  }
  Log::append("ocr.log", file + "\n" + message + "\n");
}

}  // namespace quorvel
