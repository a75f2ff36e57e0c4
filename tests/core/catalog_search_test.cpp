// The query conversion, both searches, the index rebuild, statistics and the backup copy.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>
#include <unordered_map>

#include "catalog_fixture.h"

namespace quorvel {
namespace {

using Ids = std::vector<std::int64_t>;

// Each case is typed text and the FTS5 query expected from Catalog::toFtsQuery. A bare word
// becomes a quoted prefix term, and a quoted phrase stays an exact phrase with no prefix.
// Characters that are dropped split a word into a phrase of its parts, so "11/5/1948" becomes "11
// 5 1948"*: the three tokens must be consecutive and the last one is a prefix. An unbalanced quote
// runs to the end of the text and becomes a prefix phrase. Apostrophes, hyphens, accents,
// combining marks and non-ASCII digits all stay inside the word.
TEST(CatalogToFtsQuery, Table) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"empty", "", ""},
      {"punctuationOnly", "!!! ... ?", ""},
      {"twoWords", "Smith letters", R"("Smith"* "letters"*)"},
      {"phrase", R"("dear anna")", R"("dear anna")"},
      {"phraseAmongWords", R"(to "dear anna" from)", R"("to"* "dear anna" "from"*)"},
      {"lonePairOfQuotes", R"("")", ""},
      {"unbalancedQuote", R"(x "dear anna)", R"("x"* "dear anna"*)"},
      {"punctuationAroundWords", "(Smith), 1923.", R"("Smith"* "1923"*)"},
      {"droppedCharactersSeparateWords", "11/5/1948 e-mail:x a..b", R"("11 5 1948"* "e-mail x"* "a b"*)"},
      {"apostropheAndHyphenKept", "O'Brien Anne-Marie", R"("O'Brien"* "Anne-Marie"*)"},
      {"typographicApostrophe", "O\u2019Brien", "\"O\u2019Brien\"*"},
      {"whitespaceOfAnyKind", " a\tb\n\nc ", R"("a"* "b"* "c"*)"},
      {"accentsAndCombiningMarks", "Müller Jose\u0301", "\"Müller\"* \"Jose\u0301\"*"},
      {"numbersOfAnyKind", "\u00bd \u0663", "\"\u00bd\"* \"\u0663\"*"},
  };
  // The case name is streamed into the failure so a broken row can be identified.
  for (const Case& c : cases) EXPECT_EQ(Catalog::toFtsQuery(c.text), c.want) << c.name;
}

// Helpers over CatalogTest, which supplies catalog, makeItem, add, count, ftsColumn and dir.
class CatalogSearch : public CatalogTest {
 protected:
  // Recognized text is saved only when it is non-empty, so a call with "" leaves the item with no
  // text at all. The date-only and file-name tests depend on that.
  std::int64_t addWith(const std::string& path, std::int64_t second, const std::string& title,
                       const std::string& text) {
    ArchiveItem item = makeItem(path, second);
    item.title = title;
    std::int64_t id = catalog->addItem(item);
    if (!text.empty()) catalog->saveRecognizedText(id, text, "tesseract", std::nullopt);
    return id;
  }
  // Keeps the order of the search, so comparing against Ids checks the ranking too. Tests that
  // only care which items were found sort the result first.
  static Ids hitIds(const std::vector<SearchHit>& hits) {
    Ids ids;
    for (const auto& hit : hits) ids.push_back(hit.item.id);
    return ids;
  }
  // Returns a pointer into hits, which is valid only while that vector lives. It returns nullptr
  // when the id is absent, and the tests use that as false.
  static const SearchHit* hitFor(const std::vector<SearchHit>& hits, std::int64_t id) {
    for (const auto& hit : hits)
      if (hit.item.id == id) return &hit;
    return nullptr;
  }
};

// Ranks are FTS5 bm25 scores, where lower (more negative) is better. The item with the word in its
// title must therefore come first, and both ranks must be below zero. "muller" finds "Müller"
// because accents are folded.
TEST_F(CatalogSearch, RanksTitleAboveTextFoldsAccentsAndMarksSnippets) {
  std::int64_t inText = addWith("/scans/a.jpg", 1, "A letter",
                                "We visited the Müller family in the summer, and then went home.");
  std::int64_t inTitle = addWith("/scans/b.jpg", 2, "Müller wedding", "Nothing else of note here.");
  addWith("/scans/c.jpg", 3, "Unrelated", "Nothing about them.");
  // Leading and trailing white space around the word does not change the query.
  auto hits = catalog->search("  muller ", 10);
  ASSERT_EQ(hitIds(hits), (Ids{inTitle, inText}));
  EXPECT_LT(hits[0].rank, hits[1].rank);
  EXPECT_LT(hits[1].rank, 0);
  // The excerpt brackets the matched token in its original accented spelling, not in the folded
  // form that was searched for.
  EXPECT_NE(hits[1].snippet.find("[Müller]"), std::string::npos) << hits[1].snippet;
  EXPECT_EQ(hits[1].item.title, "A letter");

  // Every word must match; a word is a prefix.
  EXPECT_EQ(hitIds(catalog->search("mul summ", 10)), (Ids{inText}));
  // A quoted phrase needs the words to be consecutive, so only the text that contains them in this
  // order matches.
  EXPECT_EQ(hitIds(catalog->search("\"the Müller family\"", 10)), (Ids{inText}));
  EXPECT_EQ(catalog->search("muller", 1).size(), 1u);  // the full-text query is cut to limit
  // A query of white space alone gives an empty list, not an error.
  EXPECT_TRUE(catalog->search(" \n ", 10).empty());
}

// onlyEnglish can be found only through its English translation. The item both matches in its text
// and in its translation, and appears once. Its twelve extra words lengthen the text row, which
// weakens that row's bm25 score for "harvest".
TEST_F(CatalogSearch, TranslationHitReplacesAWorseTextHit) {
  std::int64_t onlyEnglish = addWith("/scans/a.jpg", 1, "Brief", "Liebe Anna, wie geht es?");
  std::int64_t both = addWith("/scans/b.jpg", 2, "Letter",
                              "harvest " + std::string(400, ' ') + " one two three four five six "
                              "seven eight nine ten eleven twelve");
  catalog->saveTranslation(Translation{onlyEnglish, "de", "German", "Dear Anna, how is the harvest?",
                                       "model", "h", 0});
  catalog->saveTranslation(Translation{both, "de", "German", "harvest harvest", "model", "h", 0});

  auto hits = catalog->search("harvest", 10);
  ASSERT_EQ(hits.size(), 2u);
  const SearchHit* english = hitFor(hits, onlyEnglish);
  ASSERT_TRUE(english);
  // rfind with position 0 is the starts-with test: a hit found through its translation has an
  // excerpt that begins "In English: ".
  EXPECT_EQ(english->snippet.rfind("In English: ", 0), 0u) << english->snippet;
  EXPECT_NE(english->snippet.find("[harvest]"), std::string::npos);

  // The item found in both keeps the lower of its two ranks.
  double textRank = catalog->db()
                        .query("SELECT bm25(fts, 0.0, 4.0, 2.0, 1.0, 3.0, 1.0) AS r FROM fts WHERE "
                               "fts MATCH '\"harvest\"*' AND item_id=?",
                               {both})
                        .front()
                        .dbl("r");
  // Both ranks are recomputed straight from FTS5: the text index with the column weights the
  // search itself uses, and the translation index with the default weights. The expectations
  // therefore follow whatever the index scores.
  double englishRank = catalog->db()
                           .query("SELECT bm25(translations_fts) AS r FROM translations_fts WHERE "
                                  "translations_fts MATCH '\"harvest\"*' AND item_id=?",
                                  {both})
                           .front()
                           .dbl("r");
  const SearchHit* kept = hitFor(hits, both);
  ASSERT_TRUE(kept);
  // The lower, that is better, of the two bm25 scores is kept.
  EXPECT_DOUBLE_EQ(kept->rank, std::min(textRank, englishRank));
  // The excerpt comes from whichever source won. The English excerpt is used only when the
  // translation rank is strictly lower, so a tie keeps the text excerpt.
  EXPECT_EQ(kept->snippet.rfind("In English: ", 0) == 0, englishRank < textRank);
}

// catalog_bm25 takes the table name and must give exactly bm25's double: the assertion is
// ASSERT_EQ, not an approximate comparison.
TEST_F(CatalogSearch, RankingEqualsBm25AlsoWhenRowLengthsAreReadInBulk) {
  // 300 rows with "common" reach the bulk path; "rare" stays on the per-row one.
  for (int i = 0; i < 300; ++i) {
    std::string text;
    // i % 5 repeats "common word" one to five times. Together with the run of x characters of
    // length i % 13 and the optional tail, this spreads the row lengths, so the average length and
    // each row's own length both matter to the score.
    for (int k = 0; k <= i % 5; ++k) text += "common word ";
    text += std::string(i % 13, 'x') + " filler " + (i % 3 ? "more words here" : "");
    // Every seventh row (i % 7 == 0) has "rare common" in its title, so "rare" matches about 43
    // rows and "common" appears in two columns of those rows.
    addWith("/scans/" + std::to_string(i) + ".jpg", i, i % 7 ? "Letter" : "Letter rare common", text);
  }
  // Item 1 also gets "Common" in its people column, so that row matches in a third column.
  catalog->tagPerson(1, catalog->ensurePerson("Common Person"));
  // The queries are a single prefix, the rare term, an implicit AND, an OR and a two-letter
  // prefix. These exercise the score over different sets of rows and phrases.
  for (const char* match :
       {"\"common\"*", "\"rare\"*", "\"common\"* \"rare\"*", "\"common\"* OR \"rare\"*", "\"co\"*"}) {
    auto rows = catalog->db().query(
        "SELECT rowid, bm25(fts, 0.0, 4.0, 2.0, 1.0, 3.0, 1.0) AS a, "
        "catalog_bm25(fts, 'fts', 0.0, 4.0, 2.0, 1.0, 3.0, 1.0) AS b FROM fts WHERE fts MATCH ?",
        {match});
    // This guards the comparison below from passing on an almost empty result.
    ASSERT_GT(rows.size(), 10u) << match;
    for (const Row& row : rows) ASSERT_EQ(row.dbl("a"), row.dbl("b")) << match << " row " << row.int64("rowid");
  }
  // catalog_bm25 with only the table name must equal bm25 with no weights on the translation
  // index. Only item 1 has a translation, so one row is compared.
  catalog->saveTranslation(Translation{1, "de", "German", "common words", "m", "h", 0});
  auto rows = catalog->db().query(
      "SELECT bm25(translations_fts) AS a, catalog_bm25(translations_fts, 'translations_fts') AS b "
      "FROM translations_fts WHERE translations_fts MATCH 'common'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dbl("a"), rows[0].dbl("b"));
}

TEST_F(CatalogSearch, RanksFollowEveryCommittedChangeOfTheRowLengths) {
  // Enough rows with "common" that the search keeps the row lengths.
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 300; ++i)
    ids.push_back(addWith("/scans/" + std::to_string(i) + ".jpg", i, "Letter",
                          "common " + std::string(i % 11 + 1, 'w') + (i % 4 ? " more words" : "")));
  // Builds the expected rank of every row straight from bm25, then runs an unlimited search (-1)
  // and requires the same set and exactly equal ranks.
  auto expectBm25 = [this](const std::string& when) {
    std::unordered_map<std::int64_t, double> want;
    for (const Row& row : catalog->db().query(
             "SELECT rowid, bm25(fts, 0.0, 4.0, 2.0, 1.0, 3.0, 1.0) AS r FROM fts WHERE fts MATCH "
             "'\"common\"*'"))
      want[row.int64("rowid")] = row.dbl("r");
    auto hits = catalog->search("common", -1);
    ASSERT_EQ(hits.size(), want.size()) << when;
    for (const SearchHit& hit : hits) ASSERT_EQ(hit.rank, want[hit.item.id]) << when << " item " << hit.item.id;
  };
  // The first call and the second, with no write in between, must agree. This covers a search that
  // reuses the lengths the first one read.
  expectBm25("first search");
  expectBm25("lengths kept");
  // Longer and shorter rows, a new row and a removed one change the lengths and the average.
  catalog->saveRecognizedText(ids[3], "common " + std::string(40, 'x') + " a b c d e f g h", "t", std::nullopt);
  catalog->saveCorrectedText(ids[7], "common");
  catalog->removeItems({ids[9]});
  addWith("/scans/new.jpg", 400, "Common letter", "common common words");
  expectBm25("after the writes");
  catalog->db().run("UPDATE items SET notes='x' WHERE id=?", {ids[1]});  // a commit outside the index
  expectBm25("after an unrelated commit");
}

// A typed year also finds items dated in that year whose text lacks it. An item that matches both
// ways appears once, as a text hit.
TEST_F(CatalogSearch, YearAddsDatedItemsThatTheTextDidNotFind) {
  std::int64_t mentions = addWith("/scans/a.jpg", 1, "Letter", "Written in 1923 at the farm.");
  std::int64_t dated = addWith("/scans/b.jpg", 2, "Photo", "");
  std::int64_t both = addWith("/scans/c.jpg", 3, "Card", "Christmas 1923");
  std::int64_t outside = addWith("/scans/d.jpg", 4, "Old", "");
  catalog->addDate(dated, "1923-05-02", "", false);
  catalog->addDate(both, "1923", "", false);
  catalog->addDate(outside, "1499", "", false);
  catalog->addDate(outside, "2101", "", false);

  auto hits = catalog->search("1923", 10);
  ASSERT_EQ(hits.size(), 3u);
  const SearchHit* byDate = hitFor(hits, dated);
  ASSERT_TRUE(byDate);
  // A hit found only through its date has no text to excerpt, so it gets this fixed excerpt.
  EXPECT_EQ(byDate->snippet, "Dated 1923");
  // A dated-only hit gets rank -1.0, which sorts it among the negative bm25 scores; the loop below
  // checks that the list is in ascending order.
  EXPECT_EQ(byDate->rank, -1.0);
  ASSERT_TRUE(hitFor(hits, both));
  EXPECT_NE(hitFor(hits, both)->snippet.find("[1923]"), std::string::npos);
  ASSERT_TRUE(hitFor(hits, mentions));
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i - 1].rank, hits[i].rank);

  // A date in 1499 or 2101 does not make those typed years find the item.
  EXPECT_TRUE(catalog->search("1499", 10).empty());
  EXPECT_TRUE(catalog->search("2101", 10).empty());
}

// The typed date becomes the phrase "11 5 1948"*, so "11.5.1948" matches too because it splits
// into the same tokens. "1151948" is one token and "5/11/1948" has the tokens in another order, so
// neither matches. "11/15/1948" does not match either, because "5" is not a prefix term and does
// not match "15".
TEST_F(CatalogSearch, ADateWithSeparatorsFindsTheTextsWritingIt) {
  std::int64_t slashes = addWith("/scans/a.jpg", 1, "Letter", "Born on 11/5/1948 in Cork.");
  std::int64_t dots = addWith("/scans/b.jpg", 2, "Card", "Married 11.5.1948.");
  addWith("/scans/c.jpg", 3, "Note", "Reference 1151948 and 5/11/1948 and 11/15/1948.");
  auto hits = catalog->search("11/5/1948", 10);
  Ids found = hitIds(hits);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Ids{slashes, dots}));
  const SearchHit* hit = hitFor(hits, slashes);
  ASSERT_TRUE(hit);
  // The bracket spans the whole date as it was written, separators included.
  EXPECT_NE(hit->snippet.find("[11/5/1948]"), std::string::npos) << hit->snippet;
  // Every word must match, and "19"* covers 1948.
  EXPECT_EQ(hitIds(catalog->search("born 11/5/19", 10)), (Ids{slashes}));  // the last word a prefix
}

// With other words present, a dated item is added only when it matches the rest of the query in
// its text or translation. datedOther is dated but lacks Müller. undated has Müller but no date
// and no 1923 in its text.
TEST_F(CatalogSearch, YearAmongOtherWordsAddsOnlyDatedItemsTheyMatch) {
  std::int64_t datedMuller = addWith("/scans/a.jpg", 1, "Letter", "Greetings from Hedwig Müller.");
  std::int64_t datedOther = addWith("/scans/b.jpg", 2, "Photo", "A picnic by the lake.");
  std::int64_t textBoth = addWith("/scans/c.jpg", 3, "Card", "Müller, Christmas 1923");
  std::int64_t translated = addWith("/scans/d.jpg", 4, "Brief", "Ein Gruß.");
  std::int64_t undated = addWith("/scans/e.jpg", 5, "Letter", "Müller again.");
  std::int64_t datedTwice = addWith("/scans/f.jpg", 6, "Letter", "Müller twice.");
  for (std::int64_t id : {datedMuller, datedOther, translated}) catalog->addDate(id, "1923-05", "", false);
  catalog->addDate(datedTwice, "1923-07", "", false);
  catalog->addDate(datedTwice, "1923-02-01", "", false);
  catalog->saveTranslation(Translation{translated, "de", "German", "Greetings, Müller", "m", "h", 0});

  auto hits = catalog->search("Müller 1923", 10);
  Ids found = hitIds(hits);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Ids{datedMuller, textBoth, translated, datedTwice}));
  EXPECT_EQ(hitFor(hits, datedMuller)->snippet, "Dated 1923");
  EXPECT_NE(hitFor(hits, textBoth)->snippet.find("[1923]"), std::string::npos);
  EXPECT_FALSE(hitFor(hits, undated));
  // The year's order is each item's earliest date in it.
  Ids datedOrder;
  // Among the dated hits, which all share rank -1.0, datedTwice comes first through its 1923-02-01
  // date. datedMuller and translated share 1923-05 and are expected in that order. The year may
  // come first in the query, and "müll" still works as a prefix.
  for (const SearchHit& hit : catalog->search("1923 müll", 10))
    if (hit.rank == -1.0) datedOrder.push_back(hit.item.id);
  EXPECT_EQ(datedOrder, (Ids{datedTwice, datedMuller, translated}));

  // The year alone, or with nothing else searchable, still adds every dated item.
  for (const char* typed : {"1923", "1923 ...", ". 1923"}) {
    // "..." and "." contain no word, so the year stands alone and every item dated 1923 or
    // mentioning it is returned.
    Ids all = hitIds(catalog->search(typed, 10));
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (Ids{datedMuller, datedOther, textBoth, translated, datedTwice})) << typed;
  }
  // A malformed rest gives no dated hits and no error.
  EXPECT_TRUE(catalog->search("1923 \"abc\"def\"", 10).empty());
  // A stray quote makes the rest of the query invalid FTS5 syntax. The search returns nothing and
  // leaves lastError unset.
  EXPECT_FALSE(catalog->lastError());
}

TEST_F(CatalogSearch, NeverReturnsMoreThanItsLimit) {
  // Four text hits, four different translation hits, twelve items dated 1923.
  Ids textIds, englishIds;
  // Four items hold "harvest 1923" in their text. Four more hold it only in their translation, and
  // twelve are only dated, so "1923" unlimited gives 4 + 4 + 12 = 20 hits.
  for (int i = 0; i < 4; ++i) textIds.push_back(addWith("/scans/t" + std::to_string(i) + ".jpg", i, "Letter", "harvest 1923"));
  for (int i = 0; i < 4; ++i) {
    std::int64_t id = addWith("/scans/e" + std::to_string(i) + ".jpg", 10 + i, "Brief", "Ernte");
    catalog->saveTranslation(Translation{id, "de", "German", "the harvest of 1923", "m", "h", 0});
    englishIds.push_back(id);
  }
  for (int i = 0; i < 12; ++i) {
    std::int64_t id = addWith("/scans/d" + std::to_string(i) + ".jpg", 20 + i, "Photo", "");
    catalog->addDate(id, "1923-" + std::to_string(10 + i), "", false);
  }
  for (const char* typed : {"harvest", "1923", "harvest 1923"}) {
    auto all = catalog->search(typed, -1);
    // The limits fall below, between and above the group sizes, so a cut can land inside any of
    // the three groups.
    for (int limit : {1, 3, 5, 9, 30}) {
      auto cut = catalog->search(typed, limit);
      ASSERT_EQ(cut.size(), std::min<std::size_t>(all.size(), limit)) << typed << " " << limit;
      // The cut keeps the best hits, as the whole list orders them.
      for (std::size_t i = 0; i < cut.size(); ++i) {
        // Items with identical text can share a bm25 rank and their mutual order may differ
        // between calls, so ranks are compared everywhere but ids only for the dated hits.
        EXPECT_EQ(cut[i].rank, all[i].rank) << typed << " " << limit << " at " << i;
        if (cut[i].rank == -1.0) {
          EXPECT_EQ(cut[i].item.id, all[i].item.id) << typed << " " << limit;
        }
      }
    }
  }
  EXPECT_EQ(catalog->search("harvest", -1).size(), 8u);
  EXPECT_EQ(catalog->search("1923", -1).size(), 20u);
  // A limit of 0 gives nothing, whereas -1 means no limit.
  EXPECT_TRUE(catalog->search("1923", 0).empty());
}

TEST_F(CatalogSearch, FallsBackToFileNameAndTitleWhenNothingElseMatches) {
  // These items have no recognized text and no title of their own, so only the file name can match
  // them.
  std::int64_t older = add("/scans/scan_0042.jpg", 1);
  std::int64_t newer = add("/scans/scan_1042.jpg", 2);
  std::int64_t titled = addWith("/scans/x.jpg", 0, "Wow!!!", "");
  auto hits = catalog->search("n_", 10);  // no word for the index, "_" a wildcard for LIKE
  // The item added second comes first. A file-name hit's excerpt is the bare file name, and its
  // rank is 0, which sorts it after any bm25 score.
  EXPECT_EQ(hitIds(hits), (Ids{newer, older}));
  EXPECT_EQ(hits[0].snippet, "scan_1042.jpg");
  EXPECT_EQ(hits[0].rank, 0);
  EXPECT_EQ(catalog->search("n_", 1).size(), 1u);
  // "!!!" holds no word for the full-text index, so the title "Wow!!!" is matched by the fallback.
  EXPECT_EQ(hitIds(catalog->search("!!!", 10)), (Ids{titled}));
  EXPECT_TRUE(catalog->search("nothing at all", 10).empty());
}

// The last resort reads candidates from an index of titles and file names:
// every write that changes one keeps it in step.
TEST_F(CatalogSearch, FallbackFollowsEveryChangeOfTitlesAndFileNames) {
  std::int64_t a = addWith("/scans/a_1923.jpg", 1, "Wedding", "");
  std::int64_t b = addWith("/scans/b.jpg", 2, "Christening", "");
  auto found = [&](const char* typed) { return hitIds(catalog->search(typed, 10)); };
  // Each item must have exactly one item_names row, keyed by the item id, whose name is the title,
  // a newline (char(10)) and the file name. Equal counts rule out stale rows left behind for
  // removed items.
  auto indexInStep = [&] {
    return catalog->db()
               .query("SELECT COUNT(*) AS n FROM items i JOIN item_names m ON m.rowid = i.id WHERE "
                      "m.name = i.title || char(10) || i.file_name")
               .front()
               .int64("n") == count("items") &&
           count("item_names") == count("items");
  };
  EXPECT_EQ(found("edding"), (Ids{a}));
  // Part of the file name, underscore included, finds the item.
  EXPECT_EQ(found("a_19"), (Ids{a}));

  ArchiveItem retitled = *catalog->getItem(a);
  retitled.title = "Reunion";
  // Once the new title is saved, the old title must no longer find the item and the new one must.
  catalog->updateItem(retitled);
  EXPECT_TRUE(found("edding").empty());
  EXPECT_EQ(found("eunio"), (Ids{a}));

  // relinkItems returns how many items it moved; the new file name must be searchable at once.
  EXPECT_EQ(catalog->relinkItems({{b, "/moved/christening_photo.jpg"}}), 1);
  EXPECT_EQ(found("ing_pho"), (Ids{b}));
  EXPECT_TRUE(indexInStep());

  // The value returned by removeItems is what restoreRemovedItems takes back, and restoring puts
  // the item's name row back as well.
  auto removed = catalog->removeItems({a});
  EXPECT_TRUE(found("eunio").empty());
  EXPECT_TRUE(indexInStep());
  catalog->restoreRemovedItems(removed);
  EXPECT_EQ(found("eunio"), (Ids{a}));

  // With the name index emptied, only rebuildIndex can make the fallback work again.
  catalog->db().exec("DELETE FROM item_names");
  catalog->rebuildIndex();
  EXPECT_TRUE(indexInStep());
  EXPECT_EQ(found("eunio"), (Ids{a}));
  EXPECT_FALSE(catalog->lastError());
}

// The first query has a stray quote. Dropping translations_fts then makes the translation half of
// each search fail. Both search and searchAny must still return the text hit and leave lastError
// unset.
TEST_F(CatalogSearch, MalformedQueriesGiveNoHitsAndNoError) {
  addWith("/scans/a.jpg", 1, "Letter", "text");
  EXPECT_TRUE(catalog->search(R"("abc"def")", 10).empty());
  catalog->db().exec("DROP TABLE translations_fts");
  EXPECT_EQ(catalog->search("letter", 10).size(), 1u);
  EXPECT_EQ(catalog->searchAny({"letter"}, 10).size(), 1u);
  EXPECT_FALSE(catalog->lastError());
}

// A straight apostrophe and a typographic one find each other, in bare words, in a quoted phrase
// and in searchAny. Because the apostrophe stays inside the token, "Brien is not O." matches none
// of these queries.
TEST_F(CatalogSearch, NamesWithApostrophesAndHyphensAreFound) {
  std::int64_t obrien = addWith("/scans/a.jpg", 1, "Letter", "Dear Mrs O'Brien, thank you.");
  std::int64_t typographic = addWith("/scans/b.jpg", 2, "Card", "From Seán O\u2019Brien");
  std::int64_t anneMarie = addWith("/scans/c.jpg", 3, "Note", "Anne-Marie wrote this.");
  addWith("/scans/d.jpg", 4, "Other", "Brien is not O.");

  for (const char* typed : {"O'Brien", "o\u2019brien", "\"O'Brien\""}) {
    auto hits = catalog->search(typed, 10);
    EXPECT_EQ(hits.size(), 2u) << typed;
    EXPECT_TRUE(hitFor(hits, obrien)) << typed;
    EXPECT_TRUE(hitFor(hits, typographic)) << typed;
  }
  EXPECT_EQ(hitIds(catalog->search("Anne-Marie", 10)), (Ids{anneMarie}));

  for (const char* term : {"O'Brien", "O\u2019Brien"}) {
    Ids found = catalog->searchAny({term}, 10);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Ids{obrien, typographic})) << term;
  }
  EXPECT_EQ(catalog->searchAny({"Anne-Marie"}, 10), (Ids{anneMarie}));
}

// searchAny returns ids that match any of the terms. The item that has both the name and a date in
// 1923 outranks the one with the name alone. "?!" holds no word and adds nothing.
TEST_F(CatalogSearch, SearchAnyScoresAnyTermWithAYearBonus) {
  std::int64_t nameOnly = addWith("/scans/a.jpg", 1, "Letter", "Greetings from Hedwig Müller.");
  std::int64_t nameAndYear = addWith("/scans/b.jpg", 2, "Letter", "Greetings from Hedwig Müller.");
  std::int64_t yearOnly = addWith("/scans/c.jpg", 3, "Photo", "");
  std::int64_t translated = addWith("/scans/d.jpg", 4, "Brief", "Ein Gruß.");
  std::int64_t unrelated = addWith("/scans/e.jpg", 5, "Other", "Nothing.");
  catalog->addDate(nameAndYear, "1923-05", "", false);
  catalog->addDate(yearOnly, "1923", "", false);
  catalog->saveTranslation(Translation{translated, "de", "German", "A greeting to Hedwig.", "m", "h", 0});

  Ids ids = catalog->searchAny({"hedwig", "muller", "1923", "?!"}, 10);
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], nameAndYear);
  // find returns end for a missing id, so an item that was not found gets position 4, the length
  // of the list.
  auto position = [&ids](std::int64_t id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  EXPECT_LT(position(nameAndYear), position(nameOnly));
  EXPECT_LT(position(yearOnly), 4);
  EXPECT_LT(position(translated), 4);
  EXPECT_EQ(position(unrelated), 4);

  EXPECT_EQ(catalog->searchAny({"hedwig", "muller", "1923"}, 2).size(), 2u);
  // Unlike search, a limit of zero or a negative limit gives an empty list. Terms that contain no
  // word, and an empty term list, give no hits.
  EXPECT_TRUE(catalog->searchAny({"hedwig"}, 0).empty());
  EXPECT_TRUE(catalog->searchAny({"hedwig"}, -3).empty());
  EXPECT_TRUE(catalog->searchAny({"...", "", "'"}, 10).empty());
  EXPECT_TRUE(catalog->searchAny({}, 10).empty());
}

// Both full-text indexes are emptied and a row for the nonexistent item 77 is planted. The rebuild
// must write exactly one row per item, with text and people columns filled from the catalog, and
// drop the stale row.
TEST_F(CatalogSearch, RebuildIndexRestoresLostRowsOrKeepsTheOldIndex) {
  std::int64_t a = addWith("/scans/a.jpg", 1, "Letter", "Dear Anna");
  std::int64_t b = addWith("/scans/b.jpg", 2, "Card", "");
  catalog->tagPerson(b, catalog->ensurePerson("Carl"));
  catalog->saveTranslation(Translation{a, "de", "German", "Dear Anna", "m", "h", 0});
  catalog->db().exec("DELETE FROM fts; DELETE FROM translations_fts;");
  catalog->db().run("INSERT INTO fts (item_id, title) VALUES (77, 'stale')");
  catalog->rebuildIndex();
  EXPECT_EQ(count("fts"), 2);
  EXPECT_EQ(ftsColumn(a, "text"), "Dear Anna");
  EXPECT_EQ(ftsColumn(b, "people"), "Carl");
  EXPECT_EQ(count("translations_fts"), 1);
  EXPECT_FALSE(catalog->lastError());

  // Without the translations table the rebuild fails and sets lastError. Both indexes must keep
  // the rows they had before, so a failed rebuild does not leave them empty.
  catalog->db().exec("DROP TABLE translations");
  catalog->rebuildIndex();
  EXPECT_TRUE(catalog->lastError());
  EXPECT_EQ(count("fts"), 2);
  EXPECT_EQ(count("translations_fts"), 1);
}

// The full-text indexes as FTS5 keeps them: segments, each of which every
// search reads.
class CatalogIndexShape : public CatalogSearch {
 protected:
  // <name>_idx is an FTS5 shadow table with one row per segment and page range, so counting
  // distinct segid gives the number of segments.
  std::int64_t segments(const std::string& table) {
    return catalog->db().query("SELECT COUNT(DISTINCT segid) AS n FROM " + table + "_idx").front().int64("n");
  }
  std::int64_t indexBytes(const std::string& table) {
    // Sums the stored blocks in the <name>_data shadow table, which is the size of the index on
    // disk. Both helpers paste the table name into the SQL and are only given fixed names.
    return catalog->db().query("SELECT SUM(length(block)) AS n FROM " + table + "_data").front().int64("n");
  }
  // Every hit of a few searches as id, rank and excerpt.
  std::vector<std::string> results() {
    std::vector<std::string> out;
    // The searches cover prefixes, a phrase, a date with separators, title words, a term that
    // matches nothing, a word with a year, and a word found only in translations. Ranks are
    // printed with six decimals, so a change in score shows up in the comparison.
    for (const char* query : {"w17", "w1", "\"w5 w6\"", "11/5/1923", "Letter 7", "zzz", "w2 1923", "English"})
      for (const SearchHit& hit : catalog->search(query, 50))
        out.push_back(std::string(query) + ": " + std::to_string(hit.item.id) + " " + std::to_string(hit.rank) +
                      " " + hit.snippet);
    return out;
  }
};

// The three saves that touch the item's full-text row add three segments to fts, but only the
// title change touches item_names. Two saved translations leave one row in translations_fts,
// because a new save replaces the old row, yet they add two segments.
TEST_F(CatalogIndexShape, EachSaveAddsOneSegmentToTheIndexesItWrites) {
  std::int64_t a = addWith("/scans/a.jpg", 1, "Letter", "Dear Anna");
  const std::int64_t fts = segments("fts"), names = segments("item_names");
  catalog->saveCorrectedText(a, "Dear Anna, at last");
  catalog->tagPerson(a, catalog->ensurePerson("Carl"));
  ArchiveItem item = *catalog->getItem(a);
  item.title = "Letter to Anna";
  catalog->updateItem(item);
  EXPECT_EQ(segments("fts"), fts + 3);
  EXPECT_EQ(segments("item_names"), names + 1);
  catalog->saveTranslation(Translation{a, "de", "German", "Dear Anna", "m", "h", 0});
  catalog->saveTranslation(Translation{a, "de", "German", "Dear Anna, at last", "m", "h", 0});
  EXPECT_EQ(segments("translations_fts"), 2);
  EXPECT_EQ(hitIds(catalog->search("last", 10)), Ids{a});
  EXPECT_EQ(ftsColumn(a, "people"), "Carl");
  EXPECT_EQ(count("fts"), 1);
  EXPECT_EQ(count("translations_fts"), 1);
  EXPECT_FALSE(catalog->lastError());
}

TEST_F(CatalogIndexShape, ARebuildWritesTheIndexAfreshWithTheSameResults) {
  // The fixed seed makes the 300 texts the same on every run. Each text has 150 words from 3000, a
  // newline after every twelfth word and a date ending in 1910 to 1999. Every tenth item gets a
  // translation, which gives 30 translation rows.
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (int w = 0; w < 150; ++w) text += "w" + std::to_string(rng() % 3000) + (w % 12 == 11 ? "\n" : " ");
    text += "11/5/19" + std::to_string(10 + i % 90);
    std::int64_t id = addWith("/scans/" + std::to_string(i) + ".jpg", i, "Letter " + std::to_string(i), text);
    catalog->tagPerson(id, catalog->ensurePerson("Person " + std::to_string(i % 7)));
    if (i % 10 == 0) catalog->saveTranslation(Translation{id, "de", "German", "English " + text, "m", "h", 0});
  }
  const auto before = results();
  ASSERT_GT(before.size(), 50u);
  // The index in one segment, as years of merges leave most of it: merges
  // reach such a segment only once three more as large have come.
  catalog->db().exec("INSERT INTO fts (fts) VALUES ('optimize')");
  catalog->db().exec("INSERT INTO item_names (item_names) VALUES ('optimize')");
  const std::int64_t bytes = indexBytes("fts"), nameBytes = indexBytes("item_names");

  catalog->rebuildIndex();
  EXPECT_EQ(results(), before);
  // Emptied row by row, the index would keep the old segment, a delete
  // marker for each of its words and the new rows: more than twice the bytes.
  EXPECT_LE(indexBytes("fts"), bytes * 11 / 10);
  EXPECT_LE(segments("fts"), 2);
  EXPECT_LE(indexBytes("item_names"), nameBytes * 11 / 10);
  EXPECT_LE(segments("item_names"), 2);
  EXPECT_EQ(count("fts"), 300);
  EXPECT_EQ(count("translations_fts"), 30);
  EXPECT_FALSE(catalog->lastError());
}

TEST_F(CatalogIndexShape, SearchesGoOnWhileTheIndexIsMadeAgain) {
  // Item i holds the word w(i % 10), so "w3" matches exactly ten items: 3, 13 and so on up to 93.
  for (int i = 0; i < 100; ++i)
    addWith("/scans/" + std::to_string(i) + ".jpg", i, "Letter " + std::to_string(i),
            "w" + std::to_string(i % 10) + " dear Anna 11/5/1923");
  const auto before = results();
  // These atomics are shared with the searcher thread. done stops it, searches counts its queries
  // and wrong counts searches that did not return ten hits.
  std::atomic<bool> done{false};
  std::atomic<int> searches{0};
  std::atomic<int> wrong{0};
  std::thread searcher([&] {
    while (!done) {
      // Each search sees the index before a rebuild or after it, never none.
      if (catalog->search("w3", 100).size() != 10) ++wrong;
      ++searches;
    }
  });
  for (int i = 0; i < 5; ++i) catalog->rebuildIndex();
  while (searches < 20) std::this_thread::yield();
  done = true;
  searcher.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(results(), before);
  EXPECT_FALSE(catalog->lastError());
}

TEST_F(CatalogSearch, StatsCountTheArchive) {
  // On an empty catalog every count and the byte total are zero.
  CatalogStats empty = catalog->stats();
  EXPECT_EQ(empty.items + empty.transcribed + empty.pending + empty.people + empty.dates, 0);
  EXPECT_EQ(empty.totalBytes, 0);

  std::int64_t a = addWith("/scans/a.jpg", 1, "", "text");
  std::int64_t b = addWith("/scans/b.jpg", 2, "", "");
  std::int64_t c = addWith("/scans/c.jpg", 3, "", "");
  // b's corrected text is white space only and c has no text, so only a counts as transcribed.
  catalog->saveCorrectedText(b, " \n\t ");
  catalog->setOcrStatus(c, OcrStatus::running);
  catalog->addDate(a, "1923", "", false);
  // A person counts even though nobody is tagged with them.
  catalog->ensurePerson("Anna");
  CatalogStats s = catalog->stats();
  EXPECT_EQ(s.items, 3);
  EXPECT_EQ(s.totalBytes, 300);
  EXPECT_EQ(s.transcribed, 1);  // white space only is no text
  EXPECT_EQ(s.pending, 1);
  EXPECT_EQ(s.people, 1);
  EXPECT_EQ(s.dates, 1);
}

TEST_F(CatalogSearch, BackupWritesAConsistentCopy) {
  addWith("/scans/a.jpg", 1, "Letter", "Dear Anna");
  std::string target = dir.file("copy.db");
  // The target already holds unrelated bytes, and the backup must replace them with a catalog that
  // opens and can be searched.
  testing::writeFile(target, "an older file");
  catalog->backup(target);
  {
    Catalog copy(target);
    EXPECT_EQ(copy.allItems().size(), 1u);
    EXPECT_EQ(copy.search("anna", 10).size(), 1u);
  }
  // A target in a missing directory, or the catalog's own file, throws SQLError. After those
  // failures lastError stays unset and the catalog still accepts a new item.
  EXPECT_THROW(catalog->backup(dir.file("missing/copy.db")), SQLError);
  EXPECT_THROW(catalog->backup(catalog->filePath()), SQLError);
  EXPECT_FALSE(catalog->lastError());
  EXPECT_EQ(catalog->allItems().size(), 1u);
  EXPECT_GT(add("/scans/b.jpg"), 0);
}

}  // namespace
}  // namespace quorvel
