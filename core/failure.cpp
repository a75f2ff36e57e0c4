#include "core/failure.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace quorvel {

namespace fs = std::filesystem;

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The nearest folder of `path` that exists: the place a person knows the disk by.
std::string folderOf(const std::string& path) {
  std::error_code error;
  fs::path place(path);
  if (!fs::is_directory(place, error)) place = place.parent_path();
  while (!place.empty() && !fs::exists(place, error) && place != place.parent_path()) place = place.parent_path();
  return place.empty() ? std::string(".") : place.string();
}

std::string full(const std::string& path) { return "the disk that holds " + folderOf(path) + " is full"; }

// True when the disk of `path` has no room left for an ordinary user.
bool diskFull(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(folderOf(path).c_str(), &info) != 0) return false;
  return info.f_bavail == 0 || info.f_favail == 0 ||
         static_cast<unsigned long long>(info.f_bavail) * info.f_frsize < 64 * 1024;
}

std::string fileName(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  return name.empty() ? path : name;
}

bool diskGone(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

// True when the system could not even tell about a file or folder for a
// reason of the disk's own: a file system on a disk that went answers EIO,
// ENOMEM or EUCLEAN, where a name that is wrong or closed answers otherwise.
bool diskCannotTell(int error) {
  return error != ENOENT && error != ENOTDIR && error != EACCES && error != EPERM && error != ELOOP &&
         error != ENAMETOOLONG;
}

// True when the system refuses this user the change of the file, or of its
// folder while the file is not there.
bool refusedByModes(const std::string& path) {
  const std::string target = ::access(path.c_str(), F_OK) == 0 ? path : fs::path(path).parent_path().string();
  if (target.empty() || ::access(target.c_str(), W_OK) == 0) return false;
  return errno == EACCES || errno == EPERM;
}

// True when the disk does not give the whole of blocks spread over the file
// `fd` (of `size` bytes): read from the disk itself where the file
// system allows it, past the system's cache, so that a disk that went is
// found also while what was read of the file before is still cached. A disk
// cut short answers a short read, which SQLite takes for a file that ends
// there and then reports as damage.
bool readsFail(int fd, off_t size) {
  constexpr off_t kBlock = 4096;
  constexpr off_t kSamples = 16;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
  void* buffer = nullptr;
  if (::posix_memalign(&buffer, kBlock, kBlock) != 0) return false;
  // The same file opened anew, for reading past the cache.
  const int direct = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                            O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_DIRECT);
  const off_t blocks = std::max<off_t>(1, (size + kBlock - 1) / kBlock);
  bool failed = false;
  for (off_t i = 0; i < kSamples && !failed; ++i) {
    const off_t at = (blocks - 1) * i / (kSamples - 1) * kBlock;
    ssize_t got = direct >= 0 ? ::pread(direct, buffer, kBlock, at) : -1;
    if (got < 0 && (direct < 0 || errno == EINVAL)) got = ::pread(fd, buffer, kBlock, at);
    if (got < 0) {
      failed = diskGone(errno);
    } else {
      failed = got < std::min(kBlock, size - at);
    }
  }
  if (direct >= 0) ::close(direct);
  std::free(buffer);
  return failed;
}

}  // namespace

std::optional<std::string> placeProblem(const std::string& path) {
  const fs::path file(path);
  const std::string folder = file.has_parent_path() ? file.parent_path().string() : std::string(".");
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "the folder " + folder + " isn't there";
    if (diskCannotTell(errno)) return "the disk that holds " + folder + " gives read errors";
    return std::nullopt;
  }
  if (::stat(path.c_str(), &info) != 0) {
    if (diskCannotTell(errno)) return "the disk that holds " + folder + " gives read errors";
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return diskGone(errno) ? std::optional("the disk that holds " + folder + " gives read errors")
                                      : std::nullopt;
  const bool failed = readsFail(fd, info.st_size);
  ::close(fd);
  if (failed) return "the disk that holds " + folder + " gives read errors";
  return std::nullopt;
}

int readError(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  const bool failed = readsFail(fd, info.st_size);
  ::close(fd);
  return failed ? EIO : 0;
}

bool needsRestart(const std::string& reason) {
  return contains(reason, " isn't there") || contains(reason, " gives read errors") ||
         contains(reason, " couldn't be written to");
}

std::string plainWriteReason(const std::string& message, const std::string& path) {
  if (contains(message, "database or disk is full") || contains(message, "No space left")) return full(path);
  if (contains(message, "Disk quota exceeded")) return "your disk quota on the disk that holds " + folderOf(path) + " is used up";
  if (contains(message, "Read-only file system")) return "the disk that holds " + folderOf(path) + " is read-only";
  if (contains(message, "readonly database") || contains(message, "read-only")) {
    return fileName(path) + " is write-protected, so nothing can be saved to it";
  }
  if (contains(message, "malformed") || contains(message, "file is not a database")) {
    // A disk that gives read errors makes a sound file look damaged: the disk is looked at first.
    if (std::optional<std::string> problem = placeProblem(path)) return *problem;
    return fileName(path) + " is damaged";
  }
  if (contains(message, "database is locked") || contains(message, "database table is locked")) {
    return "another program is using " + fileName(path);
  }
  // A missing folder or a disk that gives errors was long told as a
  // permission: what is found there is told instead.
  const bool denied = contains(message, "Permission denied");
  if (denied || contains(message, "unable to open database file")) {
    if (std::optional<std::string> problem = placeProblem(path)) return *problem;
    if (denied || refusedByModes(path)) return "you don't have permission to change " + path;
    return fileName(path) + " couldn't be opened";
  }
  if (contains(message, "disk I/O error") || contains(message, "Input/output error") ||
      contains(message, "No such device")) {
    if (diskFull(path)) return full(path);
    if (std::optional<std::string> problem = placeProblem(path)) return *problem;
    return "the disk that holds " + folderOf(path) + " couldn't be written to";
  }
  return message;
}

std::string plainSaveReason(std::error_code code, const std::string& destination) {
  const std::string folder = fs::path(destination).has_parent_path() ? fs::path(destination).parent_path().string() : ".";
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    switch (code.value()) {
      case EACCES:
      case EPERM: {
        // In a folder with the sticky bit (a shared one), only its owner may replace a file.
        struct stat taken {}, place {};
        if (::lstat(destination.c_str(), &taken) == 0 && taken.st_uid != ::geteuid() &&
            ::stat(folder.c_str(), &place) == 0 && (place.st_mode & S_ISVTX))
          return "the name " + fileName(destination) + " in " + folder + " is taken by another user's file";
        return "you don't have permission to save in " + folder;
      }
      case ENOENT:
      case ENOTDIR:
        return "the folder " + folder + " isn't there";
      case EFBIG:
        return fileName(destination) + " is too large for the disk that holds " + folderOf(destination);
      case ENAMETOOLONG:
        return "the name " + fileName(destination) + " is too long for the disk that holds " + folderOf(destination);
      default:
        break;
    }
  }
  std::string reason = plainWriteReason(code, destination);
  if (reason == code.message() && !reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

std::string plainWriteReason(std::error_code code, const std::string& path) {
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    switch (code.value()) {
      case ENOSPC:
        return full(path);
      case EDQUOT:
        return "your disk quota on the disk that holds " + folderOf(path) + " is used up";
      case EROFS:
        return "the disk that holds " + folderOf(path) + " is read-only";
      case EACCES:
      case EPERM:
        if (std::optional<std::string> problem = placeProblem(path)) return *problem;
        return "you don't have permission to change " + path;
      case ENOENT:
      case ENOTDIR:
        if (std::optional<std::string> problem = placeProblem(path)) return *problem;
        break;
      case EIO:
      case ENXIO:
      case ENODEV:
        if (diskFull(path)) return full(path);
        if (std::optional<std::string> problem = placeProblem(path)) return *problem;
        return "the disk that holds " + folderOf(path) + " couldn't be written to";
      default:
        break;
    }
  }
  return code.message();
}

}  // namespace quorvel
