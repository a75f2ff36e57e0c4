// Catalog: items, links, tombstones, removal and restore.
#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unordered_set>

#include "core/catalog.h"

namespace quorvel {

namespace {

// The last component of a path ("b" for "/a/b/"), like a file manager names it.
std::string lastPathComponent(const std::string& path) {
  // Returns the path unchanged when it is empty or holds only slashes; otherwise it takes the text
  // after the last slash that comes before the last non-slash character, as in "/a/b/": end=3,
  // start=2, so the result is "b".
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path;
  std::size_t start = path.rfind('/', end);
  return path.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Enums are stored in the item columns as their integer values, so these overloads turn them into
// integer SQL parameters.
SQLValue intOf(ItemKind kind) { return SQLValue(static_cast<int>(kind)); }
SQLValue intOf(OcrStatus status) { return SQLValue(static_cast<int>(status)); }

}  // namespace

// ---- Reads ----

std::optional<ArchiveItem> Catalog::getItem(std::int64_t id) {
  // Only the first row is mapped; no row gives nullopt.
  auto rows = lookup("SELECT * FROM items WHERE id=?", {id});
  if (rows.empty()) return std::nullopt;
  return item(rows.front());
}

std::optional<ArchiveItem> Catalog::findByPath(const std::string& path) {
  auto rows = lookup("SELECT * FROM items WHERE path=?", {path});
  if (rows.empty()) return std::nullopt;
  return item(rows.front());
}

std::optional<ArchiveItem> Catalog::findBySha(const std::string& sha256) {
  // An empty hash never looks anything up, so items stored without a hash are never matched by
  // hash; with several items sharing a hash, LIMIT 1 gives one of them.
  if (sha256.empty()) return std::nullopt;
  auto rows = q("SELECT * FROM items WHERE sha256=? LIMIT 1", {sha256});
  if (rows.empty()) return std::nullopt;
  return item(rows.front());
}

std::vector<ArchiveItem> Catalog::itemsOf(const std::string& sql, const std::vector<SQLValue>& params) {
  std::vector<ArchiveItem> found;
  try {
    // Each row is mapped as it is read: a list of 50,000 items is never held twice.
    std::optional<ItemColumns> at;
    // The column positions are resolved once, from the first row's names, and reused for every
    // later row; returning true keeps the reading going. An error is recorded and yields an empty
    // list, which looks the same as no rows to the caller.
    reader().eachView(sql, params, [&found, &at](const RowView& row) {
      if (!at) at.emplace(Row(row.names(), {}));
      found.push_back(item(row, *at));
      return true;
    });
  } catch (const std::exception& e) {
    recordError(e.what());
    return {};
  }
  return found;
}

// A limit of -1 means no limit, so the whole table goes through the long-list path below.
std::vector<ArchiveItem> Catalog::allItems() { return itemsNewestFirst("1=1", {}, -1); }

std::vector<ArchiveItem> Catalog::itemsNewestFirst(const std::string& where, std::vector<SQLValue> params,
                                                   std::int64_t limit) {
  // A short limit lets SQLite sort and cut the rows itself; a negative limit or one of
  // kLongListing or more takes the table-order path.
  if (limit >= 0 && limit < kLongListing) {
    params.emplace_back(limit);
    return itemsOf("SELECT * FROM items WHERE " + where + " ORDER BY added DESC, id DESC LIMIT ?", params);
  }
  // A long list is read off the table itself, higher ids first: walking the
  // index on added looked each row up on its own, a sixth of the time of
  // listing 50,000 items. The order is SQLite's: the stored texts of added
  // compared byte by byte, newest first, then higher ids first. Items are
  // nearly always added in the order of their ids, and then the table's
  // order is already the list's; each row is checked against the one
  // before, and only when one is out of order is the list read again,
  // keeping every added text, and sorted.
  const std::string sql = "SELECT * FROM items WHERE " + where + " ORDER BY id DESC";
  std::vector<ArchiveItem> found;
  std::optional<ItemColumns> at;
  try {
    // Room for every item at once (the whole table, for a list of some of
    // them too): grown by doubling, the list was moved at each step, each
    // time into memory not touched before.
    const Row counted = reader().query("SELECT count(*) AS n FROM items").front();
    // A negative count is clamped to zero so the cast to size_t cannot wrap.
    found.reserve(static_cast<std::size_t>(std::max<std::int64_t>(counted.int64("n"), 0)));
    bool inOrder = true;
    std::string previous, room;
    reader().eachView(sql, params, [&](const RowView& row) {
      if (!at) at.emplace(Row(row.names(), {}));
      // The view may point into room, so it is only valid until the next row is read.
      const std::string_view added = row.strViewAt(at->added, room);
      // Rows come with higher ids first, so each added text must be no greater than the one
      // before; with ids 3, 2, 1 added at "…03", "…02", "…05", row 1 is newer than row 2 and stops
      // the read.
      if (!found.empty() && added > previous) {
        inOrder = false;  // read again below, and sorted
        return false;
      }
      // Copied, as the view does not outlive this row.
      previous.assign(added);
      found.push_back(item(row, *at));
      return true;
    });
    // The rows read so far are thrown away and the whole query is read again; at is always set
    // here, as the stop happens on a row after the first.
    if (!inOrder) found = sortedNewestFirst(sql, params, *at);
  } catch (const std::exception& e) {
    recordError(e.what());
    return {};
  }
  // The cut comes only after the whole list is read, because its order is known only then.
  if (limit >= 0 && found.size() > static_cast<std::size_t>(limit))
    found.erase(found.begin() + limit, found.end());
  // A short filtered list does not keep the room of the whole table.
  if (found.capacity() / 2 > found.size()) found.shrink_to_fit();
  return found;
}

// Sorts an array of indexes rather than the items, then moves each item once into its place; the
// added texts live in one string with offsets, not one string per item.
std::vector<ArchiveItem> Catalog::sortedNewestFirst(const std::string& sql, const std::vector<SQLValue>& params,
                                                    const ItemColumns& at) {
  std::vector<ArchiveItem> found;
  // Each row's added text, one after another in one string.
  std::string addedTexts, room;
  // Offsets rather than views, because addedTexts moves in memory as it grows.
  std::vector<std::pair<std::size_t, std::size_t>> added;  // where in addedTexts, how long
  reader().eachView(sql, params, [&](const RowView& row) {
    const std::string_view text = row.strViewAt(at.added, room);
    added.emplace_back(addedTexts.size(), text.size());
    addedTexts += text;
    found.push_back(item(row, at));
    return true;
  });
  auto addedOf = [&](std::size_t i) {
    return std::string_view(addedTexts).substr(added[i].first, added[i].second);
  };
  auto newerFirst = [&](std::size_t a, std::size_t b) {
    const std::string_view first = addedOf(a), second = addedOf(b);
    // Equal added texts fall back to the higher id first, matching "ORDER BY added DESC, id DESC"
    // on the short path.
    if (first != second) return first > second;
    return found[a].id > found[b].id;
  };
  std::vector<std::size_t> order(found.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), newerFirst);
  std::vector<ArchiveItem> listed;
  listed.reserve(order.size());
  // Each item is moved out of found, which is not used afterwards.
  for (std::size_t i : order) listed.push_back(std::move(found[i]));
  return listed;
}

std::vector<ArchiveItem> Catalog::listItems(std::optional<ItemKind> kind,
                                            std::optional<OcrStatus> status,
                                            std::optional<bool> favorite, std::int64_t limit) {
  // The always-true start lets every filter be appended with AND; an unset option adds no filter.
  std::string where = "1=1";
  std::vector<SQLValue> params;
  if (kind) {
    where += " AND kind=?";
    params.push_back(intOf(*kind));
  }
  if (status) {
    where += " AND ocr_status=?";
    params.push_back(intOf(*status));
  }
  if (favorite) {
    where += " AND favorite=?";
    params.push_back(SQLValue::flag(*favorite));
  }
  return itemsNewestFirst(where, std::move(params), limit);
}

std::vector<ArchiveItem> Catalog::itemsNeedingReview() {
  // uncertain_items lists the items whose transcription has uncertain words,
  // once it has been filled on an older catalog.
  // unread_pieces lists the items whose handwriting reading left pieces unread.
  const std::string unread = hasUnreadPieces_ ? " OR id IN (SELECT item_id FROM unread_pieces)" : "";
  // Without the filled side tables, each item's transcription is checked directly: an uncertain
  // text that is NULL, empty or "[]" does not count.
  if (sideTablesFilled_)
    return itemsOf("SELECT * FROM items WHERE ocr_status IN (0,3) OR id IN (SELECT item_id FROM "
                   "uncertain_items)" + unread + " ORDER BY added DESC, id DESC");
  return itemsOf("SELECT i.* FROM items i LEFT JOIN transcriptions t ON t.item_id=i.id "
                 "WHERE i.ocr_status IN (0,3) OR (t.uncertain IS NOT NULL AND "
                 "t.uncertain NOT IN ('', '[]'))" + (hasUnreadPieces_ ? " OR i.id IN (SELECT item_id FROM unread_pieces)" : std::string()) +
                 " ORDER BY i.added DESC, i.id DESC");
}

std::vector<ArchiveItem> Catalog::itemsForPerson(std::int64_t personId) {
  // Ordered by added alone, so items added at the same moment come in whatever order SQLite gives
  // them.
  return itemsOf("SELECT i.* FROM items i JOIN item_people ip ON ip.item_id=i.id WHERE "
                 "ip.person_id=? ORDER BY i.added DESC",
                 {personId});
}

// With no match and no pass-over, datedRows gives every item with a date in the year, ordered by
// its earliest value there, then by its first date row.
std::vector<ArchiveItem> Catalog::itemsForYear(int year) {
  try {
    std::vector<ArchiveItem> dated;
    for (const Row& row : datedRows(year, "", -1)) dated.push_back(item(row));
    return dated;
  } catch (const std::exception& e) {
    recordError(e.what());
    return {};
  }
}

bool Catalog::isRemovedPath(const std::string& path) {
  // Checks the path alone, unlike isRemoved below.
  return !q("SELECT 1 FROM removed_items WHERE path=? LIMIT 1", {path}).empty();
}

bool Catalog::isRemoved(const std::string& path, const std::string& sha256) {
  // The sha256<>'' test keeps an empty hash from matching tombstones stored without one, so such a
  // call checks the path only.
  return !q("SELECT 1 FROM removed_items WHERE path=? OR (sha256<>'' AND sha256=?) LIMIT 1",
            {path, sha256})
              .empty();
}

// ---- Single-statement writes ----

void Catalog::setOcrStatus(std::int64_t id, OcrStatus status) {
  // A single statement, with no transaction around it.
  x("UPDATE items SET ocr_status=? WHERE id=?", {intOf(status), id});
}

void Catalog::updateThumbnailPath(std::int64_t id, const std::optional<std::string>& path) {
  x("UPDATE items SET thumb_path=? WHERE id=?", {SQLValue::opt(path), id});
}

void Catalog::unlinkItem(std::int64_t id) {
  // Clears both sides of a pair: the item's own link and the link of any item pointing at it.
  x("UPDATE items SET linked_item_id=NULL WHERE id=? OR linked_item_id=?", {id, id});
}

void Catalog::clearRemoved(const std::string& path, const std::optional<std::string>& sha256) {
  // A missing hash becomes "", which the sha256<>'' test never matches, so only the path is
  // cleared.
  x("DELETE FROM removed_items WHERE path=? OR (sha256<>'' AND sha256=?)",
    {path, sha256.value_or("")});
}

// ---- Transactional writes ----

std::int64_t Catalog::addItem(const ArchiveItem& it) {
  // Stays 0 when the transaction fails, and 0 is what the caller gets then.
  std::int64_t newId = 0;
  bool ok = tx([&] {
    // Keep the id from the items insert: after the fts insert the connection's
    // last inserted row id is the fts row's.
    newId = db_.run(
        "INSERT INTO items (path, file_name, title, kind, file_size, file_modified, added, width, "
        "height, thumb_path, sha256, linked_item_id, ocr_status, favorite, notes) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        {it.path, it.fileName, it.title, intOf(it.kind), it.fileSize, Stamp::string(it.fileModified),
         Stamp::string(it.added), it.width, it.height, SQLValue::opt(it.thumbnailPath), it.sha256,
         SQLValue::opt(it.linkedItemId), intOf(it.ocrStatus), SQLValue::flag(it.favorite),
         it.notes});
    // Run inside the same transaction, so a failing index update also takes back the insert.
    updateFts(newId);
    updateNames(newId);
  });
  return ok ? newId : 0;
}

void Catalog::updateItem(const ArchiveItem& it) {
  // writeItem opens no transaction of its own, so it is wrapped here; changeItem calls it inside
  // its own transaction instead.
  tx([&] { writeItem(it); });
}

void Catalog::writeItem(const ArchiveItem& it) {
  // added is not in the SET list, so an update never changes when an item counts as added.
  db_.run(
      "UPDATE items SET path=?, file_name=?, title=?, kind=?, file_size=?, file_modified=?, "
      "width=?, height=?, thumb_path=?, sha256=?, linked_item_id=?, ocr_status=?, favorite=?, "
      "notes=? WHERE id=?",
      {it.path, it.fileName, it.title, intOf(it.kind), it.fileSize, Stamp::string(it.fileModified),
       it.width, it.height, SQLValue::opt(it.thumbnailPath), it.sha256, SQLValue::opt(it.linkedItemId),
       intOf(it.ocrStatus), SQLValue::flag(it.favorite), it.notes, it.id});
  updateFts(it.id);
  updateNames(it.id);
}

// Reads, edits and writes the item in one transaction, so no other write can come between the read
// and the write. A missing item gives nullopt; a change that returns false gives the item as
// stored, unchanged; a failed transaction gives nullopt.
std::optional<ArchiveItem> Catalog::changeItem(std::int64_t id, const std::function<bool(ArchiveItem&)>& change) {
  std::optional<ArchiveItem> stored;
  const bool written = tx([&] {
    stored = getItem(id);
    if (!stored) return;
    ArchiveItem edited = *stored;
    // The change works on a copy, so a refused change leaves stored as it was read.
    if (!change(edited)) return;
    writeItem(edited);
    stored = std::move(edited);
  });
  if (!written) return std::nullopt;
  return stored;
}

void Catalog::linkItems(std::int64_t a, std::int64_t b) {
  tx([&] {
    // Former partners that pointed at a or b are unlinked first, so none is left pointing at an
    // item that now links elsewhere; the two updates after it set the new link both ways.
    db_.run("UPDATE items SET linked_item_id=NULL WHERE linked_item_id IN (?,?)", {a, b});
    db_.run("UPDATE items SET linked_item_id=? WHERE id=?", {b, a});
    db_.run("UPDATE items SET linked_item_id=? WHERE id=?", {a, b});
  });
}

int Catalog::relinkItems(const std::vector<std::pair<std::int64_t, std::string>>& moves) {
  int changed = 0;
  bool ok = tx([&] {
    for (const auto& [id, path] : moves) {
      // OR IGNORE skips a move that would break a constraint, which then counts 0 changes; the
      // index updates still run for that id.
      db_.run("UPDATE OR IGNORE items SET path=?, file_name=? WHERE id=?",
              {path, lastPathComponent(path), id});
      // changes() reports the last statement only, so it has to be read right after the update.
      changed += db_.changes();
      updateFts(id);
      updateNames(id);
    }
  });
  // On failure everything is rolled back, so 0 is reported even if some rows had changed.
  return ok ? changed : 0;
}

// Ids that are not found are skipped. Each snapshot is taken before anything is deleted, so it can
// be restored later; on failure nothing is removed and an empty list is returned.
std::vector<RemovedItemSnapshot> Catalog::removeItems(const std::vector<std::int64_t>& ids) {
  std::vector<RemovedItemSnapshot> snapshots;
  bool ok = tx([&] {
    for (std::int64_t id : ids) {
      auto found = getItem(id);
      if (!found) continue;
      RemovedItemSnapshot snapshot;
      snapshot.item = *found;
      snapshot.transcription = getTranscription(id);
      for (const Person& p : peopleForItem(id)) snapshot.people.push_back(p.name);
      snapshot.dates = datesForItem(id);
      snapshot.translation = getTranslation(id);
      snapshots.push_back(std::move(snapshot));
      db_.run("INSERT INTO removed_items (sha256, path, removed) VALUES (?,?,?)",
              {found->sha256, found->path, Stamp::string(nowMicros())});
      // Partners lose their link to the removed item; the snapshot still holds the removed item's
      // own link, for restoring.
      db_.run("UPDATE items SET linked_item_id=NULL WHERE linked_item_id=?", {id});
      db_.run("DELETE FROM fts WHERE rowid=?", {id});
      db_.run("DELETE FROM translations_fts WHERE rowid=?", {id});
      db_.run("DELETE FROM item_names WHERE rowid=?", {id});
      // The full-text and name rows are deleted by row id, the id they sit under, before the item
      // row itself.
      db_.run("DELETE FROM items WHERE id=?", {id});
    }
  });
  if (!ok) return {};
  return snapshots;
}

// An item is skipped when its id or its path is in use again; it is inserted under its old id with
// no link, and links are restored in a second pass once every item is back, so two partners
// removed together relink whatever order their snapshots come in.
std::vector<std::int64_t> Catalog::restoreRemovedItems(
    const std::vector<RemovedItemSnapshot>& snapshots) {
  std::vector<std::int64_t> restored;
  bool ok = tx([&] {
    for (const RemovedItemSnapshot& s : snapshots) {
      const ArchiveItem& it = s.item;
      if (!db_.query("SELECT 1 FROM items WHERE id=?", {it.id}).empty()) continue;
      if (!db_.query("SELECT 1 FROM items WHERE path=?", {it.path}).empty()) continue;
      db_.run(
          "INSERT INTO items (id, path, file_name, title, kind, file_size, file_modified, added, "
          "width, height, thumb_path, sha256, linked_item_id, ocr_status, favorite, notes) "
          "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,NULL,?,?,?)",
          {it.id, it.path, it.fileName, it.title, intOf(it.kind), it.fileSize,
           Stamp::string(it.fileModified), Stamp::string(it.added), it.width, it.height,
           SQLValue::opt(it.thumbnailPath), it.sha256, intOf(it.ocrStatus),
           SQLValue::flag(it.favorite), it.notes});
      if (s.transcription) {
        const Transcription& t = *s.transcription;
        db_.run(
            "INSERT INTO transcriptions (item_id, raw_text, text, engine, confidence, corrected, "
            "updated, uncertain) VALUES (?,?,?,?,?,?,?,?)",
            {it.id, t.rawText, t.text, t.engine, SQLValue::opt(t.confidence),
             SQLValue::flag(t.corrected), Stamp::string(t.updated), t.uncertainJson});
      }
      for (const std::string& name : s.people) {
        // A person is found again by name without regard to case, so an existing person whose name
        // differs only in case is reused rather than duplicated.
        db_.run("INSERT OR IGNORE INTO people (name) VALUES (?)", {name});
        auto rows = db_.query("SELECT id FROM people WHERE name=? COLLATE NOCASE", {name});
        if (!rows.empty())
          db_.run("INSERT OR IGNORE INTO item_people (item_id, person_id) VALUES (?,?)",
                  {it.id, rows.front().int64("id")});
      }
      if (s.translation) {
        const Translation& t = *s.translation;
        db_.run(
            "INSERT OR REPLACE INTO translations (item_id, language, language_name, text, engine, "
            "source_hash, updated) VALUES (?,?,?,?,?,?,?)",
            {it.id, t.language, t.languageName, t.text, t.engine, t.sourceHash,
             Stamp::string(t.updated)});
        // ?1 is used twice, so the translation's full-text row sits under the item's id, which is
        // also the id removeItems deletes it by.
        db_.run("INSERT INTO translations_fts (rowid, item_id, text) VALUES (?1,?1,?2)", {it.id, t.text});
      }
      for (const ItemDate& d : s.dates) {
        db_.run("INSERT INTO item_dates (item_id, value, source, confirmed) VALUES (?,?,?,?)",
                {it.id, d.value, d.source, SQLValue::flag(d.confirmed)});
      }
      // Clears the tombstone under the same path-or-hash rule that isRemoved checks.
      db_.run("DELETE FROM removed_items WHERE path=? OR (sha256<>'' AND sha256=?)",
              {it.path, it.sha256});
      restored.push_back(it.id);
    }

    // Links: a partner that was linked to another item in the meantime keeps
    // that link, and the restored item stays unlinked, so links stay symmetric.
    std::unordered_set<std::int64_t> restoredIds(restored.begin(), restored.end());
    for (const RemovedItemSnapshot& s : snapshots) {
      if (!s.item.linkedItemId || !restoredIds.count(s.item.id)) continue;
      std::int64_t id = s.item.id;
      std::int64_t partner = *s.item.linkedItemId;
      auto rows = db_.query("SELECT linked_item_id FROM items WHERE id=?", {partner});
      if (rows.empty()) continue;
      auto partnerLink = rows.front().optInt("linked_item_id");
      // Goes on only when the partner is unlinked or still points at this item.
      if (partnerLink && *partnerLink != id) continue;
      db_.run("UPDATE items SET linked_item_id=? WHERE id=?", {partner, id});
      db_.run("UPDATE items SET linked_item_id=? WHERE id=?", {id, partner});
    }

    // Runs after every row and link is back, so the indexes are built from the restored
    // transcriptions, translations and names.
    for (std::int64_t id : restored) {
      updateFts(id);
      updateNames(id);
      updateUncertain(id);
    }
  });
  if (!ok) return {};
  return restored;
}

// Keeps each thumbnail's file name and puts it under folder, with backslashes also counted as
// separators, so "C:\thumbs\12.jpg" with folder "/new" becomes "/new/12.jpg"; only the rows that
// change are counted.
int Catalog::repointThumbnails(const std::string& folder) {
  int changed = 0;
  bool ok = tx([&] {
    for (const Row& row : db_.query("SELECT id, thumb_path FROM items WHERE thumb_path IS NOT NULL "
                                    "AND thumb_path <> ''")) {
      std::string stored = row.str("thumb_path");
      std::string slashed = stored;
      for (char& c : slashed)
        if (c == '\\') c = '/';
      std::string name;
      std::size_t end = slashed.find_last_not_of('/');
      if (end == std::string::npos) {
        // A path made only of separators is used whole as the name.
        name = stored;  // nothing but separators
      } else {
        std::size_t start = slashed.rfind('/', end);
        start = start == std::string::npos ? 0 : start + 1;
        name = slashed.substr(start, end - start + 1);
      }
      std::string repointed = folder + "/" + name;
      // Compared with the stored text, not the slashed copy, so a path that differs only in its
      // separators is still rewritten.
      if (repointed == stored) continue;
      db_.run("UPDATE items SET thumb_path=? WHERE id=?", {repointed, row.int64("id")});
      ++changed;
    }
  });
  return ok ? changed : 0;
}

}  // namespace quorvel
