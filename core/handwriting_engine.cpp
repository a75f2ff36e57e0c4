/*
 * Reads one scanned page of handwriting with the local model server. readPage takes a copy of the
 * settings and makes a private work folder. It then cuts the page into tiles with PageTiler,
 * starts the server through startServer, and sends each tile with prompt() to readImage. Each
 * answer is cleaned, the tile texts are merged with TileMerger, a log is written and the measured
 * speed is stored back. The live settings sit under lock_, saves are ordered by saveLock_ and
 * taken after lock_ is let go, and offload_ and lastError_ each have their own leaf lock.
 */
#include "core/handwriting_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/failure.h"
#include "core/page_tiler.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/tile_merger.h"

namespace quorvel {

namespace {
// readPage and estimateSeconds both pass this value, so an estimate plans the same tile grid that
// a read cuts.
constexpr std::int64_t kMinLongEdge = 2000;  // small scans are read enlarged to this long edge
// The token count handed to readImage with every tile.
constexpr std::int64_t kTileTokens = 300;
}  // namespace

// A function-local static is built once, with thread-safe initialisation, and every call returns
// the same reference.
const std::string& HandwritingEngine::prompt() {
  static const std::string text =
      "This is a piece cut out of a scanned page of handwriting. Transcribe every word you can "
      "see, line by line, in reading order. Write your best guess for each word even if you are "
      "not certain of it. Do not write rows of underscores, question marks or dots. Do not "
      "describe the image or add any commentary. Return only the text itself.";
  return text;
}

// Given settings are used as they are, unchecked; without them the file is loaded, or its
// defaults.
HandwritingEngine::HandwritingEngine(std::optional<HandwritingSettings> settings)
    : settings_(settings ? *settings : HandwritingSettings::load()) {}

HandwritingEngine::~HandwritingEngine() = default;

HandwritingSettings HandwritingEngine::settings() const {
  std::lock_guard guard(lock_);
  return settings_;
}

void HandwritingEngine::setSettings(const HandwritingSettings& settings) {
  // Goes through updateSettings so that the file is saved after the change.
  updateSettings([&](HandwritingSettings& live) { live = settings; });
}

// `change` runs under lock_, which is not recursive, so a call back into the engine from it would
// deadlock. The save runs after the lock is let go, so file I/O never blocks readers of the
// settings.
void HandwritingEngine::updateSettings(const std::function<void(HandwritingSettings&)>& change) {
  {
    std::lock_guard guard(lock_);
    change(settings_);
  }
  saveSettings();
}

void HandwritingEngine::saveSettings() {
  // saveLock_ is held while the copy is taken and written. A save that copied older settings
  // therefore cannot finish after one that copied newer ones, and the file ends with the newest
  // state.
  std::lock_guard order(saveLock_);
  settings().save();
}

std::optional<std::string> HandwritingEngine::lastError() const {
  std::lock_guard guard(errorLock_);
  return lastError_;
}

void HandwritingEngine::setLastError(std::optional<std::string> error) {
  std::lock_guard guard(errorLock_);
  lastError_ = std::move(error);
}

bool HandwritingEngine::isAvailable() const { return settings().isComplete(); }

std::string HandwritingEngine::status() const { return statusText(settings(), offload()); }

// Example: gpuLayers 99, offload {layers 35, gpuLayers 20} and 12.4 s measured give "<model file>
// · GPU for 20 of 35 layers · about 12 s per piece on this computer". With no offload known,
// nothing is said about the device.
std::string HandwritingEngine::statusText(const HandwritingSettings& s,
                                          const std::optional<LlamaServer::Offload>& offload) {
  if (!s.isComplete()) return "Not installed yet";
  std::string out = std::filesystem::path(*s.modelPath).filename().string();
  // The settings alone can decide "processor only", even before any server has reported an
  // offload.
  if (s.gpuLayers < 1 || (offload && offload->gpuLayers < 1))
    out += " · processor only";
  else if (offload && offload->layers > offload->gpuLayers)
    out += " · GPU for " + std::to_string(offload->gpuLayers) + " of " +
           std::to_string(offload->layers) + " layers";
  else if (offload)
    out += " · GPU";
  if (s.measuredSecondsPerTile)
    out += " · about " + std::to_string(std::llround(*s.measuredSecondsPerTile)) +
           " s per piece on this computer";
  return out;
}

std::optional<LlamaServer::Offload> HandwritingEngine::offload() const {
  std::lock_guard guard(offloadLock_);
  return offload_;
}

bool HandwritingEngine::startServer(const HandwritingSettings& settings,
                                    const LlamaServer::StatusCallback& status,
                                    std::stop_token stop) {
  // offload_ is replaced only when the log names an offload; otherwise an earlier value stays.
  if (!server_.ensureStarted(settings, status, stop)) return false;
  // The output of a server started long ago may no longer hold its start.
  if (std::optional<LlamaServer::Offload> found = LlamaServer::offloadFromLog(server_.recentLog())) {
    std::lock_guard guard(offloadLock_);
    offload_ = found;
  }
  return true;
}

// The three paths are always replaced; tiling values change only where they are given.
void HandwritingEngine::useInstalled(const std::string& serverPath, const std::string& modelPath,
                                     const std::string& mmprojPath,
                                     std::optional<double> maxSqueeze,
                                     std::optional<std::int64_t> tileHeight,
                                     std::optional<std::int64_t> overlap) {
  {
    std::lock_guard guard(lock_);
    settings_.serverPath = serverPath;
    settings_.modelPath = modelPath;
    settings_.mmprojPath = mmprojPath;
    if (maxSqueeze) settings_.maxSqueeze = *maxSqueeze;
    if (tileHeight) settings_.tileHeight = *tileHeight;
    if (overlap) settings_.overlap = *overlap;
  }
  server_.stop();  // its next start uses the new paths
  {
    std::lock_guard guard(offloadLock_);
    offload_.reset();  // another server may use another device
  }
  saveSettings();
}

std::optional<std::int64_t> HandwritingEngine::estimateSeconds(std::int64_t width,
                                                               std::int64_t height) const {
  HandwritingSettings s = settings();
  // Without a measured time per tile there is nothing to scale, so no estimate is made.
  if (!s.measuredSecondsPerTile || width < 1 || height < 1) return std::nullopt;
  const std::int64_t longEdge = std::max(width, height);
  // Small scans are planned at their enlarged size. Example: 1000x1500 gives scale 2000/1500, so
  // the plan is for 1333x2000.
  const double scale = longEdge >= kMinLongEdge ? 1.0 : static_cast<double>(kMinLongEdge) /
                                                            static_cast<double>(longEdge);
  const auto w = static_cast<std::int64_t>(static_cast<double>(width) * scale);
  const auto h = static_cast<std::int64_t>(static_cast<double>(height) * scale);
  TileLayout layout =
      PageTiler::plan(w, h, s.tilingMaxSqueeze(), s.tilingTileHeight(), s.tilingOverlap());
  // The count covers every planned tile, blank ones included, since no pixels are looked at here.
  double seconds = *s.measuredSecondsPerTile * static_cast<double>(layout.count());
  // A server that is not running adds its load time, or 10 s while none has been measured.
  if (!server_.isRunning()) seconds += s.measuredLoadSeconds.value_or(10);
  return static_cast<std::int64_t>(seconds);
}

// Examples: 59 gives "59 s", 90 rounds 1.5 to "2 min", and 3725 gives "1 h 2 min" with the minutes
// truncated.
std::string HandwritingEngine::pretty(std::int64_t seconds) {
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return std::to_string(std::llround(static_cast<double>(seconds) / 60)) + " min";
  return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
}

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr const char* kTilesPrefix = "quorvel-tiles-";
// Made in each tile folder once it is locked: a folder without it is not ours to remove.
constexpr const char* kTilesMark = ".quorvel-tiles";

// Whether `name` is one mkdtemp() makes of "quorvel-tiles-XXXXXX".
bool isTileFolderName(std::string_view name) {
  // Example: "quorvel-tiles-a1B2c3" matches; a suffix of any other length, or with a character
  // that is not a letter or a digit, does not.
  if (!name.starts_with(kTilesPrefix)) return false;
  name.remove_prefix(std::string_view(kTilesPrefix).size());
  return name.size() == 6 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

// The page's tile folder: made new for this read in the temporary folder,
// with a random name and only this user let in, so that no other account
// can take its place or look at the page; removed however the read ends.
// It is locked and marked while it is used, so that a later reading can
// tell it from the folder of one that was killed (removeAbandonedFolders).
class WorkFolder {
 public:
  WorkFolder() {
    std::error_code ignored;
    // An error leaves the path empty, and /tmp is used instead.
    std::filesystem::path temp = std::filesystem::temp_directory_path(ignored);
    if (temp.empty()) temp = "/tmp";
    // A killed reading could not remove its folder, which keeps pieces of a private page.
    removeAbandonedFolders(temp.string(), isTileFolderName, kTilesMark);
    std::string pattern = (temp / (std::string(kTilesPrefix) + "XXXXXX")).string();
    // mkdtemp fills in the XXXXXX in place in pattern's buffer and creates the folder with mode
    // 0700.
    if (::mkdtemp(pattern.data()) == nullptr) {
      // errno is read at once, before any other call can change it.
      std::error_code error(errno, std::generic_category());
      throw Failure("Couldn't make a folder for the pieces of the page: " +
                    plainWriteReason(error, temp.string()) + ".");
    }
    path_ = pattern;
    // Another reading's clean-up that takes the lock first finds no mark and lets it be.
    lock_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The flock is held on lock_ until the destructor closes it. If open or flock fails, the
    // folder is still used, but no mark is made in it.
    if (lock_ >= 0 && ::flock(lock_, LOCK_EX) == 0) {
      const int mark =
          ::openat(lock_, kTilesMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (mark >= 0) ::close(mark);
    }
  }
  ~WorkFolder() {
    std::error_code ignored;  // a folder that cannot be removed is left to the system
    // The folder is removed before the lock is let go. This way another reading's clean-up never
    // finds it unlocked while it still holds the mark.
    std::filesystem::remove_all(path_, ignored);
    if (lock_ >= 0) ::close(lock_);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int lock_ = -1;
};

// The shortest text that reads back as the same double, with a digit after the point.
std::string decimal(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string out = ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

bool noise(std::string_view line) {
  // Case-insensitive. The turn markers and "helpful assistant" match anywhere in the line; the
  // greetings and the lone ">" match only as the whole trimmed line.
  static const text::Regex pattern(
      "start_of_turn|end_of_turn|helpful assistant|^Hello$|^Hi there$|^How are you\\?$|"
      "^\\s*>\\s*$",
      /*caseInsensitive=*/true);
  return pattern.find(line);
}

std::string withoutTrailingSpace(const std::string& line) {
  // Works on code points, so trailing white space as text::isWhitespace judges it is removed, not
  // only ASCII spaces and tabs.
  std::vector<char32_t> cps = text::codePoints(line);
  while (!cps.empty() && text::isWhitespace(cps.back())) cps.pop_back();
  return text::fromCodePoints(cps);
}

void writeLastReadLog(const std::string& page, const TileLayout& layout, double seconds,
                      const std::vector<TileText>& tiles, const MergedPage& merged) {
  std::string out = page + "\n";
  // Header example: "1600x2000 → 3x4 tiles, squeeze 1.2, 57 s". The seconds are truncated.
  out += std::to_string(layout.width) + "x" + std::to_string(layout.height) + " → " +
         std::to_string(layout.columns) + "x" + std::to_string(layout.rows) + " tiles, squeeze " +
         decimal(layout.squeeze) + ", " + std::to_string(static_cast<std::int64_t>(seconds)) +
         " s\n";
  auto joined = [](const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    return text;
  };
  for (const TileText& t : tiles)
    out += "\n--- row " + std::to_string(t.tile.row) + " col " + std::to_string(t.tile.col) + "\n" +
           joined(t.lines) + "\n";
  out += "\n=== merged\n" + joined(merged.lines) + "\n";
  if (!merged.uncertain.empty()) {
    out += "\n=== needs a look\n";
    for (std::size_t i = 0; i < merged.uncertain.size(); ++i)
      out += (i ? "\n" : "") + merged.uncertain[i].Chosen + " / " + merged.uncertain[i].Alternative;
    out += "\n";
  }
  // Written even when the read left tiles unread, so a failed read can be looked into.
  writeFileAtomically(HandwritingEngine::lastReadLogPath(), out);  // errors are ignored
}

}  // namespace

std::vector<std::string> HandwritingEngine::cleanTileAnswer(std::string_view answer) {
  std::string text(answer);
  // Only the '\r' of each CRLF is erased; a lone '\r' stays in the text.
  for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;) text.erase(at, 1);
  std::vector<std::string> kept;
  std::size_t start = 0;
  // `<=` lets the text after the last newline, or an empty text, be read as one line. Example:
  // "a\r\n\r\n  b  " keeps "a" and "  b".
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::size_t first = line.find_first_not_of(" \t"), last = line.find_last_not_of(" \t");
    // The fully trimmed form only decides whether the line is kept; the line itself keeps its
    // leading white space.
    std::string trimmed = first == std::string::npos ? "" : line.substr(first, last - first + 1);
    if (!trimmed.empty() && !noise(trimmed)) kept.push_back(withoutTrailingSpace(line));
    start = end + 1;
  }
  return kept;
}

OcrResult HandwritingEngine::readPage(const std::string& path, const ProgressCallback& progress,
                                      std::stop_token stop) {
  // One copy serves the whole read, so settings changed during it affect only later reads.
  const HandwritingSettings s = settings();
  OcrResult result;
  result.engine = engineName;
  if (std::optional<std::string> why = s.whyIncomplete()) {
    result.error = *why;
    // readerDidNotStart tells the caller that the reader, not the page, is at fault.
    result.readerDidNotStart = true;
    return result;
  }
  auto report = [&](std::int64_t done, std::int64_t total, double perTile, std::int64_t eta,
                    const std::string& message) {
    if (progress) progress(HandwritingProgress{done, total, perTile, eta, message});
  };

  // Both are optional so that a constructor that throws is caught here. Whatever was made is
  // destroyed on every return, which removes the tiles.
  std::optional<WorkFolder> work;
  std::optional<TileCut> cut;
  try {
    work.emplace();
    report(0, 0, 0, 0, "Cutting the page into pieces…");
    cut = PageTiler::cut(path, work->path(), s.tilingMaxSqueeze(), s.tilingTileHeight(),
                         s.tilingOverlap(), kMinLongEdge, s.skipBlankTiles);
  } catch (const Failure& failure) {
    result.error = failure.message();
    return result;
  }
  if (!cut) {
    result.error = "Couldn't open the scan.";
    return result;
  }
  const auto n = static_cast<std::int64_t>(cut->tiles.size());
  // A page with no tiles left, every tile blank or none at all, returns no lines and no error, and
  // the server is never started.
  if (n == 0) return result;
  if (stop.stop_requested()) throw Cancelled();

  result.pieces = n;
  // Server start messages are shown as progress with the tile total already known.
  bool started = startServer(
      s, [&](const std::string& text) { report(0, n, 0, 0, text); }, stop);
  if (!started) {
    if (stop.stop_requested()) throw Cancelled();
    std::string error = server_.lastError().value_or("The handwriting reader couldn't start.");
    setLastError(error);
    result.error = error;
    result.unreadPieces = n;
    result.readerDidNotStart = true;
    return result;
  }
  // Only a start that took over a second replaces the measured load time.
  if (std::optional<double> load = server_.lastStartSeconds(); load && *load > 1)
    updateSettings([&](HandwritingSettings& live) { live.measuredLoadSeconds = *load; });

  // Planned tiles minus the tiles kept is the number of blank tiles skipped.
  const std::int64_t skipped = cut->layout.count() - n;
  const std::string skipNote =
      skipped > 0 ? " (" + std::to_string(skipped) + " blank skipped)" : std::string();
  const auto start = std::chrono::steady_clock::now();
  std::vector<TileText> texts;
  std::optional<std::string> lastTileError;
  bool readerStopped = false;  // it ended and could not be started again
  for (std::int64_t i = 0; i < n; ++i) {
    if (stop.stop_requested()) throw Cancelled();
    // The first tile uses the stored measurement; later tiles use this read's own pace. Example: 3
    // tiles in 90 s with n = 10 gives 30 s each, 210 s left, "about 4 min left".
    const double perTile = i > 0 ? secondsSince(start) / static_cast<double>(i)
                                 : s.measuredSecondsPerTile.value_or(0);
    const std::int64_t left = std::llround(perTile * static_cast<double>(n - i));
    const std::string piece = "Reading piece " + std::to_string(i + 1) + " of " + std::to_string(n);
    std::string message = piece + skipNote;
    if (left >= 1) message += " · about " + pretty(left) + " left";
    report(i, n, perTile, left, message);
    // Said while the reader is silent, and taken back once it answers again.
    const auto answering = [&](bool answers) {
      if (answers)
        report(i, n, perTile, left, message);
      else
        report(i, n, 0, 0, piece + " · the reader isn't answering. It's started anew if it stays silent.");
    };

    const PageTile& tile = cut->tiles[static_cast<std::size_t>(i)];
    std::optional<std::string> failure;
    // A piece whose server ended under it, or stopped answering and was let
    // go, is read once more by the new one; any other failure is the piece's
    // own and is not tried again.
    for (bool again = false;; again = true) {
      failure.reset();
      try {
        std::string answer = server_.readImage(tile.file, prompt(), kTileTokens,
                                               static_cast<double>(s.tileTimeoutSeconds), stop, answering);
        texts.push_back(TileText{tile, cleanTileAnswer(answer)});
      } catch (const TransportError& e) {
        if (e.cancelled() || stop.stop_requested()) throw Cancelled();
        failure = e.what();
      } catch (const Failure& e) {
        if (stop.stop_requested()) throw Cancelled();
        failure = e.message();
      } catch (const std::exception&) {
        if (stop.stop_requested()) throw Cancelled();
        failure = "The reader's answer for a piece of the page couldn't be read.";
      }
      // A success, or a failure while the server still runs, ends the tries. Only a server that
      // has ended is started anew.
      if (!failure || server_.isRunning()) break;
      report(i, n, 0, 0, piece + " · starting the reader anew…");
      if (!startServer(s, {}, stop)) {
        if (stop.stop_requested()) throw Cancelled();
        readerStopped = true;
        break;
      }
      // At most two attempts per tile: the second failure is kept even if the server restarts.
      if (again) break;
    }
    if (!failure) continue;
    lastTileError = failure;
    // The unread tile still goes to the merger, with no lines.
    texts.push_back(TileText{tile, {}});
    ++result.unreadPieces;
    if (readerStopped) {
      // After a failed restart no more tiles are sent; every tile after this one counts as unread.
      result.unreadPieces += n - i - 1;  // the remaining tiles stay unread
      break;
    }
  }

  // The time per tile covers failed tiles too. max keeps the division away from zero.
  const double perTile = secondsSince(start) / static_cast<double>(std::max<std::int64_t>(n, 1));
  updateSettings([&](HandwritingSettings& live) {
    // Rounded to tenths: 12.34 s is stored as 12.3.
    live.measuredSecondsPerTile = std::round(perTile * 10) / 10;
  });
  report(n, n, 0, 0, "Stitching the pieces together…");
  MergedPage merged = TileMerger::merge(texts);
  writeLastReadLog(path, cut->layout, secondsSince(start), texts, merged);

  if (readerStopped) {
    result.readerDidNotStart = true;
    // The server's own start error is preferred over the last tile's failure.
    if (std::optional<std::string> why = server_.lastError()) lastTileError = why;
  }
  // Any merged text counts as a success and clears lastError, even with unread pieces;
  // unreadPieces still tells of those.
  if (!merged.lines.empty()) {
    setLastError(std::nullopt);
    result.lines = std::move(merged.lines);
    result.uncertain = std::move(merged.uncertain);
  } else {
    setLastError(lastTileError.value_or("The model returned nothing."));
    result.error = lastTileError;
  }
  return result;
}

std::string HandwritingEngine::complete(const std::optional<std::string>& system,
                                        const std::string& user, std::int64_t maxTokens,
                                        const LlamaServer::StatusCallback& status,
                                        std::stop_token stop) {
  const HandwritingSettings s = settings();
  if (!s.isComplete()) throw Failure("The reader that runs on this computer isn't installed yet.");
  if (!startServer(s, status, stop)) {
    if (stop.stop_requested()) throw Cancelled();
    throw Failure(server_.lastError().value_or("The reader couldn't start."));
  }
  if (stop.stop_requested()) throw Cancelled();
  // The completion gets at least 120 s, however short the tile time-out is set.
  const double timeout = static_cast<double>(std::max<std::int64_t>(s.tileTimeoutSeconds, 120));
  return server_.chat(system, user, maxTokens, 0, timeout, stop);
}

std::string HandwritingEngine::lastReadLogPath() {
  return QuorvelPaths::logDir() + "/last-handwriting-read.txt";
}

}  // namespace quorvel
