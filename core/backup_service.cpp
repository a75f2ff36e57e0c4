// Backup files, automatic backups and the staged restore.
#include "core/backup_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string_view>
#include <system_error>

#include "core/catalog.h"
#include "core/failure.h"
#include "core/folder_watcher.h"
#include "core/handwriting_engine.h"
#include "core/model_delivery.h"
#include "core/paths.h"
#include "core/text.h"

namespace quorvel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kZip = "/usr/bin/zip";
constexpr const char* kUnzip = "/usr/bin/unzip";
constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kWeekMicros = 604'800 * kMicrosPerSecond;
constexpr std::size_t kAutomaticKept = 4;
// 0001-01-01T00:00:00Z, what a "Created" text that cannot be read stands for.
constexpr TimePoint kDistantPast = -62'135'596'800LL * kMicrosPerSecond;

const std::vector<std::string> kSettingsFiles = {"watch.json", "handwriting.json"};

// ---- Files ----

bool lexists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

bool isPlainFile(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isPlainFolder(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void removeQuietly(const std::string& path) { ::unlink(path.c_str()); }

// Makes a folder only we can enter (its parent folders as usual); an existing one is left as it
// is. False when it could not be made.
bool makePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  if (errno != ENOENT) return false;
  std::error_code ignored;
  fs::create_directories(fs::path(path).parent_path(), ignored);
  return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// unzip restores symbolic links, devices and the modes the zip stores. Leaves every file below
// `folder` readable and writable by us alone (0600) and every folder ours alone (0700), as the
// archive's files are; then fails when anything there is neither a plain file nor a plain
// folder. Nothing is followed. One folder is listed at a time, whatever the depth: no descriptor
// is held per level.
bool tameTree(const std::string& folder) {
  bool plain = true;
  std::vector<std::string> folders = {folder};
  while (!folders.empty()) {
    const std::string current = std::move(folders.back());
    folders.pop_back();
    std::vector<std::string> names;
    {
      std::error_code error;
      for (fs::directory_iterator it(current, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
      if (error) plain = false;
    }
    for (const std::string& name : names) {
      const std::string path = current + "/" + name;
      struct stat info;
      if (::lstat(path.c_str(), &info) != 0) {
        plain = false;
      } else if (S_ISDIR(info.st_mode)) {
        if (::chmod(path.c_str(), 0700) != 0) plain = false;
        folders.push_back(path);
      } else if (S_ISREG(info.st_mode)) {
        if (::chmod(path.c_str(), 0600) != 0) plain = false;
      } else {
        plain = false;
      }
    }
  }
  return plain;
}

std::mutex& seamLock() {
  static std::mutex lock;
  return lock;
}
std::function<TimePoint()>& clockSeam() {
  static std::function<TimePoint()> now;
  return now;
}
std::function<std::optional<std::int64_t>()>& freeSpaceSeam() {
  static std::function<std::optional<std::int64_t>()> bytes;
  return bytes;
}
std::function<std::optional<std::string>()>& nameSeam() {
  static std::function<std::optional<std::string>()> name;
  return name;
}

std::optional<std::string> hostName() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
  return std::string(buffer);
}

TimePoint currentTime() {
  std::function<TimePoint()> clock;
  {
    std::lock_guard guard(seamLock());
    clock = clockSeam();
  }
  return clock ? clock() : nowMicros();
}

// The computer's name, or "computer" when it has none.
std::string computerName() {
  std::function<std::optional<std::string>()> seam;
  {
    std::lock_guard guard(seamLock());
    seam = nameSeam();
  }
  std::optional<std::string> name = seam ? seam() : hostName();
  return name && !name->empty() ? *name : "computer";
}

// ---- Local time ----

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::tm localParts(TimePoint time) {
  std::time_t seconds = static_cast<std::time_t>(floorDiv(time, kMicrosPerSecond));
  std::tm parts{};
  ::tzset();  // localtime_r need not notice a changed TZ by itself
  ::localtime_r(&seconds, &parts);
  return parts;
}

std::string format(const char* pattern, auto... values) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, pattern, values...);
  return buffer;
}

// "yyyy-MM-dd-HHmm" (minutes) or "yyyy-MM-dd-HHmmss" (seconds), local time.
std::string localFileTime(TimePoint time, bool withSeconds) {
  std::tm t = localParts(time);
  std::string text = format("%04d-%02d-%02d-%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                            t.tm_hour, t.tm_min);
  if (withSeconds) text += format("%02d", t.tm_sec);
  return text;
}

// The "Created" text: "yyyy-MM-dd'T'HH:mm:ss.SSSSSSSXXXXX" in local time.
std::string stamp(TimePoint time) {
  std::tm t = localParts(time);
  std::int64_t micros = time - floorDiv(time, kMicrosPerSecond) * kMicrosPerSecond;
  std::string text = format("%04d-%02d-%02dT%02d:%02d:%02d.%06lld0", t.tm_year + 1900,
                            t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                            static_cast<long long>(micros));
  long offset = t.tm_gmtoff;
  if (offset == 0) return text + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  text += format("%c%02ld:%02ld", sign, offset / 3600, offset / 60 % 60);
  if (offset % 60 != 0) text += format(":%02ld", offset % 60);
  return text;
}

bool readNumber(std::string_view text, std::size_t at, std::size_t digits, int& out) {
  if (at + digits > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Reads "yyyy-MM-dd'T'HH:mm:ss" at the start of the text, with every field in range.
bool readDateTime(std::string_view text, std::tm& t) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year, month, day, hour, minute, second;
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':')
    return false;
  if (!readNumber(text, 0, 4, year) || !readNumber(text, 5, 2, month) ||
      !readNumber(text, 8, 2, day) || !readNumber(text, 11, 2, hour) ||
      !readNumber(text, 14, 2, minute) || !readNumber(text, 17, 2, second))
    return false;
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return false;
  int monthDays = kDays[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
  if (day > monthDays) return false;
  t = std::tm{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return true;
}

// A zone "Z", "+hh:mm" or "+hh:mm:ss" (or with "-"); its offset east of UTC in seconds.
std::optional<long> readZone(std::string_view zone) {
  if (zone == "Z") return 0;
  if (zone.size() != 6 && zone.size() != 9) return std::nullopt;
  if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
  int hours, minutes, seconds = 0;
  if (!readNumber(zone, 1, 2, hours) || zone[3] != ':' || !readNumber(zone, 4, 2, minutes))
    return std::nullopt;
  if (zone.size() == 9 && (zone[6] != ':' || !readNumber(zone, 7, 2, seconds)))
    return std::nullopt;
  if (hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  long offset = hours * 3600L + minutes * 60L + seconds;
  return zone[0] == '-' ? -offset : offset;
}

// The "Created" text back to a point in time: fractional seconds dropped, then read with a
// zone, else as local time; the distant past when neither reads.
TimePoint parse(std::string_view created) {
  // Drop every "." followed by digits (any Unicode decimal digits, as \d means).
  std::vector<char32_t> points = text::codePoints(created);
  std::vector<char32_t> kept;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i] == U'.' && i + 1 < points.size() && text::isDigit(points[i + 1])) {
      ++i;
      while (i + 1 < points.size() && text::isDigit(points[i + 1])) ++i;
      continue;
    }
    kept.push_back(points[i]);
  }
  std::string text = text::fromCodePoints(kept);
  std::tm t{};
  if (!readDateTime(text, t)) return kDistantPast;
  std::string_view rest = std::string_view(text).substr(19);
  if (!rest.empty()) {
    std::optional<long> offset = readZone(rest);
    if (!offset) return kDistantPast;
    return (static_cast<std::int64_t>(::timegm(&t)) - *offset) * kMicrosPerSecond;
  }
  ::tzset();
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(::mktime(&t)) * kMicrosPerSecond;
}

// ---- Manifest ----

using OrderedJson = nlohmann::ordered_json;

std::string encodeManifest(const std::string& created, const std::string& appVersion,
                           const std::string& machine, const CatalogStats& stats,
                           bool thumbnails) {
  OrderedJson manifest;
  manifest["Format"] = 1;
  manifest["Created"] = created;
  manifest["AppVersion"] = appVersion;
  manifest["Machine"] = machine;
  manifest["Items"] = stats.items;
  manifest["Transcribed"] = stats.transcribed;
  manifest["People"] = stats.people;
  manifest["Thumbnails"] = thumbnails;
  return manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Every key required, each of its type; "Format" is read but its value ignored.
std::optional<BackupInfo> decodeManifest(const std::string& text) {
  nlohmann::json manifest = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!manifest.is_object()) return std::nullopt;
  auto integer = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = manifest.find(key);
    if (it == manifest.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return std::nullopt;
    return it->get<std::int64_t>();
  };
  auto string = [&](const char* key) -> std::optional<std::string> {
    auto it = manifest.find(key);
    if (it == manifest.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto formatVersion = integer("Format");
  auto created = string("Created");
  auto appVersion = string("AppVersion");
  auto machine = string("Machine");
  auto items = integer("Items");
  auto transcribed = integer("Transcribed");
  auto people = integer("People");
  auto thumbnails = manifest.find("Thumbnails");
  if (!formatVersion || !created || !appVersion || !machine || !items || !transcribed || !people ||
      thumbnails == manifest.end() || !thumbnails->is_boolean())
    return std::nullopt;
  BackupInfo info;
  info.created = parse(*created);
  info.items = *items;
  info.transcribed = *transcribed;
  info.people = *people;
  info.appVersion = *appVersion;
  info.machine = *machine;
  info.includesThumbnails = thumbnails->get<bool>();
  return info;
}

// ---- Staging folder of a backup being made ----

std::string randomTag() {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::random_device random;
  std::string tag;
  for (int i = 0; i < 8; ++i) tag += kHex[random() % 16];
  return tag;
}

constexpr const char* kStagingPrefix = "quorvel-backup-";
// Made in each staging folder as soon as it is locked: a folder without it is not ours to remove.
constexpr const char* kStagingMark = ".quorvel-backup-staging";

// Whether `name` has the shape of a staging folder's name: the prefix and 8 upper-case hex digits.
bool isStagingName(std::string_view name) {
  if (!name.starts_with(kStagingPrefix)) return false;
  name.remove_prefix(std::string_view(kStagingPrefix).size());
  return name.size() == 8 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
         });
}

// A new, empty folder only we can enter, in the temporary folder, locked (flock on the folder
// itself) for as long as it is held. The lock goes with the process: a folder left by a killed
// backup is unlocked, and the next backup removes it (removeLeftoverStaging). mkdir() refuses
// an existing name, so nothing planted in the shared temporary folder (a link, say) is ever used
// as ours.
class StagingFolder {
 public:
  StagingFolder() {
    const std::string base = (fs::temp_directory_path() / kStagingPrefix).string();
    for (int attempt = 0;; ++attempt) {
      std::string path = base + randomTag();
      if (::mkdir(path.c_str(), 0700) != 0) {
        if (errno != EEXIST || attempt == 16)
          throw std::system_error(errno, std::system_category(), path);
        continue;
      }
      // Another run may take it for a leftover before it is locked, and remove it: then the
      // folder locked is not (or no longer) the one at the path, and another name is tried.
      int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat locked, named;
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &locked) == 0 &&
          ::lstat(path.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
          locked.st_ino == named.st_ino) {
        const int mark =
            ::openat(fd, kStagingMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (mark < 0) {
          const int error = errno;
          removeTree(path);
          ::close(fd);
          throw std::system_error(error, std::system_category(), path);
        }
        ::close(mark);
        path_ = std::move(path);
        fd_ = fd;
        return;
      }
      if (fd >= 0) ::close(fd);
      if (attempt == 16) throw std::system_error(EAGAIN, std::system_category(), path);
    }
  }
  ~StagingFolder() {
    removeTree(path_);  // never follows a link inside
    ::close(fd_);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// Removes the staging folders of ours in the temporary folder whose backup is no longer running
// (its process was killed, or the computer stopped): nothing holds their lock any more. Only a
// folder this program provably made goes: this user's, named exactly as it names them, holding
// its mark. A folder of the person's that merely starts alike ("quorvel-backup-from-usb") stays.
void removeLeftoverStaging() {
  std::error_code error;
  const fs::path temp = fs::temp_directory_path(error);
  if (!error) removeAbandonedFolders(temp.string(), isStagingName, kStagingMark);
}

// Whether a listing of member names, one a line, holds `name` as a whole line.
bool hasMember(std::string_view listing, std::string_view name) {
  while (!listing.empty()) {
    const std::size_t end = std::min(listing.find('\n'), listing.size());
    std::string_view line = listing.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == name) return true;
    listing.remove_prefix(std::min(end + 1, listing.size()));
  }
  return false;
}

// What one run of unzip gave.
struct UnzipRun {
  bool succeeded = false;   // it ran to its end with status 0
  bool overflowed = false;  // it wrote more than the bound allowed, and was stopped there
  std::int64_t bytes = 0;   // what it wrote, up to just past the bound
  std::string output;       // those bytes, when they were asked for
};

// Runs `tool` with `arguments` (in the folder `cwd` when not empty) and hands what it writes to its
// output to `sink` as it comes; a sink that answers false has it killed. Its own messages go
// nowhere, and it has no terminal to ask on. True when it ran to its end with status 0 and the
// sink took all of its output.
bool runPiped(const char* tool, const std::vector<std::string>& arguments, const std::string& cwd,
              const std::function<bool(const char*, std::size_t)>& sink) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (!cwd.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t noSignals, defaults;
  ::sigemptyset(&noSignals);
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&attributes, &noSignals);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  std::vector<std::string> words = {tool};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, tool, &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    return false;
  }

  bool complete = true;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buffer.data(), buffer.size());
    if (n > 0) {
      if (!sink(buffer.data(), static_cast<std::size_t>(n))) {
        complete = false;
        ::kill(pid, SIGKILL);
        break;
      }
    } else if (n == 0 || errno != EINTR) {
      complete = n == 0;
      break;
    }
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return complete && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs unzip with `arguments` and reads what it writes to its output as it comes, never more than
// `most` bytes: once past that, unzip is killed. Only when `keep` are the bytes held, so at most
// `most` of them. Nothing of a backup is read any other way.
UnzipRun runUnzip(const std::vector<std::string>& arguments, std::int64_t most, bool keep) {
  UnzipRun run;
  const bool ran = runPiped(kUnzip, arguments, {}, [&](const char* data, std::size_t size) {
    run.bytes += static_cast<std::int64_t>(size);
    if (run.bytes > most) {
      run.overflowed = true;
      return false;
    }
    if (keep) run.output.append(data, size);
    return true;
  });
  if (run.overflowed) run.output.clear();
  run.succeeded = ran && !run.overflowed;
  return run;
}

// The most a listing of the member "catalog.db" and the manifest may take: a real manifest is a
// few hundred bytes. Anything longer is not a backup of ours, and is never held whole.
constexpr std::int64_t kListingMost = 64 * 1024;
constexpr std::int64_t kManifestMost = 64 * 1024;

// The description of the backup file at the absolute path `absolute`, read through the bound;
// its path and size are the caller's to fill in.
std::optional<BackupInfo> describe(const std::string& absolute) {
  // Listing only the member asked for keeps the listing of a backup of any size small.
  const UnzipRun listing = runUnzip({"-Z1", absolute, "catalog.db"}, kListingMost, true);
  // The member itself, not a name that merely contains it ("old/catalog.db").
  if (!listing.succeeded || !hasMember(listing.output, "catalog.db")) return std::nullopt;
  const UnzipRun manifest = runUnzip({"-p", absolute, "manifest.json"}, kManifestMost, true);
  if (!manifest.succeeded) return std::nullopt;
  return decodeManifest(manifest.output);
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) throw std::system_error(errno ? errno : EIO, std::system_category(), path);
}

// The plain reason a write failed as a sentence, when the trouble was its disk (full, out of
// quota, read-only, failing); none for anything else, which goes on in its own words.
std::optional<std::string> diskTrouble(const std::string& reason) {
  if (!reason.starts_with("the disk that holds ") && !reason.starts_with("your disk quota "))
    return std::nullopt;
  return static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0]))) + reason.substr(1) + ".";
}

// Rethrows the exception being handled, as a Failure in plain words when a disk was the trouble.
[[noreturn]] void rethrowPlainly(const std::string& folder) {
  try {
    throw;
  } catch (const std::system_error& error) {
    if (auto sentence = diskTrouble(plainWriteReason(error.code(), folder))) throw Failure(*sentence);
    throw;
  } catch (const std::exception& error) {
    if (auto sentence = diskTrouble(plainWriteReason(error.what(), folder))) throw Failure(*sentence);
    throw;
  }
}

}  // namespace

// ---- Seams ----

void BackupService::useClock(std::function<TimePoint()> now) {
  std::lock_guard guard(seamLock());
  clockSeam() = std::move(now);
}

void BackupService::useComputerName(std::function<std::optional<std::string>()> name) {
  std::lock_guard guard(seamLock());
  nameSeam() = std::move(name);
}

void BackupService::useFreeSpace(std::function<std::optional<std::int64_t>()> bytes) {
  std::lock_guard guard(seamLock());
  freeSpaceSeam() = std::move(bytes);
}

// ---- Backups ----

BackupInfo BackupService::create(Catalog& catalog, const std::string& to,
                                 const std::string& appVersion, bool includeThumbnails) {
  // Said before anything is copied: zip's own words for it mean nothing to a person.
  {
    std::error_code error;
    const fs::path folder = fs::absolute(to, error).parent_path();
    if (!fs::is_directory(folder, error)) throw Failure("The folder " + folder.string() + " is missing.");
  }
  removeLeftoverStaging();
  const std::string temp = fs::temp_directory_path().string();
  const std::string destFolder = fs::absolute(to).parent_path().string();
  StagingFolder stagingFolder;
  const std::string& staging = stagingFolder.path();

  CatalogStats stats;
  std::string created;
  std::string machine;
  try {
    fs::create_directories(staging + "/settings/computer");
    catalog.backup(staging + "/catalog.db");
    // Counted in the copy, not in the live catalog that may have changed since: a restore
    // compares the item count with the catalog it unpacks.
    {
      Catalog copy(staging + "/catalog.db");
      stats = copy.stats();
    }
    created = stamp(currentTime());
    machine = computerName();
    writeBytes(staging + "/manifest.json",
               encodeManifest(created, appVersion, machine, stats, includeThumbnails));
  } catch (...) {
    rethrowPlainly(temp);  // the working copy is made in the temporary folder
  }

  const std::string root = QuorvelPaths::dataRoot();
  for (const std::string& name : kSettingsFiles) {
    std::error_code ignored;
    if (fs::exists(root + "/" + name, ignored))
      fs::copy_file(root + "/" + name, staging + "/settings/computer/" + name,
                    fs::copy_options::overwrite_existing, ignored);
  }

  try {
    std::vector<std::string> arguments = {"-q", "-r", "-X", "-n", ".jpg:.jpeg", "-",
                                          "manifest.json", "catalog.db", "settings"};
    std::error_code noThumbs;
    const fs::path thumbs = fs::absolute(QuorvelPaths::thumbnailDir());
    if (includeThumbnails && fs::is_directory(thumbs, noThumbs)) {
      fs::create_directory_symlink(thumbs, staging + "/thumbs");
      arguments.push_back("thumbs");
    }
    // zip writes the archive to its output ("-"), and that goes into a file made new in the
    // chosen folder: nothing there is opened by a name someone else could have put there. JPEG
    // files do not shrink: they are stored as they are (-n). The new archive is on the disk
    // before it takes the place of an older backup, and the rename is on the disk before the
    // backup counts as made: a power cut leaves one whole backup, the old or the new.
    FileInChosenFolder out(fs::absolute(to).string(), 0600);
    const bool zipped = runPiped(kZip, arguments, staging, [&out](const char* data, std::size_t size) {
      return out.write(data, size);
    });
    if (out.error()) throw std::system_error(out.error(), out.destination());
    if (!zipped) throw Failure("zip failed");
    out.commit();
  } catch (...) {
    rethrowPlainly(destFolder);
  }

  BackupInfo info;
  info.path = to;
  info.created = parse(created);
  info.items = stats.items;
  info.transcribed = stats.transcribed;
  info.people = stats.people;
  info.appVersion = appVersion;
  info.machine = machine;
  info.bytes = ModelDownloader::size(to);
  info.includesThumbnails = includeThumbnails;
  return info;
}

std::optional<BackupInfo> BackupService::inspect(const std::string& path) {
  // unzip would try "<path>.zip" for a missing file, and read a name starting with "-" as an
  // option: give it only an existing file, by its absolute path.
  struct stat fileInfo;
  if (path.empty() || ::stat(path.c_str(), &fileInfo) != 0 || !S_ISREG(fileInfo.st_mode))
    return std::nullopt;
  std::error_code error;
  const std::string absolute = fs::absolute(path, error).string();
  if (error) return std::nullopt;
  std::optional<BackupInfo> info = describe(absolute);
  if (!info) return std::nullopt;
  info->path = path;
  info->bytes = ModelDownloader::size(path);
  return info;
}

std::vector<BackupInfo> BackupService::listAutomatic() {
  const std::string folder = QuorvelPaths::backupDir();
  const std::string suffix = std::string(".") + fileExtension;
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("auto-") && name.ends_with(suffix)) names.push_back(name);
  }
  // Newest name first, so backups with the same "Created" keep the order of their names.
  std::sort(names.rbegin(), names.rend());
  std::vector<BackupInfo> backups;
  for (const std::string& name : names)
    if (std::optional<BackupInfo> info = inspect(folder + "/" + name)) backups.push_back(*info);
  std::stable_sort(backups.begin(), backups.end(),
                   [](const BackupInfo& a, const BackupInfo& b) { return a.created > b.created; });
  return backups;
}

std::optional<BackupInfo> BackupService::autoBackupIfDue(Catalog& catalog,
                                                         const std::string& appVersion) {
  // At every start: a backup killed with the program leaves its staging folder behind.
  removeLeftoverStaging();
  const std::string folder = QuorvelPaths::backupDir();
  makePrivateFolder(folder);  // errors show when the backup is written
  const TimePoint now = currentTime();
  std::vector<BackupInfo> existing = listAutomatic();
  if (!existing.empty() && now - existing.front().created < kWeekMicros) return std::nullopt;
  if (catalog.stats().items < 1) return std::nullopt;

  const std::string dest =
      folder + "/auto-" + localFileTime(now, /*withSeconds=*/false) + "." + fileExtension;
  std::optional<BackupInfo> made;
  try {
    made = create(catalog, dest, appVersion, /*includeThumbnails=*/false);
  } catch (...) {
    // Nothing is reported: the next launch tries again.
  }

  std::vector<BackupInfo> kept = listAutomatic();
  for (std::size_t i = kAutomaticKept; i < kept.size(); ++i) {
    std::error_code ignored;
    fs::remove(kept[i].path, ignored);
  }
  return made;
}

// ---- Staged restore ----

namespace {

constexpr const char* kNotABackup = "That file isn't a Quorvel Ink backup, or it's damaged.";
constexpr const char* kCatalogUnreadable =
    "The catalog inside that backup couldn't be opened, so nothing was changed.";
constexpr const char* kRestoreFailed =
    "The restore couldn't be finished, so your library is unchanged.";

constexpr const char* kNoRoomToUnpack =
    "There isn't enough free space to unpack that backup, so nothing was changed.";
constexpr const char* kUnpacksTooFar =
    "That backup would unpack to far more than its own size, so it's damaged and nothing was "
    "changed.";

// A backup holds a compressed catalog and thumbnails stored as they are: unpacked, it is a few
// times its size. Beyond this multiple (or this much for a small backup), it is a crafted or
// damaged file.
constexpr std::int64_t kMostExpansion = 100;
constexpr std::int64_t kExpansionFloor = 64LL << 20;
// Room left over on the disk after unpacking, for the catalog's log while it is test-opened.
constexpr std::int64_t kUnpackHeadroom = 32LL << 20;

// The tables a catalog file of ours has had from the first version on.
const char* const kCatalogTables[] = {"items", "transcriptions", "people", "item_people",
                                      "item_dates"};

std::string stagingFolder(const std::string& root) { return root + "/restore-pending"; }
std::string stagingFolder() { return stagingFolder(QuorvelPaths::dataRoot()); }

// The bytes the backup's members take once unpacked, as its directory declares them; none when
// the directory cannot be read.
std::optional<std::int64_t> unpackedBytes(const std::string& absolutePath) {
  // "<n> files, <bytes> bytes uncompressed, <bytes> bytes compressed: <ratio>"
  const UnzipRun run = runUnzip({"-Zt", absolutePath}, 4096, true);
  if (!run.succeeded) return std::nullopt;
  const std::string& summary = run.output;
  const std::size_t comma = summary.find(", ");
  const std::size_t unit = summary.find(" bytes uncompressed");
  if (comma == std::string::npos || unit == std::string::npos || unit <= comma + 2) return std::nullopt;
  std::int64_t bytes = 0;
  for (std::size_t i = comma + 2; i < unit; ++i) {
    if (summary[i] < '0' || summary[i] > '9' || bytes > INT64_MAX / 10 - 9) return std::nullopt;
    bytes = bytes * 10 + (summary[i] - '0');
  }
  return bytes;
}

// Free bytes for us on the disk that holds the data folder; none when it cannot be asked.
std::optional<std::int64_t> freeBytes(const std::string& folder) {
  std::function<std::optional<std::int64_t>()> seam;
  {
    std::lock_guard guard(seamLock());
    seam = freeSpaceSeam();
  }
  if (seam) return seam();
  struct statvfs info;
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  const unsigned long long bytes =
      static_cast<unsigned long long>(info.f_bavail) * static_cast<unsigned long long>(info.f_frsize);
  return static_cast<std::int64_t>(std::min<unsigned long long>(bytes, INT64_MAX));
}

// The bytes the backup's members hold, counted as unzip unpacks them into a pipe, not as its
// directory declares them (a member may say less than it holds); -1 as soon as the count
// passes `most`, and unzip is stopped there. Nothing is written. None when unzip fails.
std::optional<std::int64_t> countedBytes(const std::string& absolutePath, std::int64_t most) {
  const UnzipRun run = runUnzip({"-p", absolutePath}, most, false);
  if (run.overflowed) return -1;
  if (!run.succeeded) return std::nullopt;
  return run.bytes;
}

// Throws the sentence that says why the backup must not be unpacked, before anything is.
void checkUnpackedSize(const std::string& absolutePath, std::int64_t backupBytes, const std::string& root) {
  const std::optional<std::int64_t> declared = unpackedBytes(absolutePath);
  if (!declared) throw Failure(kNotABackup);
  const std::int64_t most =
      std::max(kExpansionFloor, std::min(backupBytes, INT64_MAX / kMostExpansion) * kMostExpansion);
  if (*declared > most) throw Failure(kUnpacksTooFar);
  const std::optional<std::int64_t> counted = countedBytes(absolutePath, most);
  if (!counted) throw Failure(kNotABackup);
  if (*counted < 0) throw Failure(kUnpacksTooFar);
  const std::optional<std::int64_t> room = freeBytes(root);
  if (room && std::max(*declared, *counted) > *room - kUnpackHeadroom) throw Failure(kNoRoomToUnpack);
}

// A backup of ours holds the manifest, the catalog, the settings files in "settings/computer/"
// and a thumbnail per scan it ever held in "thumbs/" (a removed scan's stays): no member is more
// than three names deep or longer than a name in a folder may be, and there are at most as many
// members as twice the scans the manifest counts, with room for a thousand more.
constexpr std::size_t kDeepestMember = 3;
constexpr std::size_t kLongestMember = 255;
constexpr std::int64_t kSpareMembers = 1000;
constexpr std::int64_t kMostMembers = 2'000'000;

// At most this much of a member's name is shown in a sentence.
std::string shownMember(std::string_view name) {
  constexpr std::size_t kShown = 60;
  if (name.size() <= kShown) return std::string(name);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return std::string(name.substr(0, cut)) + "\u2026";
}

std::string refusedBecause(const std::string& what) {
  return "That backup holds " + what + ", so it's damaged and nothing was changed.";
}

// Reads the member names of the backup as unzip lists them, a line at a time (none is held past
// its line), and throws the sentence that says why it must not be unpacked: a member deeper or
// longer than a backup of ours holds, or more members than its scans account for. Nothing is
// unpacked before this has passed.
void checkMembers(const std::string& absolutePath, std::int64_t items) {
  const std::int64_t most =
      std::min(kMostMembers, std::max<std::int64_t>(0, std::min(items, kMostMembers)) * 2 + kSpareMembers);
  std::int64_t count = 0;
  std::string line;
  std::optional<std::string> refusal;
  auto judge = [&](std::string_view name) {
    if (!name.empty() && name.back() == '\r') name.remove_suffix(1);
    if (name.empty()) return true;
    if (++count > most) {
      refusal = refusedBecause("more than " + std::to_string(most) + " files, far more than a backup of " +
                               std::to_string(std::max<std::int64_t>(items, 0)) + " scans holds");
      return false;
    }
    if (name.size() > kLongestMember) {
      refusal = refusedBecause("a file whose name is longer than " + std::to_string(kLongestMember) +
                               " characters (\u201c" + shownMember(name) + "\u201d)");
      return false;
    }
    std::size_t depth = 0;
    for (std::size_t at = 0; at < name.size();) {
      const std::size_t slash = std::min(name.find('/', at), name.size());
      if (slash > at) ++depth;
      at = slash + 1;
    }
    if (depth > kDeepestMember) {
      refusal = refusedBecause("\u201c" + shownMember(name) + "\u201d, " + std::to_string(depth - 1) +
                               " folders deep, deeper than any backup of Quorvel Ink");
      return false;
    }
    return true;
  };
  const bool listed = runPiped(kUnzip, {"-Z1", absolutePath}, {}, [&](const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] != '\n') {
        // A line past the longest name is refused once it is that long; no more of it is kept.
        if (line.size() <= kLongestMember + 1) line += data[i];
        continue;
      }
      if (!judge(line)) return false;
      line.clear();
    }
    return true;
  });
  if (!refusal && listed && !line.empty()) judge(line);
  if (refusal) throw Failure(*refusal);
  if (!listed) throw Failure(kNotABackup);
}

// What sqlite_master holds, by type and name: the statement that made each (none for the
// indexes SQLite makes itself).
using Schema = std::map<std::pair<std::string, std::string>, std::optional<std::string>>;

Schema schemaOf(Database& db) {
  Schema schema;
  for (const Row& row : db.query("SELECT type, name, sql FROM sqlite_master"))
    schema[{row.str("type"), row.str("name")}] = row.optStr("sql");
  return schema;
}

// The schema of a catalog made now, made once, in a private temporary folder.
const Schema& freshSchema() {
  static const Schema schema = [] {
    StagingFolder folder;
    Catalog fresh(folder.path() + "/catalog.db");
    return schemaOf(fresh.db());
  }();
  return schema;
}

// Whether a table's statement is the one a catalog made now has, or that statement before the
// columns that opening adds to an older catalog ("CREATE TABLE t (a)" for "CREATE TABLE t (a, b)").
bool sameOrOlderStatement(const std::string& staged, const std::string& fresh) {
  if (staged == fresh) return true;
  if (staged.empty() || staged.back() != ')' || staged.size() > fresh.size()) return false;
  const std::size_t body = staged.size() - 1;
  return fresh.compare(0, body, staged, 0, body) == 0 && fresh[body] == ',';
}

// Whether everything in the catalog's schema is what this program makes: a trigger, a view, or
// a table or index of another making would run, or stop, what the program does with the file.
// Tables and indexes that an older catalog lacks are made when it is opened.
bool ourSchema(Database& db) {
  const Schema& fresh = freshSchema();
  for (const auto& [key, sql] : schemaOf(db)) {
    const auto ours = fresh.find(key);
    if (ours == fresh.end() || sql.has_value() != ours->second.has_value()) return false;
    if (!sql) continue;
    if (key.first == "table" ? !sameOrOlderStatement(*sql, *ours->second) : *sql != *ours->second)
      return false;
  }
  return true;
}

enum class StagedCatalog { sound, unreadable, damaged };

// Whether the unpacked catalog is one of ours, whole, holding the items the manifest counts.
// Read only: nothing is written to the file.
StagedCatalog examineCatalog(const std::string& path, std::optional<std::int64_t> expectedItems) {
  if (ModelDownloader::size(path) <= 0) return StagedCatalog::damaged;  // an empty file is no catalog
  try {
    Database db(path, /*readOnly=*/true);
    std::set<std::string> tables;
    try {
      for (const Row& row : db.query("SELECT name FROM sqlite_master WHERE type = 'table'"))
        tables.insert(row.str("name"));
    } catch (const std::exception& error) {
      // Damaged pages show up here when the first page holds them.
      return std::string_view(error.what()).find("malformed") != std::string_view::npos
                 ? StagedCatalog::damaged
                 : StagedCatalog::unreadable;
    }
    for (const char* table : kCatalogTables)
      if (!tables.contains(table)) return StagedCatalog::damaged;  // another program's database
    if (!ourSchema(db)) return StagedCatalog::damaged;
    const std::vector<Row> check = db.query("PRAGMA quick_check");
    if (check.size() != 1 || check[0].str("quick_check") != "ok") return StagedCatalog::damaged;
    if (expectedItems &&
        db.query("SELECT COUNT(*) AS n FROM items").at(0).int64("n") != *expectedItems)
      return StagedCatalog::damaged;
    return StagedCatalog::sound;
  } catch (...) {
    return StagedCatalog::damaged;  // the check itself ran into damage
  }
}

// Moves `from` to `to` unless something is already called `to`; errors are ignored.
void moveIfAbsent(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if ((errno == EINVAL || errno == ENOSYS) && !lexists(to)) ::rename(from.c_str(), to.c_str());
}

// Where a staging is unpacked before it takes the staging folder's place, beside it.
std::string incomingFolder(const std::string& staging) { return staging + "-incoming"; }

// Written last into a staging folder, once everything unpacked is on the disk: a staging without
// it stopped on the way and is never applied.
constexpr const char* kReadyMark = "ready";

constexpr const char* kReaderSettings = "handwriting.json";
constexpr const char* kWatchSettings = "watch.json";

// Copies the file the person chose to `to`, a new file of ours alone, through one descriptor
// opened once; returns the bytes copied. Throws Failure(kNotABackup) when it is not a plain file
// that can be read, and Failure(kNoRoomToUnpack) when its disk has no room for the copy.
std::int64_t copyPrivately(const std::string& from, const std::string& to) {
  const int in = from.empty() ? -1 : ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) throw Failure(kNotABackup);
  struct Closed {
    int fd;
    ~Closed() { ::close(fd); }
  } closedIn{in};
  struct stat info;
  if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) throw Failure(kNotABackup);
  const std::int64_t size = info.st_size;
  const std::optional<std::int64_t> room = freeBytes(fs::path(to).parent_path().string());
  if (room && size > *room - kUnpackHeadroom) throw Failure(kNoRoomToUnpack);

  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) throw std::system_error(errno, std::system_category(), to);
  struct Closed closedOut{out};
  // No more than the size it had when opened: a file growing meanwhile is not followed.
  std::int64_t copied = 0;
  std::vector<char> buffer(1 << 20);
  while (copied < size) {
    const ssize_t n = ::read(in, buffer.data(), static_cast<std::size_t>(
                                                    std::min<std::int64_t>(size - copied, buffer.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Failure(kNotABackup);
    if (n == 0) break;
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(out, buffer.data() + written, static_cast<std::size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == ENOSPC || errno == EDQUOT)) throw Failure(kNoRoomToUnpack);
      if (w < 0) throw std::system_error(errno, std::system_category(), to);
      written += w;
    }
    copied += n;
  }
  return copied;
}

// Puts everything unpacked in `folder` on the disk, then its mark; false when that fails.
bool markReady(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::syncfs(fd) == 0;
  ::close(fd);
  return synced && writeFileAtomically(folder + "/" + kReadyMark, "complete\n") &&
         syncToDisk(folder) == 0;
}

// Leaves a file of the archive readable and writable by us alone; nothing is followed.
void makePrivate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  ::close(fd);
}

// The reader's settings name a program to run and model files on the computer they were made on:
// a restore keeps this computer's. Only where it has none are the backup's taken, without the
// paths they name. Errors are ignored.
void restoreReaderSettings(const std::string& staged, const std::string& live) {
  std::string text;
  if (lexists(live) || !readWholeFile(staged, text, HandwritingSettings::kMostBytes)) return;
  std::optional<HandwritingSettings> settings = HandwritingSettings::fromJson(text);
  if (!settings) return;
  settings->serverPath.reset();
  settings->modelPath.reset();
  settings->mmprojPath.reset();
  try {
    writeFileAtomically(live, settings->toJson());
  } catch (...) {
    // As a failed write: the reader is set up again on this computer.
  }
}

// The watched folders of a backup are swept at the next start, and they may be anyone's: the
// person would not have chosen them on this computer. A restore keeps this computer's list; only
// where it has none is the backup's taken, with watching off, so that nothing in those folders
// is added until the person turns watching on in the settings. Errors are ignored.
void restoreWatchSettings(const std::string& staged, const std::string& live) {
  std::string text;
  if (lexists(live) || !readWholeFile(staged, text, WatchSettings::kMostBytes)) return;
  std::optional<WatchSettings> settings = WatchSettings::fromJson(text);
  if (!settings) return;
  std::erase_if(settings->folders, [](const std::string& folder) { return !folder.starts_with('/'); });
  settings->enabled = false;
  settings->save();  // to the data folder's "watch.json", which `live` is
}

std::string lastPathComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

}  // namespace

BackupInfo BackupService::stageRestore(const std::string& path) { return stageRestore(path, QuorvelPaths::dataRoot()); }

BackupInfo BackupService::stageRestore(const std::string& path, const std::string& root) {
  const std::string staging = fs::absolute(stagingFolder(root)).string();
  const std::string incoming = incomingFolder(staging);
  removeTree(incoming);  // what a staging that was killed left
  if (!makePrivateFolder(incoming)) throw std::system_error(errno, std::system_category(), incoming);
  struct Dropped {
    const std::string& path;
    ~Dropped() { removeTree(path); }
  } dropped{incoming};

  // Everything below reads this copy, which no one else can change: what is checked is what is
  // unpacked, whatever happens to the file the person chose meanwhile.
  const std::string copy = incoming + "/backup.zip";
  const std::int64_t bytes = copyPrivately(path, copy);
  std::optional<BackupInfo> info = describe(copy);
  if (!info) throw Failure(kNotABackup);
  info->path = path;
  info->bytes = bytes;
  // Before anything is unpacked or an earlier staged restore dropped.
  checkUnpackedSize(copy, bytes, root);
  checkMembers(copy, info->items);

  removeTree(staging);
  const std::string unpacked = incoming + "/staged";
  if (!makePrivateFolder(unpacked)) throw std::system_error(errno, std::system_category(), unpacked);
  const std::string stagedCatalog = unpacked + "/catalog.db";
  StagedCatalog state = StagedCatalog::unreadable;
  try {
    // unzip says little with -q: a bound on it is only a bound on a crafted file's warnings.
    if (!runUnzip({"-q", "-o", copy, "-d", unpacked}, 1 << 20, false).succeeded)
      throw std::runtime_error("unzip failed");
    if (!tameTree(unpacked)) throw std::runtime_error("not only files and folders");
    // Opening a missing file would make an empty catalog and restore nothing.
    if (!isPlainFile(stagedCatalog)) throw std::runtime_error("no catalog.db");
    // Examined before opening, which would add the tables a foreign or empty file lacks.
    state = examineCatalog(stagedCatalog, info->items);
    if (state == StagedCatalog::sound) {
      Catalog staged(stagedCatalog);  // brings the schema up to date; closed at the end of scope
    }
  } catch (...) {
    state = StagedCatalog::unreadable;
  }
  if (state != StagedCatalog::sound)
    throw Failure(state == StagedCatalog::damaged ? kNotABackup : kCatalogUnreadable);
  removeQuietly(stagedCatalog + "-wal");
  removeQuietly(stagedCatalog + "-shm");
  removeQuietly(copy);
  writeFileAtomically(unpacked + "/source.txt", path);
  // Ready only once all of it is on the disk: the mark last, then the folder in place.
  if (!markReady(unpacked) || ::rename(unpacked.c_str(), staging.c_str()) != 0) {
    removeTree(staging);
    throw Failure(kCatalogUnreadable);
  }
  syncToDisk(fs::path(staging).parent_path().string());
  return *info;
}

bool BackupService::restorePending() { return restorePending(QuorvelPaths::dataRoot()); }

bool BackupService::restorePending(const std::string& root) {
  const std::string staging = stagingFolder(root);
  return lexists(staging + "/catalog.db") && isPlainFile(staging + "/" + kReadyMark);
}

void BackupService::cancelPendingRestore() { cancelPendingRestore(QuorvelPaths::dataRoot()); }

void BackupService::cancelPendingRestore(const std::string& root) {
  removeTree(stagingFolder(root));
  removeTree(incomingFolder(stagingFolder(root)));
}

std::optional<std::string> BackupService::applyPendingRestore() {
  const std::string staging = stagingFolder();
  const std::string staged = staging + "/catalog.db";
  removeTree(incomingFolder(staging));  // a staging killed on the way, never reported ready
  if (!lexists(staged)) return std::nullopt;
  if (!isPlainFile(staging + "/" + kReadyMark)) {
    // Left by a staging that stopped before it was complete (killed, or the power cut).
    removeTree(staging);
    return std::nullopt;
  }
  // A data folder that takes no new name (read-only, write-protected) or a disk without room for
  // the restored catalog's first writes: nothing is tried, which would drop the restore or leave
  // it half done. It stays staged, whole, for a start where the archive can be changed.
  const std::string root = QuorvelPaths::dataRoot();
  std::optional<std::string> waits;
  if (::faccessat(AT_FDCWD, root.c_str(), W_OK, AT_EACCESS) != 0) {
    waits = plainWriteReason(std::error_code(errno, std::generic_category()), root);
  } else if (const std::optional<std::int64_t> room = freeBytes(root);
             room && *room < std::max<std::int64_t>(ModelDownloader::size(staged), 1 << 20)) {
    waits = plainWriteReason(std::error_code(ENOSPC, std::generic_category()), root);
  }
  if (waits)
    return "The restore you chose is waiting, because " + *waits +
           ". Your library is unchanged; the restore is finished the next time Quorvel Ink starts where your "
           "archive can be changed.";
  auto fail = [&] {
    removeTree(staging);
    return std::optional<std::string>(kRestoreFailed);
  };

  const std::string backups = QuorvelPaths::backupDir();
  const std::string setAside =
      backups + "/before-restore-" + localFileTime(currentTime(), /*withSeconds=*/true) + ".db";
  makePrivateFolder(backups);  // errors show when the catalog is set aside
  // Staged by an earlier version, or changed since: only a whole catalog replaces the live one.
  if (!isPlainFile(staged) || examineCatalog(staged, std::nullopt) != StagedCatalog::sound)
    return fail();

  const std::string live = QuorvelPaths::catalogFile();
  const bool liveExisted = lexists(live);
  bool logMoved = false;
  if (liveExisted) {
    // Committed changes may still live only in the write-ahead log, which is deleted below:
    // it is carried along with the file as it is, never folded into it here, where nothing
    // has checked that it belongs to the file (a stray one would write its pages into it).
    if (::rename(live.c_str(), setAside.c_str()) != 0) return fail();
    if (ModelDownloader::size(live + "-wal") > 0) {
      if (::rename((live + "-wal").c_str(), (setAside + "-wal").c_str()) != 0) {
        ::rename(setAside.c_str(), live.c_str());
        return fail();
      }
      logMoved = true;
    }
  }
  removeQuietly(live + "-wal");
  removeQuietly(live + "-shm");

  if (::rename(staged.c_str(), live.c_str()) != 0) {
    if (liveExisted && !lexists(live)) {
      ::rename(setAside.c_str(), live.c_str());
      if (logMoved) ::rename((setAside + "-wal").c_str(), (live + "-wal").c_str());
    }
    return fail();
  }

  // From here on the restore counts as done; what fails is left as it is.
  makePrivate(live);  // its log and shared memory take its mode when opened
  for (const std::string& name : kSettingsFiles) {
    const std::string stagedFile = staging + "/settings/computer/" + name;
    if (!isPlainFile(stagedFile)) continue;
    if (name == kReaderSettings) {
      restoreReaderSettings(stagedFile, root + "/" + name);
    } else if (name == kWatchSettings) {
      restoreWatchSettings(stagedFile, root + "/" + name);
    }
  }

  const std::string stagedThumbs = staging + "/thumbs";
  if (isPlainFolder(stagedThumbs)) {
    std::error_code error;
    fs::directory_iterator it(stagedThumbs, error);
    if (!error) {
      const std::string thumbs = QuorvelPaths::thumbnailDir();
      makePrivateFolder(thumbs);
      for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
        const std::string from = it->path().string();
        if (isPlainFile(from)) moveIfAbsent(from, thumbs + "/" + it->path().filename().string());
      }
    }
  }

  std::optional<std::string> source;
  std::string sourceText;
  // A path: anything longer names no backup.
  if (isPlainFile(staging + "/source.txt") && readWholeFile(staging + "/source.txt", sourceText, PATH_MAX)) {
    std::string trimmedSource = text::trimmed(replacingInvalidUtf8(sourceText));
    if (!trimmedSource.empty()) source = trimmedSource;
  }

  removeTree(staging);

  try {
    Catalog restored(live);
    restored.repointThumbnails(QuorvelPaths::thumbnailDir());
  } catch (...) {
    // The file is in place; the next opening reports what is wrong with it.
  }

  return "Restored from " + (source ? lastPathComponent(*source) : std::string("a backup")) +
         ". Your previous library was set aside in the backups folder.";
}

}  // namespace quorvel
