#include "core/failure.h"

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <sys/statvfs.h>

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

}  // namespace

std::string plainWriteReason(const std::string& message, const std::string& path) {
  if (contains(message, "database or disk is full") || contains(message, "No space left")) return full(path);
  if (contains(message, "Disk quota exceeded")) return "your disk quota on the disk that holds " + folderOf(path) + " is used up";
  if (contains(message, "Read-only file system")) return "the disk that holds " + folderOf(path) + " is read-only";
  if (contains(message, "readonly database") || contains(message, "read-only")) {
    return fileName(path) + " is write-protected, so nothing can be saved to it";
  }
  if (contains(message, "malformed") || contains(message, "file is not a database")) {
    return fileName(path) + " is damaged";
  }
  if (contains(message, "database is locked") || contains(message, "database table is locked")) {
    return "another program is using " + fileName(path);
  }
  if (contains(message, "Permission denied") || contains(message, "unable to open database file")) {
    return "you don't have permission to change " + path;
  }
  if (contains(message, "disk I/O error") || contains(message, "Input/output error")) {
    if (diskFull(path)) return full(path);
    return "the disk that holds " + folderOf(path) + " couldn't be written to";
  }
  return message;
}

std::string plainSaveReason(std::error_code code, const std::string& destination) {
  const std::string folder = fs::path(destination).has_parent_path() ? fs::path(destination).parent_path().string() : ".";
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    switch (code.value()) {
      case EACCES:
      case EPERM:
        return "you don't have permission to save in " + folder;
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
        return "you don't have permission to change " + path;
      case EIO:
        if (diskFull(path)) return full(path);
        return "the disk that holds " + folderOf(path) + " couldn't be written to";
      default:
        break;
    }
  }
  return code.message();
}

}  // namespace quorvel
