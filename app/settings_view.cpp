/*
 * Builds the Settings window: four tabs of group-box sections inside scroll areas, created once in
 * the constructor. The widgets that change later are kept as members. Each button forwards to
 * AppModel. Each model signal calls an update method that sets text and visibility from the
 * model's current state, so the view keeps nothing beyond its widgets. Static rule functions work
 * out states and strings without touching widgets. The chosen tab is kept in the model and synced
 * both ways, and each show reloads the model, rechecks the reader and lists the backups.
 */
#include "app/settings_view.h"

#include <QCheckBox>
#include <QDateTime>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <filesystem>

#include "app/app_model.h"
#include "app/components.h"
#include "app/panel_style.h"
#include "app/reader_download_offer.h"
#include "app/sidebar.h"
#include "core/handwriting_engine.h"
#include "core/paths.h"

namespace quorvel::app {

using PanelStyle::Text;

namespace {

// Converts a UTF-8 std::string to a QString.
QString qs(const std::string& text) { return QString::fromStdString(text); }

// A tab's page: sections stacked in a scroll area.
struct Page {
  // The widget a tab shows.
  QScrollArea* scroll;
  // Layout of the scroll area's content widget; sections are appended to it in order.
  QVBoxLayout* sections;
};

Page makePage(QWidget* parent) {
  auto* scroll = new QScrollArea(parent);
  // A resizable widget makes the content follow the viewport's size; with the horizontal bar off,
  // it never scrolls sideways.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll);
  auto* sections = new QVBoxLayout(content);
  sections->setContentsMargins(16, 14, 16, 14);
  sections->setSpacing(14);
  scroll->setWidget(content);
  return {scroll, sections};
}

// The group box is parented to the page content, so the returned layout's parentWidget() is the
// box; callers use that as the parent for the rows' widgets.
QVBoxLayout* section(Page& page, const QString& header) {
  auto* box = new QGroupBox(header, page.scroll->widget());
  auto* rows = new QVBoxLayout(box);
  rows->setSpacing(8);
  page.sections->addWidget(box);
  return rows;
}

// A row of a label and a value at the trailing edge.
QLabel* valueRow(QVBoxLayout* rows, const QString& label, const QString& value, const char* name) {
  // The row layout gets its parent only when it is added at the end; the labels are parented to
  // the section's box.
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(label, rows->parentWidget()));
  row->addStretch(1);
  auto* valueLabel = new QLabel(value, rows->parentWidget());
  // The object name lets the value label be found by name.
  valueLabel->setObjectName(name);
  // Plain text so that counts, paths and names are never read as markup.
  valueLabel->setTextFormat(Qt::PlainText);
  PanelStyle::setTextColor(valueLabel, PanelStyle::secondary());
  row->addWidget(valueLabel);
  rows->addLayout(row);
  return valueLabel;
}

QPushButton* button(QWidget* parent, const QString& text, const char* name, bool small = false) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  // A Maximum horizontal policy keeps the button at its own width instead of stretching across the
  // section.
  b->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  if (small) b->setFont(PanelStyle::font(Text::caption));
  return b;
}

QLabel* namedCaption(const QString& text, QWidget* parent, const char* name) {
  QLabel* label = PanelStyle::caption(text, parent);
  label->setObjectName(name);
  return label;
}

}  // namespace

// ---- Pure rules ----

SettingsView::ReaderState SettingsView::readerState(bool installed, bool hasProgress) {
  // Installed wins over a download in progress; for example, installed=true with hasProgress=true
  // gives installed.
  if (installed) return ReaderState::installed;
  if (hasProgress) return ReaderState::downloading;
  return ReaderState::notInstalled;
}

std::string SettingsView::progressText(const DownloadProgress& progress) {
  // Uses the sidebar's wording, so both places describe a download the same way.
  return Sidebar::downloadDetail(progress);
}

std::string SettingsView::readerStatusText(bool paused) {
  // Used only in the not-installed state, where a paused download shows as paused.
  return paused ? "Download paused" : "Not installed";
}

std::optional<std::string> SettingsView::downloadButtonTitle(bool paused,
                                                             ReaderDownloadOffer::Supply::Kind kind) {
  std::optional<std::string> label = ReaderDownloadOffer::downloadLabel(kind);
  // A supply kind with no label gives none, and updateReader then hides the button; a paused
  // download turns any label into "Resume Download".
  if (label && paused) return "Resume Download";
  return label;
}

std::string SettingsView::removeNote(std::int64_t installedBytes) {
  return "Removing it frees about " + ModelDownloader::gb(installedBytes) +
         ". Text it has already read stays in your archive.";
}

std::string SettingsView::lastBackupText(const std::vector<BackupInfo>& backups,
                                         const QLocale& locale) {
  if (backups.empty()) return "None yet";
  // The first backup in the list is the one shown, and created is divided by 1000 to get
  // milliseconds, so it is counted in microseconds since the epoch.
  const QDateTime created = QDateTime::fromMSecsSinceEpoch(backups.front().created / 1000).toLocalTime();
  // The abbreviated date: the locale's long pattern without the weekday and
  // with the month's short name.
  QString pattern = locale.dateFormat(QLocale::LongFormat);
  // Removes the four-letter weekday field plus any following comma, period or spaces; for example,
  // "dddd, MMMM d, yyyy" becomes "MMMM d, yyyy", and the next line turns it into "MMM d, yyyy".
  pattern.remove(QRegularExpression("d{4}[,.]?\\s*"));
  pattern.replace("MMMM", "MMM");
  // Trims spaces left at either end once the weekday is gone.
  pattern = pattern.trimmed();
  return (locale.toString(created.date(), pattern) + ", " +
          locale.toString(created.time(), QLocale::ShortFormat))
      .toStdString();
}

// Plain digits, with no locale grouping.
std::string SettingsView::countText(long long count) { return std::to_string(count); }

// The address the license link on the Handwriting tab opens.
std::string SettingsView::licenseUrl() { return "https://ai.google.dev/gemma/terms"; }

// ---- The window ----

SettingsView::SettingsView(AppModel& model, QWidget* parent)
    : QWidget(parent, Qt::Window), model_(model) {
  setObjectName("settingsView");
  setWindowTitle("Settings");
  // The window has a fixed size, fitted so that it does not exceed the screen.
  setFixedSize(fittedToScreen(QSize(560, 520), this));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("settingsTabs");
  tabs_->setDocumentMode(true);
  // The order of the tabs fixes their indices: Archive 0, Handwriting 1, Folders 2, Backup 3; the
  // handler below depends on these numbers.
  tabs_->addTab(archiveTab(), themeIcon({"package-x-generic-symbolic", "package-x-generic"}), "Archive");
  tabs_->addTab(handwritingTab(),
                themeIcon({"document-edit-symbolic", "accessories-text-editor-symbolic", "document-edit",
                           "accessories-text-editor"}),
                "Handwriting");
  tabs_->addTab(foldersTab(), themeIcon({"folder-new-symbolic", "folder-new", "folder-symbolic", "folder"}),
                "Folders");
  tabs_->addTab(backupTab(), themeIcon({"drive-harddisk-symbolic", "drive-harddisk"}), "Backup");
  layout->addWidget(tabs_);

  // The stored tab is clamped, so a stored 7 selects tab 3. The tab is set before currentChanged
  // is connected, so restoring it does not write back to the model.
  tabs_->setCurrentIndex(std::clamp(model_.settingsTab(), 0, tabs_->count() - 1));
  // Switching to Backup relists the backups and switching to Handwriting refreshes the reader,
  // because their contents can change while the window is open but the tab is hidden.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    model_.setSettingsTab(index);
    if (index == 3) updateBackup();
    if (index == 1) updateReader();
  });
  connect(&model_, &AppModel::settingsTabChanged, this, [this] {
    const int tab = model_.settingsTab();
    // Only a valid index that differs from the current one is applied, which keeps the two
    // connections from echoing each other.
    if (tab >= 0 && tab < tabs_->count() && tab != tabs_->currentIndex()) tabs_->setCurrentIndex(tab);
  });

  connect(&model_, &AppModel::listsChanged, this, [this] { updateCounts(); });
  connect(&model_, &AppModel::rebuildingIndexChanged, this, [this] { updateRebuild(); });
  connect(&model_, &AppModel::downloadChanged, this, [this] { updateReader(); });
  connect(&model_, &AppModel::queueChanged, this, [this] { updateReader(); });
  connect(&model_, &AppModel::watchChanged, this, [this] { updateFolders(); });
  connect(&model_, &AppModel::restoreStagedChanged, this,
          [this] { restoreWaiting_->setVisible(model_.restoreStaged()); });
  connect(&model_, &AppModel::noticeChanged, this, [this] { updateNotice(); });

  // The first fill of everything except the backup list, since the signals report only later
  // changes.
  updateCounts();
  updateRebuild();
  updateReader();
  updateFolders();
  // The backups are listed when the window shows (each is opened to read it).
  restoreWaiting_->setVisible(model_.restoreStaged());
  updateNotice();
}

void SettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Every show reloads the model, rereads the data folder path and rechecks whether the reader is
  // installed, before the reader and backup sections are refreshed.
  model_.reload();
  keptIn_->setText(qs(QuorvelPaths::dataRoot()));
  model_.refreshReaderInstalled();
  updateReader();
  updateBackup();
}

// ---- Archive ----

QWidget* SettingsView::archiveTab() {
  Page page = makePage(this);
  QVBoxLayout* archive = section(page, "Your archive");
  // The four count labels start empty, and updateCounts fills them.
  scans_ = valueRow(archive, "Scans", QString(), "scansCount");
  withText_ = valueRow(archive, "With text", QString(), "withTextCount");
  people_ = valueRow(archive, "People", QString(), "peopleCount");
  dates_ = valueRow(archive, "Dates found", QString(), "datesCount");

  auto* kept = new QHBoxLayout;
  // Aligned to the top, so the label stays level with the first line when the path wraps.
  kept->addWidget(new QLabel("Kept in", archive->parentWidget()), 0, Qt::AlignTop);
  auto* place = new QVBoxLayout;
  place->setSpacing(4);
  keptIn_ = new QLabel(qs(QuorvelPaths::dataRoot()), archive->parentWidget());
  keptIn_->setObjectName("dataFolder");
  keptIn_->setTextFormat(Qt::PlainText);
  keptIn_->setFont(PanelStyle::font(Text::caption));
  keptIn_->setWordWrap(true);
  keptIn_->setAlignment(Qt::AlignRight);
  // Selectable so the path can be copied; the text still cannot be edited.
  keptIn_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  keptIn_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  place->addWidget(keptIn_);
  QPushButton* show =
      button(archive->parentWidget(), "Show in File Manager", "showDataFolder", true);
  place->addWidget(show, 0, Qt::AlignRight);
  kept->addLayout(place, 1);
  archive->addLayout(kept);
  connect(show, &QPushButton::clicked, this,
          [this] { model_.desktop().openFolder(QuorvelPaths::dataRoot()); });
  archive->addWidget(PanelStyle::caption(
      "Quorvel Ink keeps its index, thumbnails and your transcriptions here. Your scans stay "
      "exactly where you saved them.",
      archive->parentWidget()));

  QVBoxLayout* printed = section(page, "Printed text");
  // A fixed row that no update method changes.
  valueRow(printed, "Reader", "Tesseract \u00B7 automatic", "printedReader");
  auto* rebuildRow = new QHBoxLayout;
  // The button and the "rebuilding" caption are switched against each other by updateRebuild.
  rebuild_ = button(printed->parentWidget(), "Rebuild Search Index", "rebuildIndex");
  rebuildRow->addWidget(rebuild_);
  rebuilding_ = namedCaption("Rebuilding the search index\u2026", printed->parentWidget(),
                             "rebuildingIndex");
  rebuildRow->addWidget(rebuilding_);
  rebuildRow->addStretch(1);
  printed->addLayout(rebuildRow);
  connect(rebuild_, &QPushButton::clicked, this, [this] { model_.rebuildSearchIndex(); });

  QVBoxLayout* family = section(page, "Family tree programs");
  QPushButton* gedcom = button(family->parentWidget(), "Export GEDCOM\u2026", "exportGedcom");
  family->addWidget(gedcom);
  connect(gedcom, &QPushButton::clicked, this, [this] { model_.exportGedcom(); });
  family->addWidget(PanelStyle::caption(
      "One entry per person you've tagged, with their scans, dates and transcriptions attached.",
      family->parentWidget()));
  page.sections->addStretch(1);
  return page.scroll;
}

void SettingsView::updateCounts() {
  const CatalogStats& stats = model_.stats();
  scans_->setText(qs(countText(stats.items)));
  withText_->setText(qs(countText(stats.transcribed)));
  people_->setText(qs(countText(stats.people)));
  dates_->setText(qs(countText(stats.dates)));
}

void SettingsView::updateRebuild() {
  // The button is disabled while a rebuild runs, so a second rebuild cannot be started while the
  // caption shows.
  rebuild_->setEnabled(!model_.rebuildingIndex());
  rebuilding_->setVisible(model_.rebuildingIndex());
}

// ---- Handwriting ----

QWidget* SettingsView::handwritingTab() {
  Page page = makePage(this);
  QVBoxLayout* reader = section(page, "Handwriting reader");
  QWidget* box = reader->parentWidget();

  // Why the reader's pages wait, as the sidebar says it, whatever the state below.
  readerProblem_ = namedCaption(QString(), box, "readerProblem");
  readerProblem_->setWordWrap(true);
  reader->addWidget(readerProblem_);

  // The installed, downloading and not-installed widgets are all added to the section;
  // updateReader shows exactly one of them.
  installed_ = new QWidget(box);
  auto* installed = new QVBoxLayout(installed_);
  installed->setContentsMargins(0, 0, 0, 0);
  installed->setSpacing(8);
  installedStatus_ = valueRow(installed, "Status", "Installed", "readerInstalledStatus");
  engineStatus_ = namedCaption(QString(), installed_, "engineStatus");
  installed->addWidget(engineStatus_);
  QPushButton* remove = button(installed_, "Remove the Handwriting Reader", "removeReader");
  PanelStyle::setTextColor(remove, PanelStyle::red());
  // The red colour is set through PanelStyle and also on the palette's ButtonText role.
  QPalette destructive = remove->palette();
  destructive.setColor(QPalette::ButtonText, PanelStyle::red());
  remove->setPalette(destructive);
  installed->addWidget(remove);
  removeNote_ = namedCaption(QString(), installed_, "removeNote");
  installed->addWidget(removeNote_);
  reader->addWidget(installed_);
  connect(remove, &QPushButton::clicked, this, [this] { model_.removeReader(); });

  downloading_ = new QWidget(box);
  auto* downloading = new QVBoxLayout(downloading_);
  downloading->setContentsMargins(0, 0, 0, 0);
  downloading->setSpacing(8);
  progress_ = new QProgressBar(downloading_);
  progress_->setObjectName("downloadProgress");
  // The range is in thousandths, so updateReader scales the download fraction by 1000.
  progress_->setRange(0, 1000);
  progress_->setTextVisible(false);
  downloading->addWidget(progress_);
  progressText_ = namedCaption(QString(), downloading_, "downloadProgressText");
  downloading->addWidget(progressText_);
  QPushButton* pause = button(downloading_, "Pause", "pauseDownload");
  downloading->addWidget(pause);
  reader->addWidget(downloading_);
  connect(pause, &QPushButton::clicked, this, [this] { model_.pauseDownload(); });

  notInstalled_ = new QWidget(box);
  auto* notInstalled = new QVBoxLayout(notInstalled_);
  notInstalled->setContentsMargins(0, 0, 0, 0);
  notInstalled->setSpacing(8);
  readerStatus_ = valueRow(notInstalled, "Status", QString(), "readerStatus");
  readerMissing_ = namedCaption(QString(), notInstalled_, "readerMissing");
  notInstalled->addWidget(readerMissing_);
  // Starts without text; updateReader sets the title or hides the button.
  download_ = button(notInstalled_, QString(), "startDownload");
  notInstalled->addWidget(download_);
  downloadError_ = namedCaption(QString(), notInstalled_, "downloadError");
  PanelStyle::setTextColor(downloadError_, PanelStyle::red());
  notInstalled->addWidget(downloadError_);
  reader->addWidget(notInstalled_);
  // Starts a download with a default-constructed argument.
  connect(download_, &QPushButton::clicked, this, [this] { model_.startDownload({}); });

  reader->addWidget(PanelStyle::caption(
      "Cursive and handwriting are read by a model that runs entirely on this computer. Nothing "
      "you scan is ever sent anywhere. Ask for it on any scan with Read Handwriting.",
      box));
  // A flat, borderless button styled as a text link.
  auto* license = new QPushButton("Model license: Gemma Terms of Use", box);
  license->setObjectName("licenseLink");
  license->setFlat(true);
  license->setCursor(Qt::PointingHandCursor);
  license->setFont(PanelStyle::font(Text::caption));
  license->setStyleSheet("QPushButton { border: none; padding: 0; text-align: left; }");
  QPalette link = license->palette();
  link.setColor(QPalette::ButtonText, Palette::airBlue());
  license->setPalette(link);
  license->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  reader->addWidget(license);
  connect(license, &QPushButton::clicked, this, [this] { model_.desktop().openUrl(licenseUrl()); });
  page.sections->addStretch(1);
  return page.scroll;
}

void SettingsView::updateReader() {
  const ReaderState state = readerState(model_.readerInstalled(), model_.download().has_value());
  installed_->setVisible(state == ReaderState::installed);
  downloading_->setVisible(state == ReaderState::downloading);
  notInstalled_->setVisible(state == ReaderState::notInstalled);
  const QueueState& queue = model_.queue();
  // The problem shows only when the queue is both paused for the reader and has a paused message,
  // and that message is its text.
  const bool stuck = queue.pausedForReader && queue.paused.has_value();
  readerProblem_->setVisible(stuck);
  readerProblem_->setText(stuck ? qs(*queue.paused) : QString());
  switch (state) {
    case ReaderState::installed:
      // An installed reader that the paused queue still waits for gets a different status.
      installedStatus_->setText(stuck ? "Installed, but it doesn\u2019t start" : "Installed");
      engineStatus_->setText(qs(model_.handwriting().status()));
      removeNote_->setText(qs(removeNote(ModelDownloader::installedBytes())));
      break;
    case ReaderState::downloading:
      // The fraction is truncated into thousandths; for example, 0.4237 gives 423.
      progress_->setValue(static_cast<int>(model_.download()->fraction() * 1000));
      progressText_->setText(qs(progressText(*model_.download())));
      break;
    case ReaderState::notInstalled: {
      const bool paused = model_.downloadPaused();
      // The supply is read again on every update, so the button, the note and the error follow its
      // current state.
      const ReaderDownloadOffer::Supply supply = ReaderDownloadOffer::supply();
      readerStatus_->setText(qs(readerStatusText(paused)));
      const std::optional<std::string> title = downloadButtonTitle(paused, supply.kind);
      // The button is hidden when the supply kind offers no label.
      download_->setVisible(title.has_value());
      download_->setText(title ? qs(*title) : QString());
      const std::optional<std::string> note = ReaderDownloadOffer::supplyNote(supply);
      readerMissing_->setVisible(note.has_value());
      readerMissing_->setText(note ? qs(*note) : QString());
      const std::optional<std::string> error =
          ReaderDownloadOffer::shownError(supply, model_.downloadError());
      downloadError_->setVisible(error.has_value());
      downloadError_->setText(error ? qs(*error) : QString());
      break;
    }
  }
}

// ---- Folders ----

QWidget* SettingsView::foldersTab() {
  Page page = makePage(this);
  QVBoxLayout* folders = section(page, "Watched folders");
  QWidget* box = folders->parentWidget();
  watching_ = new QCheckBox("Add new scans from these folders automatically", box);
  watching_->setObjectName("watchingEnabled");
  folders->addWidget(watching_);
  // Each toggle writes straight to the model; updateFolders blocks this signal when it syncs the
  // box from the model.
  connect(watching_, &QCheckBox::toggled, this, [this](bool on) { model_.setWatchingEnabled(on); });
  noFolders_ = namedCaption(
      "No folders yet. Add the folder your scanner saves into and new scans appear in your "
      "library by themselves.",
      box, "noFolders");
  folders->addWidget(noFolders_);
  // Holds one row per watched folder; updateFolders rebuilds it whenever the watch settings
  // change.
  folderRows_ = new QVBoxLayout;
  folderRows_->setSpacing(6);
  folders->addLayout(folderRows_);
  QPushButton* add = button(box, "Add Folder\u2026", "addFolder");
  folders->addWidget(add);
  connect(add, &QPushButton::clicked, this, [this] { model_.addWatchedFolder(); });
  page.sections->addStretch(1);
  return page.scroll;
}

void SettingsView::updateFolders() {
  const WatchSettings& watch = model_.watch();
  // The box changes only when it disagrees with the model, and the blocker keeps that change from
  // calling setWatchingEnabled again.
  if (watching_->isChecked() != watch.enabled) {
    const QSignalBlocker quiet(watching_);
    watching_->setChecked(watch.enabled);
  }
  noFolders_->setVisible(watch.folders.empty());
  // Old rows leave the window at once and are deleted later: the button of
  // one of them may be what called this.
  while (QLayoutItem* item = folderRows_->takeAt(0)) {
    if (QWidget* row = item->widget()) {
      row->hide();
      row->setParent(nullptr);
      row->deleteLater();
    }
    // Deletes only the layout item; the row widget is deleted later.
    delete item;
  }
  // The rows are parented to the section's group box, which is also the parent of the caption.
  QWidget* box = noFolders_->parentWidget();
  // The theme icons are looked up once per rebuild; a missing folder icon leaves the icon label
  // blank, and a missing minus icon falls back to a text minus sign.
  const QIcon folderIcon = QIcon::fromTheme("folder");
  const QIcon minusIcon = QIcon::fromTheme("list-remove");
  for (const std::string& folder : watch.folders) {
    auto* row = new QWidget(box);
    row->setObjectName("folderRow");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    auto* icon = new QLabel(row);
    if (!folderIcon.isNull()) icon->setPixmap(folderIcon.pixmap(16, 16));
    line->addWidget(icon);
    auto* path = new PanelStyle::ClampedText(qs(folder), 1, Qt::ElideMiddle, row);
    path->setObjectName("folderPath");
    line->addWidget(path, 1);
    auto* remove = new QToolButton(row);
    remove->setObjectName("removeFolder");
    remove->setAutoRaise(true);
    if (!minusIcon.isNull()) {
      remove->setIcon(minusIcon);
    } else {
      remove->setText(QStringLiteral("\u2212"));
    }
    remove->setToolTip("Stop watching this folder. Scans already added stay.");
    line->addWidget(remove);
    // The folder is captured by value, so the button still names its folder after watch.folders
    // changes or the rows are rebuilt.
    connect(remove, &QToolButton::clicked, this, [this, folder] { model_.removeWatchedFolder(folder); });
    folderRows_->addWidget(row);
  }
}

// ---- Backup ----

QWidget* SettingsView::backupTab() {
  Page page = makePage(this);
  QVBoxLayout* backup = section(page, "Backup");
  QWidget* box = backup->parentWidget();
  QPushButton* now = button(box, "Back Up Now\u2026", "backUpNow");
  backup->addWidget(now);
  connect(now, &QPushButton::clicked, this, [this] { model_.backUpNow(); });
  QPushButton* restore = button(box, "Restore from Backup\u2026", "restoreFromBackup");
  backup->addWidget(restore);
  connect(restore, &QPushButton::clicked, this, [this] { model_.restoreFromBackup(); });

  // Shown only while the model reports a staged restore.
  restoreWaiting_ = new QWidget(box);
  restoreWaiting_->setObjectName("restoreWaiting");
  auto* waiting = new QHBoxLayout(restoreWaiting_);
  waiting->setContentsMargins(0, 0, 0, 0);
  waiting->addWidget(
      PanelStyle::caption("A restore is waiting. Quit and reopen Quorvel Ink to finish it.", restoreWaiting_),
      1);
  QPushButton* cancel = button(restoreWaiting_, "Cancel Restore", "cancelRestore", true);
  waiting->addWidget(cancel);
  backup->addWidget(restoreWaiting_);
  connect(cancel, &QPushButton::clicked, this, [this] {
    model_.cancelRestore();
    // Said only when the staged restore is really gone: one that could not
    // be removed still happens at the next launch.
    if (!model_.restoreStaged()) model_.setNotice("Restore cancelled. Nothing was changed.");
  });

  // Starts empty and hidden once updateNotice runs; it holds whatever notice the model has set.
  notice_ = namedCaption(QString(), box, "backupNotice");
  backup->addWidget(notice_);
  backup->addWidget(PanelStyle::caption(
      "A backup holds your transcriptions, people, dates, notes and thumbnails. It doesn't copy "
      "the scan files themselves; keep those backed up the way you already do. Backups open on "
      "every computer with Quorvel Ink.",
      box));

  QVBoxLayout* automatic = section(page, "Automatic");
  QWidget* autoBox = automatic->parentWidget();
  lastBackup_ = valueRow(automatic, "Last automatic backup", QString(), "lastAutomaticBackup");
  automatic->addWidget(PanelStyle::caption(
      "Once a week Quorvel Ink keeps a small backup in its own folder, and holds on to the newest "
      "four.",
      autoBox));
  QPushButton* showBackups = button(autoBox, "Show Backups in File Manager", "showBackups", true);
  automatic->addWidget(showBackups);
  connect(showBackups, &QPushButton::clicked, this, [this] {
    const std::string folder = QuorvelPaths::backupDir();
    std::error_code ignored;  // the folder is opened even when it could not be made
    // The error_code overload does not throw, so a failure to create the folder does not stop the
    // folder from being opened.
    std::filesystem::create_directories(folder, ignored);
    model_.desktop().openFolder(folder);
  });
  page.sections->addStretch(1);
  return page.scroll;
}

void SettingsView::updateBackup() {
  restoreWaiting_->setVisible(model_.restoreStaged());
  // Lists the automatic backups afresh on each call, using the default locale for the date and
  // time.
  lastBackup_->setText(qs(lastBackupText(BackupService::listAutomatic(), QLocale())));
}

void SettingsView::updateNotice() {
  const std::optional<std::string>& notice = model_.notice();
  // Hidden when the model has no notice, so the empty label takes no space.
  notice_->setVisible(notice.has_value());
  notice_->setText(notice ? qs(*notice) : QString());
}

}  // namespace quorvel::app
