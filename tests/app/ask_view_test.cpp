// The question panel and its answer cards: the rules of the question field,
// what a card shows for each state of its entry, and the wiring of the panel
// to the model, with a question answered by the stand-in model server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/answer_card.h"
#include "app/app_model.h"
#include "app/ask_view.h"
#include "app/panel_style.h"
#include "app/reader_download_offer.h"
#include "app_test_support.h"
#include "core/handwriting_engine.h"
#include "core/paths.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using app::AnswerCard;
using app::AppModel;
using app::AskEntry;
using app::AskPanel;
using app::SourceRow;

// ---- Pure rules ----

TEST(AskRulesTest, AskButtonAndSentQuestion) {
  struct Case {
    QString typed;
    bool asking;
    bool enabled;
    QString sent;  // what send() would ask; empty: nothing
  };
  // The rows show that canAsk and trimmedQuestion are separate rules. Two newlines turn the button
  // on yet trim to nothing, so a send must then ask nothing. While a question is being answered
  // the button is off even for real text, but trimming still yields "Q".
  const std::vector<Case> cases{
      {"", false, false, ""},
      {" \t", false, false, ""},
      {"\n\n", false, true, ""},  // enabled, but sends nothing
      {"  Q \n", false, true, "Q"},
      {"\t Where? \n\n", false, true, "Where?"},
      {"Q", true, false, "Q"},
  };
  // Each failure prints the typed text, so a broken row can be told apart from the others.
  for (const Case& c : cases) {
    EXPECT_EQ(AskPanel::canAsk(c.typed, c.asking), c.enabled) << c.typed.toStdString();
    EXPECT_EQ(AskPanel::trimmedQuestion(c.typed), c.sent) << c.typed.toStdString();
  }
  // Later tests click examples by index, 0 and 1, and expect these exact strings in this order.
  EXPECT_EQ(AskPanel::examples(),
            (std::vector<std::string>{"Where did the family live in 1931?", "Who got married, and when?",
                                      "What ship did they sail on?"}));
  using Kind = app::ReaderDownloadOffer::Supply::Kind;
  // readerButtonTitle gives no title for Kind::nothing, paused or not. When there is something to
  // get, a paused download always reads "Resume Download", whatever the kind.
  struct Offer {
    bool paused;
    Kind kind;
    std::optional<std::string> button;
  };
  for (const Offer& o : std::vector<Offer>{{false, Kind::nothing, std::nullopt},
                                           {true, Kind::nothing, std::nullopt},
                                           {false, Kind::modelFiles, "Download the Model Files"},
                                           {true, Kind::modelFiles, "Resume Download"},
                                           {false, Kind::reader, "Download the Reader"},
                                           {true, Kind::reader, "Resume Download"}})
    EXPECT_EQ(AskPanel::readerButtonTitle(o.paused, o.kind), o.button)
        << o.paused << " " << static_cast<int>(o.kind);
  // Both kinds that need a download must say the reader runs locally and is a one-time download.
  // The last ten characters are exactly " download." (a space plus nine characters), and no
  // platform name may appear.
  for (Kind kind : {Kind::modelFiles, Kind::reader}) {
    const std::string needed = AskPanel::readerNeededText(kind);
    EXPECT_NE(needed.find("runs entirely on this computer and is a one-time "), std::string::npos);
    EXPECT_EQ(needed.substr(needed.size() - 10), " download.");
    EXPECT_EQ(needed.find("Mac"), std::string::npos);
  }
  // Nothing to download for this computer: no word of a download.
  EXPECT_EQ(AskPanel::readerNeededText(Kind::nothing),
            "Asking questions uses the same reader that reads handwriting. It runs entirely on this computer.");
}

// AnswerCard::shows picks one state from the entry's answer, error and status. An answer wins over
// both the error and the status, and an error wins over a status. With neither an answer nor an
// error the card shows progress: the status text if set, else "Reading your letters…".
TEST(AnswerCardRulesTest, WhatACardShows) {
  AskAnswer answer;
  answer.text = "In Chicago.";
  struct Case {
    std::optional<AskAnswer> answer;
    std::optional<std::string> error;
    std::optional<std::string> status;
    AnswerCard::Shows shows;
    std::string progress;
  };
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, std::nullopt, AnswerCard::Shows::progress, "Reading your letters…"},
      {std::nullopt, std::nullopt, "Starting the reader…", AnswerCard::Shows::progress,
       "Starting the reader…"},
      {answer, std::nullopt, "Finding the letters that mention it…", AnswerCard::Shows::answer, ""},
      {answer, "boom", std::nullopt, AnswerCard::Shows::answer, ""},
      {std::nullopt, "The reader stopped.", "Starting…", AnswerCard::Shows::error, ""},
  };
  for (const Case& c : cases) {
    // AskEntry is built by position: id, question, answer, error, status.
    AskEntry entry{"id", "Q", c.answer, c.error, c.status};
    EXPECT_EQ(AnswerCard::shows(entry), c.shows);
    // progressText is only checked for progress rows, since the other rows carry no progress
    // expectation.
    if (c.shows == AnswerCard::Shows::progress) {
      EXPECT_EQ(AnswerCard::progressText(entry), c.progress);
    }
  }
  // unsupportedText joins the numbers with ", " into one sentence, and gives the empty string when
  // there are none.
  EXPECT_EQ(AnswerCard::unsupportedText({"1931", "1932"}),
            "Check this: 1931, 1932 isn't in the letters this answer came from.");
  EXPECT_EQ(AnswerCard::unsupportedText({"7"}), "Check this: 7 isn't in the letters this answer came from.");
  EXPECT_EQ(AnswerCard::unsupportedText({}), "");
  EXPECT_EQ(SourceRow::numberText(12), "[12]");
  // dateText passes no date through as none. A full year-month-day date becomes month name, day
  // and year, and a bare year stays as it is; both get the "· " prefix.
  EXPECT_EQ(SourceRow::dateText(std::nullopt), std::nullopt);
  EXPECT_EQ(SourceRow::dateText("1947-06-03"), "· June 3, 1947");
  EXPECT_EQ(SourceRow::dateText("1931"), "· 1931");
  EXPECT_EQ(SourceRow::quoteText("we sailed"), "\u201Cwe sailed\u201D");
  EXPECT_EQ(SourceRow::quoteText(""), std::nullopt);  // a photo: nothing to quote
  EXPECT_EQ(SourceRow::quoteText(" \n\t"), std::nullopt);
}

TEST(ClampedTextTest, CutsAtTheLastAllowedLine) {
  app::PanelStyle::ClampedText text(QString("word ").repeated(200).trimmed(), 3);
  const QStringList lines = text.linesAt(200);
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[2].endsWith(QChar(0x2026)));
  // The height for a width is the number of lines kept times the font's line spacing, here three
  // lines.
  EXPECT_EQ(text.heightForWidth(200), 3 * QFontMetrics(text.font()).lineSpacing());
  app::PanelStyle::ClampedText shortText("A short quote", 3);
  EXPECT_EQ(shortText.linesAt(400), QStringList{"A short quote"});
  // With one line and Qt::ElideMiddle, a long path keeps its beginning and its end, and the
  // ellipsis goes inside.
  app::PanelStyle::ClampedText path("/home/anna/Scans/very/long/folder/name/for/the/scanner", 1,
                                    Qt::ElideMiddle);
  const QString middle = path.linesAt(120).front();
  EXPECT_TRUE(middle.startsWith("/h")) << middle.toStdString();
  EXPECT_TRUE(middle.endsWith("er")) << middle.toStdString();
  EXPECT_TRUE(middle.contains(QChar(0x2026)));
}

// ---- Cards as widgets ----

QLabel* labelNamed(QWidget& widget, const char* name) { return widget.findChild<QLabel*>(name); }

// At the panel's usual width a long title gives way to the date, which is
// read whole; a photo's source shows no empty quotation marks.
TEST(AnswerCardTest, ASourceShowsItsWholeDateAndNoEmptyQuote) {
  ModelFixture f;
  AppModel& model = f.make();
  AskAnswer answer;
  answer.text = "On the Bremen [1].";
  answer.sources = {
      AskSource{1, 99, "Letter from Carl to his sister in Hannover about the crossing", "1923-05-14",
                "we sailed on the Bremen", true},
      AskSource{2, 98, "Photograph of the whole family on the quay at Bremerhaven", "1931", "", true}};
  AnswerCard card(model, AskEntry{"a", "What ship?", answer, std::nullopt, std::nullopt});
  // The card is laid out at the panel's usual width, and pump lets the layout settle so the date
  // widgets have their real widths before linesAt is asked.
  card.resize(340, 400);
  card.show();
  pump(20);
  const QList<SourceRow*> rows = card.findChildren<SourceRow*>();
  ASSERT_EQ(rows.size(), 2);
  for (SourceRow* row : rows) {
    auto* date = row->findChild<app::PanelStyle::ClampedText*>("sourceDate");
    ASSERT_NE(date, nullptr);
    // Asked at its own width, each date yields one line equal to its full text, so it was neither
    // wrapped nor elided.
    EXPECT_EQ(date->linesAt(date->width()), QStringList{date->text()}) << date->text().toStdString();
  }
  EXPECT_NE(rows[0]->findChild<app::PanelStyle::ClampedText*>("sourceQuote"), nullptr);
  // The second source's quote is empty, so its row creates no quote widget at all, rather than an
  // empty one.
  EXPECT_EQ(rows[1]->findChild<app::PanelStyle::ClampedText*>("sourceQuote"), nullptr);
}

TEST(AnswerCardTest, ShowsTheAnswerWarningsAndSourcesAndOpensOne) {
  ModelFixture f;
  AppModel& model = f.make();
  AskAnswer answer;
  answer.text = "Nothing in your letters says so.";
  answer.found = false;
  answer.unsupported = {"1931", "1932"};
  answer.sources = {AskSource{2, 99, "Letter from Carl", "1923-05-04", "we sailed on the Bremen", true},
                    AskSource{12, 98, "Postcard", std::nullopt, "greetings", false}};
  // The entry carries both an answer and a status. The answer wins, which is why no status label
  // and no spinner are expected below.
  AnswerCard card(model, AskEntry{"a", "What ship?", answer, std::nullopt, "Finding…"});
  EXPECT_EQ(labelNamed(card, "cardQuestion")->text(), "What ship?");
  EXPECT_EQ(labelNamed(card, "cardAnswer")->text(), "Nothing in your letters says so.");
  // found is false, so the answer text takes the secondary colour and the advice label appears.
  EXPECT_EQ(labelNamed(card, "cardAnswer")->palette().color(QPalette::WindowText),
            app::PanelStyle::secondary());
  ASSERT_NE(labelNamed(card, "cardAdvice"), nullptr);
  EXPECT_EQ(labelNamed(card, "cardUnsupported")->text().toStdString(),
            AnswerCard::unsupportedText({"1931", "1932"}));
  EXPECT_EQ(labelNamed(card, "cardStatus"), nullptr);
  EXPECT_EQ(card.findChild<QWidget*>("askSpinner"), nullptr);

  const QList<SourceRow*> rows = card.findChildren<SourceRow*>();
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(rows[0]->toolTip(), "Open this scan");
  // Source number 12 is shown as "[12]" through SourceRow::numberText.
  EXPECT_EQ(labelNamed(*rows[1], "sourceNumber")->text(), "[12]");
  EXPECT_NE(rows[0]->findChild<app::PanelStyle::ClampedText*>("sourceDate"), nullptr);
  // The second source has no date, so its row has no date widget.
  EXPECT_EQ(rows[1]->findChild<app::PanelStyle::ClampedText*>("sourceDate"), nullptr);

  card.resize(360, 400);
  card.show();
  // The pointer over a row tints it; leaving clears the tint.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(rows[0], &enter);
  EXPECT_TRUE(rows[0]->hovering());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(rows[0], &leave);
  EXPECT_FALSE(rows[0]->hovering());
  // A click opens the row's item: the model's path becomes that item id, and the highlight holds
  // the id together with the source's quote.
  QTest::mouseClick(rows[0], Qt::LeftButton);
  EXPECT_EQ(model.path(), std::vector<std::int64_t>{99});
  ASSERT_TRUE(model.highlight());
  EXPECT_EQ(*model.highlight(), (app::Highlight{99, "we sailed on the Bremen"}));

  // A found answer is primary, shows no advice and no warning without unsupported numbers.
  answer.found = true;
  answer.unsupported.clear();
  // setEntry rebuilds the same card in place, and pump lets the change apply. A found answer takes
  // the card's own text colour.
  card.setEntry(AskEntry{"a", "What ship?", answer, std::nullopt, std::nullopt});
  pump(20);
  EXPECT_EQ(labelNamed(card, "cardAnswer")->palette().color(QPalette::WindowText),
            card.palette().color(QPalette::WindowText));
  EXPECT_EQ(labelNamed(card, "cardAdvice"), nullptr);
  EXPECT_EQ(labelNamed(card, "cardUnsupported"), nullptr);
}

TEST(AnswerCardTest, ErrorInRedAndProgressWithSpinner) {
  ModelFixture f;
  AppModel& model = f.make();
  // The entry has an error and a status but no answer, so the error shows in red and no spinner
  // appears.
  AnswerCard card(model, AskEntry{"b", "Who?", std::nullopt, "The reader stopped.", "Starting…"});
  ASSERT_NE(labelNamed(card, "cardError"), nullptr);
  EXPECT_EQ(labelNamed(card, "cardError")->palette().color(QPalette::WindowText), app::PanelStyle::red());
  EXPECT_EQ(card.findChild<QWidget*>("askSpinner"), nullptr);
  // Once the error and status are cleared, the card turns to progress, with the spinner and the
  // default status text.
  card.setEntry(AskEntry{"b", "Who?", std::nullopt, std::nullopt, std::nullopt});
  pump(20);
  EXPECT_EQ(labelNamed(card, "cardError"), nullptr);
  EXPECT_NE(card.findChild<QWidget*>("askSpinner"), nullptr);
  EXPECT_EQ(labelNamed(card, "cardStatus")->text(), "Reading your letters…");
}

// Mended fault: a failed question offered no way to ask it again but typing it anew.
TEST(AnswerCardTest, AFailedQuestionCanBeTriedAgain) {
  ModelFixture f;
  {
    // Without the reader, asking again would only fail again.
    AppModel& model = f.make();
    // The fixture's first model has no reader, so asking again would fail the same way, and the
    // card offers no Try Again button.
    ASSERT_FALSE(model.readerInstalled());
    AnswerCard card(model, AskEntry{"c", "Who stayed behind?", std::nullopt,
                                    "The reader that runs on this computer isn't installed yet.", std::nullopt});
    EXPECT_EQ(card.findChild<QPushButton*>("cardTryAgain"), nullptr);
  }
  // The first model is dropped before the reader is installed and a new model is made, so the new
  // model finds the reader.
  f.model.reset();
  installStandInReader("{}");
  AppModel& model = f.make();
  ASSERT_TRUE(model.readerInstalled());
  AnswerCard card(model, AskEntry{"c", "Who stayed behind?", std::nullopt,
                                  "The request timed out.", std::nullopt});
  card.resize(320, 200);
  card.show();
  auto* again = card.findChild<QPushButton*>("cardTryAgain");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->text(), "Try Again");
  EXPECT_TRUE(again->isVisible());
  ASSERT_TRUE(again->isEnabled());
  // Clicking asks the entry's question again. It lands at the front of askHistory and the model is
  // asking.
  again->click();
  ASSERT_FALSE(model.askHistory().empty());
  EXPECT_EQ(model.askHistory().front().question, "Who stayed behind?");
  EXPECT_TRUE(model.asking());
  EXPECT_FALSE(again->isEnabled());  // one question at a time
  // The button stays off until the reply arrives, up to 20 s, and comes back on once the model is
  // idle.
  ASSERT_TRUE(waitUntil([&] { return !model.asking(); }, 20000));
  EXPECT_TRUE(again->isEnabled());
  // A picture of the card is saved under gtest's temporary directory so it can be looked at by
  // hand.
  card.grab().save(QString::fromStdString(::testing::TempDir() + "answer-card-try-again.png"));
}

// ---- The panel ----

struct Panel {
  // The helper shows an AskPanel at 340×700 and finds the field and the Ask button by object name.
  // findChild gives null if no child has that name.
  explicit Panel(AppModel& model) : view(model) {
    view.resize(340, 700);
    view.show();
    field = view.findChild<QPlainTextEdit*>("questionField");
    ask = view.findChild<QPushButton*>("askButton");
  }
  AskPanel view;
  QPlainTextEdit* field = nullptr;
  QPushButton* ask = nullptr;
  // The reader box and the examples are looked up on each call, because their visibility is what
  // the tests read.
  QWidget* readerBox() { return view.findChild<QWidget*>("readerNeeded"); }
  QWidget* examples() { return view.findChild<QWidget*>("askExamples"); }
};

TEST(AskPanelTest, TheEmptyFieldIsTallEnoughForItsPlaceholderAtEveryWidth) {
  ModelFixture f;
  AppModel& model = f.make();
  Panel panel(model);
  const QFontMetrics metrics = panel.field->fontMetrics();
  // The lines the field shows: its viewport, where the text and the
  // placeholder are drawn, inside the document's margins.
  auto lines = [&] {
    // Whole lines shown = (viewport height − 2 × document margin) / line spacing. For example, a
    // 60 px viewport with a 4 px margin and 17 px spacing gives 52 / 17 = 3 lines.
    const int inner = panel.field->viewport()->height() -
                      2 * static_cast<int>(panel.field->document()->documentMargin());
    return inner / metrics.lineSpacing();
  };
  auto placeholderLines = [&] {
    // The placeholder is word-wrapped at the content width minus both margins, and its height is
    // rounded up to whole lines with (h + s − 1) / s. For example, h = 35 and s = 17 gives 51 / 17
    // = 3.
    const int width = panel.field->contentsRect().width() -
                      2 * static_cast<int>(panel.field->document()->documentMargin());
    const QRect wrapped = metrics.boundingRect(QRect(0, 0, width, 10000), Qt::TextWordWrap,
                                               panel.field->placeholderText());
    return (wrapped.height() + metrics.lineSpacing() - 1) / metrics.lineSpacing();
  };
  // As wide as the panel is at the window's smallest, and wider.
  for (int width : {240, 300, 500}) {
    // 240 px is the panel at the window's smallest width, and the wider sizes must hold the rule
    // too.
    panel.view.resize(width, 700);
    pump(50);
    EXPECT_GE(lines(), placeholderLines()) << width << " px";
  }
  panel.view.resize(240, 700);
  pump(50);
  // If the placeholder fit on one line at 240 px, the check above would pass trivially. This
  // guards that it really wraps.
  ASSERT_GE(placeholderLines(), 2) << "the placeholder no longer wraps at 240 px";
  const int empty = panel.field->height();
  // A short question takes one line, whatever the placeholder needed.
  panel.view.setQuestion("Who?");
  pump(50);
  // Once a question is set, the field shrinks below its empty height to a single line.
  EXPECT_LT(panel.field->height(), empty);
  EXPECT_EQ(lines(), 1);
}

TEST(AskPanelTest, WithoutTheReaderReturnStartsTheDownloadAndKeepsTheQuestion) {
  // The manifest points at port 1 on the loopback address. There is then a manifest to get, so the
  // reader button shows, but no download can reach it.
  setenv("QUORVEL_MANIFEST_URL", "https://127.0.0.1:1/manifest.json", 1);
  ModelFixture f;
  AppModel& model = f.make();
  ASSERT_FALSE(model.readerInstalled());
  Panel panel(model);
  EXPECT_TRUE(panel.readerBox()->isVisible());
  EXPECT_FALSE(panel.examples()->isVisible());
  EXPECT_EQ(panel.field->placeholderText(), "When did Tobias start at the mill?");
  // The field is empty at the start, so Ask is off even though Return is still handled.
  EXPECT_FALSE(panel.ask->isEnabled());
  auto* readerButton = panel.view.findChild<QPushButton*>("readerButton");
  EXPECT_TRUE(readerButton->isVisible());
  EXPECT_EQ(readerButton->text(), "Download the Reader");

  // Text made only of whitespace keeps Ask off, and Return then starts no download.
  QTest::keyClicks(panel.field, " \t");
  EXPECT_FALSE(panel.ask->isEnabled());
  QTest::keyClick(panel.field, Qt::Key_Return);
  EXPECT_FALSE(model.downloadRunning());

  panel.view.setQuestion("When did Anna leave?");
  EXPECT_TRUE(panel.ask->isEnabled());
  // Without the reader, Return with a real question starts the download instead of asking. The
  // question stays in the field and nothing enters the history.
  QTest::keyClick(panel.field, Qt::Key_Return);
  EXPECT_TRUE(model.downloadRunning());
  EXPECT_EQ(panel.view.question(), "When did Anna leave?");
  EXPECT_TRUE(model.askHistory().empty());
  // The box shows the progress in place of the button while the model holds it.
  ASSERT_TRUE(model.download());
  EXPECT_TRUE(panel.view.findChild<QWidget*>("readerProgress")->isVisible());
  EXPECT_FALSE(readerButton->isVisible());
  EXPECT_EQ(panel.view.findChild<QLabel*>("readerMessage")->text().toStdString(), model.download()->message);
  // The download fails on the unreachable manifest, and the button returns. The variable is unset
  // afterwards so later tests don't see it.
  ASSERT_TRUE(waitUntil([&] { return !model.downloadRunning(); }, 60000));
  EXPECT_TRUE(readerButton->isVisible());
  unsetenv("QUORVEL_MANIFEST_URL");
}

TEST(AskPanelTest, AFailedDownloadSaysWhyInThePanel) {
  // A chosen manifest that cannot be had: the download fails without the network.
  setenv("QUORVEL_MANIFEST_URL", "https://127.0.0.1:1/manifest.json", 1);
  // PATH is pointed at an empty temporary directory so that no program is found on it. The old
  // value is kept so it can be restored at the end.
  TempDir emptyBin;
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", emptyBin.path().c_str(), 1);
  ModelFixture f;
  AppModel& model = f.make();
  Panel panel(model);
  auto* error = panel.view.findChild<QLabel*>("readerError");
  ASSERT_NE(error, nullptr);
  EXPECT_FALSE(error->isVisible());
  panel.view.findChild<QPushButton*>("readerButton")->click();
  ASSERT_TRUE(waitUntil([&] { return !model.downloadRunning(); }, 60000));
  // After the failure, the label shows the model's downloadError text in red.
  ASSERT_TRUE(model.downloadError());
  EXPECT_TRUE(error->isVisible());
  EXPECT_EQ(error->text().toStdString(), *model.downloadError());
  EXPECT_EQ(error->palette().color(QPalette::WindowText), app::PanelStyle::red());
  // A new try clears it while it runs.
  panel.view.findChild<QPushButton*>("readerButton")->click();
  // Clicking again hides the old error at once, while the new try is running.
  EXPECT_FALSE(error->isVisible());
  ASSERT_TRUE(waitUntil([&] { return !model.downloadRunning(); }, 60000));
  setenv("PATH", path.c_str(), 1);
  unsetenv("QUORVEL_MANIFEST_URL");
}

TEST(AskPanelTest, WithoutAServerThePanelOffersTheInstallScriptOnly) {
  // With an empty PATH and no manifest there is nothing to download, so the panel only points at
  // the install script.
  TempDir without;
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", without.path().c_str(), 1);
  unsetenv("QUORVEL_MANIFEST_URL");
  ModelFixture f;
  AppModel& model = f.make();
  Panel panel(model);
  EXPECT_FALSE(panel.view.findChild<QPushButton*>("readerButton")->isVisible());
  // No download is offered above the sentence that says there is none to get yet.
  EXPECT_EQ(panel.view.findChild<QLabel*>("readerNeededText")->text().indexOf("download"), -1);
  auto* message = panel.view.findChild<QLabel*>("readerMessage");
  EXPECT_TRUE(message->isVisible());
  EXPECT_NE(message->text().indexOf("scripts/install-reader.sh"), -1);
  EXPECT_EQ(message->text().indexOf("distribution"), -1);

  // Sending says how to get a server and starts no download that cannot work.
  panel.view.setQuestion("When did Anna leave?");
  // Return in this state starts no download and sets no download error. Instead it asks the panels
  // once to inform, with noReaderTitle and a text starting with the no-download sentence. rfind(…,
  // 0) == 0 checks that prefix.
  QTest::keyClick(panel.field, Qt::Key_Return);
  EXPECT_FALSE(model.downloadRunning());
  EXPECT_FALSE(model.downloadError());
  ASSERT_EQ(f.panels.informRequests.size(), 1u);
  EXPECT_EQ(f.panels.informRequests[0].first, AskPanel::noReaderTitle());
  EXPECT_EQ(f.panels.informRequests[0].second.rfind("Asking questions uses the same reader", 0), 0u);
  EXPECT_NE(f.panels.informRequests[0].second.find("scripts/install-reader.sh"), std::string::npos);
  EXPECT_EQ(panel.view.question(), "When did Anna leave?");
  EXPECT_TRUE(model.askHistory().empty());
  setenv("PATH", path.c_str(), 1);
}

TEST(AskPanelTest, ResumeDownloadWhilePartialFilesWait) {
  ModelFixture f;
  // The folders are created first. A partial model file together with the pause marker makes the
  // new model start with its download paused.
  QuorvelPaths::ensureCreated();
  writeFile(QuorvelPaths::modelDir() + "/pack/model.gguf.partial", "half");
  writeFile(AppModel::pauseMarkerPath(), "");
  AppModel& model = f.make();
  ASSERT_TRUE(model.downloadPaused());
  // The manifest is set after the model exists but before the panel is built, so the panel has a
  // server to offer and titles the button "Resume Download".
  setenv("QUORVEL_MANIFEST_URL", "https://127.0.0.1:1/manifest.json", 1);  // a server to get
  Panel panel(model);
  EXPECT_EQ(panel.view.findChild<QPushButton*>("readerButton")->text(), "Resume Download");
  unsetenv("QUORVEL_MANIFEST_URL");
}

TEST(AskPanelTest, AsksThroughTheStandInServerAndOpensASource) {
  ModelFixture f;
  // The OCR engine returns this text for any scan. The installed reader replies with the given
  // content to the question.
  f.ocr = std::make_shared<FixedOcrEngine>("Dear Carl, Anna stayed behind in Hannover with mother.");
  installStandInReader(
      nlohmann::json{{"replies", {{{"content", "Anna stayed behind in Hannover with her mother [1]."}}}}}
          .dump());
  AppModel& model = f.make();
  ASSERT_TRUE(model.readerInstalled());
  TempDir scans;
  writeScan(scans.file("letter.png"), 64);
  // The scan folder is imported and the test waits until one item is transcribed. reloadAndWait
  // then makes the model's items include it.
  model.importPaths({scans.path()});
  ASSERT_TRUE(waitUntil([&] { return model.stats().transcribed == 1; }));
  f.reloadAndWait();

  Panel panel(model);
  EXPECT_FALSE(panel.readerBox()->isVisible());
  EXPECT_TRUE(panel.examples()->isVisible());

  // While a question is answered, Ask is disabled and Return keeps the text.
  panel.view.setQuestion("  Who stayed behind in Hannover? \n");
  QTest::mouseClick(panel.ask, Qt::LeftButton);
  EXPECT_TRUE(panel.view.question().isEmpty());
  ASSERT_EQ(model.askHistory().size(), 1u);
  EXPECT_EQ(model.askHistory().front().question, "Who stayed behind in Hannover?");
  EXPECT_FALSE(panel.examples()->isVisible());
  ASSERT_TRUE(model.asking());
  // Text typed while busy leaves Ask off. Return keeps that text and adds no second entry.
  panel.view.setQuestion("And who went?");
  EXPECT_FALSE(panel.ask->isEnabled());
  QTest::keyClick(panel.field, Qt::Key_Return);
  EXPECT_EQ(panel.view.question(), "And who went?");
  EXPECT_EQ(model.askHistory().size(), 1u);
  // An example replaces the text and asks nothing while busy.
  panel.view.findChildren<QPushButton*>("askExample")[1]->click();
  EXPECT_EQ(panel.view.question(), "Who got married, and when?");
  EXPECT_EQ(model.askHistory().size(), 1u);

  ASSERT_TRUE(waitUntil([&] { return !model.asking(); }, 60000));
  pump(50);
  // The card shown is the history's front entry, compared whole.
  const AskEntry& entry = model.askHistory().front();
  ASSERT_FALSE(entry.error) << *entry.error;
  ASSERT_TRUE(entry.answer);
  auto* card = panel.view.findChild<AnswerCard*>("answerCard");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->entry(), entry);
  EXPECT_EQ(labelNamed(*card, "cardAnswer")->text().toStdString(), entry.answer->text);
  const QList<SourceRow*> rows = card->findChildren<SourceRow*>();
  ASSERT_FALSE(rows.empty());
  EXPECT_TRUE(panel.ask->isEnabled());
  // The first source row opens the only imported item, and the highlight takes that row's quote.
  QTest::mouseClick(rows.front(), Qt::LeftButton);
  EXPECT_EQ(model.path(), std::vector<std::int64_t>{model.items().front().id});
  ASSERT_TRUE(model.highlight());
  EXPECT_EQ(model.highlight()->quote, rows.front()->source().quote);

  // A second question goes on top; the first card is kept.
  panel.view.setQuestion("Where?");
  QTest::keyClick(panel.field, Qt::Key_Return);
  ASSERT_EQ(model.askHistory().size(), 2u);
  pump(20);
  const QList<AnswerCard*> cards = panel.view.findChildren<AnswerCard*>("answerCard");
  ASSERT_EQ(cards.size(), 2);
  // The order of findChildren is not relied on. The new card is whichever one is not the old card,
  // and it must sit above it, with a smaller y.
  AnswerCard* top = cards[0] == card ? cards[1] : cards[0];
  EXPECT_LT(top->y(), card->y());
  // The second question is left to finish before the fixture is torn down.
  ASSERT_TRUE(waitUntil([&] { return !model.asking(); }, 60000));
}

TEST(AskPanelTest, AnExampleIsAskedAtOnceWhenIdle) {
  ModelFixture f;
  installStandInReader(nlohmann::json{{"replies", {{{"content", "In Chicago [1]."}}}}}.dump());
  AppModel& model = f.make();
  Panel panel(model);
  ASSERT_TRUE(panel.examples()->isVisible());
  // When idle, clicking example 0 asks it at once: the field stays empty, the history holds that
  // question, and the examples hide.
  panel.view.findChildren<QPushButton*>("askExample")[0]->click();
  EXPECT_TRUE(panel.view.question().isEmpty());
  ASSERT_EQ(model.askHistory().size(), 1u);
  EXPECT_EQ(model.askHistory().front().question, "Where did the family live in 1931?");
  EXPECT_FALSE(panel.examples()->isVisible());
  // The test waits for the answer so nothing is still running when the model goes.
  ASSERT_TRUE(waitUntil([&] { return !model.asking(); }, 60000));
}

}  // namespace
}  // namespace quorvel::testing
