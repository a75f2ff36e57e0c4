#pragma once
// The catalog: the one store of the archive, a single SQLite file (catalog.db)
// holding the scans (items), their transcriptions and translations, the tagged
// people, the dates, the tombstones of removed scans, and the two full-text
// tables `fts` and `translations_fts`, which the catalog keeps in step itself.
//
// Any thread may call. The catalog keeps three connections to the file.
// Writes go through the writer connection (db()): each holds its recursive
// lock for the whole of its statement, and a transactional operation holds it
// from BEGIN IMMEDIATE to COMMIT or ROLLBACK, so it is never interleaved with
// another thread's statements. Reads (searches, lists, counts) go through a
// read connection of their own with its own lock and see the state of the
// last commit; WAL lets that connection read while the writer writes, so a
// read never waits behind a stream of writes and a write never waits behind
// a search. The records of one item or one key (getItem(), getTranscription(),
// peopleForItem(), ...) are read through a third connection, so that the
// window's reads of one item never wait behind a search or a listing. A read
// made inside a transaction body, on the thread that runs it, goes to the
// writer and sees the transaction's changes.
//
// Failures: only the constructor and backup() throw. Every other operation
// answers its empty result (empty list, none, 0 or false) and keeps the error's
// text in lastError(). An operation marked "one transaction" is rolled back
// whole when any of its statements fails. The full-text queries of search()
// and searchAny() swallow their errors without touching lastError().
//
// The order in which an operation issues its statements is part of its
// behaviour: callers rely on it (for example that a reading never replaces a
// text the user corrected). Paths are compared exactly, letter case included.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/models.h"
#include "core/sqlite.h"

namespace quorvel {

struct CatalogRankingCache;

class Catalog {
 public:
  // Opens or creates the catalog at path: creates the containing folder (its
  // failure is ignored), opens the connection read-write (WAL, foreign keys)
  // and creates or migrates the schema; or, when the file may only be read
  // (see Opening), opens it read-only with readOnlyReason() saying why. A
  // failed opening changes no file. Throws the connection's SQLError when the
  // file cannot be opened or a schema statement fails.
  explicit Catalog(const std::string& path);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // The writer connection, for the services that need it directly.
  Database& db() { return db_; }
  // The path the catalog was opened on.
  const std::string& filePath() const { return filePath_; }
  // The text of the most recent failure; never cleared by a later success.
  // Another thread's failure may come in between: read it right after the call.
  std::optional<std::string> lastError() const;
  // The failures recorded on the calling thread so far, by any catalog, and
  // the text of the newest: a caller compares the count before and after its
  // own calls to know whether they failed, whatever other threads do meanwhile.
  struct ThreadFailures {
    std::uint64_t count = 0;
    std::string last;
  };
  static ThreadFailures failuresOnThisThread();

  // While one lives on a thread, every write the catalog commits for that
  // thread is on the disk when the call returns: the WAL is synced at the
  // commit (synchronous=FULL for it), where other commits leave that to the
  // next checkpoint. For the person's own edits, which the window tells as
  // saved: a disk pulled a second later keeps them. A sync that fails fails
  // the write. Costs one sync of the WAL per commit, a few milliseconds.
  class SyncedWrites {
   public:
    SyncedWrites();
    ~SyncedWrites();
    SyncedWrites(const SyncedWrites&) = delete;
    SyncedWrites& operator=(const SyncedWrites&) = delete;
    // True while one lives on the calling thread.
    static bool active();

   private:
    bool before_;
  };

  // Why nothing can be saved to the catalog, in SQLite's words: "attempt to
  // write a readonly database" for a file this process may only read,
  // "Read-only file system" on a read-only disk, "database or disk is full"
  // when the disk had no room at opening, "database disk image is malformed"
  // once check() has found damage; for a side file this process may not
  // write, a sentence naming it ("catalog.db-wal is write-protected, ...").
  // None while writes go on. Each write asked meanwhile changes nothing and records it in lastError()
  // and failuresOnThisThread().
  std::optional<std::string> readOnlyReason() const;
  // Where a WAL found beside the file that was not its own was set aside
  // (renamed) before the catalog opened without it; none when there was none.
  const std::optional<std::string>& setAsideWal() const { return opening_.setAside; }
  // How many WALs set aside beside the file are kept: the oldest beyond
  // these go when another is set aside.
  static constexpr std::size_t kKeptSetAsideWals = 3;
  // The ".catalog-kept-XXXXXX" folders of an earlier version that hold
  // changes (a WAL) the catalog could not take back at opening, because the
  // file has a WAL of its own since: left where they are, for the person.
  const std::vector<std::string>& keptChanges() const { return opening_.keptChanges; }
  // True when the catalog could only be read and its own WAL could not be read
  // with it (no shared-memory file beside it): the commits kept in the WAL
  // alone are not seen until it is opened writable.
  bool walLeftUnread() const { return opening_.walUnread; }
  // True when the catalog could only be read and a WAL beside it that is not
  // its own (see setAsideWal()) could not be set aside: it was left where it
  // is, unread, and the file opened alone.
  bool foreignWalLeft() const { return opening_.walNotItsOwn; }
  // Reads every page of the file on a connection of its own (PRAGMA
  // quick_check: half a second to a few seconds at 50,000 scans, so never on
  // the window's thread). False when it finds damage (SQLite's corruption
  // codes, or a quick_check that names any): from then on every write is
  // refused (readOnlyReason()), so that nothing more is written into a
  // damaged file. True also when stopped(), asked now and then, answers
  // true before the end. Any other failure (the disk gives read errors, say)
  // is no word on the file: false, with SQLite's message in failure when
  // given, and writes go on. A catalog the opening checked whole already
  // (opened with the WAL a crash left) answers that at once. Only once it
  // answered true does closing fold such a WAL into the file.
  bool check(const std::function<bool()>& stopped = {}, std::string* failure = nullptr);
  // Removes the hidden whole copies (".catalog-kept-XXXXXX" folders beside
  // the file) that earlier versions kept aside during an opening that was
  // then interrupted. Call only once the catalog has been checked sound.
  // Returns how many were removed.
  int removeLeftoverCopies();

  // ---- Items ----

  // The item with this id, or none.
  std::optional<ArchiveItem> getItem(std::int64_t id);
  // The item stored with exactly this path, or none.
  std::optional<ArchiveItem> findByPath(const std::string& path);
  // The first item with this SHA-256; none for the empty text (without a query).
  std::optional<ArchiveItem> findBySha(const std::string& sha256);
  // Every item, newest added first, ties by higher id first.
  std::vector<ArchiveItem> allItems();
  // Items matching every filter given, newest added first (ties by higher id),
  // at most limit of them; a negative limit means no limit.
  std::vector<ArchiveItem> listItems(std::optional<ItemKind> kind = std::nullopt,
                                     std::optional<OcrStatus> status = std::nullopt,
                                     std::optional<bool> favorite = std::nullopt,
                                     std::int64_t limit = -1);
  // Items pending or failed, or whose transcription has uncertain words
  // (uncertain neither '' nor '[]'); newest added first, ties by higher id.
  std::vector<ArchiveItem> itemsNeedingReview();
  // Items tagged with the person, newest added first.
  std::vector<ArchiveItem> itemsForPerson(std::int64_t personId);
  // Distinct items with a date in that year (a value starting with the year
  // written "%04d"), by their earliest such date value, ties in the order the
  // dates were added.
  std::vector<ArchiveItem> itemsForYear(int year);
  // True when a tombstone has exactly this path.
  bool isRemovedPath(const std::string& path);
  // True when a tombstone has exactly this path or, for a non-empty tombstone
  // SHA-256, this SHA-256.
  bool isRemoved(const std::string& path, const std::string& sha256);

  // Sets the reading status; the full-text row is not touched.
  void setOcrStatus(std::int64_t id, OcrStatus status);
  // Sets the thumbnail path, or clears it with none.
  void updateThumbnailPath(std::int64_t id, const std::optional<std::string>& path);
  // Clears the item's link and every link pointing to it.
  void unlinkItem(std::int64_t id);
  // Drops every tombstone of exactly this path or, when given and not empty,
  // of this SHA-256.
  void clearRemoved(const std::string& path, const std::optional<std::string>& sha256);

  // One transaction: inserts the item (its id is ignored, its own `added` is
  // kept) and builds its full-text row. Returns the new items row id; 0 when
  // anything fails, for example a path that is already stored.
  std::int64_t addItem(const ArchiveItem& item);
  // One transaction: rewrites every column of the item's row except `added`,
  // then rebuilds its full-text row.
  void updateItem(const ArchiveItem& item);
  // One transaction: reads the item's row, lets change edit it and, when
  // change returns true, writes it back as updateItem() does. No other write
  // can land between the read and the write, so a column change leaves alone
  // stays as the last writer left it. Returns the item as stored afterwards;
  // none when there is no such item or the write fails.
  std::optional<ArchiveItem> changeItem(std::int64_t id, const std::function<bool(ArchiveItem&)>& change);
  // One transaction: releases every earlier partner of a and b, then links a
  // and b to each other (front and back of a photograph).
  void linkItems(std::int64_t a, std::int64_t b);
  // One transaction: moves each item to its new path (file name = the path's
  // last component); a path another item has leaves that item unchanged.
  // Returns the number of items whose path changed, 0 on failure.
  int relinkItems(const std::vector<std::pair<std::int64_t, std::string>>& moves);
  // One transaction: removes the items, writing a tombstone for each and
  // releasing their partners; ids without an item are skipped. Returns one
  // snapshot per removed item in the order of the ids (for undo); empty on
  // failure. The scan files and thumbnails are not touched.
  std::vector<RemovedItemSnapshot> removeItems(const std::vector<std::int64_t>& ids);
  // One transaction: puts removed items back with their old ids, texts,
  // people (by name, re-created when deleted), dates (new ids) and
  // translations, drops their tombstones and links them to their partners
  // again when the partner exists and is free. A snapshot whose id or exact
  // path is in use is skipped. Returns the restored ids in snapshot order;
  // empty on failure.
  std::vector<std::int64_t> restoreRemovedItems(const std::vector<RemovedItemSnapshot>& snapshots);
  // One transaction: points every stored thumbnail path into the folder,
  // keeping its file name (both slash and backslash separate). Returns the
  // number of items whose path changed, 0 on failure.
  int repointThumbnails(const std::string& folder);

  // ---- Transcriptions ----

  // The item's transcription, or none.
  std::optional<Transcription> getTranscription(std::int64_t itemId);
  // What a reading makes of its own text besides storing it: the dates found
  // in it (with the file name's), to take the place of the item's unconfirmed
  // ones, and the kind an item whose kind is still unknown is taken for.
  struct ReadingFindings {
    std::vector<ItemDate> dates;
    std::optional<ItemKind> kindIfUnknown;
    // A handwriting reading with pieces of the page unread: (unread, pieces).
    // The item then needs review; a reading without it ends that.
    std::optional<std::pair<std::int64_t, std::int64_t>> unreadPieces;
  };
  // One transaction: stores a reading (raw text, engine, confidence, uncertain
  // words). The current text follows the reading unless the user corrected it;
  // with replaceCorrected the reading replaces a correction too and clears
  // `corrected`. Sets the status done and rebuilds the full-text row. With
  // findings, the same transaction puts them in place when the text the item
  // keeps is the reading's; beside the user's correction they are dropped, so
  // the dates and kind stay as the user's text left them.
  void saveRecognizedText(std::int64_t itemId, const std::string& raw, const std::string& engine,
                          std::optional<double> confidence, const std::string& uncertainJson = "",
                          bool replaceCorrected = false,
                          const std::optional<ReadingFindings>& findings = std::nullopt);
  // One transaction: when the user corrected the item's text and it is not
  // blank, stores nothing and returns true; else stores the reading as
  // saveRecognizedText() with replaceCorrected does, with its findings, and
  // returns false. A correction saved from another thread lands either
  // before the check, and is kept, or after the reading and its findings.
  bool saveReadingUnlessCorrected(std::int64_t itemId, const std::string& raw, const std::string& engine,
                                  std::optional<double> confidence, const std::string& uncertainJson,
                                  const std::optional<ReadingFindings>& findings = std::nullopt);
  // A printed reading that failed: the status becomes failed, or done when
  // the item keeps a correction of the user's that is not blank. Only an item
  // still marked running is changed, so a correction or another reading
  // stored meanwhile keeps its done.
  void setReadingFailed(std::int64_t itemId);
  // A handwriting reading that read none of the page's pieces: the item needs
  // review, and keeps whatever text it had. One statement.
  void setHandwritingUnread(std::int64_t itemId, std::int64_t pieces);
  // The (unread, pieces) of the item's last handwriting reading when it left
  // pieces of the page unread; none otherwise.
  std::optional<std::pair<std::int64_t, std::int64_t>> unreadPieces(std::int64_t itemId);
  // One transaction: replaces the uncertain-words JSON of an existing
  // transcription; nothing happens when the item has none. The full-text row
  // is not touched.
  void saveUncertain(std::int64_t itemId, const std::string& json);
  // One transaction: takes every pair equal to word out of the item's stored
  // uncertain words (the empty text once none is left), so a list a reading
  // stored meanwhile loses only that pair. A list that cannot be read, or
  // that lacks the pair, stays as it is.
  void dismissUncertain(std::int64_t itemId, const UncertainWord& word);
  // One transaction: stores the user's text (corrected; a new transcription
  // gets engine "user" and an empty raw text), sets the status done and
  // rebuilds the full-text row. With dates, the same transaction puts them in
  // place of the item's unconfirmed ones as replaceExtractedDates() does, so
  // a reading stored from another thread lands before both or after both.
  // The uncertain words whose chosen text the user's text no longer holds go.
  // True when it was stored.
  bool saveCorrectedText(std::int64_t itemId, const std::string& text,
                         const std::optional<std::vector<ItemDate>>& dates = std::nullopt);

  // ---- People ----

  // The people tagged on the item, by name ignoring case, each with itemCount 0.
  std::vector<Person> peopleForItem(std::int64_t itemId);
  // Every person with the number of items tagged, by name ignoring case.
  std::vector<Person> listPeople();
  // The id of the person with this name (trimmed; ASCII case ignored), created
  // when missing; 0 for a blank name or on failure.
  std::int64_t ensurePerson(const std::string& name);
  // One transaction: tags the item (tagging twice is harmless) and rebuilds its
  // full-text row.
  void tagPerson(std::int64_t itemId, std::int64_t personId);
  // One transaction: untags and rebuilds the item's full-text row.
  void untagPerson(std::int64_t itemId, std::int64_t personId);
  // One transaction: renames the person (trimmed; a name another person has
  // leaves it unchanged) and rebuilds the full-text rows of their items.
  void renamePerson(std::int64_t personId, const std::string& to);
  // One transaction: deletes the person with their tags and rebuilds the
  // full-text rows of the items they were tagged on.
  void deletePerson(std::int64_t personId);

  // ---- Dates ----

  // The item's dates by value as text (a year sorts before the dates in it).
  std::vector<ItemDate> datesForItem(std::int64_t itemId);
  // Item id to its smallest date value, for the items that have dates.
  std::unordered_map<std::int64_t, std::string> firstDates();
  // One transaction: deletes the item's unconfirmed dates whose value is not
  // among the given ones, then adds each given date (unconfirmed, with its
  // value and source) whose value the item does not still have. A date found
  // again keeps its row and id, so a click on it made meanwhile still lands.
  void replaceExtractedDates(std::int64_t itemId, const std::vector<ItemDate>& dates);
  // Adds one date; no duplicate check.
  void addDate(std::int64_t itemId, const std::string& value, const std::string& source,
               bool confirmed);
  // Sets or clears the confirmed flag of the item's date with this id and
  // value; a date of another item, or one that has taken the id of a date
  // gone since it was shown (ids are used again), is left alone.
  void setDateConfirmed(std::int64_t itemId, std::int64_t dateId, const std::string& value, bool confirmed);
  // Deletes the item's date with this id and value; a date of another item,
  // or one that has taken the id of a date gone since, is left alone.
  void deleteDate(std::int64_t itemId, std::int64_t dateId, const std::string& value);
  // (year, number of distinct items dated in it), ascending.
  std::vector<std::pair<int, int>> years();

  // ---- Translations ----

  // The item's translation, or none.
  std::optional<Translation> getTranslation(std::int64_t itemId);
  // One transaction: stores or replaces the translation (stamped now) and its
  // translations_fts row.
  void saveTranslation(const Translation& translation);
  // One transaction: removes the translation and its translations_fts row.
  void deleteTranslation(std::int64_t itemId);

  // ---- Search, index, statistics, backup ----

  // The FTS5 MATCH expression for what the user typed: each word a quoted
  // prefix term, each quoted phrase kept, joined by spaces (all must match);
  // empty when nothing searchable is left. Characters that are neither
  // letters, numbers, apostrophes nor hyphens are dropped and separate the
  // words on either side ("11/5/1948" is the phrase 11 5 1948).
  static std::string toFtsQuery(const std::string& text);
  // The library's search: ranked full-text hits of the items and their
  // translations (the better one per item), items dated in a year named in the
  // text that the rest of the text also matches (rank -1), and, when nothing
  // else is found, items whose file name or title contains the text (rank 0).
  // Best (lowest rank) first, at most limit hits (a negative limit means no
  // limit).
  std::vector<SearchHit> search(const std::string& text, int limit);
  // The question answerer's retrieval: items matching any of the terms, scored
  // over both full-text tables with a bonus for a year among the terms; best
  // first, at most limit ids (none for a limit of 0 or below).
  std::vector<std::int64_t> searchAny(const std::vector<std::string>& terms, int limit);
  // One transaction: rebuilds fts and translations_fts (and the index of
  // titles and file names) from the tables; a failure leaves them as they were.
  void rebuildIndex();
  // The totals of the archive; a failed query leaves its fields 0.
  CatalogStats stats();
  // Writes a consistent, compacted copy of the live database to path,
  // replacing a file there: the state of the last commit before the copy
  // began. The copy is read through a connection of its own, so writes and
  // reads go on meanwhile. Throws SQLError (not put into lastError), also
  // when path names the catalog's own file.
  void backup(const std::string& to);

 private:
  // A query with its parameters bound in order; errors recorded, empty list.
  std::vector<Row> q(const std::string& sql, const std::vector<SQLValue>& params = {});
  // The same for a read of the few rows under one key, on the lookup connection.
  std::vector<Row> lookup(const std::string& sql, const std::vector<SQLValue>& params = {});
  // Either of them, on reader(otherwise).
  std::vector<Row> read(Database& otherwise, const std::string& sql, const std::vector<SQLValue>& params);
  // One statement; the last inserted row id, or 0 with the error recorded.
  std::int64_t x(const std::string& sql, const std::vector<SQLValue>& params = {});
  // Runs body as one transaction (BEGIN IMMEDIATE ... COMMIT); on any error
  // rolls back, records the error and answers false. Body statements must go
  // to db_ directly so their errors propagate.
  bool tx(const std::function<void()>& body);
  // Rebuilds the fts row of one item; call only inside a transaction body.
  void updateFts(std::int64_t itemId);
  // Drops the full-text table and makes it again from its stored
  // definition; inside a transaction.
  void remake(const std::string& table);
  // fts and translations_fts made again and filled from the tables; inside a
  // transaction.
  void refillFts();
  // updateItem()'s statements, inside a transaction.
  void writeItem(const ArchiveItem& item);
  // saveRecognizedText()'s statements, inside a transaction.
  void writeReading(std::int64_t itemId, const std::string& raw, const std::string& engine,
                    std::optional<double> confidence, const std::string& uncertainJson, bool replaceCorrected);
  // A reading's findings put in place, inside a transaction.
  void writeFindings(std::int64_t itemId, const ReadingFindings& findings);
  // replaceExtractedDates()'s statements, inside a transaction.
  void writeExtractedDates(std::int64_t itemId, const std::vector<ItemDate>& dates);
  // Rebuilds the item_names row of one item (its title and file name); call
  // only inside a transaction body.
  void updateNames(std::int64_t itemId);
  // Rebuilds the uncertain_items row of one item from its transcription;
  // call only inside a transaction body.
  void updateUncertain(std::int64_t itemId);
  // Rebuilds item_names (made again) and uncertain_items whole; call only
  // inside a transaction body.
  void refillSideTables();
  // Brings an existing catalog's item_names and uncertain_items up to date,
  // in short transactions, a little after opening; runs on filler_ until done
  // or the catalog closes.
  void fillSideTables();
  // The items of "SELECT * FROM items WHERE <where>" (params bound in
  // order), newest added first with ties by higher id first, at most limit
  // of them (negative: all); errors recorded, empty list.
  std::vector<ArchiveItem> itemsNewestFirst(const std::string& where, std::vector<SQLValue> params,
                                            std::int64_t limit);
  // A limit from which itemsNewestFirst() reads the whole table rather than
  // its index on added (every list of the library asks for up to 100,000).
  static constexpr std::int64_t kLongListing = 10000;
  // The items of a query's rows, in order; errors recorded, empty list.
  std::vector<ArchiveItem> itemsOf(const std::string& sql, const std::vector<SQLValue>& params = {});
  // The ArchiveItem of an items row (extra columns ignored).
  static ArchiveItem item(const Row& row);
  // Where the columns of an items row sit among a query's result columns.
  struct ItemColumns {
    explicit ItemColumns(const Row& row);
    std::size_t id, path, fileName, title, kind, fileSize, fileModified, added, width, height,
        thumbPath, sha256, linkedItemId, ocrStatus, favorite, notes;
  };
  // The same for a row of a query whose positions are known.
  static ArchiveItem item(const Row& row, const ItemColumns& at);
  // The same for a row read in place (Database::eachView()).
  static ArchiveItem item(const RowView& row, const ItemColumns& at);
  // The mapping of both: a RowView reads as a Row does.
  template <class AnyRow>
  static ArchiveItem itemFrom(const AnyRow& row, const ItemColumns& at);
  // The items of sql, a long listing's statement, put in order by sorting:
  // for the rare table whose order by id is not that of added. Throws the
  // connection's error.
  std::vector<ArchiveItem> sortedNewestFirst(const std::string& sql, const std::vector<SQLValue>& params,
                                             const ItemColumns& at);
  // Makes catalog_bm25(), the ranking of both searches, known to every
  // connection opened from now on.
  static void installRanking();
  // Gives the read connection's catalog_bm25() the row lengths it keeps
  // between searches.
  void installReaderRanking();
  // Creates and migrates the schema; throws.
  void migrate();
  // The connection for a read: the writer inside a transaction body on the
  // thread running it, else the read connection (or otherwise).
  Database& reader();
  Database& reader(Database& otherwise);
  // Items dated in the year, by earliest date value in it; when match is not
  // empty, only items whose full-text or translation row matches it; those
  // passOver (when given) answers true for left out; at most limit rows
  // (negative: all). Throws the connection's error.
  std::vector<Row> datedRows(int year, const std::string& match, std::int64_t limit,
                             const std::function<bool(std::int64_t)>& passOver = {});
  // Items whose file name or title is LIKE the pattern, newest added first,
  // at most limit; errors recorded.
  std::vector<Row> namedRows(const std::string& pattern, int limit);
  // Refills fts, translations_fts and item_names from the tables; call only
  // inside a transaction.
  void rebuildFullText();
  void recordError(const std::string& message);
  // The writer's lock held around one commit, and the commit synced when the
  // thread asked for SyncedWrites.
  class CommitScope;
  // True, with readOnlyReason() recorded as the error and counted among this
  // thread's failures, when writes are refused.
  bool refused();

  // How the catalog file is opened, worked out before its connections open.
  // A WAL left beside the file by a program that ended without closing it is
  // brought in by SQLite itself, in place, by SQLite's own rules: every
  // connection is opened not to checkpoint when it closes until what the WAL
  // brought in has checked sound, so a failed opening, or one that found
  // damage, leaves the file and its WAL exactly as they were. The catalog
  // seen through such a WAL is checked whole (quick_check); a WAL that is
  // not the file's own (the catalog seen through it has no items table or
  // checks damaged, while the file alone checks sound) is set aside by a
  // rename before the file is opened without it; the latest
  // kKeptSetAsideWals set aside are kept. Damaged either way, the catalog
  // opens as it is and refuses every write. A file this process may not
  // write, a side file it may not write, a read-only disk and a full disk
  // make a read-only opening that creates no file and writes nothing: the
  // file alone when it has no WAL, else the file with its WAL read into the
  // connection's own memory. The side files (WAL, shared memory) this user
  // owns are given back the file's own modes first, so that a run on a
  // write-protected file leaves nothing a later run cannot use. A WAL in use
  // by another connection is left alone.
  class Opening {
   public:
    // Throws SQLError when the file cannot be opened at all.
    explicit Opening(const std::string& path);
    ~Opening();
    Opening(const Opening&) = delete;
    Opening& operator=(const Opening&) = delete;

    std::string name;                   // the name the connections open the file by
    std::optional<std::string> reason;  // why it was opened read-only
    std::optional<std::string> setAside;  // where a WAL not its own was put
    bool walUnread = false;  // opened read-only without its WAL: its last commits are not seen
    bool walNotItsOwn = false;  // opened read-only without a WAL that is not its own, left where it is
    std::unique_ptr<Database> probe;    // open until the catalog's own are, keeping the WAL's index
    bool walBroughtIn = false;  // a WAL left by a program that ended without closing was read in
    std::optional<bool> checked;  // the whole catalog checked at opening: sound or not
    std::vector<std::string> keptChanges;  // kept-aside WALs that could not be put back

   private:
    // Opens the probe on name; false, with nothing open, when the file seen
    // through a WAL brought in is not this catalog.
    bool probeOwnWal(bool walPresent);
    // Puts back the WAL an earlier version's opening kept aside in a
    // ".catalog-kept-XXXXXX" folder and was cut short putting back after
    // the file: renamed to the file's WAL when the file has none of its
    // own, else left there and listed in keptChanges.
    void putBackKeptChanges(const std::string& path);
    void openReadOnly(const std::string& why);
    std::string key_;  // the file's full path, as registered open in this process
    std::string path_;
  };

  Opening opening_;  // first: opened before, and closed after, every connection of the catalog
  Database db_;
  std::string filePath_;
  std::shared_ptr<CatalogRankingCache> rankingCache_;  // internally locked; outlives readDb_
  std::unique_ptr<Database> readDb_;         // made once the schema exists; never replaced
  std::unique_ptr<Database> lookupDb_;       // the same, for lookup()
  std::unique_ptr<WalCheckpointer> checkpointer_;  // the writer's checkpoints, off its thread
  std::atomic<bool> sideTablesFilled_{false};  // item_names and uncertain_items hold every item
  std::mutex stopLock_;  // guards stopping_
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::thread filler_;  // runs fillSideTables() on a catalog opened before they were filled
  bool hasUnreadPieces_ = false;  // the unread_pieces table exists (set at opening)
  std::atomic<std::thread::id> txThread_{};  // the thread inside tx(), if any
  mutable std::mutex errorLock_;  // guards lastError_; a leaf lock
  std::optional<std::string> lastError_;
  std::optional<std::string> readOnlyReason_;  // guarded by errorLock_
};

}  // namespace quorvel
