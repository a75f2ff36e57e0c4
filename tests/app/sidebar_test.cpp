// The sidebar: its rows and footer texts as tables, and choosing a row.
#include <gtest/gtest.h>

#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "app/app_model.h"
#include "app/main_window.h"
#include "app/sidebar.h"
#include "app_test_support.h"

using namespace quorvel;
using namespace quorvel::app;
using namespace quorvel::testing;

namespace {

// Collects the row texts of a section in order, so a whole section can be compared against one
// vector.
std::vector<std::string> texts(const Sidebar::Section& section) {
  std::vector<std::string> result;
  for (const Sidebar::Row& row : section.rows) result.push_back(row.text);
  return result;
}

}  // namespace

TEST(SidebarRowsTest, SectionsRowsAndBadges) {
  CatalogStats stats;
  // Default CatalogStats with empty people and year lists, so only the fixed Library section comes
  // back.
  auto library = Sidebar::sections(stats, {}, {});
  ASSERT_EQ(library.size(), 1u);  // no people, no years: only "Library"
  EXPECT_EQ(library[0].title, "Library");
  EXPECT_EQ(texts(library[0]), (std::vector<std::string>{"All Scans", "Letters", "Photos", "Documents", "Cards",
                                                         "Newspaper", "Favorites", "Needs Review"}));
  EXPECT_EQ(library[0].rows[0].badge, 0);  // an empty archive shows no count
  // Row positions follow the order of the texts above: index 1 is Letters, 5 is Newspaper, 7 is
  // Needs Review.
  EXPECT_EQ(library[0].rows[1].filter, LibraryFilter::kind(ItemKind::letter));
  EXPECT_EQ(library[0].rows[5].filter, LibraryFilter::kind(ItemKind::newspaper));
  EXPECT_EQ(library[0].rows[7].filter, LibraryFilter::needsReview());

  // The item count becomes the badge of the first row, All Scans.
  stats.items = 12;
  // From the row checked below, the first field becomes the person filter's id, the second the row
  // text and the last the badge.
  Person anna{7, "Anna Weber", "", 3};
  Person carl{9, "Carl", "", 0};
  // Years are given as year and count pairs; 1923 with 4 scans becomes a "1923" row with badge 4.
  auto full = Sidebar::sections(stats, {anna, carl}, {{1923, 4}, {2001, 1}});
  ASSERT_EQ(full.size(), 3u);
  EXPECT_EQ(full[0].rows[0].badge, 12);
  EXPECT_EQ(full[1].title, "People");
  // Row equality covers the filter, the text, the icon name and the badge together.
  EXPECT_EQ(full[1].rows[0], (Sidebar::Row{LibraryFilter::person(7), "Anna Weber", "avatar-default-symbolic", 3}));
  EXPECT_EQ(full[1].rows[1].badge, 0);  // tagged on no scan: no badge
  EXPECT_EQ(full[2].title, "Years");
  EXPECT_EQ(texts(full[2]), (std::vector<std::string>{"1923", "2001"}));  // bare digits
  EXPECT_EQ(full[2].rows[0].filter, LibraryFilter::year(1923));
  EXPECT_EQ(full[2].rows[0].badge, 4);
}

TEST(SidebarFooterTest, DownloadAndReadingTexts) {
  DownloadProgress progress;
  progress.message = "120 MB of 3.1 GB";
  progress.etaSeconds = 30;
  // With a positive eta, the seconds left are joined to the message after a middle dot; an eta of
  // 0 drops that part.
  EXPECT_EQ(Sidebar::downloadDetail(progress), "120 MB of 3.1 GB \u00b7 30 s left");
  progress.etaSeconds = 0;
  EXPECT_EQ(Sidebar::downloadDetail(progress), "120 MB of 3.1 GB");
  using Kind = ReaderDownloadOffer::Supply::Kind;
  // retryTitle answers an optional: an empty answer means no retry is offered for that kind.
  const std::pair<Kind, std::optional<std::string>> retries[] = {
      {Kind::nothing, std::nullopt},  // no server to get: a retry would fail as before
      {Kind::modelFiles, "Try Again"},
      {Kind::reader, "Try Again"},
  };
  for (const auto& [kind, title] : retries)
    EXPECT_EQ(Sidebar::retryTitle(kind), title) << static_cast<int>(kind);

  // A current item with no progress yet: no waiting count in the title and no fraction, so the bar
  // is indeterminate.
  QueueState queue;
  queue.currentItemId = 4;
  EXPECT_EQ(Sidebar::readingTitle(queue), "Reading handwriting");
  EXPECT_EQ(Sidebar::readingDetail(queue), "Getting ready\u2026");
  EXPECT_FALSE(Sidebar::readingFraction(queue).has_value());
  queue.waiting = {5, 6, 7, 8};
  // Four waiting ids give "4 more waiting" after the title.
  EXPECT_EQ(Sidebar::readingTitle(queue), "Reading handwriting \u00b7 4 more waiting");
  // A total of 0 tiles leaves the fraction empty rather than reporting a number.
  queue.progress = HandwritingProgress{0, 0, 0, 0, "Cutting the page"};
  EXPECT_FALSE(Sidebar::readingFraction(queue).has_value());  // no total yet: indeterminate
  queue.progress = HandwritingProgress{3, 12, 2.0, 18, "Tile 3 of 12"};
  EXPECT_EQ(Sidebar::readingDetail(queue), "Tile 3 of 12");
  // 3 tiles done of 12 gives 3 / 12 = 0.25.
  EXPECT_DOUBLE_EQ(*Sidebar::readingFraction(queue), 0.25);
  queue.lastMessage = "The reader stopped.";
  EXPECT_FALSE(Sidebar::idleMessage(queue).has_value());  // busy: the reading block shows instead

  QueueState idle;
  // An idle queue with no last message has nothing to show.
  EXPECT_FALSE(Sidebar::idleMessage(idle).has_value());
  idle.lastMessage = "Stopped";
  // A plain "Stopped" is not shown as an idle message, while a failure sentence is returned
  // unchanged.
  EXPECT_FALSE(Sidebar::idleMessage(idle).has_value());
  idle.lastMessage = "The reader could not start.";
  EXPECT_EQ(Sidebar::idleMessage(idle), "The reader could not start.");
  EXPECT_EQ(Sidebar::privacyLine(), "Everything stays on this computer.");

  QueueState paused;
  paused.currentItemId = 4;
  paused.waiting = {5};
  paused.progress = HandwritingProgress{0, 3, 0, 0, "Loading the handwriting model…"};
  paused.paused = "The reader can't start.";
  // When paused, "is paused" goes into the title and the waiting count still follows.
  EXPECT_EQ(Sidebar::readingTitle(paused), "Reading handwriting is paused · 1 more waiting");
  // The detail shows the pause reason instead of the progress message.
  EXPECT_EQ(Sidebar::readingDetail(paused), "The reader can't start.");
  // A paused page is not being read: its bar is neither full nor busy.
  paused.progress = HandwritingProgress{3, 3, 0, 0, "Stitching the pieces together…"};
  // Even at 3 of 3 done the fraction is 0.0, and it stays 0.0 when progress is reset.
  EXPECT_EQ(Sidebar::readingFraction(paused), 0.0);
  paused.progress.reset();
  EXPECT_EQ(Sidebar::readingFraction(paused), 0.0);
}

// Mended fault: the last message was cut to two half-clipped lines with no
// tooltip; a failure is now shown whole, wrapped, and in its tooltip too.
TEST(SidebarViewTest, ALongLastMessageIsShownWhole) {
  ModelFixture fixture;
  AppModel& model = fixture.make();
  SidebarView sidebar(model);
  // A narrow width makes the long message wrap across several lines.
  sidebar.resize(220, 700);
  sidebar.show();
  const std::string message =
      "Letter to Anna: The reader stopped unexpectedly (signal 7, Bus error). Try again: it starts "
      "anew. 3 of 12 pieces couldn't be read; the page is in Needs Review.";
  QueueState idle;
  idle.lastMessage = message;
  // The state goes in through the queue's change callback; the wait lets the model take it up, and
  // pump lets the label lay out.
  model.handwritingQueue().onChange(idle);
  ASSERT_TRUE(waitUntil([&] { return model.queue().lastMessage == message; }));
  pump(50);
  auto* label = sidebar.findChild<QLabel*>("readingLastMessage");
  ASSERT_NE(label, nullptr);
  ASSERT_TRUE(label->isVisible());
  EXPECT_EQ(label->text().toStdString(), message);
  EXPECT_EQ(label->toolTip().toStdString(), message);
  // The label is at least as tall as its wrapped text needs, and taller than three lines.
  EXPECT_GE(label->height(), label->heightForWidth(label->width()));
  EXPECT_GT(label->height(), 3 * label->fontMetrics().lineSpacing());
  // The picture is only saved for inspection; nothing asserts on it.
  sidebar.grab().save(QString::fromStdString(::testing::TempDir() + "sidebar-long-message.png"));
}

TEST(SidebarViewTest, ChoosingARowClearsTheSearchAndFollowsTheFilter) {
  ModelFixture fixture;
  AppModel& model = fixture.make();
  SidebarView sidebar(model);
  sidebar.resize(220, 600);
  sidebar.show();
  QListWidget* list = sidebar.list();
  ASSERT_EQ(list->count(), 9);  // the heading and eight rows
  EXPECT_EQ(list->currentItem()->text(), "All Scans");

  // A search is set first so the click can be seen to clear it.
  model.setSearchText("anna");
  QListWidgetItem* letters = list->findItems("Letters", Qt::MatchExactly).value(0);
  ASSERT_NE(letters, nullptr);
  // A real mouse click at the row's centre goes through the list's own selection handling.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(letters).center());
  EXPECT_EQ(model.searchText(), "");
  EXPECT_EQ(model.filter(), LibraryFilter::kind(ItemKind::letter));
  EXPECT_EQ(list->currentItem(), letters);

  // The selection follows the model when another view changes the filter.
  model.setFilter(LibraryFilter::favorites());
  EXPECT_EQ(list->currentItem()->text(), "Favorites");

  // The footer: only the privacy line while nothing runs.
  EXPECT_TRUE(sidebar.findChild<QWidget*>("importBlock")->isHidden());
  EXPECT_TRUE(sidebar.findChild<QWidget*>("downloadBlock")->isHidden());
  EXPECT_TRUE(sidebar.findChild<QWidget*>("downloadErrorBlock")->isHidden());
  EXPECT_TRUE(sidebar.findChild<QWidget*>("readingBlock")->isHidden());
  EXPECT_FALSE(sidebar.findChild<QLabel*>("privacyLine")->isHidden());
}

// The selected row's icon is drawn in the selection's text colour, not dark
// on the dark selection.
TEST(SidebarViewTest, TheSelectedRowsIconIsInTheSelectionsTextColour) {
  app::setUpIcons();
  // Without an icon theme there is no icon to measure, so the test is skipped.
  if (!QIcon::hasThemeIcon("view-grid-symbolic")) GTEST_SKIP() << "no icon theme installed";
  ModelFixture fixture;
  AppModel& model = fixture.make();
  SidebarView sidebar(model);
  sidebar.resize(220, 600);
  sidebar.show();
  QListWidget* list = sidebar.list();
  ASSERT_EQ(list->currentItem()->text(), "All Scans");
  const QImage image = list->viewport()->grab().toImage();
  // The reference colour is the palette's highlighted text in the inactive group.
  const QColor text = list->palette().color(QPalette::Inactive, QPalette::HighlightedText);
  // The icon lies between the row's start and its text.
  const QRect row = list->visualItemRect(list->currentItem());
  int light = 0;
  for (int y = row.top(); y <= row.bottom(); ++y) {
    // The first 28 pixels of the row are taken as the icon area, before the text.
    for (int x = row.left(); x < row.left() + 28; ++x) {
      const QColor pixel = image.pixelColor(x, y);
      // The distance is the sum of the channel differences; for example, (250,250,250) against
      // white (255,255,255) gives 15, which counts as the text colour.
      if (std::abs(pixel.red() - text.red()) + std::abs(pixel.green() - text.green()) +
              std::abs(pixel.blue() - text.blue()) < 90) {
        ++light;
      }
    }
  }
  // At least 15 pixels near the text colour show that the icon is drawn light.
  EXPECT_GE(light, 15) << "icon pixels in the selection's text colour";
}

TEST(SidebarViewTest, AFailedDownloadOffersARetryOnlyWhenOneCanWork) {
  TempDir without;
  // With no manifest URL and PATH pointing at an empty folder, there is no server to find and
  // nothing to fetch.
  ScopedEnv manifest("QUORVEL_MANIFEST_URL", std::nullopt);
  ScopedEnv path("PATH", without.path());
  ModelFixture fixture;
  AppModel& model = fixture.make();
  SidebarView sidebar(model);
  sidebar.resize(220, 600);
  sidebar.show();
  auto* block = sidebar.findChild<QWidget*>("downloadErrorBlock");
  auto* retry = sidebar.findChild<QPushButton*>("retryDownloadButton");
  // No llama-server on PATH and no program for this computer to fetch.
  model.startDownload({});
  // The wait ends only once the download has stopped and left an error.
  ASSERT_TRUE(waitUntil([&] { return !model.downloadRunning() && model.downloadError(); }));
  EXPECT_TRUE(block->isVisible());
  EXPECT_EQ(sidebar.findChild<QLabel*>("downloadError")->text().toStdString(),
            ModelDownloader::noServerSentence());
  // The block shows the no-server sentence, but no button, since a retry could not do better.
  EXPECT_FALSE(retry->isVisible());

  // A manifest that may bring one: the failure can be tried again.
  ScopedEnv chosen("QUORVEL_MANIFEST_URL", "https://127.0.0.1:1/manifest.json");
  model.startDownload({});
  ASSERT_TRUE(waitUntil([&] { return !model.downloadRunning() && model.downloadError(); }));
  EXPECT_TRUE(block->isVisible());
  EXPECT_TRUE(retry->isVisible());
  EXPECT_EQ(retry->text(), "Try Again");
}

TEST(SidebarViewTest, ImportShowsItsStatusAndPeopleAndYearsAppear) {
  ModelFixture fixture;
  AppModel& model = fixture.make();
  SidebarView sidebar(model);
  sidebar.show();
  TempDir scans;
  writeScan(scans.file("letter.png"));
  bool sawImport = false;
  // The check runs each time the signal fires, since the import block is seen only while the
  // import reports its status.
  QObject::connect(&model, &AppModel::importStatusChanged, [&] {
    auto* block = sidebar.findChild<QWidget*>("importBlock");
    if (model.importMessage() && !block->isHidden() &&
        sidebar.findChild<QLabel*>("importMessage")->text().toStdString() == *model.importMessage())
      sawImport = true;
  });
  model.importPaths({scans.path()});
  // A transcribed count of 1 marks that the import and its reading are done.
  ASSERT_TRUE(waitUntil([&] { return model.stats().transcribed == 1; }));
  EXPECT_TRUE(sawImport);

  const std::int64_t id = model.items()[0].id;
  // The catalog is changed directly, so reloadAndWait is needed before the sidebar shows the new
  // rows.
  const std::int64_t anna = model.catalog().ensurePerson("Anna Weber");
  model.catalog().tagPerson(id, anna);
  model.catalog().addDate(id, "1923-05", "text", false);
  fixture.reloadAndWait();
  EXPECT_NE(sidebar.list()->findItems("People", Qt::MatchExactly).value(0), nullptr);
  EXPECT_NE(sidebar.list()->findItems("Anna Weber", Qt::MatchExactly).value(0), nullptr);
  // The date "1923-05" appears as a bare "1923" year row.
  EXPECT_NE(sidebar.list()->findItems("1923", Qt::MatchExactly).value(0), nullptr);
}
