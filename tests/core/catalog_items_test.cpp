// Items: lookups, lists, tombstones, links, moves, removal with undo, thumbnails.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "catalog_fixture.h"

namespace quorvel {
namespace {

using Ids = std::vector<std::int64_t>;

std::optional<std::int64_t> linkOf(Catalog& catalog, std::int64_t id) {
  return catalog.getItem(id)->linkedItemId;
}

// Item ids come from the items table's own rowid. The three corrected saves rebuild a's fts row
// each time, yet b still gets a + 1, and b's fts row is found under b's id with its own file name.
TEST_F(CatalogTest, AddItemReturnsTheItemsRowIdNotTheFtsRowId) {
  std::int64_t a = add("/scans/a.jpg");
  // Rebuilding a's fts row several times must not shift the ids handed out.
  for (int i = 0; i < 3; ++i) catalog->saveCorrectedText(a, "text " + std::to_string(i));
  std::int64_t b = add("/scans/b.jpg");
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(catalog->getItem(b)->path, "/scans/b.jpg");
  EXPECT_EQ(ftsColumn(b, "file_name"), "b.jpg");
}

// A duplicate exact path makes addItem return 0 and report a UNIQUE error. The two counts then
// show that the failed add left neither an items row nor an fts row behind.
TEST_F(CatalogTest, PathsAreComparedExactly) {
  std::int64_t upper = add("/Scans/A.JPG");
  EXPECT_EQ(catalog->findByPath("/Scans/A.JPG")->id, upper);
  EXPECT_FALSE(catalog->findByPath("/scans/a.jpg"));
  // Two files that differ only in case are two scans on this file system.
  std::int64_t lower = add("/scans/a.jpg");
  EXPECT_NE(lower, upper);

  EXPECT_EQ(catalog->addItem(makeItem("/scans/a.jpg")), 0);  // the exact path exists
  EXPECT_NE(catalog->lastError().value_or("").find("UNIQUE"), std::string::npos);
  EXPECT_EQ(count("items"), 2);
  EXPECT_EQ(count("fts"), 2);

  // Tombstones also keep the exact path, so only "/Scans/A.JPG" reads as removed. The SHA match
  // works from any path, and clearRemoved with a path in other letter case clears nothing.
  catalog->removeItems({upper});
  EXPECT_TRUE(catalog->isRemovedPath("/Scans/A.JPG"));
  EXPECT_FALSE(catalog->isRemovedPath("/scans/A.JPG"));
  EXPECT_TRUE(catalog->isRemoved("/elsewhere.jpg", "sha-/Scans/A.JPG"));
  EXPECT_FALSE(catalog->isRemoved("/SCANS/A.JPG", "other"));
  catalog->clearRemoved("/SCANS/A.JPG", std::nullopt);
  EXPECT_TRUE(catalog->isRemovedPath("/Scans/A.JPG"));
  catalog->clearRemoved("/Scans/A.JPG", std::nullopt);
  EXPECT_FALSE(catalog->isRemovedPath("/Scans/A.JPG"));
}

// Item a is removed with an empty SHA, so its tombstone can only ever match by path.
TEST_F(CatalogTest, TombstonesMatchByPathOrNonEmptySha) {
  ArchiveItem noSha = makeItem("/scans/nosha.jpg");
  noSha.sha256 = "";
  std::int64_t a = catalog->addItem(noSha);
  std::int64_t b = add("/scans/b.jpg");
  catalog->removeItems({a, b});
  EXPECT_FALSE(catalog->isRemoved("/x.jpg", ""));  // an empty tombstone SHA matches nothing
  EXPECT_TRUE(catalog->isRemoved("/x.jpg", "sha-/scans/b.jpg"));
  // Clearing by SHA drops b's tombstone even though the path given is another one. The path-only
  // tombstone of a stays.
  catalog->clearRemoved("/other.jpg", "sha-/scans/b.jpg");
  EXPECT_FALSE(catalog->isRemovedPath("/scans/b.jpg"));
  EXPECT_TRUE(catalog->isRemovedPath("/scans/nosha.jpg"));
  EXPECT_FALSE(catalog->findBySha(""));
  EXPECT_FALSE(catalog->lastError());
}

// Items are added in pairs with the same second (i / 2), so each pair ties on added. For example,
// ids[11] and ids[10] both have second 5, and the higher id comes first. A limit of 10 drops
// ids[1] and ids[0].
TEST_F(CatalogTest, ListsAreNewestFirstWithTiesByHigherId) {
  Ids ids;
  for (int i = 0; i < 12; ++i) ids.push_back(add("/scans/" + std::to_string(i) + ".jpg", i / 2));
  auto listed = idsOf(catalog->listItems(std::nullopt, std::nullopt, std::nullopt, 10));
  EXPECT_EQ(listed, (Ids{ids[11], ids[10], ids[9], ids[8], ids[7], ids[6], ids[5], ids[4], ids[3],
                         ids[2]}));
  EXPECT_EQ(catalog->allItems().size(), 12u);
  EXPECT_EQ(catalog->allItems().back().id, ids[0]);
  EXPECT_EQ(catalog->findBySha("sha-/scans/3.jpg")->id, ids[3]);

  // ids[1] becomes a favorite letter with status done, and ids[2] only gets status done. ids[2] is
  // newer, so it lists first whenever both match.
  ArchiveItem item = *catalog->getItem(ids[1]);
  item.kind = ItemKind::letter;
  item.favorite = true;
  catalog->updateItem(item);
  catalog->setOcrStatus(ids[1], OcrStatus::done);
  catalog->setOcrStatus(ids[2], OcrStatus::done);
  struct Case {
    const char* name;
    std::optional<ItemKind> kind;
    std::optional<OcrStatus> status;
    std::optional<bool> favorite;
    std::int64_t limit;
    Ids want;
  } cases[] = {
      {"kind", ItemKind::letter, std::nullopt, std::nullopt, 5, {ids[1]}},
      {"status", std::nullopt, OcrStatus::done, std::nullopt, -1, {ids[2], ids[1]}},
      {"statusLimited", std::nullopt, OcrStatus::done, std::nullopt, 1, {ids[2]}},
      {"favorite", std::nullopt, std::nullopt, true, -1, {ids[1]}},
      {"all", ItemKind::letter, OcrStatus::done, true, 10, {ids[1]}},
      {"none", ItemKind::letter, OcrStatus::pending, std::nullopt, 10, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(idsOf(catalog->listItems(c.kind, c.status, c.favorite, c.limit)), c.want) << c.name;
  // Asking for favorite false is a filter, not "any": it returns the 11 items other than ids[1].
  EXPECT_EQ(catalog->listItems(std::nullopt, std::nullopt, false, -1).size(), 11u);
}

// The fixed seed 3 keeps the random seconds, and so the ties, the same on every run.
TEST_F(CatalogTest, LongListsKeepTheOrderOfTheStoredAddedTexts) {
  // Added out of id order, with ties, and with stored texts that name the
  // same moment in other forms (their bytes decide, as in SQLite's ORDER BY).
  std::mt19937 rng(3);
  Ids ids;
  for (int i = 0; i < 60; ++i) ids.push_back(add("/scans/" + std::to_string(i) + ".jpg", rng() % 20));
  const char* odd[] = {"2023-11-14T22:13:25Z", "2023-11-14T22:13:25.000Z", "2023-11-14T22:13:25.000Z",
                       "2023-11-14T22:13:25.5+01:00", ""};
  // Items 0, 7, 14, 21 and 28 get the odd added texts, including an empty one.
  for (std::size_t i = 0; i < std::size(odd); ++i)
    catalog->db().run("UPDATE items SET added=? WHERE id=?", {std::string(odd[i]), ids[i * 7]});
  for (int i = 0; i < 60; i += 3) catalog->setOcrStatus(ids[static_cast<std::size_t>(i)], OcrStatus::done);

  // The reference takes the order straight from SQLite. A limit of -1 means no limit there, and
  // 100000 is far more than the 60 rows.
  auto reference = [&](const std::string& where, std::int64_t limit) {
    Ids want;
    for (const Row& row : catalog->db().query(
             "SELECT id FROM items WHERE " + where + " ORDER BY added DESC, id DESC LIMIT ?", {limit}))
      want.push_back(row.int64("id"));
    return want;
  };
  // Each limit is checked both unfiltered and with a status filter, since every third item is
  // marked done.
  for (std::int64_t limit : {std::int64_t{-1}, std::int64_t{4}, std::int64_t{100000}}) {
    EXPECT_EQ(idsOf(catalog->listItems(std::nullopt, std::nullopt, std::nullopt, limit)), reference("1=1", limit))
        << limit;
    EXPECT_EQ(idsOf(catalog->listItems(std::nullopt, OcrStatus::done, std::nullopt, limit)),
              reference("ocr_status=" + std::to_string(static_cast<int>(OcrStatus::done)), limit))
        << limit;
  }
  EXPECT_EQ(idsOf(catalog->allItems()), reference("1=1", -1));
  EXPECT_FALSE(catalog->lastError());
}

TEST_F(CatalogTest, ListedItemsReadEveryFieldAsLookupsDo) {
  // Lists map each row as SQLite holds it, lookups a copied row: both must
  // give the same items, also of stored values the catalog never writes.
  ArchiveItem full = makeItem("/scans/full.jpg", 5);
  full.title = "Grandma's letter";
  full.kind = ItemKind::letter;
  full.thumbnailPath = "/thumbs/full.jpg";
  full.ocrStatus = OcrStatus::done;
  full.favorite = true;
  full.notes = "Näher am Fenster";
  const std::int64_t a = catalog->addItem(full);
  const std::int64_t b = add("/scans/b.jpg", 3);
  catalog->linkItems(a, b);
  const std::int64_t c = add("/scans/c.jpg", 4);
  // Item c is given stored values the catalog's own writes never produce: an invalid UTF-8 title,
  // texts in the time and size columns, out-of-range kind and status, a fractional width and
  // favorite 2.
  catalog->db().run(
      "UPDATE items SET title=CAST(x'61ff62' AS TEXT), added='2023-11-14T22:13:25+01:00', "
      "file_modified='yesterday', file_size='big', kind=9, ocr_status=-1, width=2.5, favorite=2 WHERE id=?",
      {c});
  for (std::int64_t limit : {std::int64_t{-1}, std::int64_t{5}}) {
    const std::vector<ArchiveItem> listed = catalog->listItems(std::nullopt, std::nullopt, std::nullopt, limit);
    EXPECT_EQ(idsOf(listed), (Ids{a, c, b})) << limit;
    // getItem returns an optional, so each listed item is compared with a lookup that must exist
    // and be equal, field by field.
    for (const ArchiveItem& item : listed) EXPECT_EQ(item, catalog->getItem(item.id)) << item.id;
  }
  // The byte 0xff in the title reads back as the replacement character U+FFFD between "a" and "b".
  EXPECT_EQ(catalog->getItem(c)->title, "a\xEF\xBF\xBD" "b");
  // The stored width 2.5 comes back as the whole number 2.
  EXPECT_EQ(catalog->getItem(c)->width, 2);
}

TEST_F(CatalogTest, ItemsNeedingReview) {
  struct Case {
    OcrStatus status;
    std::optional<std::string> uncertain;  // none: no transcription
    bool needsReview;
  } cases[] = {
      {OcrStatus::pending, std::nullopt, true},
      {OcrStatus::failed, std::nullopt, true},
      {OcrStatus::running, std::nullopt, false},
      {OcrStatus::skipped, std::nullopt, false},
      {OcrStatus::done, std::string(R"([{"Chosen":"a","Alternative":"b"}])"), true},
      {OcrStatus::done, std::string(""), false},
      {OcrStatus::done, std::string("[]"), false},
  };
  // Each item gets a later second n, so the newest-first list is built by inserting at the front.
  // Items without a transcription need review only by their status.
  Ids want;
  int n = 0;
  for (const Case& c : cases) {
    std::int64_t id = add("/scans/" + std::to_string(n) + ".jpg", n);
    ++n;
    // The fifth argument is the uncertain-words JSON. The empty text and "[]" count as no words,
    // just as the rule query below treats them.
    if (c.uncertain) catalog->saveRecognizedText(id, "text", "e", std::nullopt, *c.uncertain);
    catalog->setOcrStatus(id, c.status);
    if (c.needsReview) want.insert(want.begin(), id);
  }
  EXPECT_EQ(idsOf(catalog->itemsNeedingReview()), want);
}

// The list is read through a table of the items with uncertain words: every
// write of a transcription keeps it in step, checked against the rule itself
// asked of the transcriptions.
TEST_F(CatalogTest, ItemsNeedingReviewFollowEveryChangeOfUncertainWords) {
  const std::string words = R"([{"Chosen":"a","Alternative":"b"}])";
  std::int64_t a = add("/scans/a.jpg", 1);
  std::int64_t b = add("/scans/b.jpg", 2);
  std::int64_t c = add("/scans/c.jpg", 3);
  for (std::int64_t id : {a, b, c}) catalog->setOcrStatus(id, OcrStatus::done);
  // The rule is asked straight of items and transcriptions, ordered as the catalog's list. This
  // lets every step check the catalog's own table against it.
  auto byRule = [&] {
    Ids ids;
    for (const Row& row : catalog->db().query(
             "SELECT i.id FROM items i LEFT JOIN transcriptions t ON t.item_id=i.id WHERE "
             "i.ocr_status IN (0,3) OR (t.uncertain IS NOT NULL AND t.uncertain NOT IN ('', '[]')) "
             "ORDER BY i.added DESC, i.id DESC"))
      ids.push_back(row.int64("id"));
    return ids;
  };
  // The "removed" step fills this snapshot and the "restored" step reads it, so the steps must run
  // in the order listed.
  std::vector<RemovedItemSnapshot> removed;
  const struct Step {
    const char* name;
    std::function<void()> write;
    Ids want;
  } steps[] = {
      {"reading with words", [&] { catalog->saveRecognizedText(a, "t", "e", std::nullopt, words); }, {a}},
      {"words without a transcription", [&] { catalog->saveUncertain(b, words); }, {a}},
      {"reading without words", [&] { catalog->saveRecognizedText(b, "t", "e", std::nullopt, "[]"); }, {a}},
      {"words saved", [&] { catalog->saveUncertain(b, words); }, {b, a}},
      {"words cleared", [&] { catalog->saveUncertain(a, "[]"); }, {b}},
      {"correction keeps the words it holds", [&] { catalog->saveCorrectedText(b, "typed a b"); }, {b}},
      {"correction of a new one", [&] { catalog->saveCorrectedText(c, "typed"); }, {b}},
      {"forced reading without words",
       [&] { catalog->saveRecognizedText(b, "t", "e", std::nullopt, "", true); }, {}},
      {"words of a corrected text", [&] { catalog->saveUncertain(c, words); }, {c}},
      {"removed", [&] { removed = catalog->removeItems({c}); }, {}},
      {"restored", [&] { catalog->restoreRemovedItems(removed); }, {c}},
      {"index rebuilt after a loss",
       [&] {
         // Emptying the uncertain_items table stands for a lost table. rebuildIndex must fill it
         // again from the transcriptions, so c is listed afterwards.
         catalog->db().exec("DELETE FROM uncertain_items");
         catalog->rebuildIndex();
       },
       {c}},
  };
  // Each step builds on the state the steps before it left. For example, "words saved" lists b
  // before a because b is newer (second 2 against 1).
  for (const Step& step : steps) {
    step.write();
    EXPECT_EQ(byRule(), step.want) << step.name;
    EXPECT_EQ(idsOf(catalog->itemsNeedingReview()), step.want) << step.name;
  }
  EXPECT_FALSE(catalog->lastError());
}

// A year under 1000 is padded to four digits, so 905 matches "0905-01" but not "1905". The three
// 1923 dates of one item still give it only once.
TEST_F(CatalogTest, ItemsForYearPadsTheYearAndReturnsEachItemOnce) {
  std::int64_t old = add("/scans/old.jpg");
  std::int64_t thrice = add("/scans/thrice.jpg");
  catalog->addDate(old, "0905-01", "", false);
  catalog->addDate(old, "1905", "", false);
  for (const char* value : {"1923", "1923-02", "1923-11-30"}) catalog->addDate(thrice, value, "", false);
  EXPECT_EQ(idsOf(catalog->itemsForYear(905)), (Ids{old}));
  EXPECT_EQ(idsOf(catalog->itemsForYear(1923)), (Ids{thrice}));
  EXPECT_TRUE(catalog->itemsForYear(1924).empty());
}

// The added value set in memory is ignored on update; the stored one stays. The title and notes
// reach the fts row.
TEST_F(CatalogTest, UpdateRewritesEverythingButAddedAndRebuildsTheFtsRow) {
  std::int64_t id = add("/scans/a.jpg");
  ArchiveItem item = *catalog->getItem(id);
  TimePoint added = item.added;
  item.added = 5'000'000;
  item.title = "Grandmother's letter";
  item.notes = "from the attic";
  item.thumbnailPath = "/thumbs/a.jpg";
  catalog->updateItem(item);
  ArchiveItem stored = *catalog->getItem(id);
  EXPECT_EQ(stored.added, added);
  EXPECT_EQ(stored.title, "Grandmother's letter");
  EXPECT_EQ(ftsColumn(id, "title"), "Grandmother's letter");
  EXPECT_EQ(ftsColumn(id, "notes"), "from the attic");
  // Passing none clears the thumbnail path.
  catalog->updateThumbnailPath(id, std::nullopt);
  EXPECT_FALSE(catalog->getItem(id)->thumbnailPath);
}

// A change of one column reads the row and writes it back whole; a reading
// that stores its status from another thread meanwhile must not be undone.
TEST_F(CatalogTest, ChangeItemKeepsWhatAnotherThreadWritesMeanwhile) {
  // setOcrStatus from the other thread runs while the changeItem callback is still open. The 100
  // ms sleep gives that write time to try before the callback's row is written.
  std::int64_t id = add("/scans/a.jpg");
  catalog->setOcrStatus(id, OcrStatus::running);
  std::promise<void> inside;
  std::thread reading;
  // The thread is started inside the callback and joined only after changeItem returns, so that
  // the write can finish.
  std::optional<ArchiveItem> changed = catalog->changeItem(id, [&](ArchiveItem& row) {
    reading = std::thread([&] { catalog->setOcrStatus(id, OcrStatus::done); });
    inside.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reading's write waits
    row.title = "Dear Anna";
    return true;
  });
  // Waiting on inside makes sure the callback ran and the thread exists before it is joined.
  inside.get_future().wait();
  reading.join();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->title, "Dear Anna");
  const ArchiveItem stored = *catalog->getItem(id);
  EXPECT_EQ(stored.title, "Dear Anna");
  // Both the title from the callback and the status from the other thread are stored, so neither
  // write undid the other.
  EXPECT_EQ(stored.ocrStatus, OcrStatus::done);
  EXPECT_EQ(ftsColumn(id, "title"), "Dear Anna");

  // A change that writes nothing leaves the row alone; a missing item gives none.
  changed = catalog->changeItem(id, [](ArchiveItem& row) {
    row.title = "unsaved";
    return false;
  });
  // A callback returning false writes nothing. The item handed back is the stored one, so the
  // in-memory "unsaved" title is not reported.
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->title, "Dear Anna");
  EXPECT_EQ(catalog->getItem(id)->title, "Dear Anna");
  EXPECT_FALSE(catalog->changeItem(id + 100, [](ArchiveItem&) { return true; }));
}

TEST_F(CatalogTest, LinksStaySymmetric) {
  std::int64_t a = add("/scans/a.jpg");
  std::int64_t b = add("/scans/b.jpg");
  std::int64_t c = add("/scans/c.jpg");
  // Linking a to b drops a's earlier link to c on both sides, so c is left without a partner.
  catalog->linkItems(a, c);
  EXPECT_EQ(linkOf(*catalog, c), a);
  catalog->linkItems(a, b);
  EXPECT_EQ(linkOf(*catalog, a), b);
  EXPECT_EQ(linkOf(*catalog, b), a);
  EXPECT_FALSE(linkOf(*catalog, c));
  // Unlinking either side clears the link on both items.
  catalog->unlinkItem(b);
  EXPECT_FALSE(linkOf(*catalog, a));
  EXPECT_FALSE(linkOf(*catalog, b));
}

TEST_F(CatalogTest, RelinkMovesItemsAndSkipsTakenPaths) {
  std::int64_t a = add("/scans/a.jpg");
  std::int64_t b = add("/scans/b.jpg");
  // Both moves target the same path. Only the first is applied and counted, and b keeps its old
  // path and fts file name.
  EXPECT_EQ(catalog->relinkItems({{a, "/moved/new name.jpg"}, {b, "/moved/new name.jpg"}}), 1);
  EXPECT_EQ(catalog->getItem(a)->fileName, "new name.jpg");
  EXPECT_EQ(ftsColumn(a, "file_name"), "new name.jpg");
  EXPECT_EQ(catalog->getItem(b)->path, "/scans/b.jpg");
  EXPECT_EQ(ftsColumn(b, "file_name"), "b.jpg");
  EXPECT_FALSE(catalog->lastError());
}

// Fields are set in declaration order before SetUp runs: a gets second 1, b second 2, then the two
// people. Carl's lowercase name is kept as given.
class CatalogRemoval : public CatalogTest {
 protected:
  std::int64_t a = add("/scans/a.jpg", 1);
  std::int64_t b = add("/scans/b.jpg", 2);
  std::int64_t anna = catalog->ensurePerson("Anna");
  std::int64_t carl = catalog->ensurePerson("carl");

  // The transcription is recognized first and then corrected, so it keeps the raw text and
  // confidence. People are tagged carl before Anna.
  void SetUp() override {
    catalog->linkItems(a, b);
    catalog->saveRecognizedText(a, "raw", "tesseract", 0.75, "[]");
    catalog->saveCorrectedText(a, "Dear Anna");
    catalog->tagPerson(a, carl);
    catalog->tagPerson(a, anna);
    catalog->addDate(a, "1923-05", "text", false);
    catalog->addDate(a, "1923", "user", true);
    catalog->saveTranslation(Translation{a, "de", "German", "Dear Anna", "model", "h", 0});
  }
};

TEST_F(CatalogRemoval, RemovalSnapshotsTombstonesAndClearsEverything) {
  // The id 999 names no item, so it yields no snapshot; only a's comes back.
  auto snapshots = catalog->removeItems({a, 999});
  ASSERT_EQ(snapshots.size(), 1u);
  const RemovedItemSnapshot& s = snapshots[0];
  EXPECT_EQ(s.item.id, a);
  EXPECT_EQ(s.item.linkedItemId, b);
  ASSERT_TRUE(s.transcription);
  EXPECT_EQ(s.transcription->text, "Dear Anna");
  // The snapshot's people come in name order, not the order they were tagged, and its first date
  // is the confirmed user date "1923".
  EXPECT_EQ(s.people, (std::vector<std::string>{"Anna", "carl"}));
  ASSERT_EQ(s.dates.size(), 2u);
  EXPECT_EQ(s.dates[0].value, "1923");
  ASSERT_TRUE(s.translation);

  EXPECT_FALSE(catalog->getItem(a));
  EXPECT_FALSE(linkOf(*catalog, b));
  EXPECT_EQ(count("removed_items"), 1);
  EXPECT_TRUE(catalog->isRemoved("/scans/a.jpg", ""));
  EXPECT_TRUE(ftsRows(a).empty());
  for (const char* table : {"transcriptions", "item_people", "item_dates", "translations",
                            "translations_fts"})
    EXPECT_EQ(count(table), 0) << table;
  // Removal takes the item's links to people away but keeps both people rows.
  EXPECT_EQ(count("people"), 2);
  EXPECT_FALSE(catalog->lastError());
}

TEST_F(CatalogRemoval, RestoreBringsEverythingBackAndRelinks) {
  auto snapshots = catalog->removeItems({a});
  // Anna is deleted before the restore, so she has to be made again by name.
  catalog->deletePerson(anna);
  EXPECT_EQ(catalog->restoreRemovedItems(snapshots), (Ids{a}));

  ArchiveItem restored = *catalog->getItem(a);
  ArchiveItem before = snapshots[0].item;
  EXPECT_EQ(restored, before);
  EXPECT_EQ(linkOf(*catalog, b), a);
  auto t = *catalog->getTranscription(a);
  EXPECT_EQ(t.text, "Dear Anna");
  EXPECT_EQ(t.rawText, "raw");
  EXPECT_TRUE(t.corrected);
  EXPECT_EQ(t.confidence, 0.75);
  EXPECT_EQ(t.uncertainJson, "[]");
  EXPECT_EQ(t.updated, snapshots[0].transcription->updated);
  auto people = catalog->peopleForItem(a);
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(people[0].name, "Anna");  // re-created by name
  // The re-created Anna has a new id, while carl, who was never deleted, keeps his.
  EXPECT_NE(people[0].id, anna);
  EXPECT_EQ(people[1].id, carl);
  auto dates = catalog->datesForItem(a);
  ASSERT_EQ(dates.size(), 2u);
  EXPECT_TRUE(dates[0].confirmed);
  EXPECT_FALSE(dates[1].confirmed);
  // Dates come back with new ids, but in the same order and with their confirmed flags.
  EXPECT_NE(dates[0].id, snapshots[0].dates[0].id);
  EXPECT_EQ(*catalog->getTranslation(a), *snapshots[0].translation);
  EXPECT_EQ(count("translations_fts"), 1);
  EXPECT_FALSE(catalog->isRemovedPath("/scans/a.jpg"));
  std::string ftsPeople = ftsColumn(a, "people");
  EXPECT_NE(ftsPeople.find("Anna"), std::string::npos) << ftsPeople;
  EXPECT_EQ(ftsColumn(a, "text"), "Dear Anna");
  EXPECT_FALSE(catalog->lastError());
}

TEST_F(CatalogRemoval, RestoredPairsRelinkOnlyWithPartnersThatAreThereAndFree) {
  // Both removed, only one restored: it stays unlinked.
  auto both = catalog->removeItems({a, b});
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(catalog->restoreRemovedItems({both[1]}), (Ids{b}));
  EXPECT_FALSE(linkOf(*catalog, b));
  // The rest comes back later and finds its partner free.
  EXPECT_EQ(catalog->restoreRemovedItems({both[0]}), (Ids{a}));
  EXPECT_EQ(linkOf(*catalog, a), b);
  EXPECT_EQ(linkOf(*catalog, b), a);

  // The partner got linked to another item in the meantime: that link stays.
  auto removedA = catalog->removeItems({a});
  std::int64_t c = add("/scans/c.jpg");
  catalog->linkItems(b, c);
  EXPECT_EQ(catalog->restoreRemovedItems(removedA), (Ids{a}));
  EXPECT_FALSE(linkOf(*catalog, a));
  EXPECT_EQ(linkOf(*catalog, b), c);
  EXPECT_EQ(linkOf(*catalog, c), b);

  // Removed and restored together: linked again.
  auto pair = catalog->removeItems({b, c});
  EXPECT_EQ(catalog->restoreRemovedItems(pair), (Ids{b, c}));
  EXPECT_EQ(linkOf(*catalog, b), c);
  EXPECT_EQ(linkOf(*catalog, c), b);
}

TEST_F(CatalogRemoval, RestoreSkipsSnapshotsWhosePathOrIdIsTaken) {
  // keep is added before the removal, and again gets an id above it. This shows that a new item
  // does not take a removed id.
  std::int64_t keep = add("/scans/keep.jpg");  // new items get ids above a and b
  auto snapshots = catalog->removeItems({a, b});
  std::int64_t again = add("/scans/a.jpg");  // a's path is taken, its id free
  EXPECT_GT(again, keep);
  // A row inserted by hand takes b's exact id, so b's snapshot cannot come back either.
  catalog->db().run(
      "INSERT INTO items (id, path, file_name, file_modified, added) VALUES (?, '/x.jpg', 'x.jpg', "
      "'', '')",
      {b});  // b's id is taken
  // Both snapshots are skipped without an error, and their tombstones stay.
  EXPECT_TRUE(catalog->restoreRemovedItems(snapshots).empty());
  EXPECT_TRUE(catalog->isRemovedPath("/scans/a.jpg"));
  EXPECT_TRUE(catalog->isRemovedPath("/scans/b.jpg"));
  EXPECT_FALSE(catalog->lastError());

  // A path that differs in letter case is another file: the scan comes back.
  catalog->db().run("UPDATE items SET path='/SCANS/A.JPG' WHERE id=?", {again});
  EXPECT_EQ(catalog->restoreRemovedItems({snapshots[0]}), (Ids{a}));
  EXPECT_FALSE(catalog->isRemovedPath("/scans/a.jpg"));
}

TEST_F(CatalogRemoval, FailedRestoreRollsBackWhole) {
  auto snapshots = catalog->removeItems({a, b});
  // Only a's restore touches translations_fts. Since b is rolled back as well, the whole restore
  // runs as one transaction.
  catalog->db().exec("DROP TABLE translations_fts");  // a has a translation, b none
  EXPECT_TRUE(catalog->restoreRemovedItems(snapshots).empty());
  EXPECT_TRUE(catalog->lastError());
  EXPECT_EQ(count("items"), 0);
  // Both tombstones survive the rollback, so the snapshots can still be restored later.
  EXPECT_EQ(count("removed_items"), 2);
}

TEST_F(CatalogTest, RepointThumbnailsKeepsFileNamesAndCountsChanges) {
  // Each stored path is moved under the new folder, keeping only its final file name: a Windows
  // path, a path with a trailing slash and a bare name all reduce to it.
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> want;
  } cases[] = {
      {std::string("C:\\old\\thumbs\\ab.jpg"), std::string("/new/thumbs/ab.jpg")},
      {std::string("/new/thumbs/cd.jpg"), std::string("/new/thumbs/cd.jpg")},
      {std::string("/home/me/.local/share/QuorvelInk/thumbs/ef.jpg/"), std::string("/new/thumbs/ef.jpg")},
      {std::string("gh.jpg"), std::string("/new/thumbs/gh.jpg")},
      {std::nullopt, std::nullopt},
      {std::string(""), std::string("")},
  };
  Ids ids;
  for (const Case& c : cases) {
    ids.push_back(add("/scans/" + std::to_string(ids.size()) + ".jpg"));
    catalog->updateThumbnailPath(ids.back(), c.stored);
  }
  // Only three paths change. The one already under /new/thumbs is rewritten to itself and not
  // counted, and the none and empty paths stay as they are.
  EXPECT_EQ(catalog->repointThumbnails("/new/thumbs"), 3);
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(catalog->getItem(ids[i])->thumbnailPath, cases[i].want) << i;
}

}  // namespace
}  // namespace quorvel
