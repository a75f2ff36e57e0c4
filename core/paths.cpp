#include "core/paths.h"

#include <dirent.h>
#include <fcntl.h>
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

std::string QuorvelPaths::openedArchivesFile() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string home = homeFolder();
  if (home.empty()) {
    // Started with an empty environment: the user's own home, never the root of the disk.
    if (const struct passwd* user = ::getpwuid(::getuid())) home = user->pw_dir ? user->pw_dir : "";
  }
  const std::string base = (xdg && *xdg) ? std::string(xdg) : home + "/.config";
  return base + "/QuorvelInk/archives";
}

namespace {

// The folders noted in the file, the most recent first; a file grown past
// any size this program writes is read no further.
std::vector<std::string> openedArchives() {
  std::vector<std::string> roots;
  std::ifstream in(QuorvelPaths::openedArchivesFile(), std::ios::binary);
  std::string line;
  std::size_t read = 0;
  while (roots.size() < static_cast<std::size_t>(QuorvelPaths::kOpenedArchives) && std::getline(in, line)) {
    read += line.size() + 1;
    if (read > 64 * 1024) break;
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
  return isPrivateFolder(folder) ? folder : "";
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
  const std::string name = to.filename().string();
  for (int attempt = 0; attempt < 32; ++attempt) {
    const std::string suffix = "." + randomName() + ".partial";
    // A name too long for the folder falls back to one of the program's own.
    temporary_ = folder + "/" + (name.size() + suffix.size() <= NAME_MAX ? name : ".quorvel") + suffix;
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) throw failure(destination_, lastError());
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    const std::error_code error = lastError();
    ::close(fd_);
    fd_ = -1;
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
  if (::lstat(temporary_.c_str(), &info) != 0) fail(lastError());
  if (info.st_dev != device_ || info.st_ino != inode_) {
    device_ = inode_ = 0;  // not ours any more: never removed
    fail(std::make_error_code(std::errc::device_or_resource_busy));
  }
  if (::rename(temporary_.c_str(), destination_.c_str()) != 0) fail(lastError());
  committed_ = true;
  const std::filesystem::path to(destination_);
  syncToDisk(to.has_parent_path() ? to.parent_path().string() : ".");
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
  if (temporary_.empty() || inode_ == 0) return;
  // Only the file this object made: another user's file put in its place stays.
  struct stat info {};
  if (::lstat(temporary_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_)
    ::unlink(temporary_.c_str());
  inode_ = 0;
}

bool writeFileAtomically(const std::string& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

int syncToDisk(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int result = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return result;
}

bool readWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  out = buffer.str();
  return true;
}

namespace {

// Removes `name` under the open folder `parent`, and everything in it when it is a folder.
// Every step is relative to a descriptor opened with O_NOFOLLOW, so a symbolic link is only
// ever unlinked, never followed, even one swapped in while the removal runs.
void removeTreeAt(int parent, const char* name) {
  struct stat info;
  if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    ::unlinkat(parent, name, 0);
    return;
  }
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && ::fchmodat(parent, name, 0700, AT_SYMLINK_NOFOLLOW) == 0)
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR* dir = ::fdopendir(fd)) {
      std::vector<std::string> entries;
      while (dirent* entry = ::readdir(dir)) {
        std::string_view entryName = entry->d_name;
        if (entryName != "." && entryName != "..") entries.emplace_back(entryName);
      }
      for (const std::string& entry : entries) removeTreeAt(::dirfd(dir), entry.c_str());
      ::closedir(dir);  // closes fd
    } else {
      ::close(fd);
    }
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

void removeTree(const std::string& path) {
  if (!path.empty()) removeTreeAt(AT_FDCWD, path.c_str());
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
