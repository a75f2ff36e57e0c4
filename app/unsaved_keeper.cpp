#include "app/unsaved_keeper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/concurrency.h"
#include "core/failure.h"
#include "core/import_pipeline.h"
#include "core/paths.h"

namespace quorvel::app {

namespace fs = std::filesystem;

namespace {

constexpr off_t kMostKeptBytes = 64 << 20;  // a kept file is read up to this size

QString q(const std::string& text) { return QString::fromStdString(text); }

// The file's bytes when it is this user's alone: opened without following a
// link and without waiting on a pipe, then found by fstat to be a regular
// file of this user that no one else may write. Someone else's file put in
// the program's place must not bring words to a page.
std::optional<std::string> readOwnFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      info.st_size > kMostKeptBytes) {
    ::close(fd);
    Log::append("unsaved.log", path + ": not taken, as it is not a file of this user's alone");
    return std::nullopt;
  }
  std::string read(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < read.size()) {
    const ssize_t n = ::read(fd, read.data() + got, read.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got == read.size()) bytes = std::move(read);
  return bytes;
}

// The folder the file goes in, made for this user alone when it is not there.
void makeFolderFor(const std::string& file) {
  const fs::path folder = fs::path(file).parent_path();
  std::error_code error;
  if (folder.empty() || fs::is_directory(folder, error)) return;
  fs::create_directories(folder.parent_path(), error);
  ::mkdir(folder.c_str(), 0700);
}

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// What the writer's thread shares with the keeper: the newest state to write
// (an empty file list in it: remove the file), whether a write is queued,
// and how the last one went.
struct UnsavedKeeper::Shared {
  std::mutex lock;
  std::optional<std::optional<std::string>> next;  // bytes to write; none inside: remove
  bool queued = false;
  std::optional<std::string> failure;
  std::function<void(const std::string&)> onNotKept;
};

UnsavedKeeper::UnsavedKeeper(std::vector<std::string> files, std::string archive)
    : files_(std::move(files)), archive_(std::move(archive)), shared_(std::make_shared<Shared>()) {
  if (files_.empty()) return;
  writer_ = std::make_unique<SerialQueue>("quorvel.kept");
  // Each write holds everything kept: the newest file is the whole story.
  std::optional<Snapshot> newest;
  for (const std::string& file : files_) {
    std::optional<Snapshot> snapshot = read(file, archive_);
    if (snapshot && (!newest || snapshot->written > newest->written)) newest = std::move(snapshot);
  }
  if (newest) pages_ = std::move(newest->pages);
}

UnsavedKeeper::~UnsavedKeeper() {
  bool heldOnly = false;
  for (auto& [id, page] : pages_) {
    if (!page.onDisk) {
      page.onDisk = true;
      heldOnly = true;
    }
  }
  if (heldOnly) write();
  flush();
}

std::optional<UnsavedEdits> UnsavedKeeper::held(std::int64_t itemId) const {
  auto found = pages_.find(itemId);
  if (found == pages_.end()) return std::nullopt;
  return found->second.edits;
}

void UnsavedKeeper::keep(std::int64_t itemId, const std::string& itemTitle, UnsavedEdits edits, bool offer) {
  if (edits.empty()) {
    discard(itemId);
    return;
  }
  Page& page = pages_[itemId];
  // A save tried again with nothing changed: the file holds it already.
  const bool written = page.onDisk && page.itemTitle == itemTitle && page.edits == edits;
  page.itemTitle = itemTitle;
  page.edits = std::move(edits);
  page.onDisk = true;
  page.offered = offer;
  if (written) {
    std::lock_guard<std::mutex> guard(shared_->lock);
    if (!shared_->failure) return;
  }
  write();
}

void UnsavedKeeper::hold(std::int64_t itemId, const std::string& itemTitle, UnsavedEdits edits) {
  if (edits.empty()) return;
  auto found = pages_.find(itemId);
  if (found != pages_.end() && found->second.onDisk) {
    // Already in the file: it follows what the page holds last.
    keep(itemId, itemTitle, std::move(edits), found->second.offered);
    return;
  }
  Page& page = pages_[itemId];
  page.itemTitle = itemTitle;
  page.edits = std::move(edits);
}

void UnsavedKeeper::landed(std::int64_t itemId, const std::optional<std::string>& text,
                           const std::optional<std::pair<std::string, std::string>>& facts) {
  auto found = pages_.find(itemId);
  if (found == pages_.end()) return;
  UnsavedEdits& edits = found->second.edits;
  bool changed = false;
  if (text && edits.text == text) {
    edits.text.reset();
    changed = true;
  }
  if (facts && edits.facts == facts) {
    edits.facts.reset();
    changed = true;
  }
  if (!changed) return;
  const bool onDisk = found->second.onDisk;
  if (edits.empty()) pages_.erase(found);
  if (onDisk) write();
}

void UnsavedKeeper::discard(std::int64_t itemId) {
  auto found = pages_.find(itemId);
  if (found == pages_.end()) return;
  const bool onDisk = found->second.onDisk;
  pages_.erase(found);
  if (onDisk) write();
}

std::optional<UnsavedEdits> UnsavedKeeper::take(std::int64_t itemId) {
  auto found = pages_.find(itemId);
  if (found == pages_.end() || !found->second.offered) return std::nullopt;
  found->second.offered = false;
  return found->second.edits;
}

void UnsavedKeeper::write() {
  if (!writer_) return;
  std::optional<std::string> bytes;
  QJsonArray pages;
  for (const auto& [id, page] : pages_) {
    if (!page.onDisk) continue;
    QJsonObject entry;
    entry["item"] = static_cast<qint64>(id);
    entry["title"] = q(page.itemTitle);
    if (page.edits.text) entry["text"] = q(*page.edits.text);
    if (page.edits.facts) {
      entry["titleField"] = q(page.edits.facts->first);
      entry["notes"] = q(page.edits.facts->second);
    }
    entry["reason"] = q(page.edits.reason);
    pages.append(entry);
  }
  if (!pages.isEmpty()) {
    QJsonObject kept;
    kept["archive"] = q(archive_);
    kept["written"] = static_cast<qint64>(now());
    kept["pages"] = pages;
    bytes = QJsonDocument(kept).toJson().toStdString();
  }
  std::lock_guard<std::mutex> guard(shared_->lock);
  shared_->next = std::move(bytes);
  if (shared_->queued) return;  // the write queued takes the newest state
  shared_->queued = true;
  writer_->async([shared = shared_, files = files_] {
    for (;;) {
      std::optional<std::string> bytes;
      {
        std::lock_guard<std::mutex> guard(shared->lock);
        if (!shared->next) {
          shared->queued = false;
          return;
        }
        bytes = std::move(*shared->next);
        shared->next.reset();
      }
      std::optional<std::string> failure;
      std::size_t wrote = files.size();
      if (bytes) {
        for (std::size_t i = 0; i < files.size() && wrote == files.size(); ++i) {
          makeFolderFor(files[i]);
          if (writeFileAtomically(files[i], *bytes)) {
            wrote = i;
          } else if (!failure) {
            failure = plainWriteReason(std::error_code(errno, std::generic_category()), files[i]);
          }
        }
        if (wrote < files.size()) failure.reset();
      }
      // One file only: an older one elsewhere would bring back words since
      // saved or thrown away. A write that failed everywhere leaves the
      // older words where they are.
      for (std::size_t i = 0; i < files.size() && !failure; ++i) {
        if (i == wrote) continue;
        if (::unlink(files[i].c_str()) == 0) syncToDisk(fs::path(files[i]).parent_path().string());
      }
      std::function<void(const std::string&)> tell;
      {
        std::lock_guard<std::mutex> guard(shared->lock);
        shared->failure = failure;
        if (failure) tell = shared->onNotKept;
      }
      if (tell) tell(*failure);
    }
  });
}

void UnsavedKeeper::flush() {
  if (writer_) writer_->sync([] {});
}

std::optional<std::string> UnsavedKeeper::notOnDisk() {
  if (pages_.empty()) return std::nullopt;
  if (!writer_) return std::string("the archive open now is a temporary one, deleted when Quorvel Ink quits");
  flush();
  std::lock_guard<std::mutex> guard(shared_->lock);
  return shared_->failure;
}

void UnsavedKeeper::setOnNotKept(std::function<void(const std::string&)> onNotKept) {
  std::lock_guard<std::mutex> guard(shared_->lock);
  shared_->onNotKept = std::move(onNotKept);
}

std::optional<UnsavedKeeper::Snapshot> UnsavedKeeper::read(const std::string& file, const std::string& archive) {
  const std::optional<std::string> bytes = readOwnFile(file);
  if (!bytes) return std::nullopt;
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(*bytes));
  if (!document.isObject()) return std::nullopt;
  const QJsonObject kept = document.object();
  if (kept["archive"] != q(archive)) return std::nullopt;
  Snapshot snapshot;
  snapshot.written = kept["written"].toInteger();
  for (const QJsonValue& value : kept["pages"].toArray()) {
    const QJsonObject entry = value.toObject();
    Page page;
    page.itemTitle = entry["title"].toString().toStdString();
    if (entry["text"].isString()) page.edits.text = entry["text"].toString().toStdString();
    if (entry["titleField"].isString() && entry["notes"].isString()) {
      page.edits.facts.emplace(entry["titleField"].toString().toStdString(), entry["notes"].toString().toStdString());
    }
    page.edits.reason = entry["reason"].toString().toStdString();
    page.onDisk = true;
    page.offered = true;
    if (!page.edits.empty()) snapshot.pages[entry["item"].toInteger()] = std::move(page);
  }
  return snapshot;
}

}  // namespace quorvel::app
