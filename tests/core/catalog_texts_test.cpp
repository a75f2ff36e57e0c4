// Transcriptions and the corrected-text rules, people, dates and translations.
#include <gtest/gtest.h>

#include <functional>

#include "catalog_fixture.h"

namespace quorvel {
namespace {

class CatalogTexts : public CatalogTest {
 protected:
  std::int64_t id = add("/scans/letter.jpg");
};

// The last argument of saveRecognizedText decides whether a reading may replace a corrected text.
// With false, a reading sets both rawText and text only while the text is uncorrected, and marks
// the item's status done even though it was running.
TEST_F(CatalogTexts, ReadingsReplaceTheTextUntilTheUserCorrectsIt) {
  catalog->setOcrStatus(id, OcrStatus::running);
  catalog->saveRecognizedText(id, "Dear Anna", "tesseract", 0.9, "", false);
  auto t = *catalog->getTranscription(id);
  EXPECT_EQ(t.rawText, "Dear Anna");
  EXPECT_EQ(t.text, "Dear Anna");
  EXPECT_FALSE(t.corrected);
  EXPECT_EQ(catalog->getItem(id)->ocrStatus, OcrStatus::done);
  EXPECT_EQ(ftsColumn(id, "text"), "Dear Anna");

  // A reading without a confidence stores none, so the earlier 0.9 is gone rather than kept.
  catalog->saveRecognizedText(id, "Dear Ana", "tesseract", std::nullopt, "", false);
  t = *catalog->getTranscription(id);
  EXPECT_EQ(t.rawText, "Dear Ana");
  EXPECT_EQ(t.text, "Dear Ana");
  EXPECT_FALSE(t.confidence);

  // A correction sets text and the corrected flag, and the full-text row follows the corrected
  // text, not the raw reading.
  catalog->saveCorrectedText(id, "Dear Anna!");
  t = *catalog->getTranscription(id);
  EXPECT_EQ(t.text, "Dear Anna!");
  EXPECT_TRUE(t.corrected);
  EXPECT_EQ(t.rawText, "Dear Ana");  // an existing row keeps its raw text and engine
  EXPECT_EQ(t.engine, "tesseract");
  EXPECT_EQ(ftsColumn(id, "text"), "Dear Anna!");

  std::string words = encodeUncertainWords({{"Ana", "Anna"}});
  // With false over a corrected text, the reading still updates rawText, engine, confidence and
  // uncertain words, but text and the full-text row keep the correction.
  catalog->saveRecognizedText(id, "Dear Ana", "llama", 0.4, words, false);
  t = *catalog->getTranscription(id);
  EXPECT_EQ(t.text, "Dear Anna!");
  EXPECT_TRUE(t.corrected);
  EXPECT_EQ(t.rawText, "Dear Ana");
  EXPECT_EQ(t.engine, "llama");
  EXPECT_EQ(t.confidence, 0.4);
  EXPECT_EQ(t.uncertainJson, words);
  EXPECT_EQ(ftsColumn(id, "text"), "Dear Anna!");

  // With true, the reading takes over the text, clears the corrected flag and rewrites the
  // full-text row.
  catalog->saveRecognizedText(id, "Dear Ana", "llama", 0.5, "", true);
  t = *catalog->getTranscription(id);
  EXPECT_EQ(t.text, "Dear Ana");
  EXPECT_FALSE(t.corrected);
  EXPECT_EQ(ftsColumn(id, "text"), "Dear Ana");
  EXPECT_FALSE(catalog->lastError());
}

// With no transcription row yet, a correction creates one with engine "user", an empty raw text,
// no confidence and no uncertain words, and marks the item done.
TEST_F(CatalogTexts, CorrectionWithoutTranscriptionCreatesAUserOne) {
  catalog->saveCorrectedText(id, "typed by hand");
  auto t = *catalog->getTranscription(id);
  EXPECT_EQ(t.engine, "user");
  EXPECT_EQ(t.rawText, "");
  EXPECT_EQ(t.uncertainJson, "");
  EXPECT_FALSE(t.confidence);
  EXPECT_TRUE(t.corrected);
  // updated is in microseconds, so 60'000'000 means within the last minute.
  EXPECT_GT(t.updated, nowMicros() - 60'000'000);
  EXPECT_EQ(catalog->getItem(id)->ocrStatus, OcrStatus::done);
}

// saveUncertain on an item with no transcription adds no row and records no error. Once a reading
// exists, it replaces only the uncertain words and leaves the text alone.
TEST_F(CatalogTexts, UncertainWordsNeedAnExistingTranscription) {
  catalog->saveUncertain(id, "[]");
  EXPECT_FALSE(catalog->getTranscription(id));
  EXPECT_FALSE(catalog->lastError());
  catalog->saveRecognizedText(id, "text", "tesseract", std::nullopt);
  catalog->saveUncertain(id, R"([{"Chosen":"a","Alternative":"b"}])");
  EXPECT_EQ(catalog->getTranscription(id)->uncertainJson, R"([{"Chosen":"a","Alternative":"b"}])");
  EXPECT_EQ(catalog->getTranscription(id)->text, "text");
}

// Mended fault: a page the person typed over kept the reading's uncertain
// words, and sat in Needs Review for words that were not in its text.
TEST_F(CatalogTexts, UncertainWordsGoWithTheTextThatHeldThem) {
  catalog->saveRecognizedText(id, "Dear Ana, Tom came", "llama", std::nullopt,
                              encodeUncertainWords({{"Ana", "Anna"}, {"Tom", "Tim"}}), false);
  // Reports whether the item is in the review list, which the uncertain words of its transcription
  // can put it in.
  const auto review = [&] {
    for (const ArchiveItem& item : catalog->itemsNeedingReview())
      if (item.id == id) return true;
    return false;
  };
  ASSERT_TRUE(review());
  // After Ana is corrected to Anna, the Ana pair is dropped. The Tom pair stays because Tom is
  // still in the text, so the item stays in review.
  catalog->saveCorrectedText(id, "Dear Anna, Tom came");
  EXPECT_EQ(catalog->getTranscription(id)->uncertainJson, encodeUncertainWords({{"Tom", "Tim"}}));
  EXPECT_TRUE(review());
  // A text holding none of the words leaves an empty string rather than "[]", and the item leaves
  // the review list.
  catalog->saveCorrectedText(id, "My own words about the letter");
  EXPECT_EQ(catalog->getTranscription(id)->uncertainJson, "");
  EXPECT_FALSE(review());
}

// A name that is only whitespace returns 0 and adds no row. Other names are trimmed, and "anna"
// finds the existing "Anna" instead of adding a second person.
TEST_F(CatalogTexts, PeopleAreTrimmedAndMatchedWithoutCase) {
  EXPECT_EQ(catalog->ensurePerson("  \n "), 0);
  EXPECT_EQ(count("people"), 0);
  std::int64_t anna = catalog->ensurePerson("  Anna\n");
  EXPECT_GT(anna, 0);
  EXPECT_EQ(catalog->ensurePerson("anna"), anna);
  // A new person gets a larger id than the earlier one.
  EXPECT_GT(catalog->ensurePerson("bert"), anna);
  std::int64_t carl = catalog->ensurePerson("Carl");
  auto people = catalog->listPeople();
  ASSERT_EQ(people.size(), 3u);
  EXPECT_EQ(people[0].name, "Anna");  // stored as first given, without the spaces
  EXPECT_EQ(people[1].name, "bert");  // by name ignoring case
  EXPECT_EQ(people[2].name, "Carl");

  catalog->tagPerson(id, carl);
  catalog->tagPerson(id, anna);
  catalog->tagPerson(id, anna);  // harmless twice
  std::int64_t other = add("/scans/other.jpg", 5);
  catalog->tagPerson(other, anna);
  people = catalog->listPeople();
  // Counts are of distinct items: anna, tagged twice on id and once on other, counts 2, and bert,
  // never tagged, counts 0.
  EXPECT_EQ(people[0].itemCount, 2);
  EXPECT_EQ(people[1].itemCount, 0);
  EXPECT_EQ(people[2].itemCount, 1);
  auto tagged = catalog->peopleForItem(id);
  ASSERT_EQ(tagged.size(), 2u);
  // peopleForItem is ordered by name. Its entry compares equal to one whose last two fields are ""
  // and 0.
  EXPECT_EQ(tagged[0], (Person{anna, "Anna", "", 0}));
  EXPECT_EQ(tagged[1].name, "Carl");
  // itemsForPerson gives other before id.
  EXPECT_EQ(idsOf(catalog->itemsForPerson(anna)), (std::vector<std::int64_t>{other, id}));

  // Untagging rewrites the item's people column in the full-text table, but the person row stays
  // with a count of 0.
  catalog->untagPerson(id, carl);
  EXPECT_EQ(ftsColumn(id, "people"), "Anna");
  EXPECT_EQ(catalog->listPeople()[2].itemCount, 0);  // the person stays
  EXPECT_FALSE(catalog->lastError());
}

TEST_F(CatalogTexts, RenameAndDeleteKeepTheIndexInStep) {
  std::int64_t anna = catalog->ensurePerson("Anna");
  std::int64_t bert = catalog->ensurePerson("Bert");
  catalog->tagPerson(id, anna);
  std::int64_t other = add("/scans/other.jpg");
  catalog->tagPerson(other, anna);
  catalog->tagPerson(other, bert);

  // Renaming trims the new name and rewrites the people column of each tagged item.
  catalog->renamePerson(anna, "  Annie ");
  EXPECT_EQ(catalog->peopleForItem(id)[0].name, "Annie");
  EXPECT_EQ(ftsColumn(id, "people"), "Annie");

  // A new name already held by another person, ignoring case, leaves the name unchanged and
  // records no error.
  catalog->renamePerson(anna, "BERT");  // taken by another person, ignoring case
  EXPECT_EQ(catalog->peopleForItem(id)[0].name, "Annie");
  EXPECT_FALSE(catalog->lastError());

  // Deleting a person removes its tags and rewrites the full-text people of every item it was on.
  // other keeps only Bert.
  catalog->deletePerson(anna);
  EXPECT_EQ(ftsColumn(id, "people"), "");
  EXPECT_EQ(ftsColumn(other, "people"), "Bert");
  EXPECT_EQ(catalog->listPeople().size(), 1u);
  EXPECT_TRUE(catalog->itemsForPerson(anna).empty());
}

// Confirmed dates survive replaceExtractedDates. The file-name 1923 adds no second row beside the
// confirmed 1923, and the unconfirmed 1950 is replaced. Rows come back sorted by value.
TEST_F(CatalogTexts, ExtractedDatesAreReplacedAndConfirmedOnesKept) {
  catalog->addDate(id, "1923", "user", true);
  catalog->addDate(id, "1950", "text", false);
  catalog->replaceExtractedDates(
      id, {ItemDate(0, "1923", "file name", false), ItemDate(0, "1923-05-02", "text", true)});
  auto dates = catalog->datesForItem(id);
  ASSERT_EQ(dates.size(), 2u);
  EXPECT_EQ(dates[0].value, "1923");
  EXPECT_TRUE(dates[0].confirmed);
  EXPECT_EQ(dates[0].source, "user");
  EXPECT_EQ(dates[1].value, "1923-05-02");
  EXPECT_FALSE(dates[1].confirmed);  // the given flag is ignored
  EXPECT_EQ(dates[1].itemId, id);

  // setDateConfirmed names the item, the date id and its value. Once 1923-05-02 is confirmed, an
  // empty replacement removes nothing.
  catalog->setDateConfirmed(id, dates[1].id, dates[1].value, true);
  catalog->replaceExtractedDates(id, {});
  EXPECT_EQ(catalog->datesForItem(id).size(), 2u);
  catalog->deleteDate(id, dates[0].id, dates[0].value);
  EXPECT_EQ(catalog->datesForItem(id).size(), 1u);
}

// Mended faults: every unconfirmed date got a new id at each save, so a click
// on a date shown before the save reached nothing; and a date's id alone could
// reach another item's date.
TEST_F(CatalogTexts, ADateFoundAgainKeepsItsRowAndSingleDateWritesStayWithTheirItem) {
  // A value found again keeps its row, id and first source. 1931 stays "text" although the second
  // pass gives it "file name", while 1950 goes and 1960 is added.
  catalog->replaceExtractedDates(id, {ItemDate(0, "1931", "text", false), ItemDate(0, "1950", "text", false)});
  const auto before = catalog->datesForItem(id);
  ASSERT_EQ(before.size(), 2u);
  catalog->replaceExtractedDates(id, {ItemDate(0, "1960", "text", false), ItemDate(0, "1931", "file name", false)});
  const auto after = catalog->datesForItem(id);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, before[0].id);
  EXPECT_EQ(after[0].value, "1931");
  EXPECT_EQ(after[0].source, "text");
  EXPECT_EQ(after[1].value, "1960");

  const std::int64_t other = add("/scans/other.jpg");
  // A date id given with another item's id changes nothing on this item.
  catalog->setDateConfirmed(other, after[0].id, after[0].value, true);
  catalog->deleteDate(other, after[1].id, after[1].value);
  EXPECT_EQ(catalog->datesForItem(id), after);
  catalog->setDateConfirmed(id, after[0].id, after[0].value, true);
  catalog->deleteDate(id, after[1].id, after[1].value);
  const auto left = catalog->datesForItem(id);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].confirmed);
  EXPECT_FALSE(catalog->lastError());
}

// Mended fault: ids of dates are used again, so a click on the row of 1931
// after the text became 1932 deleted or confirmed 1932, which took its id.
TEST_F(CatalogTexts, ADateThatTookTheIdOfAGoneDateIsLeftAloneByClicksOnTheOldRow) {
  // The row of 1931 is dropped and 1932 takes the same id. The click on the old row still carries
  // "1931", which no longer matches, so the confirm and the delete do nothing.
  catalog->replaceExtractedDates(id, {ItemDate(0, "1931", "text", false)});
  const ItemDate shown = catalog->datesForItem(id).at(0);
  catalog->replaceExtractedDates(id, {ItemDate(0, "1932", "text", false)});
  const ItemDate now = catalog->datesForItem(id).at(0);
  ASSERT_EQ(now.id, shown.id) << "the id is taken again";
  catalog->setDateConfirmed(id, shown.id, shown.value, true);
  catalog->deleteDate(id, shown.id, shown.value);
  EXPECT_EQ(catalog->datesForItem(id), std::vector<ItemDate>{now});
  catalog->setDateConfirmed(id, now.id, now.value, true);
  EXPECT_TRUE(catalog->datesForItem(id).at(0).confirmed);
}

// The user's text and the dates found in it are one transaction: a date the
// catalog refuses keeps the text out too, and a reading stored afterwards
// takes the place of both, its dates included.
TEST_F(CatalogTexts, ACorrectionAndItsDatesAreStoredTogetherOrNotAtAll) {
  const auto values = [this] {
    std::vector<std::string> found;
    for (const ItemDate& date : catalog->datesForItem(id)) found.push_back(date.value);
    return found;
  };
  // A reading's findings. Here only the dates are given, and the two other parts are left empty.
  const Catalog::ReadingFindings read1931{{ItemDate(0, "1931", "text", false)}, std::nullopt, std::nullopt};
  catalog->saveRecognizedText(id, "Read in 1931", "llama", 0.8, "", false, read1931);
  // Every insert into item_dates now aborts with SQLite's disk-full message, so the correction's
  // date cannot be stored.
  catalog->db().exec(
      "CREATE TRIGGER full BEFORE INSERT ON item_dates BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  // saveCorrectedText returns false. The text, the corrected flag and the dates stay as the 1931
  // reading left them.
  EXPECT_FALSE(catalog->saveCorrectedText(id, "Typed in 1945", std::vector{ItemDate(0, "1945", "text", false)}));
  EXPECT_EQ(catalog->getTranscription(id)->text, "Read in 1931");
  EXPECT_FALSE(catalog->getTranscription(id)->corrected);
  EXPECT_EQ(values(), std::vector<std::string>{"1931"});

  catalog->db().exec("DROP TRIGGER full");
  // An empty correction with no dates succeeds, clearing the text and every unconfirmed date.
  EXPECT_TRUE(catalog->saveCorrectedText(id, "", std::vector<ItemDate>{}));
  EXPECT_EQ(catalog->getTranscription(id)->text, "");
  EXPECT_TRUE(values().empty());
  // A reading after a blank correction stores its text with its dates.
  EXPECT_FALSE(catalog->saveReadingUnlessCorrected(id, "Read in 1931", "llama", 0.8, "", read1931));
  // A blank correction does not stand. The reading returns false for "not kept" and restores both
  // its text and its 1931 date.
  EXPECT_EQ(catalog->getTranscription(id)->text, "Read in 1931");
  EXPECT_EQ(values(), std::vector<std::string>{"1931"});
}

// years groups by the first four characters and counts distinct items. 1923 and 1923-05 on id
// count once, and other adds a second item through 1923-01-01. abcd is no year, and -905 keeps its
// sign.
TEST_F(CatalogTexts, YearsCountItemsOnceAndSkipWhatIsNoYear) {
  std::int64_t other = add("/scans/other.jpg");
  catalog->addDate(id, "1923", "", false);
  catalog->addDate(id, "1923-05", "", false);
  catalog->addDate(other, "1924", "", false);
  catalog->addDate(other, "1923-01-01", "", false);
  catalog->addDate(other, "abcd", "", false);
  catalog->addDate(other, "-905", "", false);
  auto years = catalog->years();
  EXPECT_EQ(years, (std::vector<std::pair<int, int>>{{-905, 1}, {1923, 2}, {1924, 1}}));
  // firstDates takes each item's smallest value as text. For other, "-905" sorts before
  // "1923-01-01", "1924" and "abcd".
  auto first = catalog->firstDates();
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(first[id], "1923");
  EXPECT_EQ(first[other], "-905");
}

// A handwriting reading replaces the text unless the user's correction has
// something in it; the check and the write are one transaction.
TEST_F(CatalogTexts, AReadingReplacesTheTextUnlessAWrittenCorrectionStands) {
  // before prepares an item's transcription, and kept is the result expected from
  // saveReadingUnlessCorrected, true when the earlier text stands.
  struct Case {
    const char* name;
    std::function<void(std::int64_t)> before;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"no transcription", [](std::int64_t) {}, false},
      {"a reading", [this](std::int64_t item) { catalog->saveRecognizedText(item, "Dear Ana", "tesseract", 0.9); },
       false},
      {"a correction", [this](std::int64_t item) { catalog->saveCorrectedText(item, "Dear Anna"); }, true},
      {"a blank correction", [this](std::int64_t item) { catalog->saveCorrectedText(item, " \n\t"); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t item = add("/scans/case" + std::to_string(n++) + ".jpg");
    c.before(item);
    const std::optional<Transcription> before = catalog->getTranscription(item);
    // The return value is true only when a correction with something besides whitespace is kept.
    // In every other case the reading writes text, raw text, engine, full-text row and done
    // status.
    EXPECT_EQ(catalog->saveReadingUnlessCorrected(item, "Dear Annie", "llama", std::nullopt, "[]"), c.kept);
    const Transcription after = *catalog->getTranscription(item);
    if (c.kept) {
      EXPECT_EQ(after.text, before->text);
      EXPECT_EQ(after.rawText, before->rawText);
      EXPECT_TRUE(after.corrected);
    } else {
      EXPECT_EQ(after.text, "Dear Annie");
      EXPECT_EQ(after.rawText, "Dear Annie");
      EXPECT_EQ(after.engine, "llama");
      EXPECT_FALSE(after.corrected);
      EXPECT_EQ(ftsColumn(item, "text"), "Dear Annie");
      EXPECT_EQ(catalog->getItem(item)->ocrStatus, OcrStatus::done);
    }
  }
}

// The years and first dates are grouped outside SQLite; they must group as
// substr() and MIN() do, with characters beyond ASCII, signs and short texts.
TEST_F(CatalogTexts, YearsAndFirstDatesGroupAsSqliteDoes) {
  std::int64_t other = add("/scans/other.jpg");
  std::int64_t third = add("/scans/third.jpg");
  const std::vector<std::pair<std::int64_t, std::string>> dates = {
      {id, "1923-05-01"}, {id, "1923"},     {id, "19\xc3\xa9" "3"}, {other, "\xc3\xa9" "923-01"},
      {other, "123"},     {other, "+923"},  {third, "0923"},     {third, "1923-05"},
      {third, "1923-05"}, {third, "Z1900"}, {third, "\x80""1923"}, {id, ""}};
  for (const auto& [item, value] : dates) catalog->addDate(item, value, "", false);

  std::vector<std::pair<int, int>> expectedYears;
  // The expected years come from SQLite itself. substr counts characters, so a multi-byte
  // character counts as one of the four.
  for (const Row& row : catalog->db().query("SELECT substr(value,1,4) AS y, COUNT(DISTINCT item_id) AS n "
                                            "FROM item_dates GROUP BY y ORDER BY y")) {
    const std::string y = row.str("y");
    // Keeps only four-character prefixes made of signs and digits, except a lone sign, as years
    // does.
    if (y.empty() || y.find_first_not_of("+-0123456789") != std::string::npos || y == "+" || y == "-") continue;
    expectedYears.emplace_back(std::stoi(y), static_cast<int>(row.int64("n")));
  }
  EXPECT_EQ(catalog->years(), expectedYears);
  // "+923" and "0923" are different prefixes that both parse to 923, so 923 appears twice.
  // Prefixes holding a letter or a non-ASCII byte give no year.
  EXPECT_EQ(catalog->years(), (std::vector<std::pair<int, int>>{{923, 1}, {923, 1}, {123, 1}, {1923, 2}}));

  std::unordered_map<std::int64_t, std::string> expectedFirst;
  for (const Row& row : catalog->db().query("SELECT item_id, MIN(value) AS v FROM item_dates GROUP BY item_id"))
    expectedFirst[row.int64("item_id")] = row.str("v");
  EXPECT_EQ(catalog->firstDates(), expectedFirst);
  // MIN compares text bytes, and '+' sorts below every digit, so "+923" is other's first date
  // ahead of "123".
  EXPECT_EQ(expectedFirst[other], "+923");
}

// A second saveTranslation for the same item replaces the row and its full-text row rather than
// adding one, and stamps updated with the current time.
TEST_F(CatalogTexts, TranslationsAreReplacedInBothTables) {
  Translation t{id, "de", "German", "Dear Anna", "model", "hash1", 0};
  catalog->saveTranslation(t);
  t.text = "Dear Annie";
  t.sourceHash = "hash2";
  catalog->saveTranslation(t);
  auto stored = *catalog->getTranslation(id);
  EXPECT_EQ(stored.text, "Dear Annie");
  EXPECT_EQ(stored.sourceHash, "hash2");
  EXPECT_EQ(stored.languageName, "German");
  EXPECT_GT(stored.updated, nowMicros() - 60'000'000);  // stamped now, not the record's time
  EXPECT_EQ(count("translations"), 1);
  auto rows = catalog->db().query("SELECT item_id, text FROM translations_fts");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].str("text"), "Dear Annie");
  EXPECT_EQ(rows[0].int64("item_id"), id);

  // Deleting removes the translation and its full-text row together.
  catalog->deleteTranslation(id);
  EXPECT_FALSE(catalog->getTranslation(id));
  EXPECT_EQ(count("translations_fts"), 0);
  EXPECT_FALSE(catalog->lastError());
}

}  // namespace
}  // namespace quorvel
