// The keepsake book sheet: its rules as tables, the choice and the options
// as widgets, and a book made through the real core and read back.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "app/app_model.h"
#include "app/keepsake_view.h"
#include "app/panel_style.h"
#include "app_test_support.h"
#include "core/model_delivery.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using app::AppModel;
using app::KeepsakeView;
using app::LibraryFilter;

// ---- Pure rules ----

TEST(KeepsakeRulesTest, SummaryHeadingAndEnabling) {
  // summaryText counts four pages plus two per scan: 0 gives 4, 1 gives 6 and 10 gives 24. The
  // singular "scan" is used only for one.
  EXPECT_EQ(KeepsakeView::summaryText(0), "0 scans · about 4 pages");
  EXPECT_EQ(KeepsakeView::summaryText(1), "1 scan · about 6 pages");
  EXPECT_EQ(KeepsakeView::summaryText(10), "10 scans · about 24 pages");
  // The literal "Library" source stands for the whole library; any other name, such as a person's,
  // is passed through unchanged.
  EXPECT_EQ(KeepsakeView::sourceName("Library"), "your whole library");
  EXPECT_EQ(KeepsakeView::sourceName("Anna Weber"), "Anna Weber");
  // allNoneTitle offers "None" when every candidate is chosen, zero of zero included, and "All"
  // otherwise, so an empty list never offers "All".
  EXPECT_EQ(KeepsakeView::allNoneTitle(0, 0), "None");
  EXPECT_EQ(KeepsakeView::allNoneTitle(3, 3), "None");
  EXPECT_EQ(KeepsakeView::allNoneTitle(2, 3), "All");
  EXPECT_EQ(KeepsakeView::allNoneTitle(0, 3), "All");

  // Each row gives whether a book is being made, how many scans are chosen, the title typed, and
  // whether the make button should be enabled.
  struct Enabling {
    bool working;
    std::size_t chosen;
    std::string title;
    bool enabled;
  };
  // Making needs no book in progress, at least one chosen scan and a title with a non-blank
  // character; " B " passes because padding around text is allowed.
  for (const Enabling& c : std::vector<Enabling>{{false, 1, "Book", true},
                                                 {true, 1, "Book", false},
                                                 {false, 0, "Book", false},
                                                 {false, 1, "  \t ", false},
                                                 {false, 1, "", false},
                                                 {false, 1, " B ", true}}) {
    // The title is streamed on failure so the failing row can be told apart.
    EXPECT_EQ(KeepsakeView::canMake(c.working, c.chosen, c.title), c.enabled) << c.title;
  }
  // The proposed name trims the surrounding whitespace, turns "/" into "-" so it cannot be read as
  // a folder, and appends ".pdf".
  EXPECT_EQ(KeepsakeView::proposedFileName("  Letters 1923/1951 \t"), "Letters 1923-1951.pdf");
  EXPECT_EQ(KeepsakeView::proposedFileName("Book"), "Book.pdf");
}

TEST(KeepsakeRulesTest, InitialTitleFromAPersonFilter) {
  // Two people with ids 3 and 5; the id 9 used below matches nobody.
  const std::vector<Person> people{Person{3, "Anna Weber", "", 2}, Person{5, "Carl", "", 1}};
  // initialTitle may replace only the default title from KeepsakeOptions; a title already changed,
  // like "My book", is kept.
  const std::string standard = KeepsakeOptions{}.title;
  struct Case {
    std::string title;
    LibraryFilter filter;
    std::string result;
  };
  // Only a person filter naming a known person replaces the default, giving "Letters of" and the
  // name; an unknown id, a year or the whole library keep it.
  for (const Case& c : std::vector<Case>{{standard, LibraryFilter::person(5), "Letters of Carl"},
                                         {standard, LibraryFilter::person(9), standard},
                                         {standard, LibraryFilter::year(1923), standard},
                                         {standard, LibraryFilter::all(), standard},
                                         {"My book", LibraryFilter::person(3), "My book"}}) {
    EXPECT_EQ(KeepsakeView::initialTitle(c.title, c.filter, people), c.result);
  }
}

TEST(KeepsakeRulesTest, RowDetail) {
  // Dates keyed by item id, one a full date and one a year alone; ids 2 and 4 have none.
  std::unordered_map<std::int64_t, std::string> dates{{1, "1947-06-03"}, {3, "1923"}};
  struct Case {
    std::int64_t id;
    ItemKind kind;
    std::string detail;
  };
  // A full date is written out as "June 3, 1947". An unknown kind adds nothing, a known kind
  // follows the date after " · ", and with no date the kind's name stands alone.
  for (const Case& c : std::vector<Case>{{1, ItemKind::unknown, "June 3, 1947"},
                                         {2, ItemKind::unknown, ""},
                                         {3, ItemKind::letter, "1923 · Letter"},
                                         {4, ItemKind::photoBack, "Back of photo"},
                                         {4, ItemKind::newspaper, "Newspaper"}}) {
    // Only id and kind are set; the rest of the item stays default-built.
    ArchiveItem item;
    item.id = c.id;
    item.kind = c.kind;
    EXPECT_EQ(KeepsakeView::rowDetail(item, dates), c.detail);
  }
}

// ---- The sheet ----

// A model with `count` scans added and read.
class Sheet : public ::testing::Test {
 protected:
  // Writes count images, imports their folder and waits up to a minute until each is transcribed,
  // then reloads; with zero scans nothing is imported or awaited.
  AppModel& withScans(int count) {
    AppModel& model = f.make();
    // The sizes step by one pixel per scan, so no two files are alike.
    for (int i = 0; i < count; ++i) writeScan(scans.file("scan" + std::to_string(i) + ".png"), 40 + i, 60 + i);
    if (count > 0) {
      model.importPaths({scans.path()});
      EXPECT_TRUE(waitUntil([&] { return model.stats().transcribed == count; }, 60000));
      // The reload lets the model's lists catch up with the finished transcriptions before a sheet
      // is built from them.
      f.reloadAndWait();
    }
    return model;
  }
  template <class T>
  static T* child(KeepsakeView& view, const char* name) {
    // findChild looks the widget up by object name; a missing one fails the test here and comes
    // back null.
    T* found = view.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  static std::string status(KeepsakeView& view) {
    // bookStatus shows the summary, the progress text and errors alike, so the tests read it
    // through this one helper.
    return child<app::PanelStyle::ClampedText>(view, "bookStatus")->text().toStdString();
  }

  // f builds the model and records what the panels were asked; scans holds the images and out the
  // books written.
  ModelFixture f;
  TempDir scans;
  TempDir out;
};

TEST_F(Sheet, OpensWithEveryCandidateChosenAndChoosesAllOrNone) {
  AppModel& model = withScans(3);
  model.setShowBook(true);
  KeepsakeView view(model);
  view.show();
  auto* list = child<QListView>(view, "candidateList");
  auto* allNone = child<QPushButton>(view, "allNoneButton");
  auto* make = child<QPushButton>(view, "makeBookButton");
  // All three scans are candidates and all start chosen, so the button offers "None" and the
  // status reads 3 scans as 10 pages.
  EXPECT_EQ(list->model()->rowCount(), 3);
  EXPECT_EQ(view.chosenIds().size(), 3u);
  EXPECT_EQ(allNone->text(), "None");
  EXPECT_EQ(status(view), "3 scans · about 10 pages");
  EXPECT_TRUE(make->isEnabled());
  EXPECT_EQ(child<QLineEdit>(view, "titleField")->text(), "Our Family Letters");
  EXPECT_EQ(child<QLineEdit>(view, "subtitleField")->placeholderText(), "Letters home, 1923 – 1951");

  // A click on a row switches it; the candidates keep the library's order.
  const QRect second = list->visualRect(list->model()->index(1, 0));
  // Clicking the middle row unchooses it; the remaining ids stay in the model's item order, first
  // then third.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, second.center());
  EXPECT_EQ(view.chosenIds(), (std::vector<std::int64_t>{model.items()[0].id, model.items()[2].id}));
  EXPECT_EQ(allNone->text(), "All");
  EXPECT_EQ(status(view), "2 scans · about 8 pages");
  // With two of three chosen the button says "All", so the first click chooses all three and the
  // second clears them, which disables making.
  allNone->click();
  EXPECT_EQ(view.chosenIds().size(), 3u);
  allNone->click();
  EXPECT_TRUE(view.chosenIds().empty());
  EXPECT_EQ(status(view), "0 scans · about 4 pages");
  EXPECT_FALSE(make->isEnabled());
  // A third click chooses all again, so the checks below depend on the title alone.
  allNone->click();

  // A blank title disables the button.
  child<QLineEdit>(view, "titleField")->setText("  ");
  // Spaces alone count as blank, as canMake's table shows.
  EXPECT_FALSE(make->isEnabled());
  child<QLineEdit>(view, "titleField")->setText("Anna's letters");
  EXPECT_TRUE(make->isEnabled());

  // Turning the typed text off disables the translations but keeps their value.
  auto* text = child<QCheckBox>(view, "includeText");
  auto* translations = child<QCheckBox>(view, "includeTranslations");
  text->click();
  EXPECT_FALSE(view.options().includeText);
  EXPECT_FALSE(translations->isEnabled());
  // The translations box stays checked and options() still reports it, so turning the text back on
  // restores the earlier choice.
  EXPECT_TRUE(translations->isChecked());
  EXPECT_TRUE(view.options().includeTranslations);
  text->click();
  EXPECT_TRUE(translations->isEnabled());

  // Cancel closes the sheet and lowers the model's flag.
  child<QPushButton>(view, "cancelButton")->click();
  EXPECT_FALSE(view.isVisible());
  // Closing by Cancel clears showBook, so the model no longer asks for the sheet.
  EXPECT_FALSE(model.showBook());
}

TEST_F(Sheet, AClickAnywhereOnARowSwitchesItOnce) {
  AppModel& model = withScans(1);
  KeepsakeView view(model);
  view.show();
  auto* list = child<QListView>(view, "candidateList");
  const QRect row = list->visualRect(list->model()->index(0, 0));
  // On the drawn checkbox, where Qt's own delegate puts one, on the thumbnail and on the text.
  for (int x : {3, 9, 12, 16, 24, 50, row.width() / 2}) {
    // before records whether the single scan is chosen; each click must flip it exactly once,
    // wherever on the row it lands.
    const bool before = !view.chosenIds().empty();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(row.left() + x, row.center().y()));
    EXPECT_NE(!view.chosenIds().empty(), before) << "a click at x+" << x;
  }
}

TEST_F(Sheet, WithNoCandidatesNothingCanBeMade) {
  AppModel& model = withScans(0);
  KeepsakeView view(model);
  // With no candidates, every one of zero counts as chosen, so the button offers "None" while
  // making stays disabled.
  EXPECT_EQ(child<QPushButton>(view, "allNoneButton")->text(), "None");
  EXPECT_EQ(status(view), "0 scans · about 4 pages");
  EXPECT_FALSE(child<QPushButton>(view, "makeBookButton")->isEnabled());
}

TEST_F(Sheet, TitleOfAPersonsLettersAndTheProposedName) {
  AppModel& model = withScans(1);
  // A person named with a slash shows that the title keeps "/" while the file name must replace
  // it.
  const std::int64_t anna = model.catalog().ensurePerson("Anna/Weber");
  model.catalog().tagPerson(model.items()[0].id, anna);
  // Each catalog change is followed by a reload, so the model sees the tag before the filter is
  // applied, and the filter before the sheet is built.
  f.reloadAndWait();
  model.setFilter(LibraryFilter::person(anna));
  f.reloadAndWait();
  KeepsakeView view(model);
  EXPECT_EQ(child<QLineEdit>(view, "titleField")->text(), "Letters of Anna/Weber");
  // The padding around the typed title is trimmed away in the proposed name.
  child<QLineEdit>(view, "titleField")->setText("  Letters of Anna/Weber ");
  // A queued nullopt answers the save panel as cancelled.
  f.panels.saveAnswers.push_back(std::nullopt);  // cancelled: nothing changes
  view.make();
  ASSERT_EQ(f.panels.saveRequests.size(), 1u);
  // The save panel was asked once, with its heading and the proposed name, and under the books
  // kind.
  EXPECT_EQ(f.panels.saveRequests[0],
            (std::pair<std::string, std::string>{"Save the keepsake book", "Letters of Anna-Weber.pdf"}));
  EXPECT_EQ(f.panels.saveKinds, std::vector<app::Panels::Kind>{app::Panels::Kind::books});
  // After a cancelled save no work starts and the status shows the summary again.
  EXPECT_FALSE(view.working());
  EXPECT_EQ(status(view), "1 scan · about 6 pages");
}

TEST_F(Sheet, MakesABookOfTwentyScansAndCannotBeClosedMeanwhile) {
  AppModel& model = withScans(20);
  model.setShowBook(true);
  KeepsakeView view(model);
  view.show();
  // The path the save panel will answer with.
  const std::string path = out.file("Our Family Letters.pdf");
  f.panels.saveAnswers.push_back(path);
  // A click starts the book at once: the sheet reports working and both buttons stay disabled
  // until it ends.
  QTest::mouseClick(child<QPushButton>(view, "makeBookButton"), Qt::LeftButton);
  ASSERT_TRUE(view.working());
  EXPECT_EQ(status(view), "Laying out the pages…");
  EXPECT_FALSE(child<QPushButton>(view, "cancelButton")->isEnabled());
  EXPECT_FALSE(child<QPushButton>(view, "makeBookButton")->isEnabled());
  // Escape, the close button and reject() are refused while the book is made.
  QTest::keyClick(&view, Qt::Key_Escape);
  EXPECT_TRUE(view.isVisible());
  EXPECT_FALSE(view.close());
  view.reject();
  EXPECT_TRUE(view.isVisible());
  EXPECT_TRUE(model.showBook());

  // Twenty scans can take long, so the wait allows two minutes.
  ASSERT_TRUE(waitUntil([&] { return !view.working(); }, 120000));
  // view.error() is dereferenced only in the failure message, which is printed only when an error
  // is present.
  EXPECT_FALSE(view.error()) << *view.error();
  EXPECT_FALSE(view.isVisible());
  EXPECT_FALSE(model.showBook());
  EXPECT_EQ(model.lastBook(), path);
  ASSERT_TRUE(model.notice());
  // rfind from position 0 checks that the notice starts with this text.
  EXPECT_EQ(model.notice()->rfind("Saved Our Family Letters.pdf: 20 scans, ", 0), 0u) << *model.notice();

  // pdfinfo reads the written file apart from the app; its "Pages:" line gives the page count.
  const std::string info = Shell::run("/usr/bin/pdfinfo", {path});
  const auto pagesAt = info.find("Pages:");
  ASSERT_NE(pagesAt, std::string::npos);
  // The six characters skip "Pages:", and stoi then skips the spaces before the number.
  const int pages = std::stoi(info.substr(pagesAt + 6));
  // At least two pages per scan plus four, and an even count; for twenty scans that is at least
  // 44, the estimate summaryText gives.
  EXPECT_GE(pages, 2 * 20 + 4);
  EXPECT_EQ(pages % 2, 0);
  // The notice reports the same page count pdfinfo found.
  EXPECT_NE(model.notice()->find(", " + std::to_string(pages) + " pages, "), std::string::npos);
}

TEST_F(Sheet, AFailureStaysInTheSheetUntilTheNextAttempt) {
  AppModel& model = withScans(2);
  KeepsakeView view(model);
  view.show();
  // The folder does not exist, so writing the book fails.
  f.panels.saveAnswers.push_back(out.file("missing/folder/book.pdf"));
  view.make();
  ASSERT_TRUE(waitUntil([&] { return !view.working(); }, 60000));
  ASSERT_TRUE(view.error());
  EXPECT_TRUE(view.isVisible());
  // The error replaces the summary in the status and shows in red, while the sheet stays open and
  // keeps the choice.
  EXPECT_EQ(status(view), *view.error());
  EXPECT_EQ(child<app::PanelStyle::ClampedText>(view, "bookStatus")->color(), app::PanelStyle::red());
  EXPECT_FALSE(model.lastBook());
  EXPECT_EQ(view.chosenIds().size(), 2u);

  // A name typed without ".pdf" gets it.
  f.panels.saveAnswers.push_back(out.file("book"));
  view.make();
  // A new attempt clears the previous error as soon as it starts, before its work ends.
  EXPECT_FALSE(view.error());
  EXPECT_EQ(status(view), "Laying out the pages…");
  ASSERT_TRUE(waitUntil([&] { return !view.working(); }, 60000));
  EXPECT_EQ(model.lastBook(), out.file("book.pdf"));
  EXPECT_TRUE(fs::exists(out.file("book.pdf")));
}

TEST_F(Sheet, AResultForASheetThatIsGoneIsDropped) {
  AppModel& model = withScans(4);
  // The unique_ptr lets the sheet be destroyed while its book is still being made.
  auto view = std::make_unique<KeepsakeView>(model);
  const std::string path = out.file("gone.pdf");
  f.panels.saveAnswers.push_back(path);
  view->make();
  // make returns while the book is still being made.
  ASSERT_TRUE(view->working());
  view.reset();  // waits for the book's worker; its results are dropped
  // pump lets any queued result arrive; none reaches the model, though the file itself is still
  // written.
  pump(100);
  EXPECT_FALSE(model.lastBook());
  EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace quorvel::testing
