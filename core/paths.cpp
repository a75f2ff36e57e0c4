#include "core/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

namespace quorvel {

namespace {

std::mutex& rootLock() {
  static std::mutex lock;
  return lock;
}

std::optional<std::string>& rootValue() {
  static std::optional<std::string> root;
  return root;
}

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

}  // namespace

std::string QuorvelPaths::rootFromEnvironment() {
  const char* env = std::getenv("QUORVEL_DATA");
  if (env && *env) {
    std::string value = env;
    if (value == "~" || value.rfind("~/", 0) == 0) value = homeFolder() + value.substr(1);
    return value;
  }
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base = (xdg && *xdg) ? std::string(xdg) : homeFolder() + "/.local/share";
  return base + "/QuorvelInk";
}

std::string QuorvelPaths::dataRoot() {
  std::lock_guard guard(rootLock());
  auto& root = rootValue();
  if (!root) root = rootFromEnvironment();
  return *root;
}

std::string QuorvelPaths::thumbnailDir() { return dataRoot() + "/thumbs"; }
std::string QuorvelPaths::backupDir() { return dataRoot() + "/backups"; }
std::string QuorvelPaths::catalogFile() { return dataRoot() + "/catalog.db"; }
std::string QuorvelPaths::logDir() { return dataRoot() + "/logs"; }
std::string QuorvelPaths::runtimeDir() { return dataRoot() + "/runtime"; }
std::string QuorvelPaths::modelDir() { return dataRoot() + "/models"; }

namespace {

// $<variable>/QuorvelInk, else <home>/<fallback>/QuorvelInk. A relative
// value names no folder (it would depend on where the program was started).
std::string folderOfUser(const char* variable, const char* fallback) {
  const char* xdg = std::getenv(variable);
  if (xdg && *xdg == '/') return std::string(xdg) + "/QuorvelInk";
  std::string home = homeFolder();
  if (home.empty()) {
    // Started with an empty environment: the user's own home, never the root of the disk.
    if (const struct passwd* user = ::getpwuid(::getuid())) home = user->pw_dir ? user->pw_dir : "";
  }
  return home.empty() ? std::string() : home + "/" + fallback + "/QuorvelInk";
}

}  // namespace

std::string QuorvelPaths::configFolder() { return folderOfUser("XDG_CONFIG_HOME", ".config"); }
std::string QuorvelPaths::stateFolder() { return folderOfUser("XDG_STATE_HOME", ".local/state"); }

std::string QuorvelPaths::openedArchivesFile() {
  const std::string folder = configFolder();
  return (folder.empty() ? std::string("/.config/QuorvelInk") : folder) + "/archives";
}

namespace {

// The folders noted in the file, the most recent first; a file grown past
// any size this program writes is not read, nor one in a folder someone else
// can change.
std::vector<std::string> openedArchives() {
  std::vector<std::string> roots;
  std::string text;
  if (QuorvelPaths::refusedFolder(QuorvelPaths::configFolder()) ||
      !readWholeFile(QuorvelPaths::openedArchivesFile(), text, 64 * 1024))
    return roots;
  std::istringstream in(text);
  std::string line;
  while (roots.size() < static_cast<std::size_t>(QuorvelPaths::kOpenedArchives) && std::getline(in, line)) {
    if (!line.empty()) roots.push_back(line);
  }
  return roots;
}

}  // namespace

void QuorvelPaths::rememberArchive(const std::string& root) {
  if (root.empty() || root.find('\n') != std::string::npos) return;
  std::vector<std::string> roots = openedArchives();
  if (!roots.empty() && roots.front() == root) return;  // noted already: nothing to write
  std::erase(roots, root);
  roots.insert(roots.begin(), root);
  // Folders in the temporary folder (a demo's, a test's) go first: they are
  // removed with the run that made them, and must not push the person's own
  // archive off the list.
  std::error_code noTemporary;
  const std::string temporary = std::filesystem::temp_directory_path(noTemporary).string();
  const auto inTemporary = [&](const std::string& line) {
    return !noTemporary && !temporary.empty() && line != root && line.rfind(temporary + "/", 0) == 0;
  };
  for (auto at = roots.end(); roots.size() > static_cast<std::size_t>(kOpenedArchives) && at != roots.begin();) {
    --at;
    if (inTemporary(*at)) at = roots.erase(at);
  }
  if (roots.size() > static_cast<std::size_t>(kOpenedArchives)) roots.resize(kOpenedArchives);
  std::string text;
  for (const std::string& line : roots) text += line + "\n";
  const std::string file = openedArchivesFile();
  if (refusedFolder(configFolder())) return;  // written nowhere another user can change
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ignored);
  writeFileAtomically(file, text);
}

bool QuorvelPaths::danglingLink(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && ::stat(path.c_str(), &info) != 0;
}

bool QuorvelPaths::archiveMissing(const std::string& root) {
  // A link that leads nowhere was made to reach an archive somewhere else (a
  // disk mounted elsewhere), also by a version that noted nothing.
  if (danglingLink(root)) return true;
  const std::vector<std::string> roots = openedArchives();
  if (std::find(roots.begin(), roots.end(), root) == roots.end()) return false;
  struct stat info;
  // A catalog the disk cannot even tell about is there, and opening it says what is wrong.
  return ::lstat((root + "/catalog.db").c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

void QuorvelPaths::useRoot(const std::string& path) {
  {
    std::lock_guard guard(rootLock());
    rootValue() = path;
  }
  ensureCreated();
}

void QuorvelPaths::ensureCreated() {
  const std::string root = dataRoot();
  for (const std::string& folder :
       {root, root + "/thumbs", root + "/models", root + "/runtime", root + "/logs"}) {
    // The archive is a family's papers: others on the computer may not even enter its folders.
    // A folder made by an earlier version (or by hand) is closed too.
    if (::mkdir(folder.c_str(), 0700) != 0) {
      std::error_code ignored;
      if (errno == ENOENT) std::filesystem::create_directories(folder, ignored);
      struct stat info;
      if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
          (info.st_mode & 077) != 0)
        ::chmod(folder.c_str(), info.st_mode & 0700);  // never gives the owner a right they took away
    }
  }
}

namespace {
// The umask the process had before keepFilesPrivate(); -1 until then.
std::atomic<int> recordedUmask{-1};
}  // namespace

void QuorvelPaths::keepFilesPrivate() {
  const mode_t before = ::umask(077);
  int expected = -1;
  recordedUmask.compare_exchange_strong(expected, static_cast<int>(before));
  ::umask(before | 077);
}

mode_t QuorvelPaths::usualUmask() {
  if (const int mask = recordedUmask.load(); mask >= 0) return static_cast<mode_t>(mask);
  // Read where the system shows it: setting the umask to learn it would
  // change it for a moment under every other thread.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  }
  return 022;
}

bool QuorvelPaths::isPrivateFolder(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

std::string QuorvelPaths::privateRuntimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || *runtime != '/') return "";
  std::string folder = runtime;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Nor one hanging from a folder someone else could rename it out of and put theirs in its place.
  return isPrivateFolder(folder) && !refusedFolder(folder) ? folder : "";
}

namespace {

// True when someone but this user belongs to the group: named a member, or
// having it as their own group. A group the system does not know may hold
// anyone.
bool groupHoldsOthers(gid_t group) {
  static std::mutex lock;  // the user list is read one entry at a time, by one thread at a time
  std::lock_guard guard(lock);
  const uid_t self = ::geteuid();
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  while (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 22))
    buffer.resize(buffer.size() * 2);
  if (!found) return true;
  std::vector<char> userBuffer(16384);
  for (char** member = found->gr_mem; member && *member; ++member) {
    struct passwd user {};
    struct passwd* named = nullptr;
    if (::getpwnam_r(*member, &user, userBuffer.data(), userBuffer.size(), &named) != 0 || !named ||
        named->pw_uid != self)
      return true;
  }
  bool others = false;
  ::setpwent();
  while (const struct passwd* user = ::getpwent()) {
    if (user->pw_gid == group && user->pw_uid != self) {
      others = true;
      break;
    }
  }
  ::endpwent();
  return others;
}

// True when someone but this user (and root, whom nothing keeps out) may
// change the file, folder or link: it is theirs, or they may write it. A
// folder `onTheWay` to another with the sticky bit lets others add names but
// not take ours.
bool othersMayChange(const struct stat& info, bool onTheWay) {
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return true;
  if (S_ISLNK(info.st_mode)) return false;  // a link's own mode means nothing
  if (onTheWay && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX)) return false;
  if (info.st_mode & S_IWOTH) return true;
  return (info.st_mode & S_IWGRP) && groupHoldsOthers(info.st_gid);
}

}  // namespace

QuorvelPaths::FollowedPath QuorvelPaths::follow(const std::string& path) {
  FollowedPath result;
  std::string start = path;
  if (start.empty() || start.front() != '/') {
    char here[PATH_MAX];
    if (!::getcwd(here, sizeof here)) {
      result.changeable = path;
      return result;
    }
    start = std::string(here) + "/" + start;
  }
  // The names still to follow, the next one last.
  std::vector<std::string> names;
  const auto push = [&names](const std::string& text) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, '/');)
      if (!part.empty() && part != ".") parts.push_back(part);
    names.insert(names.end(), parts.rbegin(), parts.rend());
  };
  push(start);
  std::string reached;  // "" stands for "/"
  struct stat info {};
  if (::lstat("/", &info) != 0 || othersMayChange(info, !names.empty())) {
    result.changeable = "/";
    return result;
  }
  int links = 0;
  while (!names.empty()) {
    const std::string name = names.back();
    names.pop_back();
    if (name == "..") {
      reached = reached.substr(0, reached.rfind('/') == std::string::npos ? 0 : reached.rfind('/'));
      continue;
    }
    const std::string next = reached + "/" + name;
    if (::lstat(next.c_str(), &info) != 0) {
      // Not there, or out of reach (a folder this user may not enter, a disk
      // that fails): nothing there can be used, and its use says why.
      result.missing = true;
      reached = next;
      for (auto rest = names.rbegin(); rest != names.rend(); ++rest) reached += "/" + *rest;
      break;
    }
    const bool last = names.empty();
    if (S_ISLNK(info.st_mode)) {
      char target[PATH_MAX];
      const ssize_t size = ::readlink(next.c_str(), target, sizeof target - 1);
      if (othersMayChange(info, true) || size <= 0 || ++links > 40) {
        result.changeable = next;
        return result;
      }
      target[size] = '\0';
      if (target[0] == '/') reached.clear();
      push(target);
      continue;
    }
    if (othersMayChange(info, !last)) {
      result.changeable = next;
      return result;
    }
    reached = next;
  }
  result.resolved = reached.empty() ? "/" : reached;
  return result;
}

std::optional<std::string> QuorvelPaths::refusedFolder(const std::string& folder) {
  if (folder.empty()) return std::nullopt;
  if (std::optional<std::string> changeable = follow(folder).changeable)
    return "another user of this computer can change " + *changeable;
  return std::nullopt;
}

// ---- FileInChosenFolder ----

namespace {

// Twelve random letters and digits: a name no one can guess ahead.
std::string randomName() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string name;
  for (int i = 0; i < 12; ++i) name += kLetters[device() % 36];
  return name;
}

std::filesystem::filesystem_error failure(const std::string& destination, std::error_code error) {
  return std::filesystem::filesystem_error("Couldn't write the file", destination, error);
}

std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

}  // namespace

FileInChosenFolder::FileInChosenFolder(std::string destination, std::optional<unsigned> mode)
    : destination_(std::move(destination)) {
  const std::filesystem::path to(destination_);
  const std::string folder = to.has_parent_path() ? to.parent_path().string() : ".";
  name_ = to.filename().string();
  // The folder is looked up once: every later step is relative to it, so one swapped for a link
  // while the file is written leads nowhere else.
  folder_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder one may write but not list is still held, though it cannot then be synced.
  if (folder_ < 0 && errno == EACCES) folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) throw failure(destination_, lastError());
  int fd = -1;
  for (int attempt = 0; attempt < 32; ++attempt) {
    const std::string suffix = "." + randomName() + ".partial";
    // A name too long for the folder falls back to one of the program's own.
    temporaryName_ = (name_.size() + suffix.size() <= NAME_MAX ? name_ : ".quorvel") + suffix;
    fd = ::openat(folder_, temporaryName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  temporary_ = folder + "/" + temporaryName_;
  if (fd < 0) {
    const std::error_code error = lastError();
    closeFolder();
    throw failure(destination_, error);
  }
  fd_ = fd;
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    const std::error_code error = lastError();
    ::close(fd_);
    fd_ = -1;
    closeFolder();
    throw failure(destination_, error);  // the file cannot be told apart from another: left
  }
  device_ = info.st_dev;
  inode_ = info.st_ino;
  // A disk without modes (a memory stick's FAT) may refuse; its files then have the mode its
  // mount gives them, which is no reason not to save.
  (void)::fchmod(fd_, static_cast<mode_t>(mode.value_or(0666 & ~QuorvelPaths::usualUmask())));
}

FileInChosenFolder::~FileInChosenFolder() {
  if (!committed_) removeTemporary();
  closeFolder();
}

bool FileInChosenFolder::write(const void* data, std::size_t size) {
  if (error_ || fd_ < 0) return false;
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = lastError();
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void FileInChosenFolder::commit() {
  if (error_) fail(error_);
  if (fd_ < 0) fail(std::make_error_code(std::errc::bad_file_descriptor));
  if (::fsync(fd_) != 0 && errno != EINVAL) fail(lastError());
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(lastError());
  // Renamed only while the name still holds this file: in a folder others may
  // write, it could have been swapped for something of theirs.
  struct stat info {};
  if (::fstatat(folder_, temporaryName_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) fail(lastError());
  if (info.st_dev != device_ || info.st_ino != inode_) {
    device_ = inode_ = 0;  // not ours any more: never removed
    fail(std::make_error_code(std::errc::device_or_resource_busy));
  }
  if (::renameat(folder_, temporaryName_.c_str(), folder_, name_.c_str()) != 0) fail(lastError());
  committed_ = true;
  (void)::fsync(folder_);  // the rename is done; a folder that cannot be synced keeps it by other means
  closeFolder();
}

void FileInChosenFolder::fail(std::error_code error) {
  if (!error_) error_ = error;
  removeTemporary();
  throw failure(destination_, error);
}

void FileInChosenFolder::removeTemporary() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (temporaryName_.empty() || inode_ == 0 || folder_ < 0) return;
  // Only the file this object made: another user's file put in its place stays.
  struct stat info {};
  if (::fstatat(folder_, temporaryName_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_dev == device_ &&
      info.st_ino == inode_)
    ::unlinkat(folder_, temporaryName_.c_str(), 0);
  inode_ = 0;
}

void FileInChosenFolder::closeFolder() {
  if (folder_ >= 0) ::close(folder_);
  folder_ = -1;
}

bool writeFileAtomically(const std::string& path, std::string_view bytes) {
  // Made new, never through a link, under a name no one can plant ahead.
  std::string temp;
  int fd = -1;
  std::random_device device;
  for (int attempt = 0; attempt < 32 && fd < 0; ++attempt) {
    const std::uint64_t random = (std::uint64_t{device()} << 32) | device();
    temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    const int error = errno;
    ::unlink(temp.c_str());
    errno = error;
    return false;
  }
  // The rename is on the disk only once the folder's entries are.
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (const int error = syncToDisk(folder.empty() ? "." : folder.string())) {
    errno = error;
    return false;
  }
  return true;
}

int syncToDisk(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int result = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return result;
}

bool readWholeFile(const std::string& path, std::string& out, std::size_t most) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
            static_cast<std::uintmax_t>(info.st_size) <= most;
  std::string bytes;
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || bytes.size() + static_cast<std::size_t>(n) > most) {
      ok = n == 0;
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (ok) out = std::move(bytes);
  return ok;
}

namespace {

// Opens the folder `name` in the open folder `parent` for listing, never through a link; a folder
// that we may not enter is made ours to enter first. -1 when it cannot be opened.
int openFolderAt(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && ::fchmodat(parent, name, 0700, AT_SYMLINK_NOFOLLOW) == 0)
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd;
}

// One folder on the way down: which it is, the name it has in the folder above, and the folders
// in it still to be removed.
struct Level {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;
  std::vector<std::string> folders;
};

// Unlinks everything in the open folder `fd` that is not a folder, and answers the level with
// the folders left to go into.
Level listLevel(int fd, std::string name) {
  Level level;
  level.name = std::move(name);
  struct stat self {};
  if (::fstat(fd, &self) == 0) {
    level.device = self.st_dev;
    level.inode = self.st_ino;
  }
  const int listing = ::dup(fd);  // closedir() closes the one it is given
  if (listing < 0) return level;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return level;
  }
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view entryName = entry->d_name;
    if (entryName == "." || entryName == "..") continue;
    struct stat info {};
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      level.folders.emplace_back(entryName);
    } else {
      ::unlinkat(fd, entry->d_name, 0);
    }
  }
  ::closedir(dir);
  return level;
}

}  // namespace

// Goes down one folder at a time and back up through "..", holding one descriptor whatever the
// depth: a tree thousands of folders deep is removed under the usual limit of open files. Going
// up, the folder reached must be the one left on the way down (a tree moved meanwhile is left
// where it went); a link is only ever unlinked, never followed.
void removeTree(const std::string& path) {
  if (path.empty()) return;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  int fd = openFolderAt(AT_FDCWD, path.c_str());
  if (fd < 0) {
    ::rmdir(path.c_str());
    return;
  }
  std::vector<Level> levels;
  levels.push_back(listLevel(fd, path));
  while (fd >= 0) {
    Level& level = levels.back();
    if (!level.folders.empty()) {
      const std::string next = std::move(level.folders.back());
      level.folders.pop_back();
      const int child = openFolderAt(fd, next.c_str());
      if (child < 0) {
        ::unlinkat(fd, next.c_str(), AT_REMOVEDIR);  // removed if it is empty
        continue;
      }
      ::close(fd);
      fd = child;
      levels.push_back(listLevel(fd, next));
      continue;
    }
    if (levels.size() == 1) break;
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = -1;
    const std::string name = std::move(level.name);
    levels.pop_back();
    struct stat reached {};
    if (parent < 0) break;
    if (::fstat(parent, &reached) != 0 || reached.st_dev != levels.back().device ||
        reached.st_ino != levels.back().inode) {
      ::close(parent);
      return;  // not where it was: nothing more is removed
    }
    fd = parent;
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
  if (fd >= 0) ::close(fd);
  if (levels.size() == 1) ::rmdir(path.c_str());
}

void removeAbandonedFolders(const std::string& parent, const std::function<bool(std::string_view)>& ours,
                            const char* mark) {
  std::vector<std::string> names;
  {
    std::error_code error;
    for (std::filesystem::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
      std::string name = it->path().filename().string();
      if (ours(name)) names.push_back(std::move(name));
    }
  }
  for (const std::string& name : names) {
    const std::string path = parent + "/" + name;
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || !S_ISDIR(named.st_mode) || named.st_uid != ::geteuid()) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat locked {}, marked {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &locked) == 0 && locked.st_dev == named.st_dev &&
        locked.st_ino == named.st_ino && ::fstatat(fd, mark, &marked, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(marked.st_mode) && marked.st_uid == ::geteuid())
      removeTree(path);
    ::close(fd);
  }
}

}  // namespace quorvel
