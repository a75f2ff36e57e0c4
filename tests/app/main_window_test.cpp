// The main window: drops, the question panel's button and command, the
// start-up alert, the undo command, navigation by the model's path, the
// keepsake sheet and the one settings window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTest>
#include <QTextDocument>
#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>

#include "app/app_model.h"
#include "app/ask_view.h"
#include "app/components.h"
#include "app/detail_view.h"
#include "app/keepsake_view.h"
#include "app/library_view.h"
#include "app/main_window.h"
#include "app/seams.h"
#include "app/settings_view.h"
#include "app/window_list.h"
#include "app_test_support.h"
#include "small_disk.h"
#include "core/paths.h"

// Sizes in failures as 900x640.
static void PrintTo(const QSize& size, std::ostream* out) { *out << size.width() << "x" << size.height(); }

using namespace quorvel;
using namespace quorvel::app;
using namespace quorvel::testing;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<QMimeData> files(const std::vector<std::string>& paths) {
  auto data = std::make_unique<QMimeData>();
  QList<QUrl> urls;
  for (const std::string& path : paths) urls << QUrl::fromLocalFile(QString::fromStdString(path));
  data->setUrls(urls);
  return data;
}

// Sends a drag entering the widget and then, when `drop`, dropping there; true when the entry was accepted.
bool drag(QWidget* target, const QMimeData* data, bool drop) {
  const QPoint at = target->rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, data, Qt::LeftButton, {});
  QApplication::sendEvent(target, &enter);
  const bool accepted = enter.isAccepted();
  if (drop && accepted) {
    QDropEvent dropped(QPointF(at), Qt::CopyAction, data, Qt::LeftButton, {});
    QApplication::sendEvent(target, &dropped);
  }
  return accepted;
}

QAction* command(MainWindow& window, const char* name) { return window.findChild<QAction*>(name); }

}  // namespace

TEST(DropPathsTest, OnlyLocalFilesInTheirOrder) {
  auto local = files({"/scans/b.png", "/scans/a.png", "/scans/box/"});
  EXPECT_EQ(droppedPaths(local.get()), (std::vector<std::string>{"/scans/b.png", "/scans/a.png", "/scans/box/"}));
  QMimeData mixed;
  mixed.setUrls({QUrl("https://example.org/a.png"), QUrl::fromLocalFile("/scans/c.png")});
  EXPECT_EQ(droppedPaths(&mixed), std::vector<std::string>{"/scans/c.png"});
  QMimeData remote;
  remote.setUrls({QUrl("https://example.org/a.png")});
  EXPECT_TRUE(droppedPaths(&remote).empty());
  QMimeData text;
  text.setText("/scans/a.png");
  EXPECT_TRUE(droppedPaths(&text).empty());
  EXPECT_TRUE(droppedPaths(nullptr).empty());
}

TEST(MainWindowTest, DropsAddFilesEvenOverTheSearchFieldAndRefusePlainText) {
  ModelFixture fixture;
  AppModel& model = fixture.make();
  MainWindow window(model);
  window.show();
  TempDir scans;
  std::vector<std::string> paths;
  for (int i = 1; i <= 3; ++i) {
    paths.push_back(scans.file("page" + std::to_string(i) + ".png"));
    writeScan(paths.back(), 60 + i);
  }

  // Plain text is not taken, and shows no overlay.
  QMimeData text;
  text.setText("hello");
  EXPECT_FALSE(drag(window.library()->grid()->viewport(), &text, false));
  EXPECT_FALSE(window.dropOverlayShown());

  // A file drag shows the overlay; leaving hides it without anything else.
  auto data = files(paths);
  auto* search = window.findChild<QLineEdit*>("searchField");
  ASSERT_TRUE(drag(search, data.get(), false));
  EXPECT_TRUE(window.dropOverlayShown());
  QDragLeaveEvent leave;
  QApplication::sendEvent(search, &leave);
  EXPECT_FALSE(window.dropOverlayShown());
  EXPECT_EQ(model.importMessage(), std::nullopt);

  // Dropped on the search field, the files go to the archive, not into the field.
  ASSERT_TRUE(drag(search, data.get(), true));
  EXPECT_FALSE(window.dropOverlayShown());
  EXPECT_TRUE(search->text().isEmpty());
  ASSERT_TRUE(waitUntil([&] { return model.items().size() == 3; }));
  std::set<std::string> added;
  for (const ArchiveItem& item : model.items()) added.insert(item.path);
  EXPECT_EQ(added, std::set<std::string>(paths.begin(), paths.end()));
}

TEST(MainWindowTest, AskButtonTogglesAndTheCommandOpens) {
  ModelFixture fixture;
  AppModel& model = fixture.make();
  MainWindow window(model);
  window.show();
  QAction* button = window.findChild<QAction*>("askButton");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->toolTip(), "Ask your letters a question (Ctrl+Shift+A)");
  EXPECT_EQ(window.askPanel(), nullptr);
  button->trigger();
  EXPECT_TRUE(model.showAsk());
  ASSERT_NE(window.askPanel(), nullptr);
  EXPECT_GE(window.askPanel()->parentWidget()->width(), 320);
  button->trigger();
  EXPECT_FALSE(model.showAsk());
  EXPECT_EQ(window.askPanel(), nullptr);

  QAction* ask = command(window, "askCommand");
  EXPECT_EQ(ask->shortcut(), QKeySequence("Ctrl+Shift+A"));
  ask->trigger();
  ask->trigger();  // sets, never toggles
  EXPECT_TRUE(model.showAsk());
  button->trigger();
  EXPECT_FALSE(model.showAsk());
}

TEST(MainWindowTest, MenuCommandsAndTheUndoCommandsState) {
  ModelFixture fixture;
  AppModel& model = fixture.make();
  MainWindow window(model);
  struct Case {
    const char* name;
    const char* text;
    const char* keys;
  } cases[] = {
      {"addScansCommand", "Add Scans\u2026", "Ctrl+O"},
      {"makeBookCommand", "Make Keepsake Book\u2026", "Ctrl+Shift+B"},
      {"askCommand", "Ask Your Letters\u2026", "Ctrl+Shift+A"},
      {"exportGedcomCommand", "Export for Family Tree Programs (GEDCOM)\u2026", ""},
      {"backUpCommand", "Back Up Archive\u2026", ""},
      {"restoreCommand", "Restore from Backup\u2026", ""},
      {"quitCommand", "Quit", "Ctrl+Q"},
      {"undoRemoveCommand", "Undo Remove from Library", ""},
      {"settingsCommand", "Settings\u2026", "Ctrl+,"},
  };
  for (const Case& c : cases) {
    QAction* action = command(window, c.name);
    ASSERT_NE(action, nullptr) << c.name;
    EXPECT_EQ(action->text(), c.text);
    EXPECT_EQ(action->shortcut(), QKeySequence(c.keys)) << c.name;
  }
  command(window, "quitCommand")->trigger();
  EXPECT_EQ(fixture.desktop.quits, 1);
  command(window, "addScansCommand")->trigger();
  EXPECT_EQ(fixture.panels.openRequests.size(), 1u);

  QAction* undo = command(window, "undoRemoveCommand");
  EXPECT_FALSE(undo->isEnabled());
  TempDir scans;
  writeScan(scans.file("a.png"));
  model.importPaths({scans.path()});
  ASSERT_TRUE(waitUntil([&] { return model.items().size() == 1; }));
  model.remove({model.items()[0].id});
  ASSERT_TRUE(editsDone(model));
  EXPECT_TRUE(undo->isEnabled());
  undo->trigger();
  EXPECT_FALSE(undo->isEnabled());
  ASSERT_TRUE(waitUntil([&] { return model.items().size() == 1; }));
}

TEST(MainWindowTest, PathShowsAFreshDetailPageAndEmptyingItTheLibrary) {
  ModelFixture fixture;
  AppModel& model = fixture.make();
  MainWindow window(model);
  window.show();
  auto* pages = window.findChild<QStackedWidget*>("pages");
  EXPECT_EQ(pages->currentWidget(), window.library());
  EXPECT_FALSE(window.findChild<QAction*>("backAction")->isVisible());

  model.setPath({41});
  ASSERT_NE(window.detail(), nullptr);
  EXPECT_EQ(window.detail()->itemId(), 41);
  EXPECT_EQ(pages->currentWidget(), window.detail());
  EXPECT_FALSE(window.library()->addScansAction()->isVisible());
  QPointer<DetailView> first = window.detail();

  model.setPath({41, 42});
  ASSERT_NE(window.detail(), nullptr);
  EXPECT_EQ(window.detail()->itemId(), 42);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull());  // replaced, not reused

  window.findChild<QAction*>("backAction")->trigger();
  EXPECT_EQ(model.path(), std::vector<std::int64_t>{41});
  EXPECT_EQ(window.detail()->itemId(), 41);
  model.setPath({});
  EXPECT_EQ(window.detail(), nullptr);
  EXPECT_EQ(pages->currentWidget(), window.library());
}

// Opens the page of a scan "letter" in the window and makes the catalog refuse
// every write, so that what is typed there next cannot be saved.
std::int64_t openPageThatCannotSave(ModelFixture& fixture, MainWindow& window) {
  ArchiveItem item;
  item.path = fixture.root.path() + "/letter.png";
  item.fileName = "letter.png";
  item.sha256 = "letter";
  AppModel& model = *fixture.model;
  const std::int64_t id = model.catalog().addItem(item);
  window.show();
  model.setPath({id});
  model.catalog().db().exec("PRAGMA query_only=1");
  return id;
}

// Types `words` on the open page and saves them at once, which fails.
void typeWhatCannotBeSaved(MainWindow& window, AppModel& model, const char* words) {
  ASSERT_NE(window.detail(), nullptr);
  auto* editor = window.detail()->findChild<QPlainTextEdit*>("transcriptionEditor");
  editor->setFocus();
  QTest::keyClicks(editor, words);
  window.detail()->saveNow();
  ASSERT_TRUE(editsDone(model));
  ASSERT_TRUE(window.detail()->saveFailure());
}

// With what was typed on the open page not saved, going back, quitting and
// closing the window ask first; "Keep Editing" keeps the page, "Discard" lets go.
TEST(MainWindowTest, LeavingAPageWhoseTextCouldNotBeSavedAsksFirst) {
  ModelFixture fixture;
  AppModel& model = fixture.make();
  MainWindow window(model);
  const std::int64_t id = openPageThatCannotSave(fixture, window);
  DetailView* page = window.detail();
  ASSERT_NE(page, nullptr);
  auto* editor = page->findChild<QPlainTextEdit*>("transcriptionEditor");
  editor->setFocus();
  QTest::keyClicks(editor, "Dear Anna");

  // Quitting waits for the save, which does not land: the page asks, and
  // Escape (the first answer) keeps editing.
  command(window, "quitCommand")->trigger();
  ASSERT_TRUE(waitUntil([&] { return fixture.panels.chooseRequests.size() == 1; }));
  const FakePanels::Choice& quit = fixture.panels.chooseRequests[0];
  EXPECT_EQ(quit.title, "Your changes aren't saved");
  EXPECT_EQ(quit.message,
            "Your changes to \u201cletter\u201d couldn't be saved: catalog.db is write-protected, so nothing can be "
            "saved to it. Quit and Keep quits and keeps what you typed on this computer: it is back on its page the "
            "next time Quorvel Ink starts, and saved once the archive can take it. Discard throws it away: what you "
            "typed is then gone for good.");
  EXPECT_EQ(quit.buttons, (std::vector<std::string>{"Keep Editing", "Discard", "Quit and Keep"}));
  // Return quits without losing a word.
  EXPECT_EQ(quit.preferred, 2);
  EXPECT_EQ(fixture.desktop.quits, 0);

  fixture.panels.confirmAnswers = {false};
  window.findChild<QAction*>("backAction")->trigger();
  ASSERT_EQ(fixture.panels.confirmRequests.size(), 1u);
  // Going back closes the page only: no keeping is offered there.
  EXPECT_EQ(fixture.panels.confirmMessages[0],
            "Your changes to \u201cletter\u201d couldn't be saved: catalog.db is write-protected, so nothing can be "
            "saved to it. If you close the page now, what you typed is gone for good.");
  EXPECT_EQ(fixture.panels.confirmButtons[0], std::make_pair(std::string("Discard"), std::string("Keep Editing")));
  EXPECT_EQ(fixture.panels.confirmDefaults[0], app::Panels::Default::cancel);
  EXPECT_EQ(model.path(), std::vector<std::int64_t>{id});
  EXPECT_EQ(window.detail(), page);
  EXPECT_EQ(editor->toPlainText(), "Dear Anna");

  window.close();
  ASSERT_TRUE(waitUntil([&] { return fixture.panels.chooseRequests.size() == 2; }));
  EXPECT_TRUE(window.isVisible());

  fixture.panels.confirmAnswers = {true};
  window.findChild<QAction*>("backAction")->trigger();
  EXPECT_TRUE(model.path().empty());
  EXPECT_EQ(window.detail(), nullptr);
  ASSERT_TRUE(editsDone(model));
  EXPECT_TRUE(model.path().empty()) << "what was thrown away is not brought back";
  command(window, "quitCommand")->trigger();
  EXPECT_EQ(fixture.desktop.quits, 1);
  EXPECT_EQ(fixture.panels.chooseRequests.size(), 2u);
  EXPECT_EQ(fixture.panels.confirmRequests.size(), 2u);
}

// True when the kept file of the data folder holds the words.
bool keptOnDisk(const std::string& words) {
  return readFile(QuorvelPaths::dataRoot() + "/unsaved-edits.json").find(words) != std::string::npos;
}

// Mended faults: the words of a page whose save failed were only in memory
// until the program ended, and quitting as the notice told lost them (the
// question offered only Discard). From the failed save on they are on the
// disk, rewritten as the text changes; Quit and Keep quits and the next
// start brings them back on their page, saves them, and lets the file go.
TEST(MainWindowTest, QuittingFromAPageWhoseSaveFailedKeepsTheWords) {
  ModelFixture fixture;
  std::int64_t id = 0;
  {
    AppModel& model = fixture.make();
    MainWindow window(model);
    id = openPageThatCannotSave(fixture, window);
    ASSERT_NO_FATAL_FAILURE(typeWhatCannotBeSaved(window, model, "Dear Anna"));
    model.unsavedKeeper().flush();
    EXPECT_TRUE(keptOnDisk("Dear Anna"));
    // Typed while it cannot be saved: the file follows, before any save is tried.
    QTest::keyClicks(window.detail()->findChild<QPlainTextEdit*>("transcriptionEditor"), ", the roses");
    model.unsavedKeeper().flush();
    EXPECT_TRUE(keptOnDisk("Dear Anna, the roses"));

    fixture.panels.chooseAnswers = {2};
    command(window, "quitCommand")->trigger();
    ASSERT_TRUE(waitUntil([&] { return fixture.desktop.quits == 1; }));
    // The quit closes the window: it asks nothing more.
    window.close();
    ASSERT_TRUE(waitUntil([&] { return !window.isVisible(); }));
    EXPECT_EQ(fixture.panels.chooseRequests.size(), 1u);
    EXPECT_TRUE(fixture.panels.confirmRequests.empty());
  }
  fixture.model.reset();
  EXPECT_TRUE(keptOnDisk("Dear Anna, the roses"));

  AppModel& next = fixture.make();
  EXPECT_EQ(next.path(), std::vector<std::int64_t>{id});
  MainWindow window(next);
  window.show();
  ASSERT_NE(window.detail(), nullptr);
  EXPECT_EQ(window.detail()->findChild<QPlainTextEdit*>("transcriptionEditor")->toPlainText(), "Dear Anna, the roses");
  ASSERT_TRUE(waitUntil([&] { return !fs::exists(QuorvelPaths::dataRoot() + "/unsaved-edits.json"); }));
  ASSERT_TRUE(next.catalog().getTranscription(id).has_value());
  EXPECT_EQ(next.catalog().getTranscription(id)->text, "Dear Anna, the roses");
}

// Closing the window (the way quitting closes it too) while the page holds
// text that could not be saved: "Discard" closes it at once, the first time,
// and only then are the words gone from the disk.
TEST(MainWindowTest, DiscardingUnsavedTextClosesTheWindowAndDropsTheWords) {
  ModelFixture fixture;
  {
    AppModel& model = fixture.make();
    MainWindow window(model);
    openPageThatCannotSave(fixture, window);
    ASSERT_NO_FATAL_FAILURE(typeWhatCannotBeSaved(window, model, "Dear Anna"));

    fixture.panels.chooseAnswers = {1};
    command(window, "quitCommand")->trigger();
    ASSERT_TRUE(waitUntil([&] { return fixture.desktop.quits == 1; }));
    QApplication::closeAllWindows();
    EXPECT_TRUE(waitUntil([&] { return !window.isVisible(); }));
    model.unsavedKeeper().flush();
    EXPECT_FALSE(fs::exists(QuorvelPaths::dataRoot() + "/unsaved-edits.json"));
  }
  fixture.model.reset();
  AppModel& next = fixture.make();
  EXPECT_TRUE(next.path().empty());
  EXPECT_FALSE(next.notice().has_value());
}

// Mended fault: SIGTERM with text that could not be saved opened the question
// and waited on it for good (a logout then killed the program and the text was
// lost). Ending on a signal asks nothing, and the next start offers the text
// back on its page, where it is saved once it can be; its file stays until then.
TEST(MainWindowTest, EndingOnASignalKeepsUnsavedTextForTheNextStart) {
  ModelFixture fixture;
  std::int64_t id = 0;
  {
    AppModel& model = fixture.make();
    MainWindow window(model);
    id = openPageThatCannotSave(fixture, window);
    ASSERT_NO_FATAL_FAILURE(typeWhatCannotBeSaved(window, model, "Dear Anna"));

    AppModel::setEndingOnSignal(true);
    const bool closed = window.close();
    AppModel::setEndingOnSignal(false);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(fixture.panels.confirmRequests.empty()) << "no question";
    EXPECT_TRUE(fixture.panels.chooseRequests.empty()) << "no question";
    ASSERT_TRUE(editsDone(model));
  }
  fixture.model.reset();
  EXPECT_TRUE(keptOnDisk("Dear Anna"));

  AppModel& next = fixture.make();
  EXPECT_EQ(next.notice(), "Your changes to \u201cletter\u201d weren't saved when Quorvel Ink was last closed "
                           "(catalog.db is write-protected, so nothing can be saved to it). What you typed is back "
                           "on its page and is saved as soon as it can be.");
  EXPECT_EQ(next.path(), std::vector<std::int64_t>{id});
  EXPECT_TRUE(keptOnDisk("Dear Anna")) << "let go of before the catalog holds it";
  MainWindow window(next);
  window.show();
  ASSERT_NE(window.detail(), nullptr);
  EXPECT_EQ(window.detail()->findChild<QPlainTextEdit*>("transcriptionEditor")->toPlainText(), "Dear Anna");
  ASSERT_TRUE(waitUntil([&] { return next.catalog().getTranscription(id).has_value(); }, 8000));
  EXPECT_EQ(next.catalog().getTranscription(id)->text, "Dear Anna");
  ASSERT_TRUE(waitUntil([&] { return !fs::exists(QuorvelPaths::dataRoot() + "/unsaved-edits.json"); }));
  fixture.model.reset();

  // Offered once: a start after that has nothing to give back.
  AppModel& third = fixture.make();
  EXPECT_FALSE(third.notice().has_value());
  EXPECT_TRUE(third.path().empty());
}

// The archive's disk goes while a page is open, as a pulled drive does: what
// is typed then is not told as saved, the notice says the program must be
// started again once the disk is back, not that it is saved later, and
// quitting then keeps the words in this user's state folder.
TEST(MainWindowTest, TextTypedAfterTheDiskWentSaysToStartAgain) {
  FailingDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  TempDir state;
  ScopedEnv stateHome("XDG_STATE_HOME", state.path());
  ModelFixture fixture;
  QuorvelPaths::useRoot(disk.path() + "/QuorvelInk");
  AppModel& model = fixture.make();
  MainWindow window(model);
  ArchiveItem item;
  item.path = disk.path() + "/letter.png";
  item.fileName = "letter.png";
  item.sha256 = "letter";
  const std::int64_t id = model.catalog().addItem(item);
  window.show();
  model.setPath({id});
  ASSERT_NE(window.detail(), nullptr);
  auto* editor = window.detail()->findChild<QPlainTextEdit*>("transcriptionEditor");
  disk.fail();
  editor->setFocus();
  QTest::keyClicks(editor, "Dear Anna");
  window.detail()->saveNow();
  ASSERT_TRUE(editsDone(model));
  EXPECT_TRUE(window.detail()->saveFailure()) << "a text the disk never got is told as saved";
  ASSERT_TRUE(model.notice().has_value());
  EXPECT_NE(model.notice()->find(". It can't be saved until the disk is back and Quorvel Ink is started again."),
            std::string::npos)
      << *model.notice();
  EXPECT_EQ(editor->toPlainText(), "Dear Anna");
  // Quitting as the notice says keeps the words off the disk that went.
  fixture.panels.chooseAnswers = {2};
  command(window, "quitCommand")->trigger();
  ASSERT_TRUE(waitUntil([&] { return fixture.desktop.quits == 1; }));
  model.unsavedKeeper().flush();
  EXPECT_NE(readFile(AppModel::keptEditsFiles().at(1)).find("Dear Anna"), std::string::npos);
  fixture.panels.confirmAnswers = {true};
  model.setPath({});
}

TEST(MainWindowTest, SearchFieldIsBoundToTheSearchText) {
  ModelFixture fixture;
  AppModel& model = fixture.make();
  MainWindow window(model);
  auto* search = window.findChild<QLineEdit*>("searchField");
  EXPECT_EQ(search->placeholderText(), "Names, places, words in a letter, or a year");
  QTest::keyClicks(search, "anna");
  EXPECT_EQ(model.searchText(), "anna");
  model.setSearchText("");
  EXPECT_TRUE(search->text().isEmpty());
}

// A name or a message may hold what looks like markup (a backup named with
// tags): every label shows it as written, never drawn as markup.
TEST(MainWindowTest, NamesAndMessagesAreShownAsWritten) {
  ModelFixture fixture;
  AppModel& model = fixture.make();
  TempDir scans;
  writeScan(scans.file("<b>letter.png"), 61);
  model.importPaths({scans.path()});
  ASSERT_TRUE(waitUntil([&] { return model.items().size() == 1; }));
  const std::int64_t id = model.items()[0].id;
  const std::int64_t anna = model.catalog().ensurePerson("<b>Anna</b>");
  model.catalog().tagPerson(id, anna);
  model.catalog().addDate(id, "1923-04-05", "<b>the postmark</b>", false);
  MainWindow window(model);
  window.show();
  model.setFilter(LibraryFilter::person(anna));
  fixture.reloadAndWait();
  model.setNotice(std::string("Ready to restore 1 scans from <h1><font color=red>WARNING</font></h1>."));

  std::set<std::string> marked;  // the labels that held markup
  auto check = [&] {
    for (QLabel* label : window.findChildren<QLabel*>()) {
      if (!label->text().contains('<')) continue;
      marked.insert(label->objectName().toStdString());
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }
  };
  check();
  model.setSearchText("<b>nowhere");
  ASSERT_TRUE(waitUntil([&] { return model.newestReloadApplied() && model.items().empty(); }));
  pump(20);
  check();
  model.setSearchText("");
  ASSERT_TRUE(waitUntil([&] { return model.newestReloadApplied() && model.items().size() == 1; }));
  model.setPath({id});
  ASSERT_NE(window.detail(), nullptr);
  // The page fills in once its item is loaded (later on a busy machine).
  ASSERT_TRUE(waitUntil([&] { return window.detail()->findChild<QWidget*>("dateSource") != nullptr; }));
  pump(100);
  check();
  for (const char* name : {"noticeText", "libraryTitle", "emptyTitle"}) EXPECT_EQ(marked.count(name), 1u) << name;
  auto* source = window.detail()->findChild<QWidget*>("dateSource");
  ASSERT_NE(source, nullptr);
  // Its tooltip reads as written too.
  QTextDocument tip;
  tip.setHtml(source->toolTip());
  EXPECT_EQ(tip.toPlainText(), "<b>the postmark</b>") << source->toolTip().toStdString();
}

TEST(MainWindowTest, KeepsakeSheetFollowsShowBook) {
  ModelFixture fixture;
  AppModel& model = fixture.make();
  MainWindow window(model);
  window.show();
  model.setShowBook(true);
  ASSERT_NE(window.keepsakeSheet(), nullptr);
  EXPECT_TRUE(window.keepsakeSheet()->isVisible());
  EXPECT_EQ(window.keepsakeSheet()->windowModality(), Qt::WindowModal);
  window.keepsakeSheet()->reject();
  EXPECT_FALSE(model.showBook());
  pump(20);
  EXPECT_EQ(window.keepsakeSheet(), nullptr);
  model.setShowBook(true);
  ASSERT_NE(window.keepsakeSheet(), nullptr);
  model.setShowBook(false);
  pump(20);
  EXPECT_EQ(window.keepsakeSheet(), nullptr);
}

TEST(MainWindowTest, OneSettingsWindowRegisteredAfterTheMainWindow) {
  ModelFixture fixture;
  AppModel& model = fixture.make();
  MainWindow window(model);
  window.show();
  EXPECT_EQ(window.settingsWindow(), nullptr);
  command(window, "settingsCommand")->trigger();
  SettingsView* settings = window.settingsWindow();
  ASSERT_NE(settings, nullptr);
  EXPECT_TRUE(settings->isVisible());
  EXPECT_TRUE(settings->isWindow());
  EXPECT_FALSE(settings->isModal());
  window.openSettings();
  EXPECT_EQ(window.settingsWindow(), settings);
  const auto windows = WindowList::all();
  auto main = std::find(windows.begin(), windows.end(), QPointer<QWidget>(&window));
  auto second = std::find(windows.begin(), windows.end(), QPointer<QWidget>(settings));
  ASSERT_NE(main, windows.end());
  ASSERT_NE(second, windows.end());
  EXPECT_EQ(second - main, 1);
}

TEST(MainWindowStartupTest, AlertShowsTheStartupErrorAndOkClearsIt) {
  ModelFixture fixture;
  writeFile(QuorvelPaths::catalogFile(), std::string(8192, 'x'));
  AppModel& model = fixture.make();
  ASSERT_TRUE(model.startupError().has_value());
  const std::string error = *model.startupError();
  MainWindow window(model);
  window.show();
  auto* alert = window.findChild<QMessageBox*>("startupAlert");
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->windowTitle(), "Couldn't open your archive");
  EXPECT_EQ(alert->text().toStdString(), error);
  EXPECT_EQ(alert->textFormat(), Qt::PlainText);  // the message may name a file
  alert->button(QMessageBox::Ok)->click();
  EXPECT_FALSE(model.startupError().has_value());
  pump(20);
  EXPECT_EQ(window.findChild<QMessageBox*>("startupAlert"), nullptr);
}

// While the temporary archive stands in for the person's own, a lasting bar
// says so over the library and the pages, and quitting with a scan added
// there asks first; with nothing added it asks nothing.
TEST(MainWindowStartupTest, TheTemporaryArchiveSaysSoAndQuittingWithWorkInItAsks) {
  ModelFixture fixture;
  const std::string own = fixture.root.path();
  writeFile(QuorvelPaths::catalogFile(), std::string(8192, 'x'));
  AppModel& model = fixture.make();
  ASSERT_TRUE(model.temporary());
  MainWindow window(model);
  window.show();
  if (auto* alert = window.findChild<QMessageBox*>("startupAlert")) alert->button(QMessageBox::Ok)->click();
  auto* bar = window.findChild<QWidget*>("temporaryArchiveBar");
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  const std::string mend = " To mend your archive, restore a backup with Restore from Backup\u2026 in the File menu, "
                           "then start Quorvel Ink again.";
  auto* barText = window.findChild<QLabel*>("temporaryArchiveText");
  EXPECT_EQ(barText->text().toStdString(),
            "This is an empty temporary archive, not yours: your own archive couldn't be opened. What you add or "
            "type here is deleted when Quorvel Ink quits." + mend);
  command(window, "quitCommand")->trigger();
  EXPECT_EQ(fixture.desktop.quits, 1);
  EXPECT_TRUE(fixture.panels.confirmRequests.empty());

  TempDir scans;
  writeScan(scans.file("a.png"));
  model.importPaths({scans.path()});
  ASSERT_TRUE(waitUntil([&] { return model.items().size() == 1; }));
  EXPECT_EQ(barText->text().toStdString(),
            "This is a temporary archive, not yours: your own archive couldn't be opened. What you add or type here "
            "is deleted when Quorvel Ink quits." + mend);
  model.setPath({model.items()[0].id});
  ASSERT_NE(window.detail(), nullptr);
  EXPECT_TRUE(bar->isVisible()) << "the page hides the bar";

  fixture.panels.confirmAnswers = {false};
  command(window, "quitCommand")->trigger();
  ASSERT_TRUE(waitUntil([&] { return fixture.panels.confirmRequests.size() == 1; }));
  EXPECT_EQ(fixture.panels.confirmRequests[0], "Quit and delete the temporary archive?");
  EXPECT_EQ(fixture.panels.confirmMessages[0],
            "What you added or typed since Quorvel Ink started is in a temporary archive, not in yours, and it is "
            "deleted when Quorvel Ink quits. Your own archive at " + own + " is left as it was.");
  EXPECT_EQ(fixture.panels.confirmButtons[0], std::make_pair(std::string("Quit"), std::string("Keep Open")));
  EXPECT_EQ(fixture.panels.confirmDefaults[0], Panels::Default::cancel) << "Return throws the work away";
  EXPECT_EQ(fixture.desktop.quits, 1);
  fixture.panels.confirmAnswers = {false};
  window.close();
  EXPECT_EQ(fixture.panels.confirmRequests.size(), 2u);
  EXPECT_TRUE(window.isVisible());
  {
    // Ended by the system, nobody is there to answer.
    AppModel::setEndingOnSignal(true);
    MainWindow other(model);
    other.show();
    EXPECT_TRUE(other.close());
    AppModel::setEndingOnSignal(false);
    EXPECT_EQ(fixture.panels.confirmRequests.size(), 2u) << "asked while ending on a signal";
  }

  fixture.panels.confirmAnswers = {true};
  command(window, "quitCommand")->trigger();
  ASSERT_TRUE(waitUntil([&] { return fixture.desktop.quits == 2; }));
  window.close();  // as quitting closes it: asked once is enough
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(fixture.panels.confirmRequests.size(), 3u);
}

TEST(MainWindowStartupTest, NoErrorNoAlert) {
  ModelFixture fixture;
  AppModel& model = fixture.make();
  MainWindow window(model);
  window.show();
  EXPECT_EQ(window.findChild<QMessageBox*>("startupAlert"), nullptr);
  EXPECT_FALSE(window.findChild<QWidget*>("temporaryArchiveBar")->isVisible());
  EXPECT_EQ(window.windowTitle(), "Quorvel Ink");
  // Fitted to the screen it opens on (the test platform's is 800 by 600).
  const QSize room = window.screen()->availableGeometry().size();
  EXPECT_LE(window.width(), room.width());
  EXPECT_LE(window.height(), room.height());
  EXPECT_LE(window.minimumHeight(), room.height());
  const MainWindow::Sizes sizes = MainWindow::sizesFor(window.screen()->availableGeometry().size());
  EXPECT_EQ(window.size(), sizes.start);
  EXPECT_EQ(window.minimumSize(), sizes.least);
}

// The window and its least size fit the screen's free area with room for the
// frame: 1240 by 800 and 940 by 600 where there is room, less where there is not.
TEST(MainWindowSizesTest, StartAndLeastSizesFitTheScreen) {
  struct Case {
    const char* screen;
    QSize available, start, least;
  };
  const std::vector<Case> cases = {
      {"1920x1080 at 1x, a panel of 32", QSize(1920, 1048), QSize(1240, 800), QSize(940, 600)},
      {"1366x768 laptop at 1x, a panel of 32", QSize(1366, 736), QSize(1240, 688), QSize(940, 600)},
      {"1920x1080 at 2x, a panel of 32", QSize(960, 524), QSize(944, 476), QSize(940, 476)},
      {"1920x1080 at 2x, no panel", QSize(960, 540), QSize(944, 492), QSize(940, 492)},
      {"2560x1440 at 1x", QSize(2560, 1440), QSize(1240, 800), QSize(940, 600)},
      {"1366x768 at 2x", QSize(683, 384), QSize(667, 336), QSize(667, 336)},
  };
  for (const Case& c : cases) {
    const MainWindow::Sizes sizes = MainWindow::sizesFor(c.available);
    EXPECT_EQ(sizes.start, c.start) << c.screen;
    EXPECT_EQ(sizes.least, c.least) << c.screen;
    EXPECT_LE(sizes.start.height() + kWindowFrameHeight, c.available.height()) << c.screen;
  }
}

namespace {

// True when the whole of the widget (found in `in`, else anywhere in the
// window) is shown inside the window: not hidden,
// not pushed past the window's edge, and not squeezed below its least height.
::testing::AssertionResult wholeInWindow(QWidget* window, const char* name, QWidget* in = nullptr) {
  auto* widget = (in ? in : window)->findChild<QWidget*>(name);
  if (!widget) return ::testing::AssertionFailure() << name << " is missing";
  if (!widget->isVisible()) return ::testing::AssertionFailure() << name << " is hidden";
  const QRect at(widget->mapTo(window, QPoint(0, 0)), widget->size());
  if (!window->rect().contains(at))
    return ::testing::AssertionFailure() << name << " at " << at.y() << "+" << at.height() << " in a window of "
                                         << window->height();
  if (widget->height() < widget->minimumSizeHint().height())
    return ::testing::AssertionFailure() << name << " is " << widget->height() << " high, needs "
                                         << widget->minimumSizeHint().height();
  return ::testing::AssertionSuccess();
}

}  // namespace

// At the least size a 1920x1080 screen at twice the scale gives, the sidebar's
// status, the undo bar and the zoom bar are all on the screen, with the
// question panel open too.
TEST(MainWindowSizesTest, TheBarsAtTheBottomShowAtTheLeastSizeOfATwiceScaledScreen) {
  ModelFixture fixture;
  AppModel& model = fixture.make();
  TempDir scans;
  for (int i = 1; i <= 3; ++i) writeScan(scans.file("letter" + std::to_string(i) + ".png"), 600 + i, 800);
  model.importPaths({scans.path()});
  ASSERT_TRUE(waitUntil([&] { return model.stats().transcribed == 3 && model.items().size() == 3; }));
  MainWindow window(model);
  const MainWindow::Sizes sizes = MainWindow::sizesFor(QSize(960, 524));
  window.setMinimumSize(sizes.least);
  window.show();
  window.resize(sizes.least);
  pump(50);
  ASSERT_EQ(window.size(), sizes.least);
  model.remove({model.items()[2].id});
  ASSERT_TRUE(waitUntil([&] { return !model.lastRemoved().empty(); }));
  for (bool ask : {false, true}) {
    model.setShowAsk(ask);
    model.setPath({});
    pump(100);
    EXPECT_TRUE(wholeInWindow(&window, "sidebarFooter")) << "ask " << ask;
    EXPECT_TRUE(wholeInWindow(&window, "undoBar")) << "ask " << ask;
    model.setPath({model.items()[0].id});
    ASSERT_TRUE(waitUntil([&] { return window.detail() && window.detail()->item(); }));
    pump(300);
    EXPECT_TRUE(wholeInWindow(&window, "zoomBar", window.detail())) << "ask " << ask;
    EXPECT_TRUE(wholeInWindow(&window, "sidebarFooter")) << "ask " << ask;
  }
}

// ---- Nothing cut off ----

namespace {

// The visible widgets that reach past the left or right edge of their parent,
// or that are narrower than they can be drawn in, inside `root`; content that
// scrolls sideways is not cut.
void cutOff(QWidget* parent, const QString& at, QStringList& found) {
  for (QObject* object : parent->children()) {
    auto* child = qobject_cast<QWidget*>(object);
    if (!child || child->isWindow() || !child->isVisible()) continue;
    const QString name = at + "/" + (child->objectName().isEmpty() ? child->metaObject()->className()
                                                                      : child->objectName());
    if (child->x() < 0 || child->x() + child->width() > parent->width()) {
      found << QString("%1 (x %2, width %3 in %4)").arg(name).arg(child->x()).arg(child->width()).arg(parent->width());
    }
    // The least width a layout gives it: its own minimum when one is set, else its hint's.
    const int least = child->minimumWidth() > 0 ? child->minimumWidth()
                      : child->sizePolicy().horizontalPolicy() == QSizePolicy::Ignored ? 0
                                                                                       : child->minimumSizeHint().width();
    if (child->width() < least) {
      found << QString("%1 (width %2, needs %3)").arg(name).arg(child->width()).arg(least);
    }
    auto* area = qobject_cast<QAbstractScrollArea*>(child->parentWidget() ? child->parentWidget()->parentWidget() : nullptr);
    if (area && area->viewport() == parent && area->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff) continue;
    // The parts of a text field are Qt's own.
    if (qobject_cast<QLineEdit*>(child)) continue;
    cutOff(child, name, found);
  }
}

std::string cutOff(QWidget* root) {
  QStringList found;
  cutOff(root, QString(), found);
  return found.join("\n").toStdString();
}

}  // namespace

TEST(MainWindowTest, NothingOnTheItemPageIsCutOffAtAnySizeTheWindowAllows) {
  ModelFixture fixture;
  AppModel& model = fixture.make();
  TempDir scans;
  writeScan(scans.file("1922-12-20 letter from Hannover to Chicago.png"), 900, 1200);
  writeScan(scans.file("1923 letter.png"), 901, 1200);
  model.importPaths({scans.path()});
  ASSERT_TRUE(waitUntil([&] { return model.stats().transcribed == 2; }));
  Catalog& catalog = model.catalog();
  const std::int64_t german = catalog.findByPath(scans.file("1922-12-20 letter from Hannover to Chicago.png"))->id;
  const std::int64_t translated = catalog.findByPath(scans.file("1923 letter.png"))->id;
  // The longest status line, a date whose source is long, chips and a language offer.
  catalog.saveRecognizedText(german,
                             "Lieber Carl, wir sind alle gesund und denken jeden Tag an dich. Die Ernte war gut, "
                             "und die Bäckerei hat vor Weihnachten viel zu tun. Mutter lässt dich herzlich grüßen.",
                             "handwriting-reader", 0.9, R"([{"Chosen":"Ernte","Alternative":"Emte"}])");
  catalog.addDate(german, "1922-12-20", "found in the text of the letter and again in its file name", false);
  catalog.tagPerson(german, catalog.ensurePerson("Anna Brandt"));
  // A stored translation made from another text: its heading, stale line and actions.
  Translation english;
  english.itemId = translated;
  english.language = "de";
  english.languageName = "German";
  english.text = "Dear Carl, we are all well and think of you every day.";
  english.engine = "reader";
  english.sourceHash = "another text";
  catalog.saveTranslation(english);

  MainWindow window(model);
  // The least a 1920x1080 screen at twice the scale allows.
  window.setMinimumSize(MainWindow::sizesFor(QSize(960, 524)).least);
  window.show();
  model.setShowAsk(true);
  for (const QSize size : {window.minimumSize(), QSize(1240, 800), QSize(1920, 1080)}) {
    window.resize(size);
    for (const std::int64_t id : {german, translated}) {
      model.setPath({id});
      ASSERT_TRUE(waitUntil([&] { return window.detail() && window.detail()->item(); }));
      pump(300);
      EXPECT_EQ(cutOff(&window), "") << size.width() << "x" << size.height() << ", item " << id;
    }
  }
}

// ---- Every window on the screen ----

namespace {

struct Screen {
  const char* name;
  QSize pixels;
  int scale;
  QSize book, settings;  // the sizes the keepsake sheet and the settings window take there
};

// Runs this test program again, only `test`, on an offscreen screen of the
// screen's pixels at its scale: its exit status, with what it printed in `output`.
int runOnScreen(const std::string& test, const Screen& screen, std::string& output) {
  TempDir dir;
  const std::string config = dir.file("screen.json"), printed = dir.file("printed");
  writeFile(config, "{\"screens\": [{\"name\": \"screen\", \"x\": 0, \"y\": 0, \"width\": " +
                        std::to_string(screen.pixels.width()) + ", \"height\": " +
                        std::to_string(screen.pixels.height()) + ", \"logicalDpi\": 96, \"logicalBaseDpi\": 96}]}");
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view setting(*entry);
    if (!setting.starts_with("QT_QPA_PLATFORM=") && !setting.starts_with("QT_SCALE_FACTOR=")) {
      environment.emplace_back(setting);
    }
  }
  environment.push_back("QT_QPA_PLATFORM=offscreen:configfile=" + config);
  environment.push_back("QT_SCALE_FACTOR=" + std::to_string(screen.scale));
  environment.push_back(std::string("QUORVEL_TEST_SCREEN=") + screen.name);
  std::vector<std::string> arguments = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test};
  std::vector<char*> argv, envp;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int status = -1;
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  output = readFile(printed);
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The window's outer size, its frame included, is within the screen's free area.
::testing::AssertionResult onScreen(const QWidget* window, const QSize& available) {
  const QSize outer = window->size() + QSize(kWindowFrameWidth, kWindowFrameHeight);
  if (outer.width() <= available.width() && outer.height() <= available.height()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << window->objectName().toStdString() << " with its frame is " << outer.width()
                                       << "x" << outer.height() << " on a screen with " << available.width() << "x"
                                       << available.height() << " free";
}

void grabTo(QWidget* window, const std::string& name) {
  if (const char* folder = std::getenv("QUORVEL_GRAB_WINDOWS")) {
    window->grab().save(QString::fromStdString(std::string(folder) + "/" + name + ".png"));
  }
}

}  // namespace

// Every window fits the screen it opens on, with its bottom row of buttons on
// the screen and nothing cut off: the start-up alert, the main window, the
// keepsake book sheet, the settings window and a file panel, at their own
// sizes where there is room, smaller on a screen at twice the scale. A program
// of its own runs on each screen.
TEST(ScreenFitTest, EveryWindowFitsTheScreenWithItsButtonsOnIt) {
  const std::vector<Screen> screens = {
      {"1920x1080 at 1x", QSize(1920, 1080), 1, QSize(900, 640), QSize(560, 520)},
      {"1920x1080 at 2x", QSize(1920, 1080), 2, QSize(900, 492), QSize(560, 492)},
      {"1366x768 at 1x", QSize(1366, 768), 1, QSize(900, 640), QSize(560, 520)},
  };
  const char* on = std::getenv("QUORVEL_TEST_SCREEN");
  if (!on) {
    for (const Screen& screen : screens) {
      std::string output;
      EXPECT_EQ(runOnScreen("ScreenFitTest.EveryWindowFitsTheScreenWithItsButtonsOnIt", screen, output), 0)
          << screen.name << ":\n" << output;
    }
    return;
  }
  const auto screen = std::find_if(screens.begin(), screens.end(), [on](const Screen& s) { return s.name == std::string(on); });
  ASSERT_NE(screen, screens.end()) << on;
  const QSize available = QGuiApplication::primaryScreen()->availableGeometry().size();
  ASSERT_EQ(available, screen->pixels / screen->scale);
  const std::string shown = std::to_string(screen->pixels.width()) + "x" + std::to_string(screen->scale);

  {
    ModelFixture damaged;
    writeFile(QuorvelPaths::catalogFile(), std::string(8192, 'x'));
    AppModel& model = damaged.make();
    MainWindow window(model);
    window.show();
    auto* alert = window.findChild<QMessageBox*>("startupAlert");
    ASSERT_NE(alert, nullptr);
    pump(50);
    EXPECT_TRUE(onScreen(alert, available));
    EXPECT_TRUE(wholeInWindow(alert, "qt_msgbox_buttonbox"));
    grabTo(alert, "alert-" + shown);
    alert->close();
  }

  ModelFixture fixture;
  AppModel& model = fixture.make();
  TempDir scans;
  for (int i = 1; i <= 3; ++i) writeScan(scans.file("letter " + std::to_string(i) + ".png"), 600 + i, 800);
  model.importPaths({scans.path()});
  ASSERT_TRUE(waitUntil([&] { return model.items().size() == 3; }));
  MainWindow window(model);
  window.show();
  pump(50);
  EXPECT_TRUE(onScreen(&window, available));

  model.setShowBook(true);
  KeepsakeView* book = window.keepsakeSheet();
  ASSERT_NE(book, nullptr);
  pump(100);
  EXPECT_EQ(book->size(), screen->book);
  EXPECT_TRUE(onScreen(book, available));
  for (const char* name : {"makeBookButton", "cancelButton", "candidateList", "titleField"})
    EXPECT_TRUE(wholeInWindow(book, name));
  EXPECT_EQ(cutOff(book), "");
  grabTo(book, "book-" + shown);
  book->reject();
  pump(20);

  window.openSettings();
  SettingsView* settings = window.settingsWindow();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->size(), screen->settings);
  EXPECT_TRUE(onScreen(settings, available));
  auto* tabs = settings->findChild<QTabWidget*>("settingsTabs");
  ASSERT_NE(tabs, nullptr);
  for (int tab = 0; tab < tabs->count(); ++tab) {
    tabs->setCurrentIndex(tab);
    pump(50);
    EXPECT_TRUE(wholeInWindow(settings, "settingsTabs"));
    EXPECT_EQ(cutOff(settings), "") << tabs->tabText(tab).toStdString();
    grabTo(settings, "settings-" + std::to_string(tab) + "-" + shown);
  }
  settings->close();

  QtPanels panels;
  const auto panel = panels.openDialog(
      {"Add scans to your archive", "Choose scans or whole folders.", "Add", true, true, true}, &window);
  panel->open();
  pump(50);
  EXPECT_TRUE(onScreen(panel.get(), available));
  grabTo(panel.get(), "panel-" + shown);
  panel->close();
}

// Mended fault: pages asked to be read while the disk was full were lost at
// quit without a word: the list of pages to read could not be saved. The
// quit now names them and says why, with Keep Open the answer Return gives,
// and asks nothing once the list could be saved.
TEST(MainWindowTest, AQuitThatWouldLeavePagesUnreadSaysWhichAndWhy) {
  SmallDisk disk(16 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  ModelFixture fixture;
  QuorvelPaths::useRoot(disk.path());
  AppModel& model = fixture.make();
  MainWindow window(model);
  window.show();
  TempDir scans;
  writeScan(scans.file("Letter to Anna.png"));
  model.importPaths({scans.path()});
  ASSERT_TRUE(waitUntil([&] { return model.items().size() == 1; }));
  const std::int64_t id = model.items()[0].id;
  disk.fill();
  model.readHandwriting({id});  // no reader yet: the page waits for one
  ASSERT_TRUE(waitUntil([&] { return !model.queue().unsaved.empty(); }));

  fixture.panels.confirmAnswers = {false};
  command(window, "quitCommand")->trigger();
  ASSERT_EQ(fixture.panels.confirmRequests.size(), 1u);
  EXPECT_EQ(fixture.panels.confirmRequests[0], "Quit and leave pages unread?");
  EXPECT_EQ(fixture.panels.confirmMessages[0],
            "1 page you asked to be read (Letter to Anna) won\u2019t be read if Quorvel Ink quits now: the list of "
            "pages to read couldn\u2019t be saved (the disk that holds " + disk.path() +
                " is full). Keep Quorvel Ink open and they\u2019re read, and saved once there is room.");
  EXPECT_EQ(fixture.panels.confirmButtons[0], std::make_pair(std::string("Quit"), std::string("Keep Open")));
  EXPECT_EQ(fixture.panels.confirmDefaults[0], Panels::Default::cancel);
  EXPECT_EQ(fixture.desktop.quits, 0);

  fs::remove(disk.file(".filler"));
  command(window, "quitCommand")->trigger();
  EXPECT_EQ(fixture.panels.confirmRequests.size(), 1u) << "asked though the list is saved now";
  EXPECT_EQ(fixture.desktop.quits, 1);
  EXPECT_EQ(readFile(HandwritingQueue::filePath()), "[" + std::to_string(id) + "]");
}
