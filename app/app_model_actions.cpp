// The application model's actions: adding scans, watched folders, exports,
// questions, translations, the keepsake book, backups, favourites and removal.
#include <QCryptographicHash>
#include <QDate>
#include <QUuid>
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/app_model.h"
#include "core/exporters.h"
#include "core/failure.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/translator.h"

namespace quorvel::app {

namespace fs = std::filesystem;

// A question's words while its answer is awaited.
const char* const kFindingLetters = "Finding the letters that mention it\u2026";

// Returns the text after the last '/', or the whole path when there is none: "/a/b/c.ged" gives
// "c.ged", and a path ending in '/' gives an empty string. Only '/' is looked for.
static std::string lastComponent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Why an export did not land: the file system's error in the words a save
// uses ("the disk that holds … is full."), any other failure as it stands.
static std::string whyNotSaved(const std::exception& error, const std::string& path) {
  // The cast tells a file system error apart from any other exception. Only that branch adds the
  // closing period, because plainSaveReason returns its reason without one, while describe's text
  // is used exactly as it comes.
  if (auto* file = dynamic_cast<const std::filesystem::filesystem_error*>(&error))
    return plainSaveReason(file->code(), path) + ".";
  return AppModel::describe(error);
}

// Builds the notice after a PDF export. With nothing left out it is just "Saved name.". Otherwise
// it lists every left-out character and then explains them in two groups, split by the first code
// point of each character.
std::string AppModel::leftOutText(const std::string& fileName, const std::vector<std::string>& leftOut) {
  if (leftOut.empty()) return "Saved " + fileName + ".";
  // Characters beyond the first 65,536 (most emoji) are beyond the PDF
  // writer, whatever fonts there are; the others no font here has.
  std::vector<std::string> unwritable, unfound;
  for (const std::string& character : leftOut) {
    // A character whose code point list is empty goes to the unfound group, not the unwritable
    // one.
    const std::vector<char32_t> points = text::codePoints(character);
    (!points.empty() && points.front() > 0xFFFF ? unwritable : unfound).push_back(character);
  }
  // Joins characters with single spaces and puts no space before the first: {"a","b"} gives "a b".
  const auto joined = [](const std::vector<std::string>& characters) {
    std::string shown;
    for (const std::string& character : characters) shown += (shown.empty() ? "" : " ") + character;
    return shown;
  };
  const std::string writer = "Quorvel Ink's PDF writer can't put ";
  const std::string fonts = "no font on this computer has ";
  std::string why;
  // When only one group is present, the explanation says just "it" or "them", because the
  // characters are already named earlier in the sentence. For example, one character above 0xFFFF
  // and nothing else ends with "can't put it into a PDF's text.".
  if (unfound.empty()) {
    why = writer + (unwritable.size() == 1 ? "it" : "them") + " into a PDF's text";
  } else if (unwritable.empty()) {
    why = fonts + (unfound.size() == 1 ? "it" : "them");
  } else {
    // Both groups present: each group is named in its own clause, so two unwritable characters and
    // one unfound one read "...can't put X Y into a PDF's text, and no font on this computer has
    // Z".
    why = writer + joined(unwritable) + " into a PDF's text, and " + fonts + joined(unfound);
  }
  return "Saved " + fileName + ", but its searchable text leaves out " + joined(leftOut) + ": " + why + ".";
}

// ---- Adding scans ----

void AppModel::importPaths(const std::vector<std::string>& paths) {
  // An empty choice does nothing and shows no notice.
  if (paths.empty()) return;
  // One path is named by its last component in curly quotes. Several are counted, so three paths
  // read "The 3 files and folders you chose weren't added". A refusal ends the call before any
  // work is queued.
  if (refusedWhileReadOnly(paths.size() == 1 ? "\u201c" + lastComponent(paths[0]) + "\u201d wasn't added"
                                             : "The " + std::to_string(paths.size()) + " files and folders you chose weren't added"))
    return;
  // The pipeline pointer and the link are copied into locals, so the worker lambda captures them
  // by value along with the path list.
  ImportPipeline* pipeline = pipeline_.get();
  GuiLinkPtr link = link_;
  workers_.run([=, this](std::stop_token stop) {
    // The stop token lets the worker pool cut the add short.
    pipeline->add(paths, false, stop);
    // Reloading and clearing the status are posted back through the link, so they run off the
    // worker thread, after add has returned.
    link->post([this] {
      reload();
      clearStatusSoon();
    });
  });
}

// Returns true, having already told the person, only while the archive is read-only. Every caller
// returns at once on true, and the caller's sentence gets the reason appended to it.
bool AppModel::refusedWhileReadOnly(const std::string& refused) {
  if (!readOnly_) return false;
  tellAfterUnsaved(refused + ", as your archive can be looked at but not changed.");
  return true;
}

// The text is remembered as well as shown, so tellAfterUnsaved can later recognise that the
// unsaved warning is still the notice on screen.
void AppModel::setUnsavedNotice(const std::string& text) {
  unsavedNotice_ = text;
  setNotice(text);
}

void AppModel::tellAfterUnsaved(std::string text) {
  // While the unsaved warning is still showing, new text is appended to it instead of replacing
  // it, and the joined text becomes the remembered warning. For example, "A." followed by "B."
  // shows "A. B.", and a third message then appends again. This keeps the warning from being
  // pushed off screen.
  if (notice_ && notice_ == unsavedNotice_) unsavedNotice_ = text = *notice_ + " " + text;
  setNotice(text);
}

void AppModel::openFile(const std::string& path) {
  // The desktop returns false when it cannot open the file. The notice then gives the full path,
  // so the file can still be found by hand.
  if (desktop_->openFile(path)) return;
  setNotice("Quorvel Ink couldn't open \u201c" + lastComponent(path) +
            "\u201d: no program on this computer is set to open it. It is at " + path + ".");
}

void AppModel::reveal(const std::string& path) {
  // Same pattern as openFile: on failure the notice names the file and its full path.
  if (desktop_->reveal(path)) return;
  setNotice("Quorvel Ink couldn't show \u201c" + lastComponent(path) +
            "\u201d: no file manager is set up on this computer. It is at " + path + ".");
}

void AppModel::pickAndImport() {
  // Refused before the files are chosen, not after.
  if (refusedWhileReadOnly("No scans can be added now")) return;
  Panels::OpenRequest request;
  request.title = "Add scans to your archive";
  request.message = "Choose scans or whole folders. Your files stay where they are.";
  request.prompt = "Add";
  request.files = true;
  request.folders = true;
  request.multiple = true;
  request.kind = Panels::Kind::scans;
  // A cancelled panel returns no paths, and nothing is imported.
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
  // Several folders may be chosen at once. An empty result means the panel was cancelled.
  const std::vector<std::string> folders = panels_->open(request);
  if (folders.empty()) return;
  for (const std::string& folder : folders) {
    // A folder already in the list is skipped, so the list never holds duplicates through this
    // path.
    if (std::find(watch_.folders.begin(), watch_.folders.end(), folder) == watch_.folders.end()) {
      watch_.folders.push_back(folder);
    }
  }
  // The watcher gets the whole settings again and the signal fires, even when every chosen folder
  // was already watched.
  watcher_->update(watch_);
  emit watchChanged();
}

void AppModel::removeWatchedFolder(const std::string& path) {
  // std::erase drops every equal entry. A path that is not in the list still leads to a watcher
  // update and a signal.
  std::erase(watch_.folders, path);
  watcher_->update(watch_);
  emit watchChanged();
}

void AppModel::setWatchingEnabled(bool enabled) {
  // An unchanged value returns early, so no watcher update and no signal happen.
  if (watch_.enabled == enabled) return;
  watch_.enabled = enabled;
  watcher_->update(watch_);
  emit watchChanged();
}

// ---- Exports (written on a worker; the notice follows) ----

void AppModel::exportGedcom() {
  const std::optional<std::string> path = savePanel(Panels::Kind::exports, "Export for your family tree program", "Quorvel Ink.ged");
  // No path means the save panel was dismissed, so nothing is written and no notice is shown.
  if (!path) return;
  // A raw catalog pointer is handed to the worker. The export reads the catalog off the GUI
  // thread.
  Catalog* catalog = catalog_.get();
  GuiLinkPtr link = link_;
  workers_.run([=, this](std::stop_token) {
    std::string text;
    try {
      GedcomExporter::exportTo(*catalog, *path, true);
      text = "Saved " + lastComponent(*path) + ". Open it in your family tree program.";
    } catch (const std::exception& error) {
      // Every failure becomes a notice, so the worker always posts exactly one sentence back.
      text = "Couldn't save the export: " + whyNotSaved(error, *path);
    }
    // The notice is set through the link, on the GUI side, once the export has finished or failed.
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
      // The transcription is fetched on the worker. The exporter returns the characters it left
      // out of the text layer, and leftOutText turns them into the notice.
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
  // A linear search by id. An id that is not in the history changes nothing and emits nothing.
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
  // Entries are found later by this UUID, not by position, because every new question is inserted
  // at the front and shifts the older entries.
  entry.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
  entry.question = question;
  entry.status = kFindingLetters;
  const std::string id = entry.id;
  // Newest first: the question just asked sits at the top of the history.
  askHistory_.insert(askHistory_.begin(), std::move(entry));
  // One flag covers all questions. Whichever answer arrives first clears it.
  asking_ = true;
  emit askChanged();

  Catalog* catalog = catalog_.get();
  HandwritingEngine* engine = handwriting_.get();
  GuiLinkPtr link = link_;
  workers_.run([=, this](std::stop_token stop) {
    // An empty text: the reader answers again, and the question's own words come back.
    StatusFunction status = [link, this, id](const std::string& text) {
      link->post([this, id, text] {
        updateAskEntry(id, [&](AskEntry& e) { e.status = text.empty() ? kFindingLetters : text; });
      });
    };
    ArchiveAsk answerer(*catalog, *engine, status);
    std::optional<AskAnswer> answer;
    std::optional<std::string> error;
    try {
      // The stop token lets the worker pool interrupt the answering.
      answer = answerer.ask(question, stop);
    } catch (const std::exception& failure) {
      // An exception becomes the entry's error text, so the entry always leaves the waiting state.
      error = describe(failure);
    }
    // The answer and the error are copied into the post. Only the parts that are present are
    // written to the entry.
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
  // The highlight is set first, then the search is cleared and the path becomes just the source
  // item, so that the item's page opens on the quoted words.
  setHighlight(Highlight{source.itemId, source.quote});
  setSearchText("");
  setPath({source.itemId});
}

// ---- Translation ----

std::optional<std::string> AppModel::translateText(int done, int total) {
  // Returns no text once done reaches total, so a final report leaves the words already shown.
  // Parts are counted from one: done 0 of total 3 gives "Translating part 1 of 3…", a total of 1
  // gives "Translating…", and a total of 0 gives nothing.
  if (done >= total) return std::nullopt;
  if (total >= 2) {
    return "Translating part " + std::to_string(done + 1) + " of " + std::to_string(total) + "…";
  }
  return "Translating…";
}

void AppModel::translate(std::int64_t itemId) {
  // A second request for an item that is already translating is ignored. Because of the
  // short-circuit, the read-only refusal is only checked when the item is not already translating.
  if (translating_.count(itemId) || refusedWhileReadOnly("Nothing was translated")) return;
  // An earlier error for the item is cleared, so a retry starts clean.
  translateErrors_.erase(itemId);
  // The map entry both marks the item as translating and holds the words its view shows.
  translating_[itemId] = "Getting the reader ready…";
  emit translatingChanged();
  Catalog* catalog = catalog_.get();
  HandwritingEngine* engine = handwriting_.get();
  GuiLinkPtr link = link_;
  // Started once every edit asked before it is written: a correction the
  // page saved a moment ago is in the text translated.
  afterEdits(nullptr, [=, this] {
    workers_.run([=, this](std::stop_token stop) {
      // The words shown, set on the translating thread only.
      auto shown = std::make_shared<std::string>("Getting the reader ready\u2026");
      auto show = [link, this, itemId](const std::string& text) {
        link->post([this, itemId, text] {
          auto it = translating_.find(itemId);
          // An entry that is already gone means the translation has finished, so a late report is
          // dropped instead of bringing the entry back.
          if (it == translating_.end()) return;
          it->second = text;
          emit translatingChanged();
        });
      };
      auto progress = [shown, show](int done, int total) {
        const auto text = translateText(done, total);
        // A report that reaches the total changes neither the stored words nor the view.
        if (!text) return;
        *shown = *text;
        show(*text);
      };
      // A silent reader is told; an empty text brings back the words it replaced.
      Translator translator(*catalog, *engine, [shown, show](const std::string& text) {
        show(text.empty() ? *shown : text);
      });
      std::optional<std::string> error;
      try {
        translator.translate(itemId, progress, stop);
      } catch (const std::exception& failure) {
        error = describe(failure);
      }
      // Both success and failure end in finishTranslation on the GUI side, so the translating
      // entry is always removed.
      link->post([this, itemId, error] { finishTranslation(itemId, error); });
    });
  });
}

void AppModel::finishTranslation(std::int64_t itemId, std::optional<std::string> error) {
  // The error is stored before the entry is erased, so a view that reacts to translatingChanged
  // already finds it.
  if (error) translateErrors_[itemId] = *error;
  translating_.erase(itemId);
  emit translatingChanged();
  bumpChangeTick();
  // The reload is scheduled rather than run at once.
  scheduleReload(0.4);
}

// ---- Keepsake book ----

void AppModel::makeBook() {
  // With no items listed, only a notice is shown and the book view stays closed.
  if (lists_.items.empty()) {
    setNotice("Add some scans first, then make a book from them.");
    return;
  }
  setShowBook(true);
}

std::string AppModel::afterColon(std::string sentence) {
  // "The disk …" reads "the disk …"; a name ("Quorvel Ink …") or an
  // abbreviation keeps its capital.
  const std::size_t word = std::min(sentence.find(' '), sentence.size());
  // Word is the length of the first word, or of the whole sentence when it has no space. Only a
  // word of two or more letters whose letters after the first are all lowercase counts: "The
  // disk…" becomes "the disk…", while "USB…" and "A…" stay as they are. An empty sentence gives
  // word 0, so the first character is never read.
  const bool plainWord = word >= 2 && std::all_of(sentence.begin() + 1, sentence.begin() + static_cast<long>(word),
                                                   [](char c) { return c >= 'a' && c <= 'z'; });
  if (plainWord && sentence[0] >= 'A' && sentence[0] <= 'Z' && !sentence.starts_with("Quorvel "))
    sentence[0] = static_cast<char>(sentence[0] - 'A' + 'a');
  return sentence;
}

std::string AppModel::sizeText(std::int64_t bytes) {
  // A small file is not told as "0 MB".
  if (bytes < 1048576) return std::to_string((bytes + 512) / 1024) + " KB";
  // Larger sizes are formatted by ModelDownloader::gb.
  return ModelDownloader::gb(bytes);
}

std::string AppModel::bookSavedText(const std::string& fileName, const KeepsakeSummary& summary) {
  // "scan" becomes "scans" unless there is exactly one entry. Pages are always called "pages". For
  // example, 3 entries and 12 pages read "Saved name: 3 scans, 12 pages, " followed by the size.
  return "Saved " + fileName + ": " + std::to_string(summary.entries) + " " +
         (summary.entries == 1 ? "scan" : "scans") + ", " + std::to_string(summary.pages) +
         " pages, " + sizeText(summary.bytes) + ".";
}

void AppModel::bookSaved(const std::string& path, const KeepsakeSummary& summary) {
  // The book's path is stored and signalled before the notice is shown.
  lastBook_ = path;
  emit lastBookChanged();
  setNotice(bookSavedText(lastComponent(path), summary));
}

// ---- Backups ----

void AppModel::backUpNow() {
  // The suggested name carries today's date as yyyy-MM-dd and BackupService's extension.
  const std::string name = "Quorvel Ink " + QDate::currentDate().toString("yyyy-MM-dd").toStdString() +
                           "." + BackupService::fileExtension;
  const std::optional<std::string> path = savePanel(Panels::Kind::backups, "Back up your archive", name);
  if (!path) return;
  // Shown at once, then replaced by the worker's result sentence.
  setNotice("Backing up…");
  Catalog* catalog = catalog_.get();
  GuiLinkPtr link = link_;
  workers_.run([=, this](std::stop_token) {
    std::string text;
    try {
      const BackupInfo info = BackupService::create(*catalog, *path, version(), true);
      text = "Backup saved: " + std::to_string(info.items) + " scans, " + sizeText(info.bytes) +
             ". It holds your transcriptions, people, dates and thumbnails, not the scan files themselves.";
    } catch (const std::exception& error) {
      // afterColon lowercases a plain first word, so the reason reads on naturally after the
      // colon.
      text = "The backup couldn't be saved: " + afterColon(describe(error));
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
  // The panel allows only one file, and only the first path is used.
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
      // info is set only when staging succeeds. The staged flag posted below is derived from it.
      info = BackupService::stageRestore(path, ownRoot_);
      text = "Ready to restore " + std::to_string(info->items) + " scans from " + info->machine +
             ". Quit and reopen Quorvel Ink to finish. Your current library will be set aside, not deleted.";
    } catch (const std::exception& error) {
      text = describe(error);
    }
    const bool staged = info.has_value();
    link->post([this, staged, text] {
      // The flag only ever turns on here, and the signal fires only when the flag actually
      // changes.
      if (staged && !restoreStaged_) {
        restoreStaged_ = true;
        emit restoreStagedChanged();
      }
      setNotice(text);
    });
  });
}

void AppModel::cancelRestore() {
  // After cancelling, the pending state is read back from the disk, so the flag matches what the
  // disk holds, whether or not the cancel took effect.
  BackupService::cancelPendingRestore(ownRoot_);
  const bool staged = BackupService::restorePending(ownRoot_);
  if (staged == restoreStaged_) return;
  restoreStaged_ = staged;
  emit restoreStagedChanged();
}

void AppModel::rebuildSearchIndex() {
  // A rebuild already running, or a read-only archive, stops a second one from starting.
  if (rebuildingIndex_ || refusedWhileReadOnly("The search index wasn't rebuilt")) return;
  rebuildingIndex_ = true;
  emit rebuildingIndexChanged();
  Catalog* catalog = catalog_.get();
  GuiLinkPtr link = link_;
  workers_.run([=, this](std::stop_token) {
    // The rebuild runs on a worker. The flag is cleared, and the views are reloaded, only after it
    // returns.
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
  // Compares this thread's catalog failure count with before_. The check is therefore only
  // meaningful on the thread that made the writes, and it reports the last failure as a reason
  // tied to path_.
  const Catalog::ThreadFailures now = Catalog::failuresOnThisThread();
  if (now.count == before_) return std::nullopt;
  return plainWriteReason(now.last, path_);
}

void AppModel::edit(const GuiLinkPtr& then, EditWork work) {
  // Counted on the calling thread before the work is queued. The matching decrement is posted only
  // after the edit's own answer.
  ++editsPending_;
  Catalog* catalog = catalog_.get();
  GuiLinkPtr model = link_;
  edits_->async([this, catalog, then, model, work = std::move(work)] {
    std::function<void()> done;
    // What the person typed or chose is told as saved once it is on the
    // disk: a disk pulled right after keeps it.
    const Catalog::SyncedWrites synced;
    try {
      // The work returns what should run afterwards on the GUI side. An empty function means there
      // is nothing to tell or refresh.
      done = work(*catalog);
    } catch (const std::exception& error) {
      // The catalog answers its failures; anything thrown past it is told all the same.
      const std::string text = "A change couldn't be saved: " + plainWriteReason(describe(error), catalog->filePath());
      model->post([this, text] { setNotice(text); });
    }
    // The answer goes through the link the caller gave, or through the model's own link when none
    // was given.
    if (done) (then ? then : model)->post(std::move(done));
    // Posted after the edit's own answer, so that editing() turns false once
    // that has run.
    model->post([this] { --editsPending_; });
  });
}

void AppModel::afterEdits(const GuiLinkPtr& then, std::function<void()> fn) {
  // Wraps fn as an edit that touches nothing and returns fn. fn therefore runs once this edit's
  // turn has come, through the given link or the model's own.
  edit(then, [fn = std::move(fn)](Catalog&) { return fn; });
}

std::string AppModel::unsavedText(const std::string& itemTitle, const std::string& reason) const {
  const std::string start = "Couldn't save your changes to \u201c" + itemTitle + "\u201d: " + reason;
  // Three cases: a read-only archive, a reason that needsRestart accepts, and everything else.
  // Each gets its own promise about the typed text.
  if (readOnly_) {
    return start + ". This archive can't be changed while it is open, so Quorvel Ink keeps what you typed on "
                   "this computer and brings it back on its page the next time it starts.";
  }
  if (needsRestart(reason)) {
    // The catalog stays open on the disk that went: it cannot reach that disk
    // again, even once it is back.
    return start + ". It can't be saved until the disk is back and Quorvel Ink is started again. Until then "
                   "Quorvel Ink keeps what you typed on this computer: quit, connect the disk and start Quorvel "
                   "Ink again, and it is back on its page.";
  }
  return start + ". What you typed stays on its page and is saved as soon as it can be.";
}

void AppModel::keepUnsaved(std::int64_t itemId, const std::string& itemTitle, UnsavedEdits edits) {
  // What the keeper holds already of the item and this answer does not bring stays.
  if (std::optional<UnsavedEdits> before = keeper_->held(itemId)) {
    // Only the parts that this call does not bring are taken from what the keeper already holds,
    // so new text replaces old text while the old facts are kept.
    if (!edits.text) edits.text = std::move(before->text);
    if (!edits.facts) edits.facts = std::move(before->facts);
  }
  const std::string reason = edits.reason;
  keeper_->keep(itemId, itemTitle, std::move(edits), /*offer=*/true);
  setUnsavedNotice(unsavedText(itemTitle, reason));
  // Opens the item's page by adding its id to the path, unless that page is already the last one
  // open.
  if (path_.empty() || path_.back() != itemId) {
    std::vector<std::int64_t> path = path_;
    path.push_back(itemId);
    setPath(path);
  }
  emit unsavedKept(itemId);
}

// Hands the keeper's answer straight through: the held edits for the item, or none.
std::optional<UnsavedEdits> AppModel::takeUnsaved(std::int64_t itemId) { return keeper_->take(itemId); }

std::vector<std::string> AppModel::keptEditsFiles() {
  // A state folder someone else could change is not used: what they put there would be taken for
  // the person's words.
  std::string state = QuorvelPaths::stateFolder();
  if (QuorvelPaths::refusedFolder(state)) state.clear();
  // The file under the data root is always listed first.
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

void AppModel::offerKeptEdits() {
  std::vector<std::string> sentences;
  std::optional<std::int64_t> open;
  // A copy: the keeper lets go of what the catalog holds already.
  const std::map<std::int64_t, UnsavedKeeper::Page> kept = keeper_->pages();
  for (const auto& [id, page] : kept) {
    // The failure count is taken before each item's reads, so a failure is caught item by item.
    const std::uint64_t failures = Catalog::failuresOnThisThread().count;
    const std::optional<ArchiveItem> row = catalog_->getItem(id);
    const std::optional<Transcription> stored = row ? catalog_->getTranscription(id) : std::nullopt;
    // A catalog that fails to read says nothing of what it holds: the words stay kept.
    if (Catalog::failuresOnThisThread().count != failures) continue;
    if (!row) {
      keeper_->discard(id);  // removed since
      continue;
    }
    // Only what the catalog does not hold already: a save may have landed at the end.
    std::optional<std::string> storedText;
    // A part counts as landed only when it equals what the catalog now holds. A missing
    // transcription compares as empty text.
    if (page.edits.text && *page.edits.text == (stored ? stored->text : std::string())) storedText = page.edits.text;
    std::optional<std::pair<std::string, std::string>> storedFacts;
    if (page.edits.facts && page.edits.facts->first == row->title && page.edits.facts->second == row->notes)
      storedFacts = page.edits.facts;
    // The matching parts are passed to the keeper. If nothing remains held afterwards, the item is
    // skipped.
    keeper_->landed(id, storedText, storedFacts);
    if (!keeper_->held(id)) continue;
    sentences.push_back("Your changes to \u201c" + page.itemTitle + "\u201d weren't saved when Quorvel Ink was last closed (" +
                        page.edits.reason + "). What you typed is back on its page" +
                        (readOnly_ ? ". This archive can't be changed while it is open, so Quorvel Ink keeps it "
                                     "on this computer until it can be saved."
                                   : " and is saved as soon as it can be."));
    // std::map iterates ids in ascending order, so the page opened is the one with the highest id
    // that still holds edits.
    open = id;
  }
  // Told beside what the start has said already (a restore, a file set aside).
  for (const std::string& sentence : sentences) notice_ = notice_ ? *notice_ + " " + sentence : sentence;
  if (open) path_ = {*open};
}

// ---- Library edits ----

void AppModel::toggleFavorite(const ArchiveItem& item) {
  // The stored item, not the caller's copy: a title, notes or reading saved
  // since the copy was made must not be written back over.
  const std::int64_t id = item.id;
  const std::string title = item.displayTitle();
  // Whether this adds or removes is taken from the caller's copy, but only for the message. The
  // stored flag itself is inverted.
  const bool adding = !item.favorite;
  edit(link_, [this, id, title, adding](Catalog& catalog) -> std::function<void()> {
    const WriteCheck check(catalog);
    const bool changed = catalog.changeItem(id, [](ArchiveItem& stored) {
      stored.favorite = !stored.favorite;
      return true;
    }).has_value();
    const std::optional<std::string> failure = check.failure();
    // No change and no failure return an empty function, so edit posts nothing at all.
    if (!changed && !failure) return {};
    return [this, failure, title, adding] {
      if (failure) {
        tellAfterUnsaved(adding ? "Couldn't add \u201c" + title + "\u201d to Favorites: " + *failure + "."
                                : "Couldn't remove \u201c" + title + "\u201d from Favorites: " + *failure + ".");
      }
      // The views show the flag as stored, also when it could not be changed.
      bumpChangeTick();
      reload();
    };
  });
}

void AppModel::remove(const std::vector<std::int64_t>& ids) {
  if (readOnly_) {
    // A title is looked up only when one id is given and that item is in the shown list. Otherwise
    // the message falls back to "The scan…" for one id or to a count, such as "The 4 scans…".
    const auto shown = std::find_if(lists_.items.begin(), lists_.items.end(),
                                    [&](const ArchiveItem& item) { return ids.size() == 1 && item.id == ids[0]; });
    refusedWhileReadOnly(shown != lists_.items.end()
                             ? "\u201c" + shown->displayTitle() + "\u201d wasn't removed from your library"
                             : ids.size() == 1 ? std::string("The scan wasn't removed from your library")
                             : "The " + std::to_string(ids.size()) + " scans weren't removed from your library");
    return;
  }
  // The page of a removed item closes at once; the list follows the removal.
  const std::vector<std::int64_t> before = path_;
  std::vector<std::int64_t> path = path_;
  // Every removed id is taken out of the open path before the edit is queued, so those pages close
  // at once.
  std::erase_if(path, [&](std::int64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
  setPath(path);
  edit(link_, [this, ids, before, path](Catalog& catalog) -> std::function<void()> {
    const WriteCheck check(catalog);
    // The single item is read before removal, so a failure message can still name it.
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
      // The snapshots from this removal replace any earlier ones, so undo covers only the latest
      // removal.
      lastRemoved_ = std::move(removed);
      emit lastRemovedChanged();
      reload();
    };
  });
}

void AppModel::undoRemove() {
  // The moved-from vector is cleared as well, so that a second undo before this one finishes finds
  // nothing to put back.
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
        // The snapshots are handed back only when no newer removal has filled the slot in the
        // meantime.
        if (lastRemoved_.empty()) {
          lastRemoved_ = removed;
          emit lastRemovedChanged();
        }
        reload();
      };
    }
    // On success the slot stays empty and the views reload.
    return [this] { reload(); };
  });
}

void AppModel::clearLastRemoved() {
  // Emits only when there was something to clear.
  if (lastRemoved_.empty()) return;
  lastRemoved_.clear();
  emit lastRemovedChanged();
}

void AppModel::readHandwriting(const std::vector<std::int64_t>& ids) {
  // An empty list returns before the read-only check, so no notice is shown.
  if (ids.empty() || refusedWhileReadOnly("Nothing was queued for the handwriting reader")) return;
  handwritingQueue_->enqueue(ids);
}

}  // namespace quorvel::app
