// The library: its texts and choices as tables, the scan card's hit
// highlighting and badges, and the grid, bars and menu wired to the model.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <filesystem>
#include <functional>

#include "app/app_model.h"
#include "app/components.h"
#include "app/library_view.h"
#include "app/reader_download_offer.h"
#include "app/scan_card.h"
#include "app_test_support.h"

using namespace quorvel;
using namespace quorvel::app;
using namespace quorvel::testing;

namespace {

// Builds a bare item whose file name follows its id; the status defaults to done and favorite to
// false, and the badge table sets both.
ArchiveItem itemWith(std::int64_t id, ItemKind kind, OcrStatus status = OcrStatus::done, bool favorite = false) {
  ArchiveItem item;
  item.id = id;
  item.fileName = "scan" + std::to_string(id) + ".png";
  item.kind = kind;
  item.ocrStatus = status;
  item.favorite = favorite;
  return item;
}

// Three scans added through the model and read.
struct Archive {
  // fixture is declared before model, so it is already built when the initializer calls make.
  ModelFixture fixture;
  TempDir scans;
  AppModel& model;
  Archive() : model(fixture.make()) {
    for (int i = 1; i <= 3; ++i) writeScan(scans.file("letter" + std::to_string(i) + ".png"), 60 + i);
    model.importPaths({scans.path()});
    // Waits until all three items are listed and transcribed; the result is not checked, so a
    // timeout shows up in the test's own assertions.
    waitUntil([&] { return model.items().size() == 3 && model.stats().transcribed == 3; });
  }
};

// Finds a menu action by its exact text and returns null when none matches, which the favourites
// check relies on.
QAction* menuEntry(QMenu* menu, const QString& text) {
  for (QAction* action : menu->actions()) {
    if (action->text() == text) return action;
  }
  return nullptr;
}

}  // namespace

TEST(LibraryTextTest, CountsSubtitlesAndUndoSentences) {
  // Zero scans gives an empty subtitle rather than "0 scans".
  EXPECT_EQ(Library::countText(0), "");
  EXPECT_EQ(Library::countText(1), "1 scan");
  EXPECT_EQ(Library::countText(2), "2 scans");
  // undoText makes both "scan" and "file" plural above one.
  EXPECT_EQ(Library::undoText(1), "Removed 1 scan from your library. The file is still on your computer.");
  EXPECT_EQ(Library::undoText(3), "Removed 3 scans from your library. The files are still on your computer.");

  // Snippets mark hits with brackets; item 1's holds a line feed, item 2's is empty and the others
  // have none.
  const std::unordered_map<std::int64_t, std::string> snippets{{1, "Dear [Anna],\nthe [harvest]"}, {2, ""}};
  const std::unordered_map<std::int64_t, std::string> dates{{2, "1947-06-03"}, {3, "1923"}};
  struct Case {
    ArchiveItem item;
    std::string subtitle;
  } cases[] = {
      {itemWith(1, ItemKind::letter), "Dear [Anna], the [harvest]"},  // line feed as a space, marks kept
      {itemWith(2, ItemKind::letter), "June 3, 1947"},                // empty snippet falls through to the date
      {itemWith(3, ItemKind::photo), "1923"},
      {itemWith(4, ItemKind::photoBack), "Back of photo"},
      {itemWith(5, ItemKind::unknown), "Scan"},
  };
  // The subtitle prefers a non-empty snippet, then a date, then the kind's name, and last "Scan"
  // for an unknown kind; item 3 is a photo, but its date "1923" wins.
  for (const Case& c : cases) EXPECT_EQ(Library::cardSubtitle(c.item, snippets, dates), c.subtitle) << c.item.id;
}

TEST(LibraryTextTest, EmptyStateFollowsWhyTheListIsEmpty) {
  using E = Library::EmptyState;
  struct Case {
    std::string search;
    int archiveItems;
    E state;
  } cases[] = {
      {"", 0, E::firstRun},       {"", 5, E::nothingHere},     {" \t ", 0, E::firstRun},
      {"  ", 5, E::nothingHere},  {" anna", 0, E::noSearchResults}, {"\n", 5, E::noSearchResults},
  };
  // Spaces and tabs alone count as no search: with no items that is the first run, otherwise
  // nothing here. A line feed counts as search text, and a real search gives no results even with
  // zero items.
  for (const Case& c : cases) EXPECT_EQ(Library::emptyState(c.search, c.archiveItems), c.state) << c.search;
  // The search text is shown as typed, leading space included.
  EXPECT_EQ(Library::emptyTitle(E::noSearchResults, " anna"), "No Results for \u201c anna\u201d");
  EXPECT_EQ(Library::emptyTitle(E::nothingHere, ""), "Nothing here yet");
  // The nothing-here message speaks of the view, not of the archive.
  EXPECT_EQ(Library::emptyMessage(E::nothingHere), "No scans match this view.");
  EXPECT_EQ(Library::emptyTitle(E::firstRun, ""), "Start with the family box");
}

TEST(LibraryTextTest, NoticeBarGroups) {
  using G = Library::NoticeGroups;
  // The last saved book's path; its file name is what noticeGroups looks for in the notice.
  const std::optional<std::string> book = "/home/me/Family.pdf";
  // The book group shows when the notice names the last book's file, and the quit group follows
  // the third argument alone; "Backed up." or a missing last book show no book buttons.
  EXPECT_EQ(Library::noticeGroups("Saved Family.pdf with 12 pages.", book, false), (G{true, false}));
  EXPECT_EQ(Library::noticeGroups("Backed up.", book, false), (G{false, false}));
  EXPECT_EQ(Library::noticeGroups("Saved Family.pdf", std::nullopt, false), (G{false, false}));
  EXPECT_EQ(Library::noticeGroups("Saved Other.pdf", book, true), (G{false, true}));
  EXPECT_EQ(Library::noticeGroups("Saved Family.pdf, and a restore waits.", book, true), (G{true, true}));
}

// R is a run of text together with whether it is highlighted.
TEST(ScanCardTest, HighlightedRuns) {
  using R = ScanCard::Run;
  struct Case {
    QString text;
    std::vector<R> runs;
  } cases[] = {
      {"plain", {{"plain", false}}},
      {"a [b] c [d]", {{"a ", false}, {"b", true}, {" c ", false}, {"d", true}}},
      {"[a[b]c]", {{"a[b", true}, {"c]", false}}},  // no nesting: the first "]" closes
      {"x] [y", {{"x] [y", false}}},                // a "]" first and an unmatched "[" stay
      {"[a] then [b", {{"a", true}, {" then [b", false}}},
      {"[]gone", {{"gone", false}}},                // an empty pair vanishes
      {"", {}},
  };
  // The brackets themselves never appear in a run, and plain text between two hits keeps its
  // spaces as a run of its own.
  for (const Case& c : cases) EXPECT_EQ(ScanCard::highlighted(c.text), c.runs) << c.text.toStdString();
}

TEST(ScanCardTest, BadgesAndAccessibleText) {
  using B = ScanCard::Badge;
  struct Case {
    OcrStatus status;
    bool favorite;
    std::vector<B> badges;
  } cases[] = {
      {OcrStatus::pending, true, {B::waiting, B::favorite}}, {OcrStatus::running, false, {B::waiting}},
      {OcrStatus::done, false, {}},                          {OcrStatus::done, true, {B::favorite}},
      {OcrStatus::failed, false, {B::failed}},               {OcrStatus::failed, true, {B::failed, B::favorite}},
      {OcrStatus::skipped, false, {}},
  };
  // Pending and running both show waiting, failed shows failed, done and skipped show nothing, and
  // the favourite badge comes last.
  for (const Case& c : cases) {
    EXPECT_EQ(ScanCard::badges(itemWith(1, ItemKind::letter, c.status, c.favorite)), c.badges);
  }
  EXPECT_EQ(ScanCard::badgeHelp(B::waiting), "Waiting to be read");
  EXPECT_EQ(ScanCard::badgeHelp(B::failed), "Couldn't be read");
  // The favourite badge has no help text.
  EXPECT_EQ(ScanCard::badgeHelp(B::favorite), "");
  ArchiveItem item = itemWith(1, ItemKind::letter);
  item.title = "To Anna";
  // The accessible text joins the title and the snippet with ", " and drops the highlight
  // brackets.
  EXPECT_EQ(ScanCard::accessibleText(item, "Dear [Anna], the [harvest]"), "To Anna, Dear Anna, the harvest");
}

TEST(LibraryGridTest, AdaptiveColumns) {
  // inner is the width available; count and width are the expected number of columns and each
  // column's width.
  struct Case {
    int inner, count, width;
  } cases[] = {
      {100, 1, 100}, {172, 1, 172}, {300, 1, 240}, {359, 1, 240}, {360, 2, 172}, {400, 2, 192}, {1000, 5, 187},
  };
  // Columns are 172 to 240 px wide with 16-px gaps: 360 is two 172-px columns plus one gap, 400
  // gives (400 − 16) / 2 = 192, and 1000 gives five of 187 because six would be under 172. Below
  // 360 a single column grows up to 240, and a width under 172 is used as it is.
  for (const Case& c : cases) {
    EXPECT_EQ(LibraryGrid::columns(c.inner), std::make_pair(c.count, c.width)) << c.inner;
  }
}

TEST(LibraryViewTest, GridOpensCardsAndItsHeadingCounts) {
  Archive archive;
  AppModel& model = archive.model;
  LibraryView view(model);
  view.resize(900, 700);
  view.show();
  // The three imported scans fill the list model, and the subtitle counts them as countText does.
  ASSERT_EQ(view.listModel()->rowCount(), 3);
  EXPECT_EQ(view.findChild<QLabel*>("libraryTitle")->text(), "Library");
  EXPECT_EQ(view.findChild<QLabel*>("librarySubtitle")->text(), "3 scans");
  // With scans listed, making a book is allowed; the empty-state test shows it disabled.
  EXPECT_TRUE(view.makeBookAction()->isEnabled());

  // Cards sit side by side in one row at this width, all of one size.
  const QRect first = view.grid()->visualRect(view.listModel()->index(0));
  const QRect third = view.grid()->visualRect(view.listModel()->index(2));
  // At 900 px the three cards share one row and one size.
  EXPECT_EQ(first.top(), third.top());
  EXPECT_EQ(first.size(), third.size());

  // Clicking a card opens it: the model's path becomes that item alone.
  QTest::mouseClick(view.grid()->viewport(), Qt::LeftButton, {}, first.center());
  EXPECT_EQ(model.path(), std::vector<std::int64_t>{model.items()[0].id});

  // Adding scans asks the panels once for files to open.
  view.addScansAction()->trigger();
  EXPECT_EQ(archive.fixture.panels.openRequests.size(), 1u);
}

TEST(LibraryViewTest, CardsFillTheirColumnsAndOnlyTheCardAnswersThePointer) {
  Archive archive;
  LibraryView view(archive.model);
  view.show();
  LibraryGrid* grid = view.grid();
  // The test subtracts this hint and 40 px from the grid's width to get the inner width it passes
  // to columns().
  const int bar = grid->verticalScrollBar()->sizeHint().width();
  // Three columns wider than the narrowest; one column at its widest, centred.
  for (int width : {760, 1000, 355}) {
    view.resize(width, 700);
    pump(50);
    // The expected columns come from the grid's actual width, so the check holds at whatever size
    // the window really took.
    const auto [count, column] = LibraryGrid::columns(grid->width() - bar - 40);
    std::vector<QRect> cards;
    // Only the first row is checked, at most three cards.
    for (int row = 0; row < std::min(count, 3); ++row) {
      // cardRect takes the inset off the cell to give the drawn card.
      cards.push_back(ScanCardDelegate::cardRect(grid->visualRect(view.listModel()->index(row))));
    }
    for (std::size_t i = 0; i < cards.size(); ++i) {
      EXPECT_EQ(cards[i].width(), column) << width << " px, card " << i;
      if (i > 0) {
        // right() is inclusive, so the gap between neighbours is the left edge minus the right
        // minus one: 16 px.
        EXPECT_EQ(cards[i].left() - cards[i - 1].right() - 1, 16) << width << " px, gap " << i;
      }
    }
    // Centring is checked only when the first row is full.
    if (static_cast<int>(cards.size()) == count) {
      // In the grid's own coordinates: as far from its left edge as from the scroll bar.
      const int left = grid->viewport()->x() + cards.front().left();
      // right() + 1 is the card's outer edge, and the distance is measured to the scroll bar, not
      // to the grid's edge.
      const int right = grid->width() - bar - (grid->viewport()->x() + cards.back().right() + 1);
      // Two pixels of slack allow an odd leftover to be split unevenly.
      EXPECT_LE(std::abs(left - right), 2) << width << " px: " << left << " and " << right;
    }
  }

  // The margin around a card is no part of it: a click there opens nothing.
  view.resize(1000, 700);
  pump(50);
  const QRect cell = grid->visualRect(view.listModel()->index(1));
  // Half the inset in from the cell's left edge lies outside the card, so indexAt finds no index
  // there.
  const QPoint margin(cell.left() + ScanCardDelegate::kInset / 2, cell.center().y());
  EXPECT_FALSE(grid->indexAt(margin).isValid());
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, margin);
  // The path stays empty: the click on the margin opened nothing.
  EXPECT_TRUE(archive.model.path().empty());
  EXPECT_EQ(grid->indexAt(cell.center()), view.listModel()->index(1));
  QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
  EXPECT_EQ(archive.model.path(), std::vector<std::int64_t>{archive.model.items()[1].id});
}

// A search or another sidebar view is a new list and starts at its top, even
// when it holds the same scans; the same list reloaded keeps its place.
TEST(LibraryViewTest, ANewListStartsAtItsTopAndAReloadKeepsThePlace) {
  Archive archive;
  AppModel& model = archive.model;
  LibraryView view(model);
  view.resize(355, 300);  // one column: the three cards scroll
  view.show();
  pump(50);
  QScrollBar* bar = view.grid()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  // Scrolls to the bottom and returns where the bar actually stopped.
  auto scrollDown = [&] {
    bar->setValue(bar->maximum());
    return bar->value();
  };
  // Runs a change, waits until listsChanged has fired and the items are back, then reports whether
  // that happened and the row count stayed the same, so each case compares a list with one of
  // equal length.
  auto reloaded = [&](const std::function<void()>& change) {
    const int before = view.listModel()->rowCount();
    int lists = 0;
    // The connection is dropped after the wait, so later changes no longer add to this count.
    QMetaObject::Connection counting = QObject::connect(&model, &AppModel::listsChanged, [&] { ++lists; });
    change();
    const bool done = waitUntil([&] { return lists > 0 && !model.items().empty(); });
    QObject::disconnect(counting);
    // A short pump lets the view apply the new list before the scroll position is read.
    pump(20);
    return done && view.listModel()->rowCount() == before;
  };

  // The same list reloaded: a scan changed.
  const int bottom = scrollDown();
  ASSERT_GT(bottom, 0);
  // Toggling a favourite reloads the same list, so the bar stays at the bottom.
  ASSERT_TRUE(reloaded([&] { model.toggleFavorite(model.items()[0]); }));
  EXPECT_EQ(bar->value(), bottom);

  // Another sidebar view holding the same three letters.
  ASSERT_TRUE(reloaded([&] { model.setFilter(LibraryFilter::kind(ItemKind::letter)); }));
  // The heading names the letters view.
  EXPECT_EQ(view.findChild<QLabel*>("libraryTitle")->text(), "Letters");
  EXPECT_EQ(bar->value(), 0);

  // A search finding them all.
  scrollDown();
  // "Chicago" has to match all three scans, since reloaded requires the row count to stay three.
  ASSERT_TRUE(reloaded([&] { model.setSearchText("Chicago"); }));
  EXPECT_EQ(bar->value(), 0);
  // and that search reloaded keeps its place.
  scrollDown();
  ASSERT_TRUE(reloaded([&] { model.toggleFavorite(model.items()[1]); }));
  // Scrolling down again reaches the earlier bottom because the same three rows are listed, and
  // the reload keeps it there.
  EXPECT_EQ(bar->value(), bottom);
}

TEST(LibraryViewTest, ContextMenuFavouriteRemoveUndoAndReaderOffer) {
  Archive archive;
  AppModel& model = archive.model;
  LibraryView view(model);
  // A copy of the first item, kept because later reloads replace model.items().
  const ArchiveItem item = model.items()[0];
  ASSERT_FALSE(item.favorite);

  // The unique_ptr owns the menu; reset below deletes it and holds a fresh one built for the
  // changed item.
  std::unique_ptr<QMenu> menu(view.contextMenu(item, &view));
  QStringList texts;
  for (QAction* action : menu->actions()) texts << (action->isSeparator() ? "-" : action->text());
  // The entries in order, with "-" for the separator; an item that is no favourite offers "Add to
  // Favorites".
  EXPECT_EQ(texts, (QStringList{"Open", "Add to Favorites", "Show in File Manager", "Read Handwriting",
                                "Save as Searchable PDF\u2026", "-", "Remove from Library"}));
  menuEntry(menu.get(), "Add to Favorites")->trigger();
  // The favourite is applied asynchronously, so the test waits for the reloaded first item to show
  // it.
  ASSERT_TRUE(waitUntil([&] { return model.items().size() == 3 && model.items()[0].favorite; }));
  menu.reset(view.contextMenu(model.items()[0], &view));
  EXPECT_NE(menuEntry(menu.get(), "Remove from Favorites"), nullptr);

  menuEntry(menu.get(), "Show in File Manager")->trigger();
  // The fixture's desktop records the path it was asked to reveal.
  EXPECT_EQ(archive.fixture.desktop.revealed, std::vector<std::string>{item.path});

  // The reader is missing and there is no llama-server to fetch its model
  // files for: the offer tells how to get one and offers no download.
  TempDir without, with;
  // with holds a copy of the fake llama-server, while without stays empty.
  std::filesystem::copy_file(QUORVEL_TOOLS_DIR "/fake-llama-server", with.file("llama-server"));
  ScopedEnv manifest("QUORVEL_MANIFEST_URL", std::nullopt);
  {
    // PATH points at the empty folder, so no llama-server can be found.
    ScopedEnv path("PATH", without.path());
    menuEntry(menu.get(), "Read Handwriting")->trigger();
    ASSERT_TRUE(waitUntil([&] { return !archive.fixture.panels.informRequests.empty(); }));
    // Exactly one inform panel was shown, with the message for the nothing kind, and no
    // confirmation was asked.
    ASSERT_EQ(archive.fixture.panels.informRequests.size(), 1u);
    EXPECT_EQ(archive.fixture.panels.informRequests[0].second,
              ReaderDownloadOffer::message(ReaderDownloadOffer::Supply{
                  ReaderDownloadOffer::Supply::Kind::nothing, ""}));
    EXPECT_TRUE(archive.fixture.panels.confirmRequests.empty());
    EXPECT_FALSE(model.downloadRunning());
  }
  // With one on PATH the offer comes up for exactly this item; "Not Now" starts nothing.
  {
    ScopedEnv path("PATH", with.path());
    // The queued false answers the confirm panel as "Not Now".
    archive.fixture.panels.confirmAnswers.push_back(false);
    menuEntry(menu.get(), "Read Handwriting")->trigger();
    ASSERT_TRUE(waitUntil([&] { return !archive.fixture.panels.confirmRequests.empty(); }));
    EXPECT_EQ(archive.fixture.panels.confirmRequests.front(), "Download the handwriting reader?");
    // The first of the recorded button pair is the download button, named with the size of the
    // files.
    EXPECT_EQ(archive.fixture.panels.confirmButtons.front().first,
              "Download the Model Files (3.1 GB)");
    EXPECT_FALSE(model.downloadRunning());
  }
  // Mended fault: once the reader's files were in place, Read Handwriting
  // still offered them until the next start. It reads now.
  {
    // With the reader's files installed and the settings loaded again, the next Read Handwriting
    // starts work instead of asking.
    installStandInReader("{}");
    model.handwriting().setSettings(HandwritingSettings::load());
    // The panel requests so far, to show that this trigger adds none.
    const std::size_t asked = archive.fixture.panels.confirmRequests.size() +
                              archive.fixture.panels.informRequests.size();
    menuEntry(menu.get(), "Read Handwriting")->trigger();
    // Either the queue is still busy or it has already ended with a message.
    ASSERT_TRUE(waitUntil([&] { return model.queue().isBusy() || model.queue().lastMessage.has_value(); }));
    EXPECT_EQ(archive.fixture.panels.confirmRequests.size() + archive.fixture.panels.informRequests.size(), asked);
    EXPECT_TRUE(model.readerInstalled());
    // The queued reading is cancelled so it does not run on during the removal checks.
    model.handwritingQueue().cancelAll();
  }

  auto* undoBar = view.findChild<QWidget*>("undoBar");
  // The undo bar stays hidden until something is removed.
  EXPECT_TRUE(undoBar->isHidden());
  menuEntry(menu.get(), "Remove from Library")->trigger();
  ASSERT_TRUE(waitUntil([&] { return model.items().size() == 2; }));
  // Removing shows the undo bar with undoText's singular sentence.
  EXPECT_FALSE(undoBar->isHidden());
  EXPECT_EQ(view.findChild<QLabel*>("undoText")->text(),
            "Removed 1 scan from your library. The file is still on your computer.");
  view.findChild<QPushButton*>("undoButton")->click();
  // Undo brings the scan back and hides the bar again.
  ASSERT_TRUE(waitUntil([&] { return model.items().size() == 3; }));
  EXPECT_TRUE(undoBar->isHidden());

  // Two scans removed through the model itself show the plural sentence too, so the bar follows
  // the model and not only the menu.
  model.remove({model.items()[0].id, model.items()[1].id});
  ASSERT_TRUE(editsDone(model));
  EXPECT_EQ(view.findChild<QLabel*>("undoText")->text(),
            "Removed 2 scans from your library. The files are still on your computer.");
  view.findChild<QToolButton*>("dismissUndoButton")->click();
  // Dismissing clears the model's record of removed scans, so nothing is left to undo, and hides
  // the bar.
  EXPECT_TRUE(model.lastRemoved().empty());
  EXPECT_TRUE(undoBar->isHidden());
}

TEST(LibraryViewTest, NoticeBarButtons) {
  ModelFixture fixture;
  AppModel& model = fixture.make();
  LibraryView view(model);
  auto* bar = view.findChild<QWidget*>("noticeBar");
  // The notice bar stays hidden while the model has no notice.
  EXPECT_TRUE(bar->isHidden());
  model.setNotice(std::string("Backed up to archive.quorvel-backup."));
  EXPECT_FALSE(bar->isHidden());
  EXPECT_EQ(view.findChild<QLabel*>("noticeText")->text(), "Backed up to archive.quorvel-backup.");
  // This notice names no saved book and no quit is waiting, so neither extra button shows.
  EXPECT_TRUE(view.findChild<QPushButton*>("openBookButton")->isHidden());
  EXPECT_TRUE(view.findChild<QPushButton*>("quitNowButton")->isHidden());
  view.findChild<QToolButton*>("dismissNoticeButton")->click();
  // Dismissing clears the model's notice, which hides the bar.
  EXPECT_FALSE(model.notice().has_value());
  EXPECT_TRUE(bar->isHidden());
}

TEST(LibraryViewTest, EmptyStates) {
  Archive archive;
  AppModel& model = archive.model;
  LibraryView view(model);
  // The only stacked widget switches between the grid and the empty state.
  auto* content = view.findChild<QStackedWidget*>();
  model.setFilter(LibraryFilter::favorites());
  // No scan is a favourite, so the list empties while the archive keeps three: nothing here, not
  // the first run.
  ASSERT_TRUE(waitUntil([&] { return model.items().empty(); }));
  EXPECT_EQ(content->currentWidget()->objectName(), "emptyState");
  EXPECT_EQ(view.findChild<QLabel*>("emptyTitle")->text(), "Nothing here yet");
  EXPECT_TRUE(view.findChild<QPushButton*>("emptyAddScansButton")->isHidden());
  // An empty list gets an empty subtitle, and making a book is disabled.
  EXPECT_EQ(view.findChild<QLabel*>("librarySubtitle")->text(), "");
  EXPECT_FALSE(view.makeBookAction()->isEnabled());
}

// A list the catalog could not read is not shown as an empty archive or view.
TEST(LibraryViewTest, AListThatCouldNotBeReadSaysSo) {
  Archive archive;
  AppModel& model = archive.model;
  LibraryView view(model);
  ASSERT_TRUE(waitUntil([&] { return !model.items().empty(); }));
  // Renaming the items table makes the next read of the list fail.
  model.catalog().db().exec("ALTER TABLE items RENAME TO items_away");
  model.reload();
  // The failed read also leaves the list empty, yet the view tells it apart from an empty archive.
  ASSERT_TRUE(waitUntil([&] { return model.items().empty(); }));
  EXPECT_EQ(view.findChild<QStackedWidget*>()->currentWidget()->objectName(), "emptyState");
  EXPECT_EQ(view.findChild<QLabel*>("emptyTitle")->text(), "These scans couldn't be read");
  EXPECT_EQ(view.findChild<QLabel*>("emptyMessage")->text(),
            "Part of catalog.db couldn't be read, so this list can't be shown.");
  EXPECT_TRUE(view.findChild<QPushButton*>("emptyAddScansButton")->isHidden());
}

TEST(LibraryViewTest, AnEmptyStatesExplanationGetsTheHeightOfAllItsLines) {
  ModelFixture fresh;
  AppModel& model = fresh.make();
  LibraryView view(model);
  view.show();
  auto* message = view.findChild<QLabel*>("emptyMessage");
  // An empty search on a fresh model gives the first-run state, while "zzqq" matches nothing and
  // gives no results.
  for (const std::string& search : {std::string(), std::string("zzqq")}) {  // first run, no results
    model.setSearchText(search);
    // Waits until the newest reload is applied and none is pending, so the empty state reflects
    // this search.
    ASSERT_TRUE(waitUntil([&] { return model.newestReloadApplied() && !model.reloadPending(); }));
    for (int width : {360, 700, 1400}) {
      view.resize(width, 700);
      pump(50);
      ASSERT_TRUE(message->isVisible());
      // The label must be at least as tall as its text needs at its width, so no line is cut off.
      EXPECT_GE(message->height(), message->heightForWidth(message->width()))
          << width << " px: \"" << message->text().toStdString() << "\"";
      // The label is at most 460 px wide and centred within two pixels.
      EXPECT_LE(message->width(), 460);
      const QRect at(message->mapTo(&view, QPoint(0, 0)), message->size());
      EXPECT_LE(std::abs(at.left() - (view.width() - at.right() - 1)), 2) << "centred at " << width << " px";
    }
  }
}

TEST(LibraryViewTest, FirstRunOffersAddScans) {
  ModelFixture fresh;
  AppModel& empty = fresh.make();
  LibraryView first(empty);
  EXPECT_EQ(first.findChild<QLabel*>("emptyTitle")->text(), "Start with the family box");
  auto* add = first.findChild<QPushButton*>("emptyAddScansButton");
  // The first-run state shows the add button, and a click asks the panels once for files.
  EXPECT_FALSE(add->isHidden());
  add->click();
  EXPECT_EQ(fresh.panels.openRequests.size(), 1u);
}

TEST(ThumbnailCacheTest, DecodesSmallAndRetriesABadFileOnlyWhenAsked) {
  TempDir dir;
  const QString path = QString::fromStdString(dir.file("thumb.jpg"));
  writeFile(path.toStdString(), "not an image");
  ThumbnailCache& cache = ThumbnailCache::shared();
  int loads = 0;
  // loads counts only the signals for this path; the bool argument is ignored.
  QObject::connect(&cache, &ThumbnailCache::loaded, [&](const QString& loaded, bool) { loads += loaded == path; });
  cache.request(path);
  ASSERT_TRUE(waitUntil([&] { return loads == 1; }));
  // One load attempt marks the bad file as failed.
  EXPECT_TRUE(cache.failed(path));
  cache.request(path);  // a repaint asking again reads nothing
  pump(100);
  // The count stays at one: a failed path is not read again just because it is requested.
  EXPECT_EQ(loads, 1);

  QImage image(512, 384, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  // The file becomes a real 512 by 384 JPEG; only retry makes the cache read it again.
  ASSERT_TRUE(image.save(path, "JPEG"));
  cache.retry(path);
  ASSERT_TRUE(waitUntil([&] { return loads == 2; }));
  ASSERT_TRUE(cache.cached(path).has_value());
  // 512 by 384 keeps its 4:3 shape inside 240 by 150: the height limits it to 150, so the width
  // becomes 200.
  EXPECT_EQ(cache.cached(path)->size(), QSize(200, 150));  // decoded to fit a card, 240 by 150
  // A successful load clears the failed mark.
  EXPECT_FALSE(cache.failed(path));
}
