// The keepsake book: gathering, body texts and the page plan as tables, the
// pagination of long texts, and the written PDF read back with poppler.
#include "core/keepsake_book.h"
#include "core/translator.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <sstream>

#include "catalog_fixture.h"
#include "core/failure.h"
#include "core/image_tools.h"
#include "core/model_delivery.h"

namespace quorvel {
namespace {

using namespace KeepsakeBook;
using Kind = Page::Kind;
using testing::readFile;
using testing::writeFile;

// Reduces a plan to the sequence of its page kinds, so a whole page plan can be compared against
// an expected list in one assertion.
std::vector<Kind> kinds(const Plan& plan) {
  std::vector<Kind> out;
  for (const auto& page : plan.pages) out.push_back(page.kind);
  return out;
}

// A single text piece covering offsets 0 to 10 and marked as the entry's first piece. It stands
// for an entry whose text fits on one page.
std::vector<TextPiece> onePiece() { return {TextPiece{{0, 10}, true}}; }

// ---- Page plan (no fonts involved) ----

TEST(KeepsakePlan, FrontMatterEntriesAndEvenEnd) {
  // US Letter is used throughout this test. Every case checks the even page total, so the last
  // page can always be a left-hand page.
  const Layout letter = Layout::forPageSize(KeepsakeOptions::PageSize::letter);
  struct Case {
    const char* name;
    bool dedication;
    std::vector<std::vector<TextPiece>> pieces;
    std::size_t indexRows;
    std::vector<Kind> want;
    PageMap wantMap;
  };
  // These two pieces split one entry's text across two pages. The first is marked first; the
  // second is its continuation.
  const TextPiece first{{0, 5}, true}, second{{5, 5}, false};
  // Page numbers in the expected maps are 1-based. In oneEntry the scan lands on page 4
  // (left-hand) with its text on page 5 facing it, and a blank pads to six pages. A dedication
  // adds itself plus a blank, so contents stays on an odd page and the scan moves to 6. A two-page
  // text is followed by a blank so the next scan lands on even page 8. An entry with no pieces
  // gets no text page; four pages are already even.
  const std::vector<Case> cases = {
      {"oneEntry", false, {onePiece()}, 0,
       {Kind::cover, Kind::colophon, Kind::contents, Kind::scan, Kind::text, Kind::blank}, {{0, 4}}},
      {"withDedication", true, {onePiece()}, 0,
       {Kind::cover, Kind::colophon, Kind::dedication, Kind::blank, Kind::contents, Kind::scan, Kind::text,
        Kind::blank},
       {{0, 6}}},
      {"twoEntriesFirstLong", false, {{first, second}, onePiece()}, 0,
       {Kind::cover, Kind::colophon, Kind::contents, Kind::scan, Kind::text, Kind::text, Kind::blank, Kind::scan,
        Kind::text, Kind::blank},
       {{0, 4}, {1, 8}}},
      {"indexStartsOnRightHandPage", false, {onePiece()}, 3,
       {Kind::cover, Kind::colophon, Kind::contents, Kind::scan, Kind::text, Kind::blank, Kind::index,
        Kind::blank},
       {{0, 4}}},
      {"noTextPieceAtAll", false, {{}}, 0, {Kind::cover, Kind::colophon, Kind::contents, Kind::scan}, {{0, 4}}},
  };
  for (const auto& c : cases) {
    const Plan plan = planPages(letter, c.dedication, c.pieces, c.indexRows);
    EXPECT_EQ(kinds(plan), c.want) << c.name;
    EXPECT_EQ(plan.pageMap, c.wantMap) << c.name;
    EXPECT_EQ(plan.pages.size() % 2, 0u) << c.name;
  }
  // The two-entry plan is built again to check page contents, not just kinds: each text page
  // carries its entry, its range and its first flag.
  const Plan two = planPages(letter, false, {{first, second}, onePiece()}, 0);
  EXPECT_EQ(two.pages[4], Page::text(0, first.range, true));
  EXPECT_EQ(two.pages[5], Page::text(0, second.range, false));
  EXPECT_EQ(two.pages[8], Page::text(1, {0, 10}, true));
}

TEST(KeepsakePlan, ContentsAndIndexRunsPerPaper) {
  struct Case {
    const char* name;
    KeepsakeOptions::PageSize size;
    std::size_t entries, rows;
    std::vector<std::pair<std::size_t, std::size_t>> contents, index;
  };
  // Letter holds 21 contents rows and 28 index rows per page; A4 holds 23 and 30. Each page
  // records a half-open row range, so one row past a full page starts a second page holding only
  // that row.
  const std::vector<Case> cases = {
      {"letter22", KeepsakeOptions::PageSize::letter, 22, 0, {{0, 21}, {21, 22}}, {}},
      {"letter21", KeepsakeOptions::PageSize::letter, 21, 0, {{0, 21}}, {}},
      {"a4_24", KeepsakeOptions::PageSize::a4, 24, 0, {{0, 23}, {23, 24}}, {}},
      {"letterIndex29", KeepsakeOptions::PageSize::letter, 1, 29, {{0, 1}}, {{0, 28}, {28, 29}}},
      {"a4Index31", KeepsakeOptions::PageSize::a4, 1, 31, {{0, 1}}, {{0, 30}, {30, 31}}},
  };
  for (const auto& c : cases) {
    const Layout layout = Layout::forPageSize(c.size);
    // Every entry gets a one-page text, so the contents and index runs depend only on the entry
    // and row counts.
    const Plan plan = planPages(layout, false, std::vector<std::vector<TextPiece>>(c.entries, onePiece()), c.rows);
    std::vector<std::pair<std::size_t, std::size_t>> contents, index;
    for (const auto& page : plan.pages) {
      if (page.kind == Kind::contents) contents.emplace_back(page.from, page.to);
      if (page.kind == Kind::index) index.emplace_back(page.from, page.to);
    }
    EXPECT_EQ(contents, c.contents) << c.name;
    EXPECT_EQ(index, c.index) << c.name;
    // Every scan page is a left-hand (even) page.
    for (const auto& [entry, number] : plan.pageMap) EXPECT_EQ(number % 2, 0) << c.name << " entry " << entry;
  }
}

TEST(KeepsakePlan, TextRectangleKeepsTheWideMarginAtTheBinding) {
  const Layout layout = Layout::forPageSize(KeepsakeOptions::PageSize::letter);
  // Page 5 is odd (right-hand), so its binding is on the left and gets the 72-point margin. Page 4
  // is even, so it starts at 54 and keeps the wide margin on its right. The width is 612 minus
  // both margins (72 + 54 = 126). The text bottom sits 64 points short of the 792-point page
  // height.
  EXPECT_DOUBLE_EQ(layout.textRect(5).x, 72);
  EXPECT_DOUBLE_EQ(layout.textRect(4).x, 54);
  EXPECT_DOUBLE_EQ(layout.textRect(4).width, 612 - 126);
  EXPECT_DOUBLE_EQ(layout.textRect(4).maxY(), 792 - 64);
}

// ---- Small texts ----

TEST(KeepsakeTexts, ListMetaAndYearSpan) {
  struct ListCase { std::vector<std::string> names; std::string want; };
  // Names are joined with commas, and "and" goes before the last one. An empty list gives an empty
  // string.
  for (const auto& c : std::vector<ListCase>{{{}, ""},
                                             {{"Ann"}, "Ann"},
                                             {{"Ann", "Bo"}, "Ann and Bo"},
                                             {{"Ann", "Bo", "Cy"}, "Ann, Bo and Cy"},
                                             {{"A", "B", "C", "D"}, "A, B, C and D"}}) {
    EXPECT_EQ(list(c.names), c.want);
  }

  Entry entry;
  // A default entry has neither a date nor a known kind, so its meta line is empty.
  EXPECT_EQ(meta(entry), "");
  entry.item.kind = ItemKind::letter;
  EXPECT_EQ(meta(entry), "Letter");
  entry.date = "1923-04";
  // A year-month date is spelled out and joined to the kind label by two spaces, a middle dot and
  // two spaces.
  EXPECT_EQ(meta(entry), "April 1923  \u00B7  Letter");
  entry.item.kind = ItemKind::unknown;
  // An unknown kind drops the label and leaves only the date.
  EXPECT_EQ(meta(entry), "April 1923");

  struct SpanCase { const char* name; std::vector<std::optional<std::string>> dates; std::optional<std::string> want; };
  // Years are the leading four digits of each date. The span runs from the smallest to the largest
  // year, and collapses to one year when only one dated entry exists. "19x3" is not a number and
  // is skipped, leaving 1940 alone.
  const std::vector<SpanCase> spans = {
      {"none", {std::nullopt}, std::nullopt},
      {"one", {std::string("1923-04-05"), std::nullopt}, std::string("1923")},
      {"range", {std::string("1951"), std::string("1923-04"), std::string("1930")}, std::string("1923 \u2013 1951")},
      {"notANumber", {std::string("19x3"), std::string("1940")}, std::string("1940")},
  };
  for (const auto& c : spans) {
    std::vector<Entry> entries;
    for (const auto& d : c.dates) {
      Entry e;
      e.date = d;
      entries.push_back(e);
    }
    EXPECT_EQ(yearSpan(entries), c.want) << c.name;
  }
}

TEST(KeepsakeTexts, OptionValuesAndLabels) {
  EXPECT_EQ(rawValue(KeepsakeOptions::PageSize::a4), "a4");
  EXPECT_EQ(label(KeepsakeOptions::PageSize::letter), "US Letter");
  EXPECT_EQ(pageSizeFromRaw("letter"), KeepsakeOptions::PageSize::letter);
  // Raw values are matched case-sensitively, so "A4" is rejected.
  EXPECT_EQ(pageSizeFromRaw("A4"), std::nullopt);
  EXPECT_EQ(label(KeepsakeOptions::Order::asShown), "As shown in the library");
  EXPECT_EQ(orderFromRaw("byDate"), KeepsakeOptions::Order::byDate);
  EXPECT_EQ(allOrders().front(), KeepsakeOptions::Order::byDate);
  const KeepsakeOptions defaults;
  EXPECT_EQ(defaults.title, "Our Family Letters");
  EXPECT_TRUE(defaults.includeText && defaults.includeTranslations && defaults.includeNotes && defaults.peopleIndex);
}

struct BodyCase {
  const char* name;
  Entry entry;
  KeepsakeOptions options;
  std::string want;
  // Runs of the same style are counted separately here, one per block, so a heading between two
  // body blocks yields three entries.
  std::vector<TextStyle> styles;  // style of each run, in order
};

// Lists the style of each run of a styled text, for comparing body texts block by block.
std::vector<TextStyle> styles(const StyledText& text) {
  std::vector<TextStyle> out;
  for (const auto& run : text.runs) out.push_back(run.style);
  return out;
}

TEST(KeepsakeTexts, BodyTextBlocks) {
  Entry full;
  // The CRLF in the text must come out as a single newline in the body.
  full.text = "Dear Ann,\r\nall is well.";
  full.backText = "Love, Bo";
  full.translation = "Hello";
  full.notes = "From the attic";
  Entry withLanguage = full;
  withLanguage.translationLanguage = "German";
  Entry people;
  people.people = {"Ann", "Bo", "Cy"};
  // With includeText off, only the notes block of the full entry survives. The back text and the
  // translation go too, though includeTranslations keeps its default.
  KeepsakeOptions noText;
  noText.includeText = false;
  KeepsakeOptions nothing;
  nothing.includeText = false;
  nothing.includeNotes = false;
  using S = TextStyle;
  // Blocks are separated by a blank line, and each non-text block gets an upper-case heading. A
  // translation language adds "(FROM …)". A stale translation adds an italic line before the
  // translated text. Notes are italic. People appear as a single italic "With …" line, even when
  // every other block is switched off.
  const std::vector<BodyCase> cases = {
      {"allBlocks", full, {},
       "Dear Ann,\nall is well.\n\nWRITTEN ON THE BACK\nLove, Bo\n\nIN ENGLISH\nHello\n\nNOTES\nFrom the attic\n",
       {S::body, S::heading, S::body, S::heading, S::body, S::heading, S::italic}},
      {"languageNamed", withLanguage, {},
       "Dear Ann,\nall is well.\n\nWRITTEN ON THE BACK\nLove, Bo\n\nIN ENGLISH (FROM GERMAN)\nHello\n\nNOTES\nFrom the attic\n",
       {S::body, S::heading, S::body, S::heading, S::body, S::heading, S::italic}},
      {"staleTranslationSaysSo", [&] { Entry e = withLanguage; e.translationStale = true; return e; }(), {},
       "Dear Ann,\nall is well.\n\nWRITTEN ON THE BACK\nLove, Bo\n\nIN ENGLISH (FROM GERMAN)\nMade from an earlier "
       "reading of the text above, which has changed since.\nHello\n\nNOTES\nFrom the attic\n",
       {S::body, S::heading, S::body, S::heading, S::italic, S::body, S::heading, S::italic}},
      {"textOffKeepsNotes", full, noText, "NOTES\nFrom the attic\n", {S::heading, S::italic}},
      {"onlyPeople", people, {}, "With Ann, Bo and Cy.\n", {S::italic}},
      {"peopleWithNothingShown", [&] { Entry e = full; e.people = {"Ann"}; return e; }(), nothing, "With Ann.\n",
       {S::italic}},
      {"empty", Entry{}, {}, "", {}},
  };
  for (const auto& c : cases) {
    const StyledText body = Layout::bodyText(c.entry, c.options);
    EXPECT_EQ(body.text, c.want) << c.name;
    EXPECT_EQ(styles(body), c.styles) << c.name;
  }
}

// ---- Gathering from the catalog ----

class KeepsakeGather : public CatalogTest {
 protected:
  // Adds a catalog item of the given kind for a file in the test folder. It checks that the
  // catalog handed back a positive id.
  std::int64_t addKind(const std::string& path, ItemKind kind, const std::string& title = "") {
    ArchiveItem item = makeItem(dir.file(path));
    item.kind = kind;
    item.title = title;
    const std::int64_t id = catalog->addItem(item);
    EXPECT_GT(id, 0);
    return id;
  }
  std::vector<std::string> titles(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.item.displayTitle());
    return out;
  }
  // Tags the item with the named person, creating that person in the catalog when absent.
  void tag(std::int64_t item, const std::string& name) { catalog->tagPerson(item, catalog->ensurePerson(name)); }
};

TEST_F(KeepsakeGather, PhotoAndBackFoldIntoOneEntryWhicheverComesFirst) {
  const auto photo = addKind("photo.jpg", ItemKind::photo, "Beach");
  const auto back = addKind("back.jpg", ItemKind::photoBack, "Beach back");
  const auto other = addKind("letter.jpg", ItemKind::letter, "Letter");
  catalog->linkItems(photo, back);
  // The back's recognized text has surrounding spaces and newlines that must be trimmed. The
  // photo's own text is empty.
  catalog->saveRecognizedText(back, "  Summer 1931  \n", "test", std::nullopt);
  catalog->saveRecognizedText(photo, "", "test", std::nullopt);
  catalog->addDate(back, "1931", "text", true);
  // Notes on both sides carry stray whitespace, to show that gathering trims each before joining
  // them.
  auto item = *catalog->getItem(photo);
  item.notes = " front note ";
  catalog->updateItem(item);
  item = *catalog->getItem(back);
  item.notes = "\nback note\n";
  catalog->updateItem(item);
  tag(photo, "Ann Lee");
  tag(back, "Bo Lee");
  // Ann Lee is tagged on both sides, so the folded entry must list her only once.
  tag(back, "Ann Lee");

  KeepsakeOptions shown;
  shown.order = KeepsakeOptions::Order::asShown;
  // Both id orders must give the same result: the photo is the entry's front even when its back
  // comes first. Linked items fold into one entry that takes the photo's place, so two entries
  // remain.
  for (const auto& ids : {std::vector<std::int64_t>{other, photo, back}, std::vector<std::int64_t>{other, back, photo}}) {
    const auto entries = gather(*catalog, ids, shown);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(titles(entries), (std::vector<std::string>{"Letter", "Beach"}));
    const Entry& e = entries[1];
    EXPECT_EQ(e.item.id, photo);
    EXPECT_EQ(e.text, "");
    // The back's text lands in backText, trimmed. The photo's empty text stays as the entry's
    // text.
    EXPECT_EQ(e.backText, std::optional<std::string>("Summer 1931"));
    EXPECT_EQ(e.date, std::optional<std::string>("1931"));  // the back's date stands in
    // Trimmed front and back notes are joined by a blank line. People keep first-seen order across
    // front then back, without duplicates.
    EXPECT_EQ(e.notes, "front note\n\nback note");
    EXPECT_EQ(e.people, (std::vector<std::string>{"Ann Lee", "Bo Lee"}));
  }
  // The back alone is an entry of its own, with itself as front.
  const auto alone = gather(*catalog, {back, 999}, shown);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].item.id, back);
  EXPECT_EQ(alone[0].text, "Summer 1931");
  EXPECT_FALSE(alone[0].backText);
}

TEST_F(KeepsakeGather, ByDateOrderAndTypedText) {
  const auto a = addKind("a.jpg", ItemKind::letter, "A");
  const auto b = addKind("b.jpg", ItemKind::letter, "B");
  const auto c = addKind("c.jpg", ItemKind::letter, "C");
  const auto d = addKind("d.jpg", ItemKind::letter, "D");
  catalog->addDate(a, "1923-04", "text", true);
  catalog->addDate(c, "1923", "text", true);
  catalog->addDate(d, "1923-04", "text", true);
  catalog->saveRecognizedText(a, "raw only", "test", std::nullopt);
  catalog->saveCorrectedText(b, "typed by hand");
  // Default options sort by date. C (1923) comes before A and D (1923-04), which keep their given
  // order between them. B has no date and goes last.
  const auto entries = gather(*catalog, {b, a, c, d}, KeepsakeOptions{});
  EXPECT_EQ(titles(entries), (std::vector<std::string>{"C", "A", "D", "B"}));
  EXPECT_EQ(entries[1].text, "raw only");
  // Corrected text is used when present; otherwise the recognized text is used.
  EXPECT_EQ(entries[3].text, "typed by hand");
  EXPECT_FALSE(entries[3].date);

  // Gathering ids that don't exist gives an empty list rather than failing. Making a book from
  // them throws with the user-facing message below.
  EXPECT_TRUE(gather(*catalog, {12345}, KeepsakeOptions{}).empty());
  try {
    make(*catalog, {12345}, KeepsakeOptions{}, dir.file("none.pdf"));
    FAIL() << "no entries must fail";
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "Choose at least one scan for the book.");
  }
  // A failed make leaves neither the book nor its temporary ".partial" file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("none.pdf")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("none.pdf.partial")));
}

TEST(KeepsakeIndex, RowsMergeCapitalsAndSortByLastName) {
  std::vector<Entry> entries(3);
  entries[0].people = {"Mary Ann Smith", "bo"};
  entries[1].people = {"mary ann smith", "Carl Adams"};
  entries[2].people = {"Bo", "Mary Ann Smith"};
  // Names are merged case-insensitively, keeping the spelling seen first ("bo" from entry 0 wins
  // over "Bo"). Rows are sorted by last word: Adams, bo, Smith. Each row lists the entry positions
  // it appears in, in ascending order.
  const auto rows = peopleIndexRows(entries);
  const std::vector<IndexRow> want = {
      {"Carl Adams", {1}}, {"bo", {0, 2}}, {"Mary Ann Smith", {0, 1, 2}}};
  EXPECT_EQ(rows, want);
}

// ---- Pagination (real fonts) ----

StyledText paragraphs(int count) {
  StyledText text;
  // Each line is its own one-line paragraph, which makes the per-frame counts easy to derive.
  for (int i = 1; i <= count; ++i) text.append("Line " + std::to_string(i) + "\n", TextStyle::body);
  return text;
}

TEST(KeepsakePagination, FramesTakeWholeLinesAndCoverTheText) {
  const Layout layout = Layout::forPageSize(KeepsakeOptions::PageSize::letter);
  // Even empty text yields one piece: an empty range marked first.
  EXPECT_EQ(layout.paginate(StyledText{}), (std::vector<TextPiece>{{{0, 0}, true}}));

  // One-line paragraphs step by 16.5 + 6: 25 fit the first frame (566 high),
  // 29 a full one (658 high).
  const StyledText text = paragraphs(60);
  // Each paragraph advances 22.5 points. 566 / 22.5 is 25.15, so 25 fit the first frame. 658 /
  // 22.5 is 29.24, so 29 fit each later frame. That leaves 60 − 25 − 29 = 6 for the third.
  const auto pieces = layout.paginate(text);
  ASSERT_EQ(pieces.size(), 3u);
  // Counts the paragraphs in a piece by counting its newlines.
  auto linesIn = [&](const TextPiece& p) {
    const std::string part = text.text.substr(p.range.location, p.range.length);
    return std::count(part.begin(), part.end(), '\n');
  };
  EXPECT_EQ(linesIn(pieces[0]), 25);
  EXPECT_EQ(linesIn(pieces[1]), 29);
  EXPECT_EQ(linesIn(pieces[2]), 6);

  // A long paragraph wraps; pieces follow each other without gap or overlap.
  StyledText prose;
  std::string words;
  // 1500 words form one paragraph far taller than a frame, so it must be split within the
  // paragraph, not only between paragraphs.
  for (int i = 0; i < 1500; ++i) words += "word" + std::to_string(i) + " ";
  prose.append(words + "\n", TextStyle::body);
  prose.append("NOTES\n", TextStyle::heading);
  prose.append("a note\n", TextStyle::italic);
  const auto long_ = layout.paginate(prose);
  ASSERT_GE(long_.size(), 3u);
  std::size_t next = 0;
  // Each piece must start where the previous one ended, be non-empty, and only the first is marked
  // first. Together the pieces must reach the end of the text.
  for (std::size_t i = 0; i < long_.size(); ++i) {
    EXPECT_EQ(long_[i].range.location, next);
    EXPECT_EQ(long_[i].first, i == 0);
    EXPECT_GT(long_[i].range.length, 0u);
    next = long_[i].range.end();
  }
  EXPECT_EQ(next, prose.text.size());
}

// ---- The written book ----

std::string tool(const std::string& name, const std::vector<std::string>& args) {
  // Runs a poppler command-line tool from /usr/bin and returns its output.
  return Shell::run("/usr/bin/" + name, args);
}

std::string pageText(const std::string& pdf, int page) {
  // Extracts one page's text, keeping its physical layout so that row endings such as page numbers
  // stay on their line.
  return tool("pdftotext", {"-layout", "-f", std::to_string(page), "-l", std::to_string(page), pdf, "-"});
}

std::string infoField(const std::string& pdf, const std::string& field) {
  // pdfinfo prints "Field: value" lines; a field that isn't there gives an empty string.
  const std::string info = tool("pdfinfo", {pdf});
  const auto at = info.find(field + ":");
  if (at == std::string::npos) return "";
  auto end = info.find('\n', at);
  // The value runs from just past the colon to the line's end, then has its leading padding spaces
  // stripped.
  std::string value = info.substr(at + field.size() + 1, end - at - field.size() - 1);
  return value.substr(value.find_first_not_of(' '));
}

// The line of the text holding the needle ("" when none).
std::string lineWith(const std::string& text, const std::string& needle) {
  // The line is cut from just after the preceding newline (or the start) up to the next newline
  // (or the end).
  const auto at = text.find(needle);
  if (at == std::string::npos) return "";
  const auto start = text.rfind('\n', at);
  const auto end = text.find('\n', at);
  return text.substr(start == std::string::npos ? 0 : start + 1, end == std::string::npos ? std::string::npos : end - (start == std::string::npos ? 0 : start + 1));
}

// The number at the end of a line; -1 when it ends otherwise.
int lastNumber(std::string line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
  // After trailing spaces are removed, the final run of digits is parsed. A line ending in a
  // non-digit leaves an empty tail, which gives -1.
  const auto digits = line.find_last_not_of("0123456789");
  const std::string tail = digits == std::string::npos ? line : line.substr(digits + 1);
  return tail.empty() ? -1 : std::stoi(tail);
}

void writeScan(const std::string& path, int width, int height) {
  ASSERT_TRUE(ImageTools::ensureStarted());
  // A grey image is scaled and offset, then cast to 8-bit. The same band is joined three times
  // into a three-band image, written in the format the path's extension selects.
  vips::VImage grey = (vips::VImage::grey(width, height) * 200 + 30).cast(VIPS_FORMAT_UCHAR);
  vips::VImage::bandjoin(std::vector<vips::VImage>{grey, grey, grey}).write_to_file(path.c_str());
}

class KeepsakePdf : public KeepsakeGather {};

TEST_F(KeepsakePdf, PagesTextsAndMissingScanReadBack) {
  // Only the letter gets a file on disk; the photo's "gone.jpg" is never written, to produce a
  // missing scan.
  writeScan(dir.file("letter.jpg"), 600, 800);
  const auto letter = addKind("letter.jpg", ItemKind::letter, "A letter from Ottawa");
  const auto missing = addKind("gone.jpg", ItemKind::photo, "The lost photograph");
  std::string text;
  // Each line is followed by an empty line, so the text holds 120 paragraphs, half of them empty.
  for (int i = 1; i <= 60; ++i) text += "Line " + std::to_string(i) + "\n\n";
  catalog->saveCorrectedText(letter, text);
  catalog->addDate(letter, "1923-04-05", "text", true);
  tag(missing, "Ann Lee");

  KeepsakeOptions options;
  options.subtitle = "The Lee family";
  options.compiledBy = "Bo";
  options.dedication = "For our grandchildren";
  std::vector<double> progress;
  const std::string pdf = dir.file("book.pdf");
  // A previous book at the destination must be replaced by the new one.
  writeFile(pdf, "old book");
  // Progress is reported once per entry, so two entries give 0.5 then 1.0.
  const auto summary = make(*catalog, {missing, letter}, options, pdf, [&](double f) { progress.push_back(f); });

  EXPECT_EQ(summary.entries, 2);
  EXPECT_EQ(summary.pages % 2, 0);
  // Page count agrees with pdfinfo and is even. The reported byte count is the final file's size,
  // and no temporary file remains.
  EXPECT_EQ(infoField(pdf, "Pages"), std::to_string(summary.pages));
  EXPECT_EQ(summary.bytes, static_cast<std::int64_t>(std::filesystem::file_size(pdf)));
  EXPECT_FALSE(std::filesystem::exists(pdf + ".partial"));
  EXPECT_EQ(infoField(pdf, "Title"), "Our Family Letters");
  EXPECT_EQ(infoField(pdf, "Creator"), "Quorvel Ink");
  // pdfinfo may append a paper name after the dimensions, so only the leading "612 x 792" is
  // compared.
  EXPECT_EQ(infoField(pdf, "Page size").substr(0, 9), "612 x 792");
  EXPECT_EQ(progress, (std::vector<double>{0.5, 1.0}));

  EXPECT_NE(pageText(pdf, 1).find("Our Family Letters"), std::string::npos);
  EXPECT_NE(pageText(pdf, 1).find("The Lee family"), std::string::npos);
  EXPECT_NE(pageText(pdf, 1).find("Compiled by Bo"), std::string::npos);
  // With one dated entry, the cover's year span is just its year.
  EXPECT_NE(pageText(pdf, 1).find("1923"), std::string::npos);  // the year span
  EXPECT_NE(pageText(pdf, 2).find("Made with Quorvel Ink."), std::string::npos);
  EXPECT_NE(pageText(pdf, 3).find("For our grandchildren"), std::string::npos);

  // Contents on page 5, the dated letter first, each row ending in its scan page.
  const std::string contents = pageText(pdf, 5);
  EXPECT_NE(contents.find("Contents"), std::string::npos);
  const std::string letterRow = lineWith(contents, "A letter from Ottawa");
  EXPECT_NE(letterRow.find("April 5, 1923"), std::string::npos);
  // By-date order puts the dated letter before the undated photo, so the letter's scan is page 6.
  const int letterPage = lastNumber(letterRow);
  const int photoPage = lastNumber(lineWith(contents, "The lost photograph"));
  EXPECT_EQ(letterPage, 6);
  EXPECT_LT(contents.find("A letter from Ottawa"), contents.find("The lost photograph"));
  EXPECT_EQ(photoPage % 2, 0);

  const std::string scan = pageText(pdf, letterPage);
  EXPECT_NE(scan.find("A letter from Ottawa"), std::string::npos);
  // The scan page's meta line joins the full date and the kind label with the middle dot.
  EXPECT_NE(lineWith(scan, "April 5, 1923").find("\u00B7 Letter"), std::string::npos) << scan;
  EXPECT_EQ(scan.find("couldn't be found"), std::string::npos);
  // The letter's scan must be embedded as a JPEG image on its page.
  const std::string images = tool("pdfimages", {"-list", "-f", std::to_string(letterPage), "-l",
                                                std::to_string(letterPage), pdf});
  EXPECT_NE(images.find("jpeg"), std::string::npos) << images;

  // Empty lines are paragraphs too: 25 paragraphs (13 lines) on the first
  // text page, 29 (14 lines) on the next.
  const std::string first = pageText(pdf, letterPage + 1);
  EXPECT_NE(first.find("Line 13"), std::string::npos);
  EXPECT_EQ(first.find("Line 14"), std::string::npos);
  const std::string second = pageText(pdf, letterPage + 2);
  EXPECT_NE(second.find("A letter from Ottawa (continued)"), std::string::npos);
  EXPECT_NE(second.find("Line 14"), std::string::npos);
  EXPECT_NE(second.find("Line 27"), std::string::npos);
  EXPECT_EQ(second.find("Line 28"), std::string::npos);

  const std::string lost = pageText(pdf, photoPage);
  // A missing scan still gets its page, with a notice in place of the image, and its people line
  // on the facing page.
  EXPECT_NE(lost.find("The scan couldn't be found when this book was made."), std::string::npos);
  EXPECT_NE(lost.find("The lost photograph"), std::string::npos);
  EXPECT_NE(pageText(pdf, photoPage + 1).find("With Ann Lee."), std::string::npos);

  // The people index is expected on the second-to-last page. Ann Lee's row points at the scan page
  // of the photo she is tagged in.
  const std::string index = pageText(pdf, summary.pages - 1);
  EXPECT_NE(index.find("People in this book"), std::string::npos);
  EXPECT_EQ(lastNumber(lineWith(index, "Ann Lee")), photoPage);
}

// A translation made before the text was read again is printed as made from
// an earlier reading, never as the translation of the text beside it.
TEST_F(KeepsakePdf, ATranslationOfAnEarlierReadingIsPrintedAsSuch) {
  const auto current = addKind("current.jpg", ItemKind::letter, "Current");
  const auto stale = addKind("stale.jpg", ItemKind::letter, "Stale");
  catalog->addDate(current, "1901", "text", true);
  catalog->addDate(stale, "1902", "text", true);
  const std::string oldText = "Liebe Anna, wir sind gut in Hamburg angekommen.";
  for (const auto id : {current, stale}) {
    // Both letters start with the same recognized text and a translation whose source hash matches
    // it.
    catalog->saveRecognizedText(id, oldText, "tesseract", 0.9);
    Translation translation;
    translation.itemId = id;
    translation.language = "de";
    translation.languageName = "German";
    translation.text = "Dear Anna, we arrived well in Hamburg.";
    // The hash covers the transcription as it stands now, so a later reading changes the source
    // and makes this translation stale.
    translation.sourceHash = Translator::hash(Translator::source(catalog->getTranscription(id)));
    catalog->saveTranslation(translation);
  }
  // The handwriting reader read the second letter again: another text.
  catalog->saveRecognizedText(stale, "Lieber Carl, das Wetter in Bremen ist schlecht.", "llama", 0.8);

  const auto entries = gather(*catalog, {current, stale}, KeepsakeOptions{});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[0].translationStale);
  EXPECT_TRUE(entries[1].translationStale);

  const std::string pdf = dir.file("book.pdf");
  const auto summary = make(*catalog, {current, stale}, KeepsakeOptions{}, pdf);
  std::string whole;
  // Pages are joined with form feeds into one string, so order across pages can be compared by
  // position.
  for (int page = 1; page <= summary.pages; ++page) whole += pageText(pdf, page) + "\f";
  const std::string note = "Made from an earlier reading of the text above, which has changed since.";
  const auto currentAt = whole.find("wir sind gut in Hamburg");
  const auto staleAt = whole.find("das Wetter in Bremen");
  ASSERT_NE(currentAt, std::string::npos) << whole;
  ASSERT_NE(staleAt, std::string::npos) << whole;
  ASSERT_LT(currentAt, staleAt);
  // The current letter's translation stands as its own; the other's says whence it came.
  const std::string currentPart = whole.substr(currentAt, staleAt - currentAt);
  const std::string stalePart = whole.substr(staleAt);
  EXPECT_NE(currentPart.find("IN ENGLISH (FROM GERMAN)"), std::string::npos) << currentPart;
  EXPECT_EQ(currentPart.find("earlier reading"), std::string::npos) << currentPart;
  const auto heading = stalePart.find("IN ENGLISH (FROM GERMAN)");
  ASSERT_NE(heading, std::string::npos) << stalePart;
  const std::string afterHeading = stalePart.substr(heading);
  // pdftotext may break the italic line where the page does: compare its words.
  std::string flat;
  // Newlines and spaces are collapsed into single spaces, so a note wrapped across lines can be
  // matched as a whole.
  for (char c : afterHeading) {
    if (c == '\n' || c == ' ') {
      if (!flat.empty() && flat.back() != ' ') flat += ' ';
    } else {
      flat += c;
    }
  }
  EXPECT_NE(flat.find(note), std::string::npos) << afterHeading;
  // The earlier-reading note must come before the translated text, right under the heading.
  EXPECT_LT(flat.find(note), flat.find("Dear Anna, we arrived well in Hamburg.")) << afterHeading;
}

TEST_F(KeepsakePdf, MeasuredPiecesAreTheDrawnPages) {
  const auto id = addKind("x.jpg", ItemKind::letter, "Lines");
  std::string text;
  for (int i = 1; i <= 60; ++i) text += "Line " + std::to_string(i) + "\n";
  catalog->saveCorrectedText(id, text);
  KeepsakeOptions options;
  // A4 with one long entry and no dedication puts the first text page on page 5.
  options.pageSize = KeepsakeOptions::PageSize::a4;
  const std::string pdf = dir.file("a4.pdf");
  const auto summary = make(*catalog, {id}, options, pdf);
  // A4 is 595.28 by 841.89 points; pdfinfo prints them with two decimals.
  EXPECT_EQ(infoField(pdf, "Page size").substr(0, 15), "595.28 x 841.89");
  EXPECT_EQ(infoField(pdf, "Pages"), std::to_string(summary.pages));
  // A4 frames 615.89 and 707.89 high hold 27, then 31 one-line paragraphs.
  struct Case { int page; const char* first; const char* last; const char* next; };
  for (const auto& c : std::vector<Case>{{5, "Line 1\n", "Line 27", "Line 28"},
                                         {6, "Line 28", "Line 58", "Line 59"},
                                         {7, "Line 59", "Line 60", "Line 1\n"}}) {
    const std::string t = pageText(pdf, c.page);
    EXPECT_NE(t.find(c.first), std::string::npos) << c.page;
    EXPECT_NE(t.find(c.last), std::string::npos) << c.page;
    EXPECT_EQ(t.find(c.next), std::string::npos) << c.page;
  }
}

TEST_F(KeepsakePdf, FailedWriteKeepsTheOldBookAndLeavesNoPartial) {
  writeScan(dir.file("big.jpg"), 1200, 1600);
  const auto id = addKind("big.jpg", ItemKind::letter, "Big");
  const std::string pdf = dir.file("book.pdf");
  writeFile(pdf, "the old book");

  // A file-size limit makes the writes fail as a full disk would.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // 20000 bytes is below what this book with a 1200 by 1600 scan needs, so the write fails
  // partway.
  small.rlim_cur = 20000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string message;
  try {
    make(*catalog, {id}, KeepsakeOptions{}, pdf);
  } catch (const Failure& f) {
    message = f.what();
  }
  // The limit is restored before any assertion, so later file work in this test isn't cut short.
  setrlimit(RLIMIT_FSIZE, &old);
  // The message names the destination and the folder. It must match exactly, because it is what
  // the user sees.
  EXPECT_EQ(message, "Couldn't write the book to " + pdf + ": book.pdf is too large for the disk that holds " +
                         dir.path() + ".");
  EXPECT_EQ(readFile(pdf), "the old book");
  // No ".partial" file of any name may remain in the folder after the failure.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();

  const std::string nowhere = dir.file("no/such/folder/book.pdf");
  try {
    make(*catalog, {id}, KeepsakeOptions{}, nowhere);
    FAIL() << "an unwritable destination must fail";
  } catch (const Failure& f) {
    // A destination whose folder doesn't exist fails with a message naming that folder.
    EXPECT_EQ(std::string(f.what()), "Couldn't write the book to " + nowhere + ": the folder " +
                                         dir.file("no/such/folder") + " isn't there.");
  }
}

// A family folder that others may write (2775): a link another member planted
// where the book's temporary file used to go is neither followed nor removed,
// and the book has the mode the person's umask gives new files.
TEST_F(KeepsakePdf, InASharedFolderAPlantedLinkIsNeitherFollowedNorRemoved) {
  writeScan(dir.file("letter.jpg"), 600, 800);
  const auto id = addKind("letter.jpg", ItemKind::letter, "A letter");
  testing::SharedFolder shared;
  const std::string diary = dir.file("diary.txt");
  writeFile(diary, "my own");
  ::chmod(diary.c_str(), 0600);
  // A link named like the book's temporary file points at a private file the book must not touch.
  shared.plantLink("book.pdf.partial", diary);
  // With umask 002, new files get 0666 & ~002 = 0664. The old umask is put back right after make.
  const mode_t before = ::umask(002);
  make(*catalog, {id}, KeepsakeOptions{}, shared.file("book.pdf"));
  ::umask(before);
  EXPECT_EQ(readFile(diary), "my own");
  EXPECT_EQ(testing::modeOf(diary), 0600u);
  EXPECT_EQ(std::filesystem::read_symlink(shared.file("book.pdf.partial")), diary) << "the planted link stays";
  // symlink_status doesn't follow links, so this checks the book itself is a regular file.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(shared.file("book.pdf"))));
  EXPECT_EQ(infoField(shared.file("book.pdf"), "Creator"), "Quorvel Ink");
  EXPECT_EQ(testing::modeOf(shared.file("book.pdf")), 0664u);
  // The folder then holds only the new book and the untouched planted link.
  EXPECT_EQ(shared.names(), (std::vector<std::string>{"book.pdf", "book.pdf.partial"}));
}

struct PlacedImage {
  int page, width, height;
  bool operator==(const PlacedImage&) const = default;
};

std::vector<PlacedImage> placedImages(const std::string& pdf) {
  // pdfimages -list prints two heading lines, then one row per image: page, image number, type,
  // width, height and further columns.
  std::istringstream list(tool("pdfimages", {"-list", pdf}));
  std::string line;
  std::getline(list, line);  // the heading and its rule
  std::getline(list, line);
  std::vector<PlacedImage> out;
  while (std::getline(list, line)) {
    std::istringstream row(line);
    PlacedImage image{};
    int number = 0;
    std::string type;
    // Rows that don't parse as page, number, type, width and height are skipped.
    if (row >> image.page >> number >> type >> image.width >> image.height) out.push_back(image);
  }
  return out;
}

// Images are prepared ahead on other threads: each scan page still shows its
// own scan, and a missing one shows none, wherever it falls in the window.
TEST_F(KeepsakePdf, ScanPagesKeepTheirOwnImagesAroundMissingScans) {
  writeScan(dir.file("photo.jpg"), 300, 400);
  std::vector<std::int64_t> ids{addKind("photo.jpg", ItemKind::photo, "The photograph")};
  // 'x' marks a scan written to disk and '.' one left missing. The mix places missing scans at the
  // start, the middle and the end.
  const std::string present = "x..xx.xx";
  std::vector<std::pair<std::string, ImageTools::PixelSize>> scans;
  for (std::size_t i = 0; i < present.size(); ++i) {
    const std::string name = "scan" + std::to_string(i) + ".jpg";
    // Each scan gets a distinct size (500 + 10i by 700 − 10i), so every placed image identifies
    // which letter it came from.
    const ImageTools::PixelSize size{500 + 10 * static_cast<int>(i), 700 - 10 * static_cast<int>(i)};
    if (present[i] == 'x') writeScan(dir.file(name), size.width, size.height);
    scans.emplace_back("Letter " + std::string(1, static_cast<char>('A' + i)), size);
    ids.push_back(addKind(name, ItemKind::letter, scans.back().first));
  }
  KeepsakeOptions options;
  // As-shown order keeps the photo first, followed by letters A to H.
  options.order = KeepsakeOptions::Order::asShown;
  const std::string pdf = dir.file("book.pdf");
  make(*catalog, ids, options, pdf);

  // With no dedication, contents is page 3.
  const std::string contents = pageText(pdf, 3);
  // The photo's image is expected twice: on page 1 (the cover) and on its own scan page.
  std::vector<PlacedImage> want{{1, 300, 400}, {lastNumber(lineWith(contents, "The photograph")), 300, 400}};
  for (std::size_t i = 0; i < scans.size(); ++i) {
    const int page = lastNumber(lineWith(contents, scans[i].first));
    ASSERT_GT(page, 3) << scans[i].first;
    const bool missing = pageText(pdf, page).find("couldn't be found") != std::string::npos;
    EXPECT_EQ(missing, present[i] != 'x') << scans[i].first;
    // Only scans written to disk add an expected image, in page order, after the photo's two.
    if (present[i] == 'x') want.push_back({page, scans[i].second.width, scans[i].second.height});
  }
  // The list must match exactly, so a scan page showing another entry's image, or any image for a
  // missing scan, fails.
  EXPECT_EQ(placedImages(pdf), want);
}

}  // namespace
}  // namespace quorvel
