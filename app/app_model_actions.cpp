// The application model's actions: adding scans, watched folders, exports,
// questions, translations, the keepsake book, backups, favourites and removal.
#include <QCryptographicHash>
#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/app_model.h"
#include "core/exporters.h"
#include "core/failure.h"
#include "core/paths.h"

namespace quorvel::app {

namespace fs = std::filesystem;

static std::string lastComponent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why an export did not land: the file system's error in the words a save
// uses ("the disk that holds … is full."), any other failure as it stands.
static std::string whyNotSaved(const std::exception& error, const std::string& path) {
  if (auto* file = dynamic_cast<const std::filesystem::filesystem_error*>(&error))
    return plainSaveReason(file->code(), path) + ".";
  return AppModel::describe(error);
}

std::string AppModel::leftOutText(const std::string& fileName, const std::vector<std::string>& leftOut) {
  if (leftOut.empty()) return "Saved " + fileName + ".";
  std::string shown;
  for (const std::string& character : leftOut) shown += (shown.empty() ? "" : " ") + character;
  return "Saved " + fileName + ", but its searchable text leaves out " + shown + ": no font on this computer has " +
         (leftOut.size() == 1 ? "it." : "them.");
}

// ---- Adding scans ----

void AppModel::importPaths(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  if (refusedWhileReadOnly()) return;
  ImportPipeline* pipeline = pipeline_.get();
  GuiLinkPtr link = link_;
  workers_.run([=, this](std::stop_token stop) {
    pipeline->add(paths, false, stop);
    link->post([this] {
      reload();
      clearStatusSoon();
    });
  });
}

bool AppModel::refusedWhileReadOnly() {
  if (!readOnly_) return false;
  setNotice(*readOnly_);
  return true;
}

void AppModel::pickAndImport() {
  Panels::OpenRequest request;
  request.title = "Add scans to your archive";
  request.message = "Choose scans or whole folders. Your files stay where they are.";
  request.prompt = "Add";
  request.files = true;
  request.folders = true;
  request.multiple = true;
  request.kind = Panels::Kind::scans;
  const std::vector<std::string> paths = panels_->open(request);
  if (!paths.empty()) importPaths(paths);
}

// ---- Watched folders ----

void AppModel::addWatchedFolder() {
  Panels::OpenRequest request;
  request.title = "Watch a folder";
  request.message = "New scans saved in this folder are added to your archive by themselves.";
  request.prompt = "Watch";
  request.files = false;
  request.folders = true;
  request.multiple = true;
  request.kind = Panels::Kind::watched;
  const std::vector<std::string> folders = panels_->open(request);
  if (folders.empty()) return;
  for (const std::string& folder : folders) {
    if (std::find(watch_.folders.begin(), watch_.folders.end(), folder) == watch_.folders.end()) {
      watch_.folders.push_back(folder);
    }
  }
  watcher_->update(watch_);
  emit watchChanged();
}

void AppModel::removeWatchedFolder(const std::string& path) {
  std::erase(watch_.folders, path);
  watcher_->update(watch_);
  emit watchChanged();
}

void AppModel::setWatchingEnabled(bool enabled) {
  if (watch_.enabled == enabled) return;
  watch_.enabled = enabled;
  watcher_->update(watch_);
  emit watchChanged();
}

// ---- Exports (written on a worker; the notice follows) ----

void AppModel::exportGedcom() {
  const std::optional<std::string> path = savePanel(Panels::Kind::exports, "Export for your family tree program", "Quorvel Ink.ged");
  if (!path) return;
  Catalog* catalog = catalog_.get();
  GuiLinkPtr link = link_;
  workers_.run([=, this](std::stop_token) {
    std::string text;
    try {
      GedcomExporter::exportTo(*catalog, *path, true);
      text = "Saved " + lastComponent(*path) + ". Open it in your family tree program.";
    } catch (const std::exception& error) {
      text = "Couldn't save the export: " + whyNotSaved(error, *path);
    }
    link->post([this, text] { setNotice(text); });
  });
}

void AppModel::exportPdf(const ArchiveItem& item) {
  const std::optional<std::string> path =
      savePanel(Panels::Kind::exports, "Save as a searchable PDF", safeFileName(item.displayTitle() + ".pdf"));
  if (!path) return;
  Catalog* catalog = catalog_.get();
  GuiLinkPtr link = link_;
  workers_.run([=, this](std::stop_token) {
    std::string text;
    try {
      const std::vector<std::string> leftOut =
          PdfExporter::exportSearchablePdf(item, catalog->getTranscription(item.id), *path);
      text = leftOutText(lastComponent(*path), leftOut);
    } catch (const std::exception& error) {
      text = "Couldn't save the PDF: " + whyNotSaved(error, *path);
    }
    link->post([this, text] { setNotice(text); });
  });
}

// ---- Questions ----

void AppModel::updateAskEntry(const std::string& id, const std::function<void(AskEntry&)>& change) {
  for (AskEntry& entry : askHistory_) {
    if (entry.id == id) {
      change(entry);
      emit askChanged();
      return;
    }
  }
}

void AppModel::ask(const std::string& question) {
  AskEntry entry;
  entry.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
  entry.question = question;
  entry.status = "Finding the letters that mention it…";
  const std::string id = entry.id;
  askHistory_.insert(askHistory_.begin(), std::move(entry));
  asking_ = true;
  emit askChanged();

  Catalog* catalog = catalog_.get();
  HandwritingEngine* engine = handwriting_.get();
  GuiLinkPtr link = link_;
  workers_.run([=, this](std::stop_token stop) {
    StatusFunction status = [link, this, id](const std::string& text) {
      link->post([this, id, text] { updateAskEntry(id, [&](AskEntry& e) { e.status = text; }); });
    };
    ArchiveAsk answerer(*catalog, *engine, status);
    std::optional<AskAnswer> answer;
    std::optional<std::string> error;
    try {
      answer = answerer.ask(question, stop);
    } catch (const std::exception& failure) {
      error = describe(failure);
    }
    link->post([this, id, answer, error] {
      updateAskEntry(id, [&](AskEntry& e) {
        if (answer) e.answer = answer;
        if (error) e.error = error;
      });
      asking_ = false;
      emit askChanged();
    });
  });
}

void AppModel::openSource(const AskSource& source) {
  setHighlight(Highlight{source.itemId, source.quote});
  setSearchText("");
  setPath({source.itemId});
}

// ---- Translation ----

std::optional<std::string> AppModel::translateText(int done, int total) {
  if (done >= total) return std::nullopt;
  if (total >= 2) {
    return "Translating part " + std::to_string(done + 1) + " of " + std::to_string(total) + "…";
  }
  return "Translating…";
}

void AppModel::translate(std::int64_t itemId) {
  if (translating_.count(itemId) || refusedWhileReadOnly()) return;
  translateErrors_.erase(itemId);
  translating_[itemId] = "Getting the reader ready…";
  emit translatingChanged();
  if (!translator_) translator_ = std::make_unique<Translator>(*catalog_, *handwriting_);
  Translator* translator = translator_.get();
  GuiLinkPtr link = link_;
  // Started once every edit asked before it is written: a correction the
  // page saved a moment ago is in the text translated.
  afterEdits(nullptr, [=, this] {
    workers_.run([=, this](std::stop_token stop) {
      auto progress = [link, this, itemId](int done, int total) {
        link->post([this, itemId, done, total] {
          const auto text = translateText(done, total);
          auto it = translating_.find(itemId);
          if (!text || it == translating_.end()) return;
          it->second = *text;
          emit translatingChanged();
        });
      };
      std::optional<std::string> error;
      try {
        translator->translate(itemId, progress, stop);
      } catch (const std::exception& failure) {
        error = describe(failure);
      }
      link->post([this, itemId, error] { finishTranslation(itemId, error); });
    });
  });
}

void AppModel::finishTranslation(std::int64_t itemId, std::optional<std::string> error) {
  if (error) translateErrors_[itemId] = *error;
  translating_.erase(itemId);
  emit translatingChanged();
  bumpChangeTick();
  scheduleReload(0.4);
}

// ---- Keepsake book ----

void AppModel::makeBook() {
  if (lists_.items.empty()) {
    setNotice("Add some scans first, then make a book from them.");
    return;
  }
  setShowBook(true);
}

std::string AppModel::bookSavedText(const std::string& fileName, const KeepsakeSummary& summary) {
  return "Saved " + fileName + ": " + std::to_string(summary.entries) + " " +
         (summary.entries == 1 ? "scan" : "scans") + ", " + std::to_string(summary.pages) +
         " pages, " + ModelDownloader::gb(summary.bytes) + ".";
}

void AppModel::bookSaved(const std::string& path, const KeepsakeSummary& summary) {
  lastBook_ = path;
  emit lastBookChanged();
  setNotice(bookSavedText(lastComponent(path), summary));
}

// ---- Backups ----

void AppModel::backUpNow() {
  const std::string name = "Quorvel Ink " + QDate::currentDate().toString("yyyy-MM-dd").toStdString() +
                           "." + BackupService::fileExtension;
  const std::optional<std::string> path = savePanel(Panels::Kind::backups, "Back up your archive", name);
  if (!path) return;
  setNotice("Backing up…");
  Catalog* catalog = catalog_.get();
  GuiLinkPtr link = link_;
  workers_.run([=, this](std::stop_token) {
    std::string text;
    try {
      const BackupInfo info = BackupService::create(*catalog, *path, version(), true);
      text = "Backup saved: " + std::to_string(info.items) + " scans, " + ModelDownloader::gb(info.bytes) +
             ". It holds your transcriptions, people, dates and thumbnails, not the scan files themselves.";
    } catch (const std::exception& error) {
      text = "The backup couldn't be saved: " + describe(error);
    }
    link->post([this, text] { setNotice(text); });
  });
}

void AppModel::restoreFromBackup() {
  Panels::OpenRequest request;
  request.title = "Restore from a backup";
  request.message = "Choose a Quorvel Ink backup (made on any computer).";
  request.prompt = "Restore";
  request.files = true;
  request.folders = false;
  request.multiple = false;
  request.kind = Panels::Kind::backups;
  const std::vector<std::string> paths = panels_->open(request);
  if (paths.empty()) return;
  const std::string path = paths.front();
  GuiLinkPtr link = link_;
  workers_.run([=, this](std::stop_token) {
    std::optional<BackupInfo> info;
    std::string text;
    try {
      // Into the person's own data folder, also while a temporary archive
      // stands in for it: the next start there applies it. Never into one
      // another user could change.
      if (const std::optional<std::string> refused = QuorvelPaths::refusedFolder(ownRoot_))
        throw Failure("Quorvel Ink didn't restore into " + ownRoot_ + ", because " + *refused + ".");
      info = BackupService::stageRestore(path, ownRoot_);
      text = "Ready to restore " + std::to_string(info->items) + " scans from " + info->machine +
             ". Quit and reopen Quorvel Ink to finish. Your current library will be set aside, not deleted.";
    } catch (const std::exception& error) {
      text = describe(error);
    }
    const bool staged = info.has_value();
    link->post([this, staged, text] {
      if (staged && !restoreStaged_) {
        restoreStaged_ = true;
        emit restoreStagedChanged();
      }
      setNotice(text);
    });
  });
}

void AppModel::cancelRestore() {
  BackupService::cancelPendingRestore(ownRoot_);
  const bool staged = BackupService::restorePending(ownRoot_);
  if (staged == restoreStaged_) return;
  restoreStaged_ = staged;
  emit restoreStagedChanged();
}

void AppModel::rebuildSearchIndex() {
  if (rebuildingIndex_ || refusedWhileReadOnly()) return;
  rebuildingIndex_ = true;
  emit rebuildingIndexChanged();
  Catalog* catalog = catalog_.get();
  GuiLinkPtr link = link_;
  workers_.run([=, this](std::stop_token) {
    catalog->rebuildIndex();
    link->post([this] {
      rebuildingIndex_ = false;
      emit rebuildingIndexChanged();
      bumpChangeTick();
      reload();
    });
  });
}

// ---- Edits ----

std::optional<std::string> WriteCheck::failure() const {
  const Catalog::ThreadFailures now = Catalog::failuresOnThisThread();
  if (now.count == before_) return std::nullopt;
  return plainWriteReason(now.last, path_);
}

void AppModel::edit(const GuiLinkPtr& then, EditWork work) {
  ++editsPending_;
  Catalog* catalog = catalog_.get();
  GuiLinkPtr model = link_;
  edits_->async([this, catalog, then, model, work = std::move(work)] {
    std::function<void()> done;
    // What the person typed or chose is told as saved once it is on the
    // disk: a disk pulled right after keeps it.
    const Catalog::SyncedWrites synced;
    try {
      done = work(*catalog);
    } catch (const std::exception& error) {
      // The catalog answers its failures; anything thrown past it is told all the same.
      const std::string text = "A change couldn't be saved: " + plainWriteReason(describe(error), catalog->filePath());
      model->post([this, text] { setNotice(text); });
    }
    if (done) (then ? then : model)->post(std::move(done));
    // Posted after the edit's own answer, so that editing() turns false once
    // that has run.
    model->post([this] { --editsPending_; });
  });
}

void AppModel::afterEdits(const GuiLinkPtr& then, std::function<void()> fn) {
  edit(then, [fn = std::move(fn)](Catalog&) { return fn; });
}

std::string AppModel::unsavedText(const std::string& itemTitle, const std::string& reason) const {
  const std::string start = "Couldn't save your changes to \u201c" + itemTitle + "\u201d: " + reason;
  if (readOnly_) {
    return start + ". This archive can't be changed while it is open, so what you typed stays on its page "
                   "only until you leave it: copy it somewhere safe.";
  }
  if (needsRestart(reason)) {
    // The catalog stays open on the disk that went: it cannot reach that disk
    // again, even once it is back.
    return start + ". What you typed stays on its page while Quorvel Ink is open, but it can't be saved until "
                   "the disk is back and Quorvel Ink is started again: copy it somewhere safe, then quit and "
                   "start Quorvel Ink again.";
  }
  return start + ". What you typed stays on its page and is saved as soon as it can be.";
}

void AppModel::keepUnsaved(std::int64_t itemId, const std::string& itemTitle, UnsavedEdits edits) {
  UnsavedEdits& kept = unsaved_[itemId];
  if (edits.text) kept.text = std::move(edits.text);
  if (edits.facts) kept.facts = std::move(edits.facts);
  kept.reason = edits.reason;
  setNotice(unsavedText(itemTitle, kept.reason));
  if (path_.empty() || path_.back() != itemId) {
    std::vector<std::int64_t> path = path_;
    path.push_back(itemId);
    setPath(path);
  }
  emit unsavedKept(itemId);
}

std::optional<UnsavedEdits> AppModel::takeUnsaved(std::int64_t itemId) {
  auto found = unsaved_.find(itemId);
  if (found == unsaved_.end()) return std::nullopt;
  UnsavedEdits edits = std::move(found->second);
  unsaved_.erase(found);
  return edits;
}

// ---- Edits kept for the next start ----

namespace {

constexpr std::uintmax_t kMostKeptBytes = 64u << 20;  // read no more than this of a kept file

std::optional<QJsonObject> readKeptFile(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error || size > kMostKeptBytes) return std::nullopt;
  std::string bytes;
  if (!readWholeFile(path, bytes)) return std::nullopt;
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(bytes));
  if (!document.isObject()) return std::nullopt;
  return document.object();
}

}  // namespace

std::vector<std::string> AppModel::keptEditsFiles() {
  // A state folder someone else could change is not used: what they put there would be taken for
  // the person's words.
  std::string state = QuorvelPaths::stateFolder();
  if (QuorvelPaths::refusedFolder(state)) state.clear();
  std::vector<std::string> files{QuorvelPaths::dataRoot() + "/unsaved-edits.json"};
  if (!state.empty()) {
    // One per archive: another archive's kept edits are not overwritten.
    const QByteArray key = QCryptographicHash::hash(QByteArray::fromStdString(QuorvelPaths::catalogFile()),
                                                    QCryptographicHash::Sha256)
                               .toHex()
                               .left(16);
    files.push_back(state + "/unsaved-edits-" + key.toStdString() + ".json");
  }
  return files;
}

bool AppModel::keepForNextStart(std::int64_t itemId, const std::string& itemTitle, const UnsavedEdits& edits) {
  QJsonObject page;
  page["item"] = static_cast<qint64>(itemId);
  page["title"] = QString::fromStdString(itemTitle);
  if (edits.text) page["text"] = QString::fromStdString(*edits.text);
  if (edits.facts) {
    page["titleField"] = QString::fromStdString(edits.facts->first);
    page["notes"] = QString::fromStdString(edits.facts->second);
  }
  page["reason"] = QString::fromStdString(edits.reason);
  const QString archive = QString::fromStdString(QuorvelPaths::catalogFile());
  for (const std::string& file : keptEditsFiles()) {
    // The pages kept before for this archive stay beside this one.
    QJsonArray pages;
    if (const std::optional<QJsonObject> before = readKeptFile(file); before && (*before)["archive"] == archive) {
      for (const QJsonValue& other : (*before)["pages"].toArray())
        if (other.toObject()["item"].toInteger() != itemId) pages.append(other);
    }
    pages.append(page);
    QJsonObject kept;
    kept["archive"] = archive;
    kept["pages"] = pages;
    std::error_code ignored;
    fs::create_directories(fs::path(file).parent_path(), ignored);
    if (writeFileAtomically(file, QJsonDocument(kept).toJson().toStdString())) return true;
  }
  return false;
}

void AppModel::offerKeptEdits() {
  const QString archive = QString::fromStdString(QuorvelPaths::catalogFile());
  for (const std::string& file : keptEditsFiles()) {
    const std::optional<QJsonObject> kept = readKeptFile(file);
    if (!kept || (*kept)["archive"] != archive) continue;
    for (const QJsonValue& value : (*kept)["pages"].toArray()) {
      const QJsonObject page = value.toObject();
      const std::int64_t id = page["item"].toInteger();
      const std::optional<ArchiveItem> row = catalog_->getItem(id);
      if (!row) continue;  // removed since
      UnsavedEdits edits;
      // Only what the catalog does not hold already: a save may have landed at the end.
      if (page["text"].isString()) {
        const std::string text = page["text"].toString().toStdString();
        const std::optional<Transcription> stored = catalog_->getTranscription(id);
        if (text != (stored ? stored->text : std::string())) edits.text = text;
      }
      if (page["titleField"].isString() && page["notes"].isString()) {
        std::pair<std::string, std::string> facts{page["titleField"].toString().toStdString(),
                                                  page["notes"].toString().toStdString()};
        if (facts.first != row->title || facts.second != row->notes) edits.facts = std::move(facts);
      }
      if (!edits.text && !edits.facts) continue;
      edits.reason = page["reason"].toString().toStdString();
      UnsavedEdits& into = unsaved_[id];
      if (edits.text) into.text = std::move(edits.text);
      if (edits.facts) into.facts = std::move(edits.facts);
      into.reason = edits.reason;
      const std::string itemTitle = page["title"].toString().toStdString();
      notice_ = "Your changes to \u201c" + itemTitle + "\u201d weren't saved when Quorvel Ink was last closed (" +
                edits.reason + "). What you typed is back on its page" +
                (readOnly_ ? ": copy it somewhere safe, as this archive can't be changed while it is open."
                           : " and is saved as soon as it can be.");
      path_ = {id};
    }
    // Held by the model now, and by its page once it opens.
    std::error_code ignored;
    fs::remove(file, ignored);
  }
}

// ---- Library edits ----

void AppModel::toggleFavorite(const ArchiveItem& item) {
  // The stored item, not the caller's copy: a title, notes or reading saved
  // since the copy was made must not be written back over.
  const std::int64_t id = item.id;
  const std::string title = item.displayTitle();
  const bool adding = !item.favorite;
  edit(link_, [this, id, title, adding](Catalog& catalog) -> std::function<void()> {
    const WriteCheck check(catalog);
    const bool changed = catalog.changeItem(id, [](ArchiveItem& stored) {
      stored.favorite = !stored.favorite;
      return true;
    }).has_value();
    const std::optional<std::string> failure = check.failure();
    if (!changed && !failure) return {};
    return [this, failure, title, adding] {
      if (failure) {
        setNotice(adding ? "Couldn't add \u201c" + title + "\u201d to Favorites: " + *failure + "."
                         : "Couldn't remove \u201c" + title + "\u201d from Favorites: " + *failure + ".");
      }
      // The views show the flag as stored, also when it could not be changed.
      bumpChangeTick();
      reload();
    };
  });
}

void AppModel::remove(const std::vector<std::int64_t>& ids) {
  // The page of a removed item closes at once; the list follows the removal.
  const std::vector<std::int64_t> before = path_;
  std::vector<std::int64_t> path = path_;
  std::erase_if(path, [&](std::int64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
  setPath(path);
  edit(link_, [this, ids, before, path](Catalog& catalog) -> std::function<void()> {
    const WriteCheck check(catalog);
    std::optional<ArchiveItem> first = ids.size() == 1 ? catalog.getItem(ids[0]) : std::nullopt;
    std::vector<RemovedItemSnapshot> removed = catalog.removeItems(ids);
    const std::optional<std::string> failure = check.failure();
    if (failure) {
      const std::string what = first ? "\u201c" + first->displayTitle() + "\u201d"
                                     : std::to_string(ids.size()) + " scans";
      return [this, text = "Couldn't remove " + what + " from your library: " + *failure + ".", before, path] {
        setNotice(text);
        // Nothing was removed: a page it closed opens again.
        if (path_ == path) setPath(before);
        bumpChangeTick();
        reload();
      };
    }
    return [this, removed = std::move(removed)]() mutable {
      lastRemoved_ = std::move(removed);
      emit lastRemovedChanged();
      reload();
    };
  });
}

void AppModel::undoRemove() {
  std::vector<RemovedItemSnapshot> removed = std::move(lastRemoved_);
  lastRemoved_.clear();
  emit lastRemovedChanged();
  edit(link_, [this, removed = std::move(removed)](Catalog& catalog) mutable -> std::function<void()> {
    const WriteCheck check(catalog);
    catalog.restoreRemovedItems(removed);
    if (const std::optional<std::string> failure = check.failure()) {
      // Still removed: the undo stays offered.
      return [this, removed = std::move(removed), text = "Couldn't put back what was removed: " + *failure + "."] {
        setNotice(text);
        if (lastRemoved_.empty()) {
          lastRemoved_ = removed;
          emit lastRemovedChanged();
        }
        reload();
      };
    }
    return [this] { reload(); };
  });
}

void AppModel::clearLastRemoved() {
  if (lastRemoved_.empty()) return;
  lastRemoved_.clear();
  emit lastRemovedChanged();
}

void AppModel::readHandwriting(const std::vector<std::int64_t>& ids) {
  if (ids.empty() || refusedWhileReadOnly()) return;
  handwritingQueue_->enqueue(ids);
}

}  // namespace quorvel::app
