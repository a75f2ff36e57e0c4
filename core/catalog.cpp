// Catalog: schema, opening, the error convention, the transaction wrapper,
// the full-text row of one item and the row mapping of items.
#include "core/catalog.h"

#include <sqlite3.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/paths.h"
#include "core/text.h"

namespace quorvel {

namespace {

// Tables, columns, defaults and the fts column order are fixed: the backup
// format and the ranking weights (fts columns 0-5) depend on them.
// The one- and two-letter prefix indexes make the first letters typed into
// the search field cheap: a one-letter search at 10,000 items took 125 ms at
// p95 without them, under 30 ms with them; a two-letter one at 50,000 items
// 150 ms with the one-letter index alone, under 60 ms with both. They cost
// 10 to 30 % more file.
constexpr const char* kSchemaMain = R"sql(
CREATE TABLE IF NOT EXISTS items (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  file_name TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  kind INTEGER NOT NULL DEFAULT 0,
  file_size INTEGER NOT NULL DEFAULT 0,
  file_modified TEXT NOT NULL,
  added TEXT NOT NULL,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  thumb_path TEXT,
  sha256 TEXT NOT NULL DEFAULT '',
  linked_item_id INTEGER REFERENCES items(id) ON DELETE SET NULL,
  ocr_status INTEGER NOT NULL DEFAULT 0,
  favorite INTEGER NOT NULL DEFAULT 0,
  notes TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS ix_items_sha ON items(sha256);
CREATE INDEX IF NOT EXISTS ix_items_added ON items(added);
CREATE TABLE IF NOT EXISTS transcriptions (
  item_id INTEGER PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
  raw_text TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL DEFAULT '',
  engine TEXT NOT NULL DEFAULT '',
  confidence REAL,
  corrected INTEGER NOT NULL DEFAULT 0,
  updated TEXT NOT NULL
);
-- stats() counts the transcriptions with more than blanks by this expression,
-- which must stay the one it asks about: without the index the count reads
-- every text (160 ms at 50,000 items), with it 1 ms.
CREATE INDEX IF NOT EXISTS ix_transcriptions_text_length
  ON transcriptions(length(trim(text, char(32,9,10,13))));
CREATE TABLE IF NOT EXISTS people (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE COLLATE NOCASE,
  notes TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS item_people (
  item_id INTEGER NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  person_id INTEGER NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  PRIMARY KEY (item_id, person_id)
);
-- The tags by person, for the counts of listPeople() (1.5 s for 300 people
-- with 100,000 tags without it, 3 ms with it) and the items of one person.
-- Made on opening an archive that lacks it: 20 to 40 ms at 100,000 tags,
-- before any write can wait for it.
CREATE INDEX IF NOT EXISTS ix_item_people_person ON item_people(person_id);
CREATE TABLE IF NOT EXISTS item_dates (
  id INTEGER PRIMARY KEY,
  item_id INTEGER NOT NULL REFERENCES items(id) ON DELETE CASCADE,
  value TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT '',
  confirmed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS ix_dates_item ON item_dates(item_id);
CREATE INDEX IF NOT EXISTS ix_dates_value ON item_dates(value);
CREATE VIRTUAL TABLE IF NOT EXISTS fts USING fts5(
  item_id UNINDEXED, title, file_name, text, people, notes,
  tokenize='unicode61 remove_diacritics 2', prefix='1 2'
);
CREATE TABLE IF NOT EXISTS removed_items (
  id INTEGER PRIMARY KEY,
  sha256 TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  removed TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_removed_sha ON removed_items(sha256);
CREATE INDEX IF NOT EXISTS ix_removed_path ON removed_items(path);
-- Every three characters of each item's title and file name (joined by a
-- line break), so that the search's last resort, items whose title or file
-- name contains the text, finds its few candidates instead of reading every
-- item (30 ms at 50,000 items, under 1 ms with the index). Kept in step with
-- items by the catalog; about 2 % of the file.
CREATE VIRTUAL TABLE IF NOT EXISTS item_names USING fts5(name, tokenize='trigram');
-- The items whose transcription has uncertain words (uncertain neither ''
-- nor '[]'), kept in step by the catalog, so that itemsNeedingReview() does
-- not read every transcription (170 ms at 50,000 items; 20 ms with it).
CREATE TABLE IF NOT EXISTS uncertain_items (
  item_id INTEGER PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE
);
)sql";

// The items whose last handwriting reading left pieces of the page unread
// (how many, of how many): they need review until a whole reading or the
// user's own text replaces it. A catalog opened read-only may lack it.
constexpr const char* kSchemaUnreadPieces = R"sql(
CREATE TABLE IF NOT EXISTS unread_pieces (
  item_id INTEGER PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
  unread INTEGER NOT NULL,
  pieces INTEGER NOT NULL
);
)sql";

constexpr const char* kSchemaTranslations = R"sql(
CREATE TABLE IF NOT EXISTS translations (
  item_id INTEGER PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE,
  language TEXT NOT NULL DEFAULT '',
  language_name TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL DEFAULT '',
  engine TEXT NOT NULL DEFAULT '',
  source_hash TEXT NOT NULL DEFAULT '',
  updated TEXT NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS translations_fts USING fts5(
  item_id UNINDEXED, text,
  tokenize='unicode61 remove_diacritics 2', prefix='1 2'
);
)sql";

// PRAGMA user_version once the full-text rows are known to sit under their
// item's id, and once besides item_names and uncertain_items hold every item.
constexpr int kFullTextUnderItemIds = 1;
constexpr int kSideTablesFilled = 2;

// Items added to item_names and uncertain_items per transaction when an
// existing catalog is brought up to date, each transaction 2 to 20 ms of
// the writer at 50,000 items (the longer ones merge item_names' segments);
// how long after opening that starts, so that the start-up of the
// application has had its writes first; and the least pause between two.
constexpr int kItemsPerFillStep = 250;
constexpr auto kFillDelay = std::chrono::seconds(3);
constexpr auto kLeastFillPause = std::chrono::milliseconds(2);

// The derived rows of the items with ids from ?1 to ?2: the one statement of
// what each table holds, for the fill, the rows of one item and the whole
// rebuild. The full-text ones replace an item's row in one statement: FTS5
// writes what a statement left as a segment of its own when the next
// statement on the index starts, and a search reads every segment.
constexpr const char* kFillFts =
    "INSERT OR REPLACE INTO fts (rowid, item_id, title, file_name, text, people, notes) "
    "SELECT i.id, i.id, i.title, i.file_name, "
    "COALESCE((SELECT t.text FROM transcriptions t WHERE t.item_id=i.id), ''), "
    "COALESCE((SELECT group_concat(p.name, ' ') FROM item_people ip "
    "JOIN people p ON p.id=ip.person_id WHERE ip.item_id=i.id), ''), "
    "i.notes FROM items i WHERE i.id >= ?1 AND i.id <= ?2";
constexpr std::int64_t kFirstId = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kLastId = std::numeric_limits<std::int64_t>::max();
constexpr const char* kFillNames =
    "INSERT OR REPLACE INTO item_names (rowid, name) SELECT id, title || char(10) || file_name "
    "FROM items WHERE id >= ?1 AND id <= ?2";
constexpr const char* kFillUncertain =
    "INSERT OR IGNORE INTO uncertain_items (item_id) SELECT item_id FROM transcriptions WHERE "
    "item_id >= ?1 AND item_id <= ?2 AND uncertain NOT IN ('', '[]')";

// The folder must exist before the connection opens; a failure shows up when
// the connection cannot create the file.
const std::string& prepared(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
  }
  return path;
}

// The catalog files open in this process, by full path, with how many
// catalogs have each open.
std::mutex openFilesLock;
std::map<std::string, int> openFiles;  // guarded by openFilesLock

std::uintmax_t sizeOf(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

// True when another process has the WAL of the file in use: each connection
// holds a read lock on one byte of the shared-memory file (SQLite's "DMS"
// byte, at 128) while it is open. Only called while no connection of this
// process has the file open, so closing the descriptor drops no lock.
bool walInUseElsewhere(const std::string& path) {
  const int fd = ::open((path + "-shm").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 128;
  probe.l_len = 1;
  const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

bool mayWrite(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string folderOf(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

// True when the disk of the file has no room left for a save.
bool diskFull(const std::string& path) {
  struct statvfs disk {};
  if (::statvfs(folderOf(path).c_str(), &disk) != 0) return false;
  return static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize < 64 * 1024;
}

bool readOnlyDisk(const std::string& path) {
  struct statvfs disk {};
  return ::statvfs(folderOf(path).c_str(), &disk) == 0 && (disk.f_flag & ST_RDONLY);
}

// Gives the WAL and shared-memory files of the file that this user owns and
// may not write the file's own modes: SQLite makes them with the modes of
// the file, so a run on a write-protected file left them write-protected
// too, and once the file was writable again every save failed on them.
// Only while no connection of this process has the file open (closing a
// descriptor of a file drops the process's locks on it).
void mendSideFiles(const std::string& path) {
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0 || !mayWrite(path)) return;
  for (const char* ending : {"-wal", "-shm"}) {
    const int fd = ::open((path + ending).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat side {};
    if (::fstat(fd, &side) == 0 && S_ISREG(side.st_mode) && side.st_uid == ::geteuid() && !(side.st_mode & S_IWUSR))
      ::fchmod(fd, (file.st_mode & 0666) | S_IRUSR | S_IWUSR);
    ::close(fd);
  }
}

// The WALs set aside beside the file (<file>-wal.set-aside-<time>), that
// this user owns, oldest first by name.
std::vector<std::string> setAsideWals(const std::string& path) {
  const std::string head = std::filesystem::path(path).filename().string() + "-wal.set-aside-";
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folderOf(path), error)) {
    const std::string name = entry.path().filename().string();
    struct stat info {};
    if (name.size() > head.size() && name.compare(0, head.size(), head) == 0 &&
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(head.size()), name.end(),
                    [](unsigned char c) { return std::isdigit(c) || c == '-'; }) &&
        ::lstat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid())
      found.push_back(entry.path().string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Renames the WAL beside the file to a name of its own that says what it
// is, never over another file, and removes the oldest set aside before it
// beyond the kKeptSetAsideWals latest: the new path, or none with errno set.
std::optional<std::string> setWalAside(const std::string& path) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  for (int attempt = 1; attempt < 100; ++attempt) {
    std::string to = path + "-wal.set-aside-" + stamp;
    if (attempt > 1) to += "-" + std::to_string(attempt);
    if (::renameat2(AT_FDCWD, (path + "-wal").c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      std::vector<std::string> kept = setAsideWals(path);
      std::erase(kept, to);
      while (kept.size() >= Catalog::kKeptSetAsideWals) {
        ::unlink(kept.front().c_str());  // a failure leaves one more behind
        kept.erase(kept.begin());
      }
      syncToDisk(folderOf(path));
      return to;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  errno = EEXIST;
  return std::nullopt;
}

// One of SQLite's "file:" names for the path, with the options.
std::string uriName(const std::string& path, const std::string& options) {
  std::string name = "file:";
  for (const unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-._~", c)) {
      name += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      name += escaped;
    }
  }
  return name + "?" + options;
}

// The hidden whole copies an opening of earlier versions kept aside, by the
// exact name it gave them: ".catalog-kept-" and mkdtemp's six letters.
bool keptCopyName(const std::string& name) {
  constexpr std::string_view head = ".catalog-kept-";
  if (name.size() != head.size() + 6 || name.compare(0, head.size(), head) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(head.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c); });
}

}  // namespace

Catalog::Opening::Opening(const std::string& path) : name(path), path_(path) {
  std::error_code error;
  key_ = std::filesystem::weakly_canonical(path, error).string();
  if (error) key_ = path;
  std::lock_guard guard(openFilesLock);
  const bool openHere = openFiles[key_]++ > 0;
  try {
    const bool ownWal = !openHere && !walInUseElsewhere(path);
    if (ownWal) mendSideFiles(path);
    if (ownWal) putBackKeptChanges(path);
    // Why the file may only be read, before SQLite makes any file beside it.
    if (readOnlyDisk(path)) {
      openReadOnly(std::strerror(EROFS));
    } else if (exists(path) && !mayWrite(path)) {
      openReadOnly("attempt to write a readonly database");
    } else if (exists(path) && diskFull(path)) {
      openReadOnly("database or disk is full");
    } else if (exists(path) && !mayWrite(folderOf(path)) && !(exists(path + "-wal") && exists(path + "-shm"))) {
      // SQLite could make neither its WAL nor its shared-memory file there.
      openReadOnly("the folder " + folderOf(path) + " is write-protected, so nothing can be saved in it");
    } else {
      for (const char* ending : {"-wal", "-shm"}) {
        if (exists(path + ending) && !mayWrite(path + ending)) {
          openReadOnly(std::filesystem::path(path + ending).filename().string() +
                       " is write-protected, so nothing can be saved to it");
          break;
        }
      }
    }
    if (reason) return;
    walBroughtIn = ownWal && sizeOf(path + "-wal") > 0;
    try {
      if (probeOwnWal(walBroughtIn)) return;
    } catch (const SQLError&) {
      // SQLite makes its shared-memory file on the way in; a disk without
      // room for it still lets the file be read.
      if (!exists(path) || !diskFull(path)) throw;
      openReadOnly("database or disk is full");
      return;
    }
    setAside = setWalAside(path);
    if (!setAside) {
      // Left where it is, and not read: the file alone opens, and only for reading.
      reason = errno == EACCES && !mayWrite(folderOf(path))
                   ? "the folder " + folderOf(path) + " is write-protected, so nothing can be saved in it"
                   : std::string(std::strerror(errno));
      walNotItsOwn = true;
      name = uriName(path, "immutable=1");
      probe = std::make_unique<Database>(name, false, false);
      return;
    }
    probeOwnWal(false);
    checked = true;  // the file alone checked sound before the WAL was set aside
  } catch (...) {
    probe.reset();
    if (--openFiles[key_] == 0) openFiles.erase(key_);
    throw;
  }
}

void Catalog::Opening::putBackKeptChanges(const std::string& path) {
  const std::filesystem::path folder = folderOf(path);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string folderName = entry.path().filename().string();
    struct stat info {};
    if (!keptCopyName(folderName) || ::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid())
      continue;
    const std::string kept = (entry.path() / "catalog").string();
    struct stat wal {};
    // A whole copy (its catalog still there) is removed once the catalog has
    // checked sound (removeLeftoverCopies()); only a put-back cut short left
    // the WAL behind without its file.
    if (exists(kept) || ::lstat((kept + "-wal").c_str(), &wal) != 0 || !S_ISREG(wal.st_mode) || wal.st_size == 0)
      continue;
    // The file went back already; its WAL goes after it, unless the file has
    // a WAL of its own since, which it would replace.
    if (sizeOf(path + "-wal") == 0 && exists(path) &&
        ::rename((kept + "-wal").c_str(), (path + "-wal").c_str()) == 0) {
      ::unlink((path + "-shm").c_str());  // the index of another WAL: SQLite makes it again
      ::unlink((kept + "-shm").c_str());
      ::rmdir(entry.path().c_str());
      syncToDisk(folder.string());
      continue;
    }
    keptChanges.push_back(entry.path().string());
  }
}

Catalog::Opening::~Opening() {
  probe.reset();
  std::lock_guard guard(openFilesLock);
  if (--openFiles[key_] == 0) openFiles.erase(key_);
}

namespace {

// SQLite's answer on the whole file as the connection sees it: true when
// quick_check finds nothing wrong, false when it finds damage or the file
// is not a database; throws on any other failure (a read error says nothing
// of the file).
bool checksSound(Database& db) {
  try {
    const std::vector<Row> rows = db.query("PRAGMA quick_check");
    return rows.size() == 1 && rows.front().str("quick_check") == "ok";
  } catch (const SQLError&) {
    const int code = db.errorCode();
    if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) throw;
    return false;
  }
}

// What the catalog seen through the WAL SQLite brought in is, beside the
// file alone: sound (the WAL is the file's own), notItsOwn (the catalog seen
// through it is not this program's, has pages of another size than the
// file's, which no WAL of the file's own has, or checks damaged, while the
// file alone checks sound), or damaged (no better alone).
enum class WalVerdict { sound, notItsOwn, damaged };

WalVerdict judgeWal(Database& through, const std::string& path) {
  const auto pageSize = [](Database& db) { return db.query("PRAGMA page_size").front().int64("page_size"); };
  std::optional<Database> alone;
  std::int64_t alonePageSize = 0;
  try {
    alone.emplace(uriName(path, "immutable=1"), false, false);
    alonePageSize = pageSize(*alone);
  } catch (const SQLError&) {
    // Not a database alone: judged by what is seen through the WAL only.
  }
  bool sound = false;
  try {
    sound = (alonePageSize == 0 || pageSize(through) == alonePageSize) &&
            through.query("SELECT count(*) AS n FROM pragma_table_info('items') WHERE name IN ('path', 'sha256')")
                    .front()
                    .int64("n") == 2 &&
            checksSound(through);
  } catch (const SQLError&) {
    const int code = through.errorCode();
    if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) throw;
  }
  if (sound) return WalVerdict::sound;
  try {
    if (alone && checksSound(*alone)) return WalVerdict::notItsOwn;
  } catch (const SQLError&) {
    // Unreadable alone too: no better than with the WAL.
  }
  return WalVerdict::damaged;
}

}  // namespace

bool Catalog::Opening::probeOwnWal(bool walPresent) {
  probe = std::make_unique<Database>(name, false, false);
  if (!walPresent) return true;
  // What SQLite brings in from the WAL is its own rule: a WAL it would not
  // apply (another header, a restart cut short) is not read, and is left.
  // What it would apply is this catalog's only when the catalog seen
  // through it is this program's and whole, or when the file alone is no
  // better: a WAL of another database, or of another copy of this catalog
  // (a catalog.db copied back over the one it belonged to), would write
  // its pages into this one at the first checkpoint.
  switch (judgeWal(*probe, path_)) {
    case WalVerdict::sound:
      checked = true;
      return true;
    case WalVerdict::damaged:
      // Damaged either way: opened as it is, and nothing written into it.
      checked = false;
      reason = "database disk image is malformed";
      return true;
    case WalVerdict::notItsOwn:
      break;
  }
  probe.reset();
  return false;
}

void Catalog::Opening::openReadOnly(const std::string& why) {
  reason = why;
  // Nothing is created and nothing written: without a WAL the file alone,
  // read as one that cannot change; with one, the WAL read into each
  // connection's own memory through a shared-memory file SQLite only reads
  // ("readonly_shm"). Without such a file SQLite cannot read the WAL, and
  // the file alone is read.
  probe.reset();
  if (sizeOf(path_ + "-wal") > 0 && exists(path_ + "-shm")) {
    name = uriName(path_, "mode=ro&readonly_shm=1");
    try {
      probe = std::make_unique<Database>(name, false, false);
      probe->query("SELECT count(*) FROM sqlite_master");
      // A WAL that is not the file's own cannot be set aside here: it is
      // left unread, and the file alone opens.
      const WalVerdict verdict = judgeWal(*probe, path_);
      if (verdict != WalVerdict::notItsOwn) {
        checked = verdict == WalVerdict::sound;
        return;
      }
      probe.reset();
      walNotItsOwn = true;
      checked = true;
      name = uriName(path_, "immutable=1");
      probe = std::make_unique<Database>(name, false, false);
      return;
    } catch (const SQLError&) {
      probe.reset();
    }
  }
  walUnread = sizeOf(path_ + "-wal") > 0;
  name = uriName(path_, "immutable=1");
  probe = std::make_unique<Database>(name, false, false);
}

Catalog::Catalog(const std::string& path)
    : opening_((installRanking(), prepared(path))), db_(opening_.name, false, false), filePath_(path) {
  readOnlyReason_ = opening_.reason;
  if (!readOnlyReason_ && db_.readOnly()) readOnlyReason_ = "attempt to write a readonly database";
  migrate();
  // Opened read-write so that it can take part in WAL recovery and checkpoints
  // like any connection; query_only keeps it from ever changing the file.
  readDb_ = std::make_unique<Database>(db_.path(), false, false);
  readDb_->exec("PRAGMA query_only=ON;");
  // A page cache of 64 MB for the reads, beside SQLite's 2 MB by default: a
  // search for a common word reads a thousand pages or more, and a listing
  // of 50,000 items the whole items table, and copying each page in from
  // the file again took a fifth of a search's time. (A memory map of the
  // file did as well for searches, but an export that read every text then
  // counted the whole file in the program's memory.)
  readDb_->exec("PRAGMA cache_size=-65536;");
  installReaderRanking();
  // Reads of one key's rows, made a few at a time by the window, each under
  // a millisecond: on the read connection they waited for whatever search or
  // listing held it (100 ms and more at 50,000 items).
  lookupDb_ = std::make_unique<Database>(db_.path(), false, false);
  lookupDb_->exec("PRAGMA query_only=ON;");
  opening_.probe.reset();
  if (readOnlyReason_) return;
  checkpointer_ =
      std::make_unique<WalCheckpointer>(db_, std::vector<Database*>{readDb_.get(), lookupDb_.get()});
  if (!sideTablesFilled_) filler_ = std::thread([this] { fillSideTables(); });
  // Opened: from now on the last connection to close folds the WAL in, once
  // what a WAL brought in holds has checked sound (at opening, or by check()).
  if (!opening_.walBroughtIn || opening_.checked == true)
    for (Database* connection : {&db_, readDb_.get(), lookupDb_.get()}) connection->setCheckpointOnClose(true);
}

Catalog::~Catalog() {
  {
    std::lock_guard guard(stopLock_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (filler_.joinable()) filler_.join();
}

void Catalog::fillSideTables() {
  // True once the catalog is closing, after waiting at most for the pause.
  auto closedWithin = [this](std::chrono::steady_clock::duration pause) {
    std::unique_lock guard(stopLock_);
    return stopped_.wait_for(guard, pause, [this] { return stopping_; });
  };
  // A catalog opened only for a moment (a backup's copy, a restore's check)
  // closes before this starts, and is left as it is.
  if (closedWithin(kFillDelay)) return;
  // Any failure leaves the catalog as it was, read as before, and the work
  // to the next opening.
  try {
    // Writes keep the rows of every item they touch in step meanwhile; this
    // writes those of every item, the touched ones again as they are.
    for (std::int64_t last = 0;;) {
      if (readOnlyReason()) return;  // found damaged meanwhile
      const auto began = std::chrono::steady_clock::now();
      const bool more = db_.transaction([this, &last] {
        auto rows = db_.query("SELECT id FROM items WHERE id > ? ORDER BY id LIMIT ?", {last, kItemsPerFillStep});
        if (rows.empty()) return false;
        const std::int64_t to = rows.back().int64("id");
        db_.run(kFillNames, {last + 1, to});
        db_.run(kFillUncertain, {last + 1, to});
        last = to;
        return true;
      });
      if (!more) {
        db_.transaction([this] { db_.exec("PRAGMA user_version=" + std::to_string(kSideTablesFilled)); });
        sideTablesFilled_ = true;
        return;
      }
      // The connection's lock lets in whoever asks first once it is free:
      // steps back to back would keep a save waiting for several of them
      // (190 ms seen at 50,000 items). A pause as long as the step lets the
      // writes waiting meanwhile go first.
      if (closedWithin(std::max<std::chrono::steady_clock::duration>(
              std::chrono::steady_clock::now() - began, kLeastFillPause)))
        return;
    }
  } catch (const std::exception&) {
  }
}

void Catalog::migrate() {
  db_.exec(kSchemaMain);
  db_.exec(kSchemaTranslations);
  try {
    db_.exec(kSchemaUnreadPieces);
  } catch (const std::exception&) {
    if (!readOnlyReason_) throw;  // read-only: nothing can be marked in it anyway
  }
  hasUnreadPieces_ = !db_.query("SELECT 1 FROM sqlite_master WHERE name='unread_pieces'").empty();
  bool hasUncertain = false;
  for (const Row& row : db_.query("PRAGMA table_info(transcriptions)")) {
    if (text::lowercased(row.str("name")) == "uncertain") hasUncertain = true;
  }
  if (!hasUncertain) db_.exec("ALTER TABLE transcriptions ADD COLUMN uncertain TEXT NOT NULL DEFAULT ''");

  // Full-text rows are kept under the item's id as their row id, so that one
  // item's row is found through the row id; an item_id lookup in FTS5 scans
  // the whole table. A file written otherwise gets its index rebuilt once.
  // The check reads every page of both content tables (about a second cold at
  // 50,000 items), so a file that passed it is marked with user_version 1 and
  // not checked again; the catalog itself only ever writes rows under their
  // item's id.
  if (db_.query("PRAGMA user_version").front().int64("user_version") < kFullTextUnderItemIds) {
    const bool misplaced =
        !db_.query("SELECT 1 FROM fts_content WHERE id IS NOT c0 LIMIT 1").empty() ||
        !db_.query("SELECT 1 FROM translations_fts_content WHERE id IS NOT c0 LIMIT 1").empty();
    db_.transaction([this, misplaced] {
      if (misplaced) rebuildFullText();
      db_.exec("PRAGMA user_version=" + std::to_string(kFullTextUnderItemIds));
    });
  }

  // A catalog without items is brought up to date at once; one with items
  // after opening (fillSideTables()), which would otherwise take a second or
  // two at 50,000 items.
  if (db_.query("PRAGMA user_version").front().int64("user_version") < kSideTablesFilled &&
      db_.query("SELECT 1 FROM items LIMIT 1").empty()) {
    db_.transaction([this] {
      db_.exec("DELETE FROM item_names; DELETE FROM uncertain_items;");
      db_.exec("PRAGMA user_version=" + std::to_string(kSideTablesFilled));
    });
  }
  sideTablesFilled_ =
      db_.query("PRAGMA user_version").front().int64("user_version") >= kSideTablesFilled;
}

Database& Catalog::reader() { return reader(*readDb_); }

Database& Catalog::reader(Database& otherwise) {
  if (txThread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return db_;
  return otherwise;
}

std::optional<std::string> Catalog::lastError() const {
  std::lock_guard guard(errorLock_);
  return lastError_;
}

namespace {
thread_local Catalog::ThreadFailures threadFailures;
thread_local bool syncedWrites = false;
}  // namespace

Catalog::SyncedWrites::SyncedWrites() : before_(syncedWrites) { syncedWrites = true; }
Catalog::SyncedWrites::~SyncedWrites() { syncedWrites = before_; }
bool Catalog::SyncedWrites::active() { return syncedWrites; }

// SQLite refuses to change synchronous inside a transaction: it is set before
// BEGIN (or the one statement) and set back after its end, all under the
// writer's lock, so that no other thread's commit is synced or left unsynced
// by it.
class Catalog::CommitScope {
 public:
  explicit CommitScope(Database& db) : db_(db), guard_(db.lock()) {
    if (!syncedWrites || !db_.handle() || !sqlite3_get_autocommit(db_.handle())) return;
    db_.exec("PRAGMA synchronous=FULL");
    synced_ = true;
  }
  ~CommitScope() {
    if (!synced_) return;
    try {
      db_.exec("PRAGMA synchronous=NORMAL");
    } catch (...) {
      // Left synced: slower, never less safe.
    }
  }
  CommitScope(const CommitScope&) = delete;
  CommitScope& operator=(const CommitScope&) = delete;

 private:
  Database& db_;
  std::lock_guard<ConnectionLock> guard_;
  bool synced_ = false;
};

Catalog::ThreadFailures Catalog::failuresOnThisThread() { return threadFailures; }

void Catalog::recordError(const std::string& message) {
  ++threadFailures.count;
  threadFailures.last = message;
  std::lock_guard guard(errorLock_);
  lastError_ = message;
}

std::optional<std::string> Catalog::readOnlyReason() const {
  std::lock_guard guard(errorLock_);
  return readOnlyReason_;
}

bool Catalog::refused() {
  std::optional<std::string> reason = readOnlyReason();
  if (!reason) return false;
  // Counted like any failed write, so that the caller learns it did not land.
  recordError(*reason);
  return true;
}

bool Catalog::check(const std::function<bool()>& stopped, std::string* failure) {
  bool sound = true;
  // Checked whole already at opening, with the WAL a crash left.
  if (opening_.checked) {
    sound = *opening_.checked;
  } else {
    try {
      Database checker(db_.path(), /*readOnly=*/true);
      if (stopped) {
        std::lock_guard guard(checker.lock());
        sqlite3_progress_handler(
            checker.handle(), 10000,
            [](void* asked) { return (*static_cast<const std::function<bool()>*>(asked))() ? 1 : 0; },
            const_cast<std::function<bool()>*>(&stopped));
      }
      try {
        const std::vector<Row> rows = checker.query("PRAGMA quick_check");
        sound = rows.size() == 1 && rows.front().str("quick_check") == "ok";
      } catch (const SQLError& error) {
        if (stopped && stopped()) return true;
        // Only SQLite's own word for damage is taken for damage; a disk that
        // gives read errors or a file another program holds says nothing of it.
        const int code = checker.errorCode();
        if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) throw;
        sound = false;
      }
    } catch (const std::exception& error) {
      if (failure) *failure = error.what();
      recordError(error.what());
      return false;
    }
  }
  // What checked damaged is never folded into the file by a close.
  if (sound && opening_.walBroughtIn && !readOnlyReason()) {
    for (Database* connection : {&db_, readDb_.get(), lookupDb_.get()}) connection->setCheckpointOnClose(true);
  } else if (!sound) {
    for (Database* connection : {&db_, readDb_.get(), lookupDb_.get()}) connection->setCheckpointOnClose(false);
  }
  if (sound) return true;
  std::lock_guard guard(errorLock_);
  readOnlyReason_ = "database disk image is malformed";
  return false;
}

int Catalog::removeLeftoverCopies() {
  if (readOnlyReason()) return 0;
  const std::filesystem::path folder = std::filesystem::path(filePath_).parent_path();
  std::error_code error;
  int removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.empty() ? "." : folder, error)) {
    const std::string name = entry.path().filename().string();
    struct stat info {};
    if (!keptCopyName(name) || ::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid())
      continue;
    // Only a folder holding nothing but what such an opening put in it, and
    // the whole copy: a WAL without its file holds changes the catalog may
    // lack (a put-back cut short), and stays.
    bool ours = true;
    bool whole = false;
    for (const auto& inside : std::filesystem::directory_iterator(entry.path(), error)) {
      const std::string file = inside.path().filename().string();
      ours = ours && (file == "catalog" || file == "catalog-wal" || file == "catalog-shm") &&
             inside.is_regular_file(error) && !inside.is_symlink(error);
      whole = whole || file == "catalog";
    }
    if (!ours || !whole || error) {
      error.clear();
      continue;
    }
    for (const char* file : {"catalog", "catalog-wal", "catalog-shm"}) std::filesystem::remove(entry.path() / file, error);
    if (std::filesystem::remove(entry.path(), error)) ++removed;
    error.clear();
  }
  if (removed > 0) syncToDisk(folder.empty() ? "." : folder.string());
  return removed;
}

std::vector<Row> Catalog::q(const std::string& sql, const std::vector<SQLValue>& params) {
  return read(*readDb_, sql, params);
}

std::vector<Row> Catalog::lookup(const std::string& sql, const std::vector<SQLValue>& params) {
  return read(*lookupDb_, sql, params);
}

std::vector<Row> Catalog::read(Database& otherwise, const std::string& sql, const std::vector<SQLValue>& params) {
  try {
    return reader(otherwise).query(sql, params);
  } catch (const std::exception& e) {
    recordError(e.what());
    return {};
  }
}

std::int64_t Catalog::x(const std::string& sql, const std::vector<SQLValue>& params) {
  if (refused()) return 0;
  try {
    const CommitScope commit(db_);
    return db_.run(sql, params);
  } catch (const std::exception& e) {
    recordError(e.what());
    return 0;
  }
}

bool Catalog::tx(const std::function<void()>& body) {
  if (refused()) return false;
  std::optional<CommitScope> commit;
  try {
    commit.emplace(db_);
    db_.exec("BEGIN IMMEDIATE");
  } catch (const std::exception& e) {
    recordError(e.what());
    return false;
  }
  // Reads of the body (getItem() in removeItems(), say) must see its own
  // uncommitted changes, so they go to the writer while this thread is here.
  // A nested tx() on the same thread fails at its BEGIN and never gets here.
  txThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  struct Leave {
    std::atomic<std::thread::id>& thread;
    ~Leave() { thread.store(std::thread::id(), std::memory_order_relaxed); }
  } leave{txThread_};
  try {
    body();
    db_.exec("COMMIT");
    return true;
  } catch (const std::exception& e) {
    try {
      db_.exec("ROLLBACK");
    } catch (...) {
      // The rollback's own error is dropped: the body's error is the one that counts.
    }
    recordError(e.what());
    return false;
  }
}

void Catalog::updateFts(std::int64_t itemId) {
  // Replacing the row takes the old one out; an item that is gone takes its row with it.
  db_.run(kFillFts, {itemId, itemId});
  if (db_.changes() == 0) db_.run("DELETE FROM fts WHERE rowid=?", {itemId});
}

void Catalog::remake(const std::string& table) {
  // Made again rather than emptied: deleting every row writes a delete marker
  // for each word beside the old rows' segments, which stay in the index
  // until merges reach them, and the searches read all of it, twice the
  // index written afresh.
  const std::string made = db_.query("SELECT sql FROM sqlite_master WHERE name=?", {table}).at(0).str("sql");
  db_.exec("DROP TABLE " + table);
  db_.exec(made);
}

void Catalog::refillFts() {
  remake("fts");
  remake("translations_fts");
  db_.run(kFillFts, {kFirstId, kLastId});
  db_.run(
      "INSERT INTO translations_fts (rowid, item_id, text) SELECT item_id, item_id, text FROM "
      "translations");
}

void Catalog::updateUncertain(std::int64_t itemId) {
  db_.run("DELETE FROM uncertain_items WHERE item_id=?", {itemId});
  db_.run(kFillUncertain, {itemId, itemId});
}

void Catalog::updateNames(std::int64_t itemId) {
  db_.run(kFillNames, {itemId, itemId});
  if (db_.changes() == 0) db_.run("DELETE FROM item_names WHERE rowid=?", {itemId});
}

void Catalog::refillSideTables() {
  remake("item_names");
  db_.run(kFillNames, {kFirstId, kLastId});
  db_.run("DELETE FROM uncertain_items");
  db_.run(kFillUncertain, {kFirstId, kLastId});
}

Catalog::ItemColumns::ItemColumns(const Row& row)
    : id(row.position("id")),
      path(row.position("path")),
      fileName(row.position("file_name")),
      title(row.position("title")),
      kind(row.position("kind")),
      fileSize(row.position("file_size")),
      fileModified(row.position("file_modified")),
      added(row.position("added")),
      width(row.position("width")),
      height(row.position("height")),
      thumbPath(row.position("thumb_path")),
      sha256(row.position("sha256")),
      linkedItemId(row.position("linked_item_id")),
      ocrStatus(row.position("ocr_status")),
      favorite(row.position("favorite")),
      notes(row.position("notes")) {}

ArchiveItem Catalog::item(const Row& row) { return item(row, ItemColumns(row)); }

template <class AnyRow>
ArchiveItem Catalog::itemFrom(const AnyRow& row, const ItemColumns& at) {
  // The two times are read from the stored text in place; room holds one
  // only when it is not a text of valid UTF-8 as stored.
  std::string room;
  // Every field named, so that none is first given its default (the two
  // times would each read the clock) and then overwritten.
  return ArchiveItem{
      .id = row.int64At(at.id),
      .path = row.strAt(at.path),
      .fileName = row.strAt(at.fileName),
      .title = row.strAt(at.title),
      .kind = itemKindFromInt(row.int64At(at.kind)).value_or(ItemKind::unknown),
      .fileSize = row.int64At(at.fileSize),
      .fileModified = Stamp::date(row.strViewAt(at.fileModified, room)),
      .added = Stamp::date(row.strViewAt(at.added, room)),
      .width = static_cast<int>(row.int64At(at.width)),
      .height = static_cast<int>(row.int64At(at.height)),
      .thumbnailPath = row.optStrAt(at.thumbPath),
      .sha256 = row.strAt(at.sha256),
      .linkedItemId = row.optIntAt(at.linkedItemId),
      .ocrStatus = ocrStatusFromInt(row.int64At(at.ocrStatus)).value_or(OcrStatus::pending),
      .favorite = row.int64At(at.favorite) == 1,
      .notes = row.strAt(at.notes),
  };
}

ArchiveItem Catalog::item(const Row& row, const ItemColumns& at) { return itemFrom(row, at); }

ArchiveItem Catalog::item(const RowView& row, const ItemColumns& at) { return itemFrom(row, at); }

}  // namespace quorvel
