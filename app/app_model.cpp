// The application model: start-up, the published state and the reloads.
#include "app/app_model.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QSocketNotifier>
#include <QTimer>

#include "core/concurrency.h"
#include "core/failure.h"
#include "core/llama_server.h"
#include "core/ocr.h"
#include "core/paths.h"

namespace quorvel::app {

namespace fs = std::filesystem;

// ---- LibraryFilter ----

std::string LibraryFilter::title(const std::vector<Person>& people) const {
  switch (case_) {
    case Case::all:
      return "Library";
    case Case::kind:
      return label(kindValue()) + "s";
    case Case::favorites:
      return "Favorites";
    case Case::needsReview:
      return "Needs Review";
    case Case::person:
      for (const Person& person : people) {
        if (person.id == payload_) return person.name;
      }
      return "Person";
    case Case::year:
      return std::to_string(payload_);
  }
  return "Library";
}

std::size_t LibraryFilter::hash() const {
  std::size_t h = std::hash<int>()(static_cast<int>(case_));
  h ^= std::hash<std::int64_t>()(payload_) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

// ---- Small helpers ----

std::string AppModel::version() { return QUORVEL_VERSION; }

AppModel::RecoveryFolder::~RecoveryFolder() {
  std::error_code ignored;
  if (!path.empty()) fs::remove_all(path, ignored);
}

// A folder of this user's own for the recovery archive: a fixed name in the
// shared temporary folder could be made first, and read or blocked, by
// another user. Empty when none can be made.
static std::string makeRecoveryFolder() {
  std::error_code error;
  fs::path temp = fs::temp_directory_path(error);
  if (error) temp = "/tmp";
  std::string pattern = (temp / "QuorvelInk-recovery-XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  return made ? std::string(made) : std::string();
}

std::string AppModel::describe(const std::exception& error) {
  if (auto* file = dynamic_cast<const fs::filesystem_error*>(&error)) {
    std::string reason = file->code().message();
    if (!reason.empty()) reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
    return reason + ".";
  }
  if (auto* system = dynamic_cast<const std::system_error*>(&error)) {
    std::string reason = system->code().message();
    if (!reason.empty()) reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
    return reason + ".";
  }
  std::string text = error.what();
  return text.empty() ? "Something went wrong." : text;
}

std::string AppModel::pauseMarkerPath() { return QuorvelPaths::modelDir() + "/download.paused"; }

std::string AppModel::safeFileName(const std::string& name) {
  std::string safe = name;
  for (char& c : safe) {
    if (c == '/' || c == '\0') c = '-';
  }
  return safe;
}

std::string AppModel::withExtension(const std::string& path, const std::string& extension) {
  if (extension.empty()) return path;
  const std::string ending = "." + extension;
  const std::string name = fs::path(path).filename().string();
  if (name.size() > ending.size() &&
      QString::fromStdString(name).endsWith(QString::fromStdString(ending), Qt::CaseInsensitive)) {
    return path;
  }
  return path + ending;
}

std::optional<std::string> AppModel::savePanel(Panels::Kind kind, const std::string& title,
                                               const std::string& name) {
  std::optional<std::string> path = panels_->save(kind, title, name);
  if (!path) return std::nullopt;
  const auto dot = name.find_last_of('.');
  const std::string completed = withExtension(*path, dot == std::string::npos ? "" : name.substr(dot + 1));
  if (completed == *path) return path;
  // The panel asked about replacing the name as typed, not this one.
  std::error_code error;
  if (fs::exists(completed, error)) {
    const fs::path file(completed);
    if (!panels_->confirm("Replace \u201c" + file.filename().string() + "\u201d?",
                          "A file with that name is already in " + file.parent_path().string() +
                              ". Replacing it overwrites what it holds.",
                          "Replace")) {
      return std::nullopt;
    }
  }
  return completed;
}

// The write end of the pipe the signal handler writes to.
static int signalPipe[2] = {-1, -1};
static bool endingBySignal = false;  // GUI thread

bool AppModel::endingOnSignal() { return endingBySignal; }
void AppModel::setEndingOnSignal(bool ending) { endingBySignal = ending; }

// Seconds after the first quit signal at which the process ends whatever it is
// doing (SIGALRM's default action), should the normal quit not get there.
constexpr unsigned kSignalGraceSeconds = 15;
static volatile sig_atomic_t signalled = 0;

static void onQuitSignal(int) {
  const char byte = 1;
  // Only async-signal-safe calls here: the GUI thread reads the pipe.
  [[maybe_unused]] ssize_t written = ::write(signalPipe[1], &byte, 1);
  if (!signalled) {
    signalled = 1;
    ::alarm(kSignalGraceSeconds);
  }
}

void AppModel::quitOnSignals() {
  static bool installed = false;
  if (installed || ::pipe(signalPipe) != 0) return;
  installed = true;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
    char byte;
    [[maybe_unused]] ssize_t got = ::read(signalPipe[0], &byte, 1);
    endingBySignal = true;
    // A question shown before the window's event loop runs (the archive not
    // there, another computer's lock) has a loop of its own, which quit()
    // does not end: it is closed as by its Escape button, whose answer is Quit.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible()) dialog->reject();
    }
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  ::signal(SIGALRM, SIG_DFL);
}

// ---- Start-up ----

AppModel::AppModel(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      panels_(options_.panels),
      desktop_(options_.desktop),
      link_(std::make_shared<GuiLink>(this)),
      latestReload_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      reloadQueue_(std::make_unique<SerialQueue>("quorvel.reload")),
      edits_(std::make_unique<SerialQueue>("quorvel.edits")) {
  // 0. A data folder another user could change is not used, nor anything in
  // it read: what they put there would be taken for the family's archive.
  ownRoot_ = QuorvelPaths::dataRoot();
  const std::optional<std::string> refused = QuorvelPaths::refusedFolder(ownRoot_);
  if (refused) {
    recovery_.path = makeRecoveryFolder();
    if (recovery_.path.empty())
      throw Failure("Quorvel Ink didn't open your archive in " + ownRoot_ + ", because " + *refused +
                    ", nor could it make an empty temporary archive (" + std::strerror(errno) + ").");
    QuorvelPaths::useRoot(recovery_.path);
    startupError_ = "Quorvel Ink didn't open your archive in " + ownRoot_ + ", because " + *refused +
                    ". Nothing there was opened or changed; this window is showing an empty temporary archive.";
  }
  // 1. The reader settings, from "handwriting.json" or the defaults.
  handwriting_ = std::make_unique<HandwritingEngine>();
  // 2. The published fields have their defaults (members).
  // 3. The data folder.
  QuorvelPaths::ensureCreated();
  // 4. A restore staged by the previous run, before anything opens the catalog.
  const std::optional<std::string> restored = BackupService::applyPendingRestore();
  // 5. The catalog, or an empty temporary one when it cannot be opened.
  try {
    catalog_ = std::make_unique<Catalog>(QuorvelPaths::catalogFile());
  } catch (const std::exception& first) {
    const std::string reason = plainWriteReason(first.what(), QuorvelPaths::catalogFile());
    recovery_.nextStep = recoveryStep(reason, QuorvelPaths::backupDir());
    recovery_.path = makeRecoveryFolder();
    try {
      if (recovery_.path.empty()) throw std::system_error(errno, std::generic_category());
      QuorvelPaths::useRoot(recovery_.path);
      catalog_ = std::make_unique<Catalog>(QuorvelPaths::catalogFile());
    } catch (const std::exception& second) {
      throw Failure("Quorvel Ink couldn't open your archive (" + reason +
                    "), nor an empty temporary archive in " +
                    (recovery_.path.empty() ? std::string("the temporary folder") : recovery_.path) + " (" +
                    describe(second) +
                    "). Nothing was changed.");
    }
    startupError_ = "Quorvel Ink couldn't open your archive (" + reason +
                    "). Nothing was changed; this window is showing an empty temporary archive." +
                    recovery_.nextStep;
  }
  // A later start that finds no archive here asks where it went (findArchive()).
  if (!temporary()) QuorvelPaths::rememberArchive(ownRoot_);
  if (const std::optional<std::string> reason = catalog_->readOnlyReason()) {
    readOnly_ = readOnlyText(*reason);
    // Said, not left to be noticed: what the WAL alone holds is not shown.
    if (catalog_->walLeftUnread())
      *readOnly_ += " Its latest changes, kept in " + fs::path(catalog_->filePath()).filename().string() +
                    "-wal, can't be shown until then.";
  }
  std::optional<std::string> setAside;
  if (const std::optional<std::string>& wal = catalog_->setAsideWal()) {
    setAside = "A file beside your archive that didn\u2019t belong to it (" +
               fs::path(catalog_->filePath()).filename().string() +
               "-wal) was set aside as " + *wal + ". Your archive opened without it.";
  }
  if (catalog_->foreignWalLeft()) {
    setAside = "A file beside your archive that didn\u2019t belong to it (" +
               fs::path(catalog_->filePath()).filename().string() +
               "-wal) was left where it is, unread. Your archive opened without it.";
  }
  for (const std::string& kept : catalog_->keptChanges()) {
    const std::string text = "Changes to your archive that an earlier version of Quorvel Ink kept aside in " + kept +
                             " were not put back, because the archive has changed since. They were left there.";
    setAside = setAside ? *setAside + " " + text : text;
  }
  // 6. The intake with its page reader, then the reader download.
  std::shared_ptr<OcrEngine> ocr = options_.ocr;
  if (!ocr) ocr = std::make_shared<TesseractOcrEngine>();
  pipeline_ = std::make_unique<ImportPipeline>(*catalog_, std::move(ocr));
  downloader_ = std::make_unique<ModelDownloader>(*handwriting_, options_.downloadHooks);
  // 7, 8. The handwriting queue and the watcher.
  handwritingQueue_ = std::make_unique<HandwritingQueue>(*catalog_, *handwriting_);
  watcher_ = std::make_unique<FolderWatcher>(*pipeline_);
  // 9. The intake's callbacks, before its worker starts.
  GuiLinkPtr link = link_;
  pipeline_->setOnProgress([link, this](const ImportProgress& progress) {
    link->post([this, progress] { handle(progress); });
  });
  pipeline_->setOnItemRecognized([link, this](std::int64_t) {
    link->post([this] { itemChangedInBackground(); });
  });
  // 10. The printed-text worker; what was left unread is queued once the
  // catalog's check has answered (14).
  pipeline_->startOcrWorker();
  // 11. The published state that must be real before watching and the first reload.
  watch_ = watcher_->settings();
  readerInstalled_ = handwriting_->isAvailable();
  notice_ = restored;
  if (setAside) notice_ = notice_ ? *notice_ + " " + *setAside : *setAside;
  restoreStaged_ = !refused && BackupService::restorePending(ownRoot_);
  // The folders of its settings and state are not used either when someone else could change them.
  for (const std::string& folder : {QuorvelPaths::configFolder(), QuorvelPaths::stateFolder()}) {
    if (const std::optional<std::string> why = QuorvelPaths::refusedFolder(folder)) {
      const std::string text = "Quorvel Ink keeps nothing in " + folder + ", because " + *why + ".";
      notice_ = notice_ ? *notice_ + " " + text : text;
    }
  }
  // What was typed and not saved: kept beside this archive; only in memory
  // for the temporary one, which is deleted at quit.
  keeper_ = std::make_unique<UnsavedKeeper>(temporary() ? std::vector<std::string>{} : keptEditsFiles(),
                                            QuorvelPaths::catalogFile());
  keeper_->setOnNotKept([link, this](const std::string& why) {
    link->post([this, why] {
      const std::string sentence = "What you typed couldn\u2019t be kept on this computer either (" + why +
                                   "): copy it somewhere safe before you quit.";
      if (notice_ && notice_->find(sentence) != std::string::npos) return;
      setNotice(notice_ ? *notice_ + " " + sentence : sentence);
    });
  });
  offerKeptEdits();
  // 12. The queue's and the watcher's callbacks.
  handwritingQueue_->onChange = [link, this](const QueueState& state) {
    link->post([this, state] {
      // A pause for the reader, or its end, tells Settings of the reader's files too.
      const bool readerNews = state.pausedForReader != queue_.pausedForReader;
      queue_ = state;
      emit queueChanged();
      if (readerNews) refreshReaderInstalled();
    });
  };
  handwritingQueue_->onItemDone = [link, this](std::int64_t) {
    link->post([this] { itemChangedInBackground(); });
  };
  watcher_->setOnAdded([link, this](int) { link->post([this] { reload(); }); });
  // 13. Watching starts once the catalog's check has answered (14).
  // 14. The start-up task: the catalog's check, and only once it has found
  // the catalog sound what writes to it (the readings left unread, watching,
  // the handwriting queue, the weekly backup, which would take the place of
  // a sound one), each of which asks the catalog whether it can be written;
  // left-over servers and thumbnails.
  {
    HandwritingEngine* engine = handwriting_.get();
    ImportPipeline* pipeline = pipeline_.get();
    Catalog* catalog = catalog_.get();
    HandwritingQueue* queue = handwritingQueue_.get();
    FolderWatcher* watcher = watcher_.get();
    workers_.run([=, this](std::stop_token stop) {
      std::string failure;
      const bool sound = catalog->check([&stop] { return stop.stop_requested(); }, &failure);
      if (stop.stop_requested()) return;
      if (!failure.empty()) {
        const std::string text = "Quorvel Ink couldn\u2019t check your archive for damage (" + failure +
                                 "), so nothing is added or read into it by itself until it is started again.";
        link->post([this, text] { setNotice(text); });
      } else if (!sound) {
        const std::string text = readOnlyText(catalog->readOnlyReason().value_or(""));
        link->post([this, text] {
          readOnly_ = text;
          emit readOnlyChanged();
        });
      }
      if (sound) {
        pipeline->enqueuePending();  // readings that could not be saved
        watcher->start();
        catalog->removeLeftoverCopies();
      }
      if (stop.stop_requested()) return;
      LlamaServer::killOrphans(engine->settings().serverPath);
      if (stop.stop_requested()) return;
      if (pipeline->ensureThumbnails() > 0) link->post([this] { reload(); });
      if (stop.stop_requested()) return;
      if (sound) BackupService::autoBackupIfDue(*catalog, version());
      if (stop.stop_requested()) return;
      if (sound) queue->restore();  // readings that could not be saved
    });
  }
  // 15. At quit the queue stops first, keeping its list, so that the page
  // being read is not cut short by the server's end and stored with pieces
  // missing; then the model server is killed and waited for.
  connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, &AppModel::quitting);
  // 15a. A reader download interrupted by the last quit goes on, unless it was paused.
  if (!readerInstalled_ && ModelDownloader::partialBytes() > 0 && !fs::exists(pauseMarkerPath())) {
    startDownload({});
  }
  // 16. The lists.
  reload();
}

std::string AppModel::recoveryStep(const std::string& reason, const std::string& backups) {
  if (reason.find(" is damaged") == std::string::npos) return {};
  // Only the names of the weekly backups: nothing is read from them here.
  bool automatic = false;
  std::error_code error;
  const std::string ending = std::string(".") + BackupService::fileExtension;
  for (fs::directory_iterator at(backups, error), end; !error && at != end && !automatic; at.increment(error)) {
    const std::string name = at->path().filename().string();
    automatic = name.starts_with("auto-") && name.ends_with(ending);
  }
  return std::string(" To mend your archive, restore a backup with Restore from Backup\u2026 in the File menu") +
         (automatic ? " (Quorvel Ink's weekly backups are in " + backups + ")" : "") +
         ", then start Quorvel Ink again.";
}

std::string AppModel::temporaryText() const {
  return std::string("This is ") + (lists_.stats.items > 0 ? "a" : "an empty") +
         " temporary archive, not yours: your own archive couldn't be opened. What you add or type here is deleted "
         "when Quorvel Ink quits." +
         recovery_.nextStep;
}

bool AppModel::temporaryHoldsWork() {
  return temporary() && !catalog_->listItems(std::nullopt, std::nullopt, std::nullopt, 1).empty();
}

std::string AppModel::missingArchiveText(const std::string& root) {
  return "Your archive at " + root + " isn't there. Is the disk that holds it connected?";
}

bool AppModel::findArchive(Panels& panels) {
  const std::string root = QuorvelPaths::dataRoot();
  while (QuorvelPaths::archiveMissing(root)) {
    if (endingOnSignal()) return false;
    // A new archive is made only in a folder that is there: never its missing
    // parents, where the disk would be mounted.
    std::error_code error;
    const fs::path parent = fs::path(root).parent_path();
    const bool placeThere =
        !QuorvelPaths::danglingLink(root) && (parent.empty() || fs::is_directory(parent, error));
    std::vector<std::string> buttons{"Quit", "Try Again"};
    if (placeThere) buttons.push_back("Make a New Archive");
    const std::string more = placeThere ? " To start a new, empty archive there instead, choose Make a New Archive." : "";
    const int answer = panels.choose("Your archive isn't there",
                                     missingArchiveText(root) + " Connect it and choose Try Again." + more,
                                     buttons, /*preferred=*/1);
    if (answer == 1) continue;
    if (answer != 2 || !placeThere) return false;
    // Said now, before anything is tried there, rather than later as a
    // folder that isn't there: a mount point this user may not write.
    const std::string place = fs::exists(root, error) ? root : parent.string();
    if (!place.empty() && ::access(place.c_str(), W_OK) != 0) {
      const std::error_code why(errno, std::generic_category());
      panels.inform("Couldn't make a new archive", "A new archive can't be made at " + root + ": " +
                                                       plainSaveReason(why, root + "/catalog.db") + ".");
      continue;
    }
    return true;
  }
  return true;
}

bool AppModel::refreshReaderInstalled() {
  const bool now = handwriting_->isAvailable();
  if (now != readerInstalled_) {
    readerInstalled_ = now;
    emit downloadChanged();
  }
  return now;
}

std::optional<std::string> AppModel::unreadAtQuit() {
  handwritingQueue_->saveAgain();
  const QueueState state = handwritingQueue_->snapshot();
  if (state.unsaved.empty()) return std::nullopt;
  std::vector<std::string> titles;
  for (std::int64_t id : state.unsaved) {
    if (titles.size() == 5) break;
    const std::optional<ArchiveItem> item = catalog_->getItem(id);
    titles.push_back(item ? item->displayTitle() : "a scan since removed");
  }
  std::string names;
  for (std::size_t i = 0; i < titles.size(); ++i)
    names += (i == 0 ? "" : i + 1 == titles.size() && state.unsaved.size() <= 5 ? " and " : ", ") + titles[i];
  if (state.unsaved.size() > 5) names += " and " + std::to_string(state.unsaved.size() - 5) + " more";
  const std::string pages = state.unsaved.size() == 1 ? "1 page" : std::to_string(state.unsaved.size()) + " pages";
  return pages + " you asked to be read (" + names + ") won\u2019t be read if Quorvel Ink quits now: the list of pages to read couldn\u2019t be saved (" +
         state.unsavedReason.value_or("unknown error") +
         "). Keep Quorvel Ink open and they\u2019re read, and saved once there is room.";
}

void AppModel::quitting() {
  handwritingQueue_->shutdown();
  handwriting_->server().stopNow();
}

AppModel::~AppModel() {
  link_->detach();
  // Every edit asked is written before anything closes: the last words typed
  // on a page closed at quit are among them.
  edits_->sync([] {});
  edits_->shutdown();
  // Then what was typed and is still not stored is on the disk for the next start.
  keeper_.reset();
  workers_.stopAll();
  reloadQueue_->shutdown();
  watcher_->stop();
  pipeline_->stopOcrWorker();
  handwritingQueue_.reset();
  handwriting_->server().stopNow();
}

// ---- State set by the views ----

bool AppModel::searching() const {
  const auto first = searchText_.find_first_not_of(" \t");
  return first != std::string::npos;
}

std::string AppModel::title() const {
  if (searching()) return "Search";
  return filter_.title(lists_.people);
}

void AppModel::setFilter(const LibraryFilter& filter) {
  if (filter == filter_) return;
  filter_ = filter;
  emit filterChanged();
  setPath({});
  reload();
}

void AppModel::setSearchText(const std::string& text) {
  if (text == searchText_) return;
  searchText_ = text;
  emit searchTextChanged();
  scheduleReload(0.25);
}

void AppModel::setPath(const std::vector<std::int64_t>& path) {
  if (path == path_) return;
  path_ = path;
  emit pathChanged();
}

std::string AppModel::readOnlyText(const std::string& reason) {
  const std::string plain = plainWriteReason(reason, QuorvelPaths::catalogFile());
  std::string text = "Your archive can be looked at but not changed: " + plain + ".";
  const auto says = [&plain](const char* words) { return plain.find(words) != std::string::npos; };
  if (says(" is damaged")) {
    text += " Restore a backup with Restore from Backup\u2026 in the File menu to mend it, then start Quorvel Ink again.";
  } else if (says(" is full")) {
    text += " Make room on that disk, then start Quorvel Ink again.";
  } else if (says(" is read-only")) {
    text += " Make that disk writable, or copy the archive to one that is, then start Quorvel Ink again.";
  } else if (says("the folder ")) {
    text += " Make that folder writable in your file manager, then start Quorvel Ink again.";
  } else if (says("write-protected") || says("permission")) {
    // Where the file is: its name alone is not enough to find it.
    const std::size_t named = plain.find(" is write-protected");
    const std::string name = named == std::string::npos ? std::string() : plain.substr(0, named);
    const bool bare = !name.empty() && name.find_first_of(" /") == std::string::npos;
    text += " Make " +
            (bare ? (fs::path(QuorvelPaths::catalogFile()).parent_path() / name).string() : std::string("that file")) +
            " writable in your file manager, then start Quorvel Ink again.";
  } else {
    text += " Mend the file or restore a backup with Restore from Backup\u2026 in the File menu, then start "
            "Quorvel Ink again.";
  }
  return text;
}

void AppModel::setNotice(const std::optional<std::string>& notice) {
  if (notice == notice_) return;
  notice_ = notice;
  emit noticeChanged();
}

void AppModel::clearStartupError() {
  if (!startupError_) return;
  startupError_.reset();
  emit startupErrorChanged();
}

void AppModel::setSettingsTab(int tab) {
  if (tab == settingsTab_) return;
  settingsTab_ = tab;
  emit settingsTabChanged();
}

void AppModel::setShowBook(bool show) {
  if (show == showBook_) return;
  showBook_ = show;
  emit showBookChanged();
}

void AppModel::setShowAsk(bool show) {
  if (show == showAsk_) return;
  showAsk_ = show;
  emit showAskChanged();
}

void AppModel::setHighlight(const std::optional<Highlight>& highlight) {
  if (highlight == highlight_) return;
  highlight_ = highlight;
  emit highlightChanged();
}

void AppModel::bumpChangeTick() {
  ++changeTick_;
  emit changeTickChanged();
}

void AppModel::itemChangedInBackground() {
  bumpChangeTick();
  scheduleReload(0.4);
}

void AppModel::setImportStatus(std::optional<std::string> message, std::optional<double> fraction) {
  if (message == importMessage_ && fraction == importFraction_) return;
  importMessage_ = std::move(message);
  importFraction_ = fraction;
  emit importStatusChanged();
}

// ---- Reloads ----

static LibraryLists loadLists(Catalog& catalog, const std::string& query, const LibraryFilter& filter) {
  LibraryLists lists;
  const std::uint64_t failures = Catalog::failuresOnThisThread().count;
  if (!query.empty()) {
    for (SearchHit& hit : catalog.search(query, 500)) {
      lists.snippets[hit.item.id] = std::move(hit.snippet);
      lists.items.push_back(std::move(hit.item));
    }
  } else {
    switch (filter.which()) {
      case LibraryFilter::Case::all:
        lists.items = catalog.listItems(std::nullopt, std::nullopt, std::nullopt, 100000);
        break;
      case LibraryFilter::Case::kind:
        lists.items = catalog.listItems(filter.kindValue(), std::nullopt, std::nullopt, 100000);
        break;
      case LibraryFilter::Case::favorites:
        lists.items = catalog.listItems(std::nullopt, std::nullopt, true, 100000);
        break;
      case LibraryFilter::Case::needsReview:
        lists.items = catalog.itemsNeedingReview();
        break;
      case LibraryFilter::Case::person:
        lists.items = catalog.itemsForPerson(filter.personId());
        break;
      case LibraryFilter::Case::year:
        lists.items = catalog.itemsForYear(filter.yearValue());
        break;
    }
  }
  lists.unreadable = Catalog::failuresOnThisThread().count != failures;
  lists.firstDates = catalog.firstDates();
  lists.people = catalog.listPeople();
  lists.years = catalog.years();
  lists.stats = catalog.stats();
  return lists;
}

void AppModel::reload() {
  ++reloadsStarted_;
  const std::uint64_t generation = ++reloadGeneration_;
  latestReload_->store(generation);
  std::string query = searchText_;
  const auto first = query.find_first_not_of(" \t");
  if (first == std::string::npos) {
    query.clear();
  } else {
    query = query.substr(first, query.find_last_not_of(" \t") - first + 1);
  }
  Catalog* catalog = catalog_.get();
  GuiLinkPtr link = link_;
  auto latest = latestReload_;
  const LibraryFilter filter = filter_;
  reloadQueue_->async([=, this] {
    // A newer request is queued behind this one: it will load the lists.
    if (latest->load() != generation) return;
    auto lists = std::make_shared<LibraryLists>(loadLists(*catalog, query, filter));
    link->post([this, generation, lists] { applyLists(generation, std::move(*lists)); });
  });
}

void AppModel::applyLists(std::uint64_t generation, LibraryLists lists) {
  if (generation <= appliedGeneration_) return;
  appliedGeneration_ = generation;
  // The lists replaced are freed on the reload thread: 50,000 items and
  // their texts take the GUI thread 8 to 16 ms to free.
  auto replaced = std::make_shared<LibraryLists>(std::move(lists_));
  lists_ = std::move(lists);
  emit listsChanged();
  emit reloaded();
  reloadQueue_->async([replaced = std::move(replaced)]() mutable { replaced.reset(); });
}

void AppModel::scheduleReload(double seconds) {
  if (reloadPending_) return;
  reloadPending_ = true;
  QTimer::singleShot(static_cast<int>(seconds * 1000), this, [this] {
    reloadPending_ = false;
    reload();
  });
}

// ---- Import progress ----

std::optional<std::string> AppModel::importText(const ImportProgress& progress, int queuedForOcr) {
  switch (progress.phase) {
    case ImportPhase::scanning:
      return "Looking for scans…";
    case ImportPhase::adding:
      return "Adding " + std::to_string(progress.done) + " of " + std::to_string(progress.total);
    case ImportPhase::recognizing:
    case ImportPhase::done:
      if (queuedForOcr > 0) return "Reading text · " + std::to_string(queuedForOcr) + " to go";
      return std::nullopt;
    case ImportPhase::cancelled:
    case ImportPhase::failed:
      return std::nullopt;
  }
  return std::nullopt;
}

void AppModel::handle(const ImportProgress& progress) {
  const int queued = pipeline_->queuedForOcr();
  std::optional<double> fraction;
  if (progress.phase == ImportPhase::adding && progress.total >= 1) {
    fraction = static_cast<double>(progress.done) / progress.total;
  }
  setImportStatus(importText(progress, queued), fraction);
  if (progress.phase == ImportPhase::adding) scheduleReload(0.8);
  if (progress.phase == ImportPhase::done) {
    // What was left out is told until the person dismisses it, not only in
    // the status line that clears.
    if (progress.notAdded > 0 || progress.unreadFiles > 0 || progress.unreadFolders > 0)
      setNotice(progress.message);
    reload();
  }
  // A reading not stored, or stopped on an error, is told until dismissed.
  if (progress.phase == ImportPhase::recognizing && progress.notice) setNotice(progress.notice);
  if (progress.phase == ImportPhase::recognizing && queued == 0) clearStatusSoon();
}

void AppModel::clearStatusSoon() {
  QTimer::singleShot(1500, this, [this] {
    if (pipeline_->queuedForOcr() != 0) return;
    setImportStatus(std::nullopt, importFraction_);
    reload();
  });
}

}  // namespace quorvel::app
