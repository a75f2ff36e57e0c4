// The settings window: its rules as tables, each tab's wiring to the model,
// and the reader installed from a local manifest, paused and resumed from the
// handwriting tab.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/app_model.h"
#include "app/main_window.h"
#include "app/panel_style.h"
#include "app/settings_view.h"
#include "app_test_support.h"
#include "core/backup_service.h"
#include "core/folder_watcher.h"
#include "core/handwriting_engine.h"
#include "core/model_delivery.h"
#include "core/paths.h"
#include "http_test_server.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using app::AppModel;
using app::SettingsView;
using State = SettingsView::ReaderState;

// ---- Pure rules ----

TEST(SettingsRulesTest, ReaderStateAndTexts) {
  // Being installed outranks a running download: installed with or without a download is
  // installed, and only a reader that is not installed can count as downloading.
  EXPECT_EQ(SettingsView::readerState(true, true), State::installed);
  EXPECT_EQ(SettingsView::readerState(true, false), State::installed);
  EXPECT_EQ(SettingsView::readerState(false, true), State::downloading);
  EXPECT_EQ(SettingsView::readerState(false, false), State::notInstalled);

  struct Case {
    std::int64_t eta;
    std::string text;
  };
  // Zero and negative estimates drop the time suffix. 1 is shown in seconds. 125 seconds becomes
  // "2 min", so minutes are whole minutes rounded down (125 / 60 = 2.08).
  for (const Case& c : std::vector<Case>{{0, "Model 1 of 3"},
                                         {-4, "Model 1 of 3"},
                                         {1, "Model 1 of 3 · 1 s left"},
                                         {125, "Model 1 of 3 · 2 min left"}}) {
    DownloadProgress progress;
    progress.message = "Model 1 of 3";
    progress.etaSeconds = c.eta;
    EXPECT_EQ(SettingsView::progressText(progress), c.text) << c.eta;
  }
  EXPECT_EQ(SettingsView::readerStatusText(true), "Download paused");
  EXPECT_EQ(SettingsView::readerStatusText(false), "Not installed");
  // The size of the files on disk, not of a download.
  EXPECT_EQ(SettingsView::removeNote(17 * 1048576),
            "Removing it frees about 17 MB. Text it has already read stays in your archive.");
  // 17 × 1048576 bytes reads as "17 MB", so a megabyte here is 1048576 bytes. Likewise 3328599654
  // / 1073741824 ≈ 3.1, which is why this value reads as "3.1 GB".
  EXPECT_EQ(SettingsView::removeNote(3328599654),
            "Removing it frees about 3.1 GB. Text it has already read stays in your archive.");
  // Counts are printed as bare digits, with no thousands separator, in this expectation.
  EXPECT_EQ(SettingsView::countText(1200), "1200");
  EXPECT_EQ(SettingsView::countText(0), "0");
}

TEST(SettingsRulesTest, TheDownloadButtonOffersOnlyWhatCanBeFetched) {
  using Kind = app::ReaderDownloadOffer::Supply::Kind;
  struct Case {
    bool paused;
    Kind kind;
    std::optional<std::string> want;
  };
  // Kind::nothing never gets a button title, paused or not. Both other kinds say "Resume Download"
  // once paused, whatever they would fetch.
  const std::vector<Case> cases = {
      {false, Kind::nothing, std::nullopt},  // no server on PATH: nothing to download yet
      {true, Kind::nothing, std::nullopt},
      {false, Kind::modelFiles, "Download the Model Files (3.1 GB)"},
      {true, Kind::modelFiles, "Resume Download"},
      {false, Kind::reader, "Download (3.1 GB)"},
      {true, Kind::reader, "Resume Download"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SettingsView::downloadButtonTitle(c.paused, c.kind), c.want)
        << c.paused << " " << static_cast<int>(c.kind);
}

// The first entry of the list is taken as the newest backup. An empty list reads "None yet".
TEST(SettingsRulesTest, LastAutomaticBackup) {
  const QLocale us(QLocale::English, QLocale::UnitedStates);
  EXPECT_EQ(SettingsView::lastBackupText({}, us), "None yet");
  BackupInfo newest;
  // created is held in microseconds, so the milliseconds from QDateTime are multiplied by 1000.
  newest.created = QDateTime(QDate(2026, 3, 9), QTime(14, 5)).toMSecsSinceEpoch() * 1000;
  BackupInfo older;
  older.created = QDateTime(QDate(2025, 1, 2), QTime(9, 0)).toMSecsSinceEpoch() * 1000;
  // The space before "PM" differs between locale data versions.
  const std::string american = SettingsView::lastBackupText({newest, older}, us);
  // rfind with position 0 is a prefix test. Together with the "PM" suffix check, it leaves the
  // separator before "PM" unchecked.
  EXPECT_EQ(american.rfind("Mar 9, 2026, 2:05", 0), 0u) << american;
  EXPECT_EQ(american.substr(american.size() - 2), "PM") << american;
  const QLocale german(QLocale::German, QLocale::Germany);
  // German puts the day first with a period and writes the time on a 24-hour clock.
  EXPECT_EQ(SettingsView::lastBackupText({newest}, german), "9. März 2026, 14:05");
}

// ---- The window ----

class Settings : public ::testing::Test {
 protected:
  // Looks a widget up by object name and records a test failure when it is absent. The lookup
  // reaches children of every depth, so names must be unique in the window.
  template <class T>
  T* child(const char* name) {
    T* found = view->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  QString text(const char* name) { return child<QLabel>(name)->text(); }
  // Assigning a new view destroys any earlier one first, so a test can reopen the window to see
  // state it builds only at construction.
  void open(AppModel& model) {
    view = std::make_unique<SettingsView>(model);
    view->show();
  }

  // The fixture supplies the model through make() and records what the fake panels and desktop
  // were asked to do.
  ModelFixture f;
  std::unique_ptr<SettingsView> view;
};

TEST_F(Settings, ArchiveTabCountsFolderAndIndex) {
  AppModel& model = f.make();
  TempDir scans;
  writeScan(scans.file("a.png"), 61);
  writeScan(scans.file("b.png"), 62);
  model.importPaths({scans.path()});
  ASSERT_TRUE(waitUntil([&] { return model.stats().transcribed == 2; }));
  open(model);
  // The window opens at a fixed size, as a top-level window rather than embedded.
  EXPECT_EQ(view->size(), QSize(560, 520));
  EXPECT_TRUE(view->isWindow());
  // The reload counter is read before a hide and show to prove that showing alone starts another
  // reload.
  const int reloads = model.reloadsStarted();
  view->hide();
  view->show();  // every showing reloads
  EXPECT_GT(model.reloadsStarted(), reloads);
  // The labels are read only after the reload has finished, since the counts come from it.
  f.reloadAndWait();
  EXPECT_EQ(text("scansCount"), "2");
  EXPECT_EQ(text("withTextCount"), "2");
  EXPECT_EQ(text("peopleCount"), "0");
  EXPECT_EQ(text("printedReader"), "Tesseract · automatic");
  EXPECT_EQ(text("dataFolder").toStdString(), QuorvelPaths::dataRoot());

  // The data folder is opened as a folder, never revealed as a selected file.
  child<QPushButton>("showDataFolder")->click();
  EXPECT_EQ(f.desktop.folders, std::vector<std::string>{QuorvelPaths::dataRoot()});
  EXPECT_TRUE(f.desktop.revealed.empty());

  // While the index rebuilds, the button is disabled and the "rebuilding" label shows. Both revert
  // once the model reports the rebuild done.
  auto* rebuild = child<QPushButton>("rebuildIndex");
  EXPECT_FALSE(child<QLabel>("rebuildingIndex")->isVisible());
  rebuild->click();
  EXPECT_TRUE(model.rebuildingIndex());
  EXPECT_FALSE(rebuild->isEnabled());
  EXPECT_TRUE(child<QLabel>("rebuildingIndex")->isVisible());
  ASSERT_TRUE(waitUntil([&] { return !model.rebuildingIndex(); }));
  EXPECT_TRUE(rebuild->isEnabled());
  EXPECT_FALSE(child<QLabel>("rebuildingIndex")->isVisible());

  // A queued empty answer plays a cancelled save. Only the proposed file name is checked.
  f.panels.saveAnswers.push_back(std::nullopt);
  child<QPushButton>("exportGedcom")->click();
  ASSERT_EQ(f.panels.saveRequests.size(), 1u);
  EXPECT_EQ(f.panels.saveRequests[0].second, "Quorvel Ink.ged");
}

// A tab change made by the model moves the widget, and a click on the widget updates the model.
TEST_F(Settings, TheTabIsTheModelsBothWays) {
  AppModel& model = f.make();
  open(model);
  auto* tabs = child<QTabWidget>("settingsTabs");
  EXPECT_EQ(tabs->count(), 4);
  EXPECT_EQ(tabs->tabText(0), "Archive");
  EXPECT_EQ(tabs->tabText(3), "Backup");
  EXPECT_EQ(tabs->currentIndex(), 0);
  // Set from the model side; the widget must follow without a signal from the tab bar.
  model.setSettingsTab(2);
  EXPECT_EQ(tabs->currentIndex(), 2);
  tabs->setCurrentIndex(3);
  EXPECT_EQ(model.settingsTab(), 3);
  // A window opened again shows the tab last chosen.
  view.reset();
  open(model);
  EXPECT_EQ(child<QTabWidget>("settingsTabs")->currentIndex(), 3);
}

// With the desktop's icon theme (Debian's has only the symbolic form of some
// names), every tab has its icon.
TEST_F(Settings, EveryTabHasAnIconFromTheDesktopTheme) {
  // Icons are set up before the theme is probed. Without a theme the test is skipped rather than
  // failed.
  app::setUpIcons();
  if (!QIcon::hasThemeIcon("folder")) GTEST_SKIP() << "no icon theme installed";
  AppModel& model = f.make();
  open(model);
  auto* tabs = child<QTabWidget>("settingsTabs");
  for (int i = 0; i < tabs->count(); ++i) {
    EXPECT_FALSE(tabs->tabIcon(i).isNull()) << tabs->tabText(i).toStdString();
  }
}

TEST_F(Settings, HandwritingTabFollowsTheReaderState) {
  // The manifest points at a loopback address the test expects to fail, so the download ends in an
  // error.
  setenv("QUORVEL_MANIFEST_URL", "https://127.0.0.1:1/manifest.json", 1);
  AppModel& model = f.make();
  open(model);
  child<QTabWidget>("settingsTabs")->setCurrentIndex(1);
  EXPECT_EQ(text("readerStatus"), "Not installed");
  EXPECT_EQ(child<QPushButton>("startDownload")->text(), "Download (3.1 GB)");
  EXPECT_FALSE(child<QLabel>("downloadError")->isVisible());
  // Before any attempt, neither the error nor the pause button shows.
  EXPECT_FALSE(child<QPushButton>("pauseDownload")->isVisible());

  // A failed download: its error in red, only in the not-installed rows.
  child<QPushButton>("startDownload")->click();
  EXPECT_TRUE(child<QProgressBar>("downloadProgress")->isVisible());
  EXPECT_TRUE(child<QPushButton>("pauseDownload")->isVisible());
  // While downloading, the progress rows replace the status label.
  EXPECT_FALSE(child<QLabel>("readerStatus")->isVisible());
  // Up to a minute is allowed for the failed download to finish.
  ASSERT_TRUE(waitUntil([&] { return !model.downloadRunning(); }, 60000));
  ASSERT_TRUE(model.downloadError());
  EXPECT_TRUE(child<QLabel>("downloadError")->isVisible());
  EXPECT_EQ(text("downloadError").toStdString(), *model.downloadError());
  // The error label's text colour comes from the shared panel style's red.
  EXPECT_EQ(child<QLabel>("downloadError")->palette().color(QPalette::WindowText), app::PanelStyle::red());

  child<QPushButton>("licenseLink")->click();
  EXPECT_EQ(f.desktop.urls, std::vector<std::string>{SettingsView::licenseUrl()});
  // The variable is removed so later tests start without it.
  unsetenv("QUORVEL_MANIFEST_URL");
}

TEST_F(Settings, HandwritingTabOffersTheInstallScriptThenTheModelFiles) {
  TempDir without, with;
  const std::string server = with.file("llama-server");
  // A fake server is copied into one folder. The other stays empty, so PATH can be pointed at
  // either.
  std::filesystem::copy_file(QUORVEL_TOOLS_DIR "/fake-llama-server", server);
  // PATH is saved first so it can be put back at the end; an unset PATH is saved as empty.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", without.path().c_str(), 1);
  unsetenv("QUORVEL_MANIFEST_URL");
  AppModel& model = f.make();
  open(model);
  child<QTabWidget>("settingsTabs")->setCurrentIndex(1);
  // No llama-server: the install script, and no download that cannot start.
  EXPECT_TRUE(child<QLabel>("readerMissing")->isVisible());
  EXPECT_EQ(text("readerMissing").toStdString(),
            ModelDownloader::noServerSentence() +
                " Then its two model files (3.1 GB) can be downloaded here.");
  // The sentence must not mention "distribution".
  EXPECT_EQ(text("readerMissing").indexOf("distribution"), -1);
  EXPECT_FALSE(child<QPushButton>("startDownload")->isVisible());
  // With llama-server on PATH the download fetches the model files for it.
  setenv("PATH", with.path().c_str(), 1);
  // The view is rebuilt after PATH changes, since the tab decides at construction what it offers.
  view.reset();
  open(model);
  child<QTabWidget>("settingsTabs")->setCurrentIndex(1);
  EXPECT_EQ(text("readerMissing").toStdString(),
            "The download fetches the reader's two model files (3.1 GB) for the llama-server at " +
                server + ".");
  EXPECT_TRUE(child<QPushButton>("startDownload")->isVisible());
  EXPECT_EQ(child<QPushButton>("startDownload")->text(), "Download the Model Files (3.1 GB)");
  setenv("PATH", path.c_str(), 1);
}

TEST_F(Settings, HandwritingTabPausedAndInstalled) {
  {
    // A leftover partial model file plus the pause marker make the new model start in the paused
    // state.
    setenv("QUORVEL_MANIFEST_URL", "https://127.0.0.1:1/manifest.json", 1);  // a server to get
    QuorvelPaths::ensureCreated();
    writeFile(QuorvelPaths::modelDir() + "/pack/model.gguf.partial", "half");
    writeFile(AppModel::pauseMarkerPath(), "");
    AppModel& model = f.make();
    open(model);
    EXPECT_EQ(text("readerStatus"), "Download paused");
    EXPECT_EQ(child<QPushButton>("startDownload")->text(), "Resume Download");
    // The view is destroyed before the model it was built on, then the model is reset so the next
    // make() starts fresh.
    view.reset();
    f.model.reset();
    unsetenv("QUORVEL_MANIFEST_URL");
  }
  installStandInReader("{}");
  AppModel& model = f.make();
  ASSERT_TRUE(model.readerInstalled());
  open(model);
  child<QTabWidget>("settingsTabs")->setCurrentIndex(1);
  EXPECT_TRUE(child<QLabel>("readerInstalledStatus")->isVisible());
  EXPECT_EQ(text("readerInstalledStatus"), "Installed");
  // The engine line shows the handwriting engine's own status string.
  EXPECT_EQ(text("engineStatus").toStdString(), model.handwriting().status());
  // What removing frees is what the reader's files take on disk.
  EXPECT_EQ(text("removeNote").toStdString(),
            SettingsView::removeNote(ModelDownloader::installedBytes()));
  // The note must not quote the download size, only the installed size.
  EXPECT_EQ(text("removeNote").indexOf(QString::fromStdString(app::ReaderDownloadOffer::sizeText())), -1);
  EXPECT_FALSE(child<QLabel>("readerStatus")->isVisible());
  // Removing acts at once and the tab turns to the not-installed rows.
  child<QPushButton>("removeReader")->click();
  // Removal finishes in the background, so the test waits up to 20 seconds.
  ASSERT_TRUE(waitUntil([&] { return !model.readerInstalled(); }, 20000));
  EXPECT_TRUE(child<QLabel>("readerStatus")->isVisible());
  EXPECT_FALSE(child<QLabel>("readerInstalledStatus")->isVisible());
}

// Mended fault: with the model gone, the sidebar told to download the
// reader again while this tab said "Installed" and offered no download, and
// putting the model back went unnoticed. The tab says what the sidebar says,
// in the reader's true state, and a mend is seen within seconds.
TEST_F(Settings, TheReaderTabSaysWhatTheSidebarSaysAndSeesTheMend) {
  installStandInReader("{}");
  AppModel& model = f.make();
  ASSERT_TRUE(model.readerInstalled());
  TempDir scans;
  writeScan(scans.file("Letter.png"));
  model.importPaths({scans.path()});
  ASSERT_TRUE(waitUntil([&] { return model.items().size() == 1; }));
  open(model);
  child<QTabWidget>("settingsTabs")->setCurrentIndex(1);
  EXPECT_FALSE(child<QLabel>("readerProblem")->isVisible());

  const std::string file = QuorvelPaths::dataRoot() + "/stand-in/model.gguf";
  std::filesystem::rename(file, file + ".away");
  // Asking for a read is what makes the queue notice the missing file and pause.
  model.readHandwriting({model.items()[0].id});
  ASSERT_TRUE(waitUntil([&] { return model.queue().paused.has_value(); }));
  EXPECT_EQ(*model.queue().paused,
            "The handwriting model file model.gguf isn't there. The pages stay queued and are read once the reader "
            "starts. To mend it, download the handwriting reader again in Settings.");
  // The problem label appears once the view catches up with the paused queue, and it repeats the
  // queue's message word for word.
  ASSERT_TRUE(waitUntil([&] { return child<QLabel>("readerProblem")->isVisible(); }));
  EXPECT_EQ(text("readerProblem").toStdString(), *model.queue().paused);
  EXPECT_FALSE(model.readerInstalled());
  EXPECT_TRUE(child<QLabel>("readerStatus")->isVisible());
  EXPECT_FALSE(child<QLabel>("readerInstalledStatus")->isVisible());

  // Putting the file back must unpause the queue on its own. The queue draining within 5 seconds
  // is the proof.
  std::filesystem::rename(file + ".away", file);
  const auto mended = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntil([&] { return !model.queue().isBusy(); }, 20000));
  EXPECT_LT(std::chrono::steady_clock::now() - mended, std::chrono::seconds(5));
  EXPECT_TRUE(model.readerInstalled());
  EXPECT_FALSE(child<QLabel>("readerProblem")->isVisible());
  EXPECT_TRUE(child<QLabel>("readerInstalledStatus")->isVisible());
}

TEST_F(Settings, FoldersTabAddsSwitchesAndRemoves) {
  AppModel& model = f.make();
  open(model);
  child<QTabWidget>("settingsTabs")->setCurrentIndex(2);
  EXPECT_TRUE(child<QLabel>("noFolders")->isVisible());
  TempDir one, two;
  // The queued answer chooses two folders at once, so one click adds both rows.
  f.panels.openAnswers.push_back({one.path(), two.path()});
  child<QPushButton>("addFolder")->click();
  pump(20);
  EXPECT_FALSE(child<QLabel>("noFolders")->isVisible());
  QList<QWidget*> rows = view->findChildren<QWidget*>("folderRow");
  // Only visible rows count; hidden rows may remain among the children.
  rows.removeIf([](QWidget* row) { return !row->isVisible(); });
  ASSERT_EQ(rows.size(), 2);
  auto* path = rows[0]->findChild<app::PanelStyle::ClampedText*>("folderPath");
  EXPECT_EQ(path->text().toStdString(), one.path());

  auto* watching = child<QCheckBox>("watchingEnabled");
  const bool was = model.watch().enabled;
  EXPECT_EQ(watching->isChecked(), was);
  watching->click();
  EXPECT_EQ(model.watch().enabled, !was);
  // The toggle is written through to stored settings, with the folder list alongside.
  const WatchSettings stored = WatchSettings::load();
  EXPECT_EQ(stored.enabled, !was);
  EXPECT_EQ(stored.folders, (std::vector<std::string>{one.path(), two.path()}));

  auto* remove = rows[0]->findChild<QToolButton*>("removeFolder");
  EXPECT_EQ(remove->toolTip(), "Stop watching this folder. Scans already added stay.");
  remove->click();
  // Removing the first row drops its folder from the model at once. The row count is checked only
  // after events run.
  EXPECT_EQ(model.watch().folders, std::vector<std::string>{two.path()});
  pump(20);
  rows = view->findChildren<QWidget*>("folderRow");
  rows.removeIf([](QWidget* row) { return !row->isVisible(); });
  EXPECT_EQ(rows.size(), 1);
}

TEST_F(Settings, BackupTabBacksUpStagesAndCancelsARestore) {
  AppModel& model = f.make();
  TempDir scans;
  writeScan(scans.file("a.png"), 63);
  model.importPaths({scans.path()});
  ASSERT_TRUE(waitUntil([&] { return model.stats().transcribed == 1; }));
  open(model);
  child<QTabWidget>("settingsTabs")->setCurrentIndex(3);
  EXPECT_EQ(text("lastAutomaticBackup"), "None yet");
  EXPECT_FALSE(child<QWidget>("restoreWaiting")->isVisible());

  TempDir out;
  const std::string file = out.file("archive." + std::string(BackupService::fileExtension));
  // The save panel answers with this path, so "Back up now" writes there.
  f.panels.saveAnswers.push_back(file);
  child<QPushButton>("backUpNow")->click();
  // The backup finishes asynchronously; its notice starting with "Backup saved" marks completion.
  ASSERT_TRUE(waitUntil([&] { return model.notice() && model.notice()->rfind("Backup saved", 0) == 0; }));
  EXPECT_TRUE(child<QLabel>("backupNotice")->isVisible());
  EXPECT_EQ(text("backupNotice").toStdString(), *model.notice());

  // The same file is offered to the restore panel. A staged restore waits rather than applying.
  f.panels.openAnswers.push_back({file});
  child<QPushButton>("restoreFromBackup")->click();
  ASSERT_TRUE(waitUntil([&] { return model.restoreStaged(); })) << model.notice().value_or("");
  EXPECT_TRUE(child<QWidget>("restoreWaiting")->isVisible());
  // Cancelling acts at once: nothing is staged, and the notice says so.
  child<QPushButton>("cancelRestore")->click();
  EXPECT_FALSE(model.restoreStaged());
  EXPECT_FALSE(child<QWidget>("restoreWaiting")->isVisible());
  EXPECT_EQ(model.notice(), "Restore cancelled. Nothing was changed.");
  EXPECT_EQ(text("backupNotice"), "Restore cancelled. Nothing was changed.");

  // An automatic backup shows its time once the tab is drawn again.
  ASSERT_TRUE(BackupService::autoBackupIfDue(model.catalog(), AppModel::version()));
  // Switching away and back redraws the backup tab, which rereads the last backup time.
  child<QTabWidget>("settingsTabs")->setCurrentIndex(0);
  child<QTabWidget>("settingsTabs")->setCurrentIndex(3);
  EXPECT_NE(text("lastAutomaticBackup"), "None yet");

  // With the backup folder deleted, "Show backups" must create it before asking the desktop to
  // open it.
  fs::remove_all(QuorvelPaths::backupDir());
  child<QPushButton>("showBackups")->click();
  EXPECT_TRUE(fs::is_directory(QuorvelPaths::backupDir()));
  EXPECT_EQ(f.desktop.folders.back(), QuorvelPaths::backupDir());
}

// ---- The reader from a local manifest ----

TEST(SettingsReaderTest, InstallsPausesAndResumesFromTheHandwritingTab) {
  // The projector stalls on its first request, so the download can be paused halfway.
  LocalReader reader({"fine"}, true);

  {
    ModelFixture f;
    AppModel& app = f.make();
    SettingsView view(app);
    view.show();
    auto* tabs = view.findChild<QTabWidget*>("settingsTabs");
    tabs->setCurrentIndex(1);
    view.findChild<QPushButton*>("startDownload")->click();
    // The test waits until at least 500 bytes of partial download exist, so the pause lands
    // mid-download.
    ASSERT_TRUE(waitUntil([&] { return ModelDownloader::partialBytes() >= 500; }, 60000));
    EXPECT_TRUE(view.findChild<QProgressBar*>("downloadProgress")->isVisible());
    view.findChild<QPushButton*>("pauseDownload")->click();
    ASSERT_TRUE(waitUntil([&] { return !app.downloadRunning(); }, 20000));
    // The pause leaves the download in the paused state, not failed.
    EXPECT_TRUE(app.downloadPaused());
    EXPECT_EQ(view.findChild<QLabel*>("readerStatus")->text(), "Download paused");
    auto* resume = view.findChild<QPushButton*>("startDownload");
    EXPECT_EQ(resume->text(), "Resume Download");
    resume->click();
    ASSERT_TRUE(waitUntil([&] { return !app.downloadRunning(); }, 60000));
    ASSERT_FALSE(app.downloadError()) << *app.downloadError();
    EXPECT_TRUE(app.readerInstalled());
    EXPECT_TRUE(view.findChild<QLabel*>("readerInstalledStatus")->isVisible());
    // The second projector request resumed where the first stopped.
    const std::vector<RecordedRequest> requests = reader.secure().requests("/mmproj.gguf");
    ASSERT_GE(requests.size(), 2u);
    EXPECT_TRUE(requests.back().header("range").has_value());
  }
}

}  // namespace
}  // namespace quorvel::testing
