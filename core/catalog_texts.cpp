// Catalog: transcriptions, people, dates and translations.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <set>

#include "core/catalog.h"
#include "core/text.h"

namespace quorvel {

namespace {

Transcription transcriptionFrom(const Row& row) {
  Transcription t;
  t.itemId = row.int64("item_id");
  t.rawText = row.str("raw_text");
  t.text = row.str("text");
  t.engine = row.str("engine");
  t.confidence = row.optDouble("confidence");
  t.corrected = row.int64("corrected") == 1;
  t.uncertainJson = row.str("uncertain");
  t.updated = Stamp::date(row.str("updated"));
  return t;
}

Translation translationFrom(const Row& row) {
  Translation t;
  t.itemId = row.int64("item_id");
  t.language = row.str("language");
  t.languageName = row.str("language_name");
  t.text = row.str("text");
  t.engine = row.str("engine");
  t.sourceHash = row.str("source_hash");
  t.updated = Stamp::date(row.str("updated"));
  return t;
}

Person personFrom(const Row& row) {
  Person p;
  p.id = row.int64("id");
  p.name = row.str("name");
  p.notes = row.str("notes");
  p.itemCount = static_cast<int>(row.int64("n"));
  return p;
}

ItemDate dateFrom(const Row& row) {
  ItemDate d;
  d.id = row.int64("id");
  d.itemId = row.int64("item_id");
  d.value = row.str("value");
  d.source = row.str("source");
  d.confirmed = row.int64("confirmed") == 1;
  return d;
}

// A decimal integer with an optional sign and nothing else.
std::optional<int> parseSignedInt(const std::string& text) {
  // Strips one leading '+' by hand, since std::from_chars for int takes a '-' but not a '+'; "+12"
  // gives 12, "-12" gives -12, and overflow makes from_chars fail, so it gives none.
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') {
    ++begin;
    // Without this, "+-5" would reach from_chars as "-5" and parse to -5.
    if (begin != end && *begin == '-') return std::nullopt;
  }
  // An empty text or a lone "+" has no digits and gives none.
  if (begin == end) return std::nullopt;
  int value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // Trailing bytes give none: "19a" leaves ptr short of end, so years() skips it.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The text holds the word whole, not as a part of a longer one.
bool holdsWord(const std::string& text, const std::string& word) {
  // An empty word counts as held, so an uncertain word with an empty choice always stays.
  if (word.empty()) return true;
  const auto inWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  // Searches on from at + 1, not from end, so overlapping matches are tried too.
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    // A side is a boundary at the text's edge, beside a byte that is not alphanumeric, or when the
    // word's own end byte is not alphanumeric. For "cat" in "concat cat" the match at 3 follows
    // 'n' and is passed over; the one at 7 follows a space and ends the text, so it is held.
    if ((at == 0 || !inWord(text[at - 1]) || !inWord(word.front())) &&
        (end == text.size() || !inWord(text[end]) || !inWord(word.back())))
      return true;
  }
  return false;
}

}  // namespace

// ---- Transcriptions ----

std::optional<Transcription> Catalog::getTranscription(std::int64_t itemId) {
  auto rows = lookup("SELECT * FROM transcriptions WHERE item_id=?", {itemId});
  if (rows.empty()) return std::nullopt;
  return transcriptionFrom(rows.front());
}

void Catalog::saveRecognizedText(std::int64_t itemId, const std::string& raw,
                                 const std::string& engine, std::optional<double> confidence,
                                 const std::string& uncertainJson, bool replaceCorrected,
                                 const std::optional<ReadingFindings>& findings) {
  tx([&] {
    writeReading(itemId, raw, engine, confidence, uncertainJson, replaceCorrected);
    if (!findings) return;
    // Beside the user's text the reading's findings are not the item's: the
    // user's save took the dates from what they typed.
    const auto kept = db_.query("SELECT corrected FROM transcriptions WHERE item_id=?", {itemId});
    // Read after writeReading(): with replaceCorrected that write has just set corrected to 0, so
    // the findings apply, while without it a corrected row keeps its 1 and its text, and the dates
    // stay as the user's save left them.
    if (!kept.empty() && kept.front().int64("corrected") == 1) return;
    writeFindings(itemId, *findings);
  });
}

bool Catalog::saveReadingUnlessCorrected(std::int64_t itemId, const std::string& raw, const std::string& engine,
                                         std::optional<double> confidence, const std::string& uncertainJson,
                                         const std::optional<ReadingFindings>& findings) {
  bool kept = false;
  tx([&] {
    const std::optional<Transcription> existing = getTranscription(itemId);
    // A corrected row whose text is blank or only whitespace counts as not kept, and the reading
    // overwrites it. The result is true only when nothing was written.
    kept = existing && existing->corrected && !text::trimmed(existing->text).empty();
    if (kept) return;
    writeReading(itemId, raw, engine, confidence, uncertainJson, /*replaceCorrected=*/true);
    if (findings) writeFindings(itemId, *findings);
    // The unread_pieces row is set from these findings or removed, so it always describes the
    // reading just written.
    if (findings && findings->unreadPieces)
      db_.run("INSERT OR REPLACE INTO unread_pieces (item_id, unread, pieces) VALUES (?, ?, ?)",
              {itemId, findings->unreadPieces->first, findings->unreadPieces->second});
    else
      db_.run("DELETE FROM unread_pieces WHERE item_id=?", {itemId});
  });
  return kept;
}

void Catalog::setHandwritingUnread(std::int64_t itemId, std::int64_t pieces) {
  tx([&] {
    // A new unread_pieces row marks every piece unread (unread equals pieces), replacing any
    // earlier one.
    db_.run("INSERT OR REPLACE INTO unread_pieces (item_id, unread, pieces) VALUES (?, ?, ?)",
            {itemId, pieces, pieces});
  });
}

std::optional<std::pair<std::int64_t, std::int64_t>> Catalog::unreadPieces(std::int64_t itemId) {
  auto rows = lookup("SELECT unread, pieces FROM unread_pieces WHERE item_id=?", {itemId});
  if (rows.empty()) return std::nullopt;
  // The pair is (unread, pieces), as setHandwritingUnread() and the reading's findings store it.
  return std::pair{rows.front().int64("unread"), rows.front().int64("pieces")};
}

void Catalog::writeReading(std::int64_t itemId, const std::string& raw, const std::string& engine,
                           std::optional<double> confidence, const std::string& uncertainJson,
                           bool replaceCorrected) {
  // On insert both raw_text and text take ?2, the recognised text; corrected starts at 0.
  std::string sql =
      "INSERT INTO transcriptions (item_id, raw_text, text, engine, confidence, corrected, "
      "updated, uncertain)\n"
      "VALUES (?1, ?2, ?2, ?3, ?4, 0, ?5, ?6)\n"
      "ON CONFLICT(item_id) DO UPDATE SET\n"
      "    raw_text=excluded.raw_text, ";
  // With replaceCorrected the user's text is overwritten and the row stops being corrected.
  // Without it a corrected row keeps its text while raw_text, engine, confidence and the uncertain
  // list still take the new reading.
  sql += replaceCorrected
             ? "text=excluded.raw_text, corrected=0,"
             : "text=CASE WHEN transcriptions.corrected=1 THEN transcriptions.text ELSE "
               "excluded.raw_text END,";
  sql +=
      "\n    engine=excluded.engine, confidence=excluded.confidence, updated=excluded.updated, "
      "uncertain=excluded.uncertain";
  db_.run(sql, {itemId, raw, engine, SQLValue::opt(confidence), Stamp::string(nowMicros()), uncertainJson});
  // The item's status becomes done whether or not a corrected text was kept.
  db_.run("UPDATE items SET ocr_status=? WHERE id=?", {static_cast<int>(OcrStatus::done), itemId});
  updateFts(itemId);
  updateUncertain(itemId);
}

void Catalog::writeFindings(std::int64_t itemId, const ReadingFindings& findings) {
  writeExtractedDates(itemId, findings.dates);
  // The kind is not in the full-text row: one statement does.
  if (findings.kindIfUnknown) {
    // The kind changes only while it is still unknown; a kind already set is left alone.
    db_.run("UPDATE items SET kind=? WHERE id=? AND kind=?",
            {static_cast<int>(*findings.kindIfUnknown), itemId, static_cast<int>(ItemKind::unknown)});
  }
}

void Catalog::setReadingFailed(std::int64_t itemId) {
  tx([&] {
    // Blank as the handwriting reader judges it (saveReadingUnlessCorrected()).
    const auto rows = db_.query("SELECT text, corrected FROM transcriptions WHERE item_id=?", {itemId});
    // A corrected row with non-blank text means the item already has a text, so a failed reading
    // leaves it done instead of failed.
    const bool corrected = !rows.empty() && rows.front().int64("corrected") == 1 &&
                           !text::trimmed(rows.front().str("text")).empty();
    // Only an item still marked running moves; any other status, for example done after a save
    // made while the reading ran, is left as it is.
    db_.run("UPDATE items SET ocr_status=? WHERE id=? AND ocr_status=?",
            {static_cast<int>(corrected ? OcrStatus::done : OcrStatus::failed), itemId,
             static_cast<int>(OcrStatus::running)});
  });
}

void Catalog::saveUncertain(std::int64_t itemId, const std::string& json) {
  // One transaction with the list of items that have uncertain words.
  tx([&] {
    db_.run("UPDATE transcriptions SET uncertain=? WHERE item_id=?", {json, itemId});
    updateUncertain(itemId);
  });
}

void Catalog::dismissUncertain(std::int64_t itemId, const UncertainWord& word) {
  tx([&] {
    const auto rows = db_.query("SELECT uncertain FROM transcriptions WHERE item_id=?", {itemId});
    if (rows.empty() || rows.front().str("uncertain").empty()) return;
    std::optional<std::vector<UncertainWord>> left = decodeUncertainWords(rows.front().str("uncertain"));
    // Nothing is written when the stored list cannot be decoded or does not contain the word;
    // std::erase removes every equal entry.
    if (!left || std::erase(*left, word) == 0) return;
    // An emptied list is stored as the empty string, the form the empty() checks here read as no
    // uncertain words.
    db_.run("UPDATE transcriptions SET uncertain=? WHERE item_id=?",
            {left->empty() ? std::string() : encodeUncertainWords(*left), itemId});
    updateUncertain(itemId);
  });
}

bool Catalog::saveCorrectedText(std::int64_t itemId, const std::string& text,
                                const std::optional<std::vector<ItemDate>>& dates) {
  // The uncertain words stay while the text holds them (none for a new
  // transcription): a word the person's text no longer has is not theirs to check.
  return tx([&] {
    // A new row gets an empty raw_text and the engine 'user'. On conflict only text, corrected and
    // updated change, so the earlier reading's raw_text and engine stay.
    db_.run(
        "INSERT INTO transcriptions (item_id, raw_text, text, engine, confidence, corrected, "
        "updated)\n"
        "VALUES (?1, '', ?2, 'user', NULL, 1, ?3)\n"
        "ON CONFLICT(item_id) DO UPDATE SET text=excluded.text, corrected=1, "
        "updated=excluded.updated",
        {itemId, text, Stamp::string(nowMicros())});
    db_.run("UPDATE items SET ocr_status=? WHERE id=?", {static_cast<int>(OcrStatus::done), itemId});
    db_.run("DELETE FROM unread_pieces WHERE item_id=?", {itemId});  // the user has seen to the page
    const auto rows = db_.query("SELECT uncertain FROM transcriptions WHERE item_id=?", {itemId});
    if (!rows.empty() && !rows.front().str("uncertain").empty()) {
      if (std::optional<std::vector<UncertainWord>> words = decodeUncertainWords(rows.front().str("uncertain"))) {
        const std::size_t before = words->size();
        // Drops each word whose chosen form is no longer a whole word of the new text: a chosen
        // "Mary" goes when the text has only "Maryland".
        std::erase_if(*words, [&](const UncertainWord& w) { return !holdsWord(text, w.Chosen); });
        // Writes and refreshes the uncertain items only when a word was dropped.
        if (words->size() != before) {
          db_.run("UPDATE transcriptions SET uncertain=? WHERE item_id=?",
                  {words->empty() ? std::string() : encodeUncertainWords(*words), itemId});
          updateUncertain(itemId);
        }
      }
    }
    updateFts(itemId);
    // Without dates the item's dates stay as they are; with them, unconfirmed dates missing from
    // the list go.
    if (dates) writeExtractedDates(itemId, *dates);
  });
}

// ---- People ----

std::vector<Person> Catalog::peopleForItem(std::int64_t itemId) {
  std::vector<Person> people;
  // The count is given as 0 here, and only listPeople() counts each person's items.
  for (const Row& row :
       lookup("SELECT p.id, p.name, p.notes, 0 AS n FROM people p JOIN item_people ip ON "
              "ip.person_id=p.id WHERE ip.item_id=? ORDER BY p.name COLLATE NOCASE",
              {itemId}))
    people.push_back(personFrom(row));
  return people;
}

std::vector<Person> Catalog::listPeople() {
  std::vector<Person> people;
  for (const Row& row :
       q("SELECT p.id, p.name, p.notes, (SELECT COUNT(*) FROM item_people ip WHERE "
         "ip.person_id=p.id) AS n FROM people p ORDER BY p.name COLLATE NOCASE"))
    people.push_back(personFrom(row));
  return people;
}

std::int64_t Catalog::ensurePerson(const std::string& name) {
  std::string trimmed = text::trimmed(name);
  // A blank name makes no person and gives 0.
  if (trimmed.empty()) return 0;
  x("INSERT OR IGNORE INTO people (name) VALUES (?)", {trimmed});
  // The id is looked up without regard to case, so an insert that was ignored still yields the
  // existing row's id; 0 when no row is found.
  auto rows = q("SELECT id FROM people WHERE name=? COLLATE NOCASE", {trimmed});
  return rows.empty() ? 0 : rows.front().int64("id");
}

void Catalog::tagPerson(std::int64_t itemId, std::int64_t personId) {
  tx([&] {
    // Tagging twice is ignored. The item's full-text row is rebuilt afterwards, as each change to
    // its people does here.
    db_.run("INSERT OR IGNORE INTO item_people (item_id, person_id) VALUES (?,?)", {itemId, personId});
    updateFts(itemId);
  });
}

void Catalog::untagPerson(std::int64_t itemId, std::int64_t personId) {
  tx([&] {
    db_.run("DELETE FROM item_people WHERE item_id=? AND person_id=?", {itemId, personId});
    updateFts(itemId);
  });
}

void Catalog::renamePerson(std::int64_t personId, const std::string& to) {
  tx([&] {
    // A rename that breaks a constraint on people is skipped, leaving the old name, while the
    // full-text rows below are still rebuilt.
    db_.run("UPDATE OR IGNORE people SET name=? WHERE id=?", {text::trimmed(to), personId});
    for (const Row& row : db_.query("SELECT item_id FROM item_people WHERE person_id=?", {personId}))
      updateFts(row.int64("item_id"));
  });
}

void Catalog::deletePerson(std::int64_t personId) {
  tx([&] {
    // The tagged items are read before the delete, so the rows that named the person can be
    // rebuilt after it.
    auto rows = db_.query("SELECT item_id FROM item_people WHERE person_id=?", {personId});
    db_.run("DELETE FROM people WHERE id=?", {personId});
    for (const Row& row : rows) updateFts(row.int64("item_id"));
  });
}

// ---- Dates ----

std::vector<ItemDate> Catalog::datesForItem(std::int64_t itemId) {
  std::vector<ItemDate> dates;
  for (const Row& row :
       lookup("SELECT id, item_id, value, source, confirmed FROM item_dates WHERE item_id=? ORDER BY value",
              {itemId}))
    dates.push_back(dateFrom(row));
  return dates;
}

// Both read the dates row by row and group them here: SQLite's grouping
// takes 20 to 25 ms for 50,000 dates, the plain read 4 to 6 ms.
std::unordered_map<std::int64_t, std::string> Catalog::firstDates() {
  std::unordered_map<std::int64_t, std::string> first;
  try {
    std::string room;
    reader().eachView("SELECT item_id, value FROM item_dates", {}, [&](const RowView& row) {
      const std::string_view value = row.strViewAt(1, room);
      // The first value seen for an item is stored; each later one replaces it only if smaller. An
      // item with "1932" then "1931-05" ends with "1931-05".
      auto [at, added] = first.try_emplace(row.int64At(0), value);
      // Text order, byte by byte, as MIN() compares texts.
      if (!added && value < std::string_view(at->second)) at->second.assign(value);
      return true;
    });
  } catch (const std::exception& e) {
    recordError(e.what());
    // On a read error the error is recorded and an empty map is returned, never a partial one.
    return {};
  }
  return first;
}

void Catalog::replaceExtractedDates(std::int64_t itemId, const std::vector<ItemDate>& dates) {
  tx([&] { writeExtractedDates(itemId, dates); });
}

// Confirmed dates always stay, unconfirmed ones stay only if the new list still has their value,
// and new values are added unconfirmed. Stored 1931 unconfirmed and 1940 confirmed with a new list
// {1932, 1940} leaves 1940 and adds 1932.
void Catalog::writeExtractedDates(std::int64_t itemId, const std::vector<ItemDate>& dates) {
  std::set<std::string> found;
  for (const ItemDate& date : dates) found.insert(date.value);
  std::set<std::string> kept;
  for (const Row& row :
       db_.query("SELECT id, value, confirmed FROM item_dates WHERE item_id=?", {itemId})) {
    std::string value = row.str("value");
    if (row.int64("confirmed") == 0 && !found.count(value)) {
      db_.run("DELETE FROM item_dates WHERE id=?", {row.int64("id")});
    } else {
      kept.insert(std::move(value));
    }
  }
  for (const ItemDate& date : dates) {
    if (kept.count(date.value)) continue;
    db_.run("INSERT INTO item_dates (item_id, value, source, confirmed) VALUES (?,?,?,0)",
            {itemId, date.value, date.source});
  }
}

void Catalog::addDate(std::int64_t itemId, const std::string& value, const std::string& source,
                      bool confirmed) {
  // Adds a row even when the item already has the same value.
  x("INSERT INTO item_dates (item_id, value, source, confirmed) VALUES (?,?,?,?)",
    {itemId, value, source, SQLValue::flag(confirmed)});
}

// The row is chosen by its value too: an id freed by a date that went (a text
// edited from 1931 to 1932 drops the 1931 row) is given to the next date
// added, and a click on the row shown before must not reach that one.
void Catalog::setDateConfirmed(std::int64_t itemId, std::int64_t dateId, const std::string& value,
                               bool confirmed) {
  x("UPDATE item_dates SET confirmed=? WHERE id=? AND item_id=? AND value=?",
    {SQLValue::flag(confirmed), dateId, itemId, value});
}

void Catalog::deleteDate(std::int64_t itemId, std::int64_t dateId, const std::string& value) {
  // Like setDateConfirmed(), nothing is removed when the value no longer matches the row's id.
  x("DELETE FROM item_dates WHERE id=? AND item_id=? AND value=?", {dateId, itemId, value});
}

std::vector<std::pair<int, int>> Catalog::years() {
  // The items of each value's first four bytes, in text order. Grouped by
  // four characters instead, as substr() counts them, only groups holding a
  // byte beyond ASCII would differ, and none of those is a year.
  std::map<std::string, std::vector<std::int64_t>, std::less<>> items;
  try {
    std::string room;
    reader().eachView("SELECT item_id, value FROM item_dates", {}, [&](const RowView& row) {
      // A value shorter than four bytes is grouped whole.
      const std::string_view head = row.strViewAt(1, room).substr(0, 4);
      auto at = items.find(head);
      if (at == items.end()) at = items.emplace(std::string(head), std::vector<std::int64_t>{}).first;
      at->second.push_back(row.int64At(0));
      return true;
    });
  } catch (const std::exception& e) {
    recordError(e.what());
    return {};
  }
  std::vector<std::pair<int, int>> result;
  for (auto& [head, ids] : items) {
    auto year = parseSignedInt(head);
    if (!year) continue;
    // An item with several dates in one year counts once: ids [5, 5] for "1931-01" and "1931-06"
    // give 1.
    std::sort(ids.begin(), ids.end());
    const auto distinct = std::unique(ids.begin(), ids.end()) - ids.begin();
    result.emplace_back(*year, static_cast<int>(distinct));
  }
  // Pairs of year and item count, in the heads' text order, not numeric order.
  return result;
}

// ---- Translations ----

std::optional<Translation> Catalog::getTranslation(std::int64_t itemId) {
  auto rows = lookup("SELECT * FROM translations WHERE item_id=?", {itemId});
  if (rows.empty()) return std::nullopt;
  return translationFrom(rows.front());
}

void Catalog::saveTranslation(const Translation& t) {
  tx([&] {
    db_.run(
        "INSERT INTO translations (item_id, language, language_name, text, engine, source_hash, "
        "updated)\n"
        "VALUES (?,?,?,?,?,?,?)\n"
        "ON CONFLICT(item_id) DO UPDATE SET language=excluded.language, "
        "language_name=excluded.language_name,\n"
        "    text=excluded.text, engine=excluded.engine, source_hash=excluded.source_hash, "
        "updated=excluded.updated",
        {t.itemId, t.language, t.languageName, t.text, t.engine, t.sourceHash,
         Stamp::string(nowMicros())});
    // One statement, which leaves one segment in the index (see updateFts()).
    db_.run("INSERT OR REPLACE INTO translations_fts (rowid, item_id, text) VALUES (?1,?1,?2)",
            {t.itemId, t.text});
  });
}

void Catalog::deleteTranslation(std::int64_t itemId) {
  tx([&] {
    // The translation and its index row go in one transaction.
    db_.run("DELETE FROM translations WHERE item_id=?", {itemId});
    db_.run("DELETE FROM translations_fts WHERE rowid=?", {itemId});
  });
}

}  // namespace quorvel
