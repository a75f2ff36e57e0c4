#include "core/sqlite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/model_delivery.h"
#include "test_support.h"

namespace quorvel {
namespace {

class DatabaseTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  Database db{dir.file("t.db")};
  void SetUp() override { db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, v)"); }
};

TEST_F(DatabaseTest, RunReturnsLastInsertedRowIdAlsoAfterUpdate) {
  EXPECT_EQ(db.run("INSERT INTO t (name) VALUES (?)", {"a"}), 1);
  EXPECT_EQ(db.run("INSERT INTO t (name) VALUES (?)", {"b"}), 2);
  EXPECT_EQ(db.run("UPDATE t SET name = 'c' WHERE id = 1"), 2);
  EXPECT_EQ(db.changes(), 1);
}

TEST_F(DatabaseTest, QueryReturnsTypedRowsAndEmptyList) {
  EXPECT_TRUE(db.query("SELECT * FROM t").empty());
  db.run("INSERT INTO t (name, v) VALUES (?, ?)", {SQLValue::opt(std::optional<std::string>()), 2.5});
  auto rows = db.query("SELECT id, name, v FROM t WHERE id = ?", {1});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].int64("id"), 1);
  EXPECT_FALSE(rows[0].optStr("name"));
  EXPECT_EQ(rows[0].dbl("v"), 2.5);
  EXPECT_EQ(rows[0].str("v"), "2.5");
  // Of two columns of one name (a join's "a.*, b.*") the later one counts.
  rows = db.query("SELECT 1 AS n, 2 AS n, 'x' AS other");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].int64("n"), 2);
  EXPECT_EQ(rows[0].str("other"), "x");
  EXPECT_FALSE(rows[0].optInt("missing"));
}

TEST_F(DatabaseTest, ViewsReadEveryKindOfValueAsRowsDo) {
  // Texts end at a zero byte and have invalid UTF-8 replaced; a blob reads as a text.
  const std::string sql =
      "SELECT 7 AS i, '42' AS t42, '4.2' AS t4, '+5' AS tplus, ' 5' AS tspace, 4.9 AS d, -4.9 AS dn, "
      "NULL AS n, 2.0 AS two, 1e16 AS big, 'x' AS word, CAST(x'61ff62' AS TEXT) AS bad, x'3132' AS blob, "
      "CAST(x'31320033' AS TEXT) AS zero, x'' AS empty, '' AS blank, 'a' AS dup, 'b' AS dup";
  const Row row = db.query(sql).front();
  int rows = 0;
  db.eachView(sql, {}, [&](const RowView& view) {
    ++rows;
    std::vector<std::string> names = *view.names();
    names.push_back("missing");
    for (const std::string& name : names) {
      const std::size_t at = view.position(name);
      EXPECT_EQ(at, row.position(name)) << name;
      EXPECT_EQ(view.strAt(at), row.strAt(at)) << name;
      EXPECT_EQ(view.int64At(at), row.int64At(at)) << name;
      EXPECT_EQ(view.optStrAt(at), row.optStrAt(at)) << name;
      EXPECT_EQ(view.optIntAt(at), row.optIntAt(at)) << name;
      std::string room, rowRoom;
      EXPECT_EQ(view.strViewAt(at, room), row.strViewAt(at, rowRoom)) << name;
    }
    return true;
  });
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(row.str("bad"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(row.str("zero"), "12");
  EXPECT_EQ(row.str("dup"), "b");
}

TEST_F(DatabaseTest, ViewsStopWhenAskedAndFailLikeQueries) {
  for (int i = 0; i < 5; ++i) db.run("INSERT INTO t (name) VALUES (?)", {"n" + std::to_string(i)});
  const std::string sql = "SELECT id, name FROM t ORDER BY id";
  std::vector<std::int64_t> seen;
  db.eachView(sql, {}, [&](const RowView& view) {
    seen.push_back(view.int64At(0));
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
  // The statement stopped early is kept reset: its next use starts over.
  EXPECT_EQ(db.query(sql).size(), 5u);
  EXPECT_THROW(db.eachView("SELECT nothing FROM t", {}, [](const RowView&) { return true; }), SQLError);
}

TEST_F(DatabaseTest, CompileErrorNamesTheHeadOfTheStatement) {
  std::string sql = "SELECT nothing FROM nowhere WHERE " + std::string(200, 'x');
  try {
    db.query(sql);
    FAIL() << "expected an error";
  } catch (const SQLError& e) {
    std::string message = e.what();
    auto at = message.find(" in: ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(message.substr(at + 5), sql.substr(0, 120));
  }
}

TEST_F(DatabaseTest, FailedTransactionRollsBackAndRethrows) {
  EXPECT_THROW(db.transaction([&] {
    db.run("INSERT INTO t (name) VALUES ('gone')");
    throw SQLError("body failed");
  }), SQLError);
  EXPECT_TRUE(db.query("SELECT * FROM t").empty());
  int value = db.transaction([&] {
    db.run("INSERT INTO t (name) VALUES ('kept')");
    return 7;
  });
  EXPECT_EQ(value, 7);
  EXPECT_EQ(db.query("SELECT * FROM t").size(), 1u);
}

TEST_F(DatabaseTest, ClosedConnectionFails) {
  db.close();
  try {
    db.exec("SELECT 1");
    FAIL();
  } catch (const SQLError& e) {
    EXPECT_STREQ(e.what(), "closed");
  }
  try {
    db.query("SELECT 1");
    FAIL();
  } catch (const SQLError& e) {
    EXPECT_STREQ(e.what(), "closed in: SELECT 1");
  }
  EXPECT_THROW(db.transaction([] {}), SQLError);
}

TEST(DatabaseOpen, MissingFolderFailsWithSentence) {
  try {
    Database db("/nonexistent-folder/x/catalog.db");
    FAIL();
  } catch (const SQLError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Couldn't open /nonexistent-folder/x/catalog.db: ", 0), 0u);
  }
}

TEST(ConnectionLock, RecursiveAndTakenAheadOfAThreadTakingItBackToBack) {
  using namespace std::chrono_literals;
  ConnectionLock lock;
  std::atomic<bool> stop{false};
  std::atomic<long> rounds{0};
  std::thread busy([&] {
    while (!stop) {
      std::lock_guard outer(lock);
      std::lock_guard inner(lock);  // recursive
      rounds.fetch_add(1);
    }
  });
  while (rounds.load() < 100) std::this_thread::yield();
  ASSERT_TRUE(lock.lockAhead(5s));
  long seen = rounds.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rounds.load(), seen) << "the other thread got in while the lock was held";
  lock.unlock();
  while (rounds.load() < seen + 100) std::this_thread::yield();

  // A holder that keeps it too long: the wait gives up, and nothing is held.
  std::promise<void> taken, release;
  std::thread holder;
  stop = true;
  busy.join();
  holder = std::thread([&] {
    std::lock_guard guard(lock);
    taken.set_value();
    release.get_future().wait();
  });
  taken.get_future().wait();
  EXPECT_FALSE(lock.lockAhead(20ms));
  release.set_value();
  holder.join();
  EXPECT_TRUE(lock.lockAhead(1s));
  lock.unlock();
}

std::uintmax_t fileSize(const std::string& path) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// A file with one table of blobs, each commit adding about two pages to its WAL.
struct BlobFile {
  testing::TempDir dir;
  Database db{dir.file("w.db")};
  const std::string wal = dir.file("w.db") + "-wal";
  BlobFile() { db.exec("CREATE TABLE t (v BLOB)"); }
  void commit() { db.run("INSERT INTO t VALUES (randomblob(5000))"); }
};

// The writer commits on while a checkpoint is held up on the checkpointer's
// thread, and once it goes on, the WAL comes back under its bound and stays there.
TEST(WalCheckpointer, CheckpointsOffTheWriterAndKeepsTheWalBounded) {
  using namespace std::chrono_literals;
  BlobFile file;
  Database& db = file.db;
  const std::string& wal = file.wal;
  const std::uintmax_t page = 4096, frames = 50;
  const std::uintmax_t limit = 4 * frames * page;  // where a restarted WAL is cut back

  std::mutex lock;
  std::condition_variable released;
  bool hold = true;
  std::set<std::thread::id> threads;
  std::promise<void> asked;
  bool first = true;
  WalCheckpointer checkpointer(db, {}, static_cast<int>(frames), [&] {
    std::unique_lock guard(lock);
    threads.insert(std::this_thread::get_id());
    if (first) asked.set_value();
    first = false;
    released.wait(guard, [&] { return !hold; });
  });
  EXPECT_EQ(db.query("PRAGMA page_size").front().int64("page_size"), static_cast<std::int64_t>(page));

  // Commits of a few pages each go through while the first checkpoint is
  // held, and the WAL grows past eight times the threshold.
  auto commit = [&] { file.commit(); };
  auto future = asked.get_future();
  for (int i = 0; i < 1000 && fileSize(wal) <= 2 * limit; ++i) commit();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "no checkpoint was asked for";
  EXPECT_EQ(checkpointer.checkpoints(), 0);
  EXPECT_EQ(checkpointer.writerWaits(), 0);
  ASSERT_GT(fileSize(wal), 2 * limit) << "something checkpointed on the writer's thread";

  // With the thread still held (a disk too busy for it to keep up), the
  // writer goes on at its own pace only until the WAL holds twelve times the
  // threshold; each commit after that waits for the thread, at most 20 ms.
  const std::uintmax_t frame = page + 24;
  for (int i = 0; i < 1000 && fileSize(wal) < 12 * frames * frame; ++i) commit();
  ASSERT_GE(fileSize(wal), 12 * frames * frame);
  const int waitedBefore = checkpointer.writerWaits();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) commit();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4 * 18ms);
  EXPECT_EQ(checkpointer.writerWaits(), waitedBefore + 4);
  EXPECT_EQ(checkpointer.checkpoints(), 0);

  {
    std::lock_guard guard(lock);
    hold = false;
  }
  released.notify_all();
  // A stream of commits, paced like saves: without checkpoints the WAL would
  // grow to about 24 MB; with them it stays within a few times its limit,
  // even when a checkpoint's sync takes a loaded disk a good part of a second.
  auto paced = [&] {
    commit();
    std::this_thread::sleep_for(500us);
  };
  for (int i = 0; i < 20000 && fileSize(wal) > limit; ++i) paced();
  ASSERT_LE(fileSize(wal), limit) << "the WAL never started again";
  std::uintmax_t largest = 0;
  for (int i = 0; i < 3000; ++i) {
    paced();
    largest = std::max(largest, fileSize(wal));
  }
  EXPECT_LT(largest, 8 * limit);
  // Once the checkpoints have settled, the next commit starts the WAL again and cuts it back.
  for (int settled = 0, seen = -1; settled < 10; ++settled) {
    if (checkpointer.checkpoints() != seen) settled = 0;
    seen = checkpointer.checkpoints();
    std::this_thread::sleep_for(20ms);
  }
  commit();
  EXPECT_LE(fileSize(wal), limit);
  std::lock_guard guard(lock);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_FALSE(threads.count(std::this_thread::get_id()));
}

// A read on a connection the checkpointer was not given (a backup's copy)
// keeps part of the WAL from being copied for as long as it lasts: the
// checkpointer then never holds the writer for a checkpoint that cannot end,
// and once the read is over the WAL comes back under its bound.
TEST(WalCheckpointer, AReadOnAnotherConnectionNeverMakesTheWriterWait) {
  using namespace std::chrono_literals;
  BlobFile file;
  const std::string& wal = file.wal;
  const std::uintmax_t limit = 4 * 50 * 4096;
  WalCheckpointer checkpointer(file.db, {}, 50);
  auto paced = [&] {
    file.commit();
    std::this_thread::sleep_for(500us);
  };

  Database copier(file.dir.file("w.db"), /*readOnly=*/true);
  copier.exec("BEGIN");
  copier.query("SELECT count(*) FROM t");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) paced();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(fileSize(wal), 2 * limit);
  EXPECT_GT(checkpointer.checkpoints(), 0);
  EXPECT_EQ(checkpointer.heldCheckpoints(), 0);
  // Past twelve times the threshold each commit waits for a checkpoint, and
  // those end at once: had the commits waited their 20 ms, this took far longer.
  EXPECT_GT(checkpointer.writerWaits(), 100);
  EXPECT_LT(took, checkpointer.writerWaits() * 5ms);

  copier.exec("COMMIT");
  for (int i = 0; i < 20000 && fileSize(wal) > limit; ++i) paced();
  EXPECT_LE(fileSize(wal), limit) << "the WAL never started again";
}

// Another program that opens and closes the file while the writer commits
// (a sync or backup program, the sqlite3 tool) loses none of the commits: the
// checkpointer's work before a checkpoint that holds the locks never drops
// the locks that tell that program the file is in use.
TEST(WalCheckpointer, AnotherProgramOpeningTheFileLosesNoCommit) {
  using namespace std::chrono_literals;
  BlobFile file;
  const std::string path = file.dir.file("w.db");
  const std::string peek = std::string(QUORVEL_TOOLS_DIR) + "/catalog-peek";
  Database reader(path);
  WalCheckpointer checkpointer(file.db, {&reader}, 10);
  // A read held open keeps the WAL from being copied, so it grows past the
  // point where the checkpointer goes for the locks.
  reader.exec("BEGIN");
  reader.query("SELECT count(*) FROM t");
  for (int i = 0; i < 60; ++i) file.commit();
  for (int settled = 0, seen = -1; settled < 10; ++settled) {
    if (checkpointer.checkpoints() != seen) settled = 0;
    seen = checkpointer.checkpoints();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(checkpointer.checkpoints(), 3);
  reader.exec("COMMIT");

  EXPECT_EQ(Shell::run(peek, {path, "t"}), "60\n");
  for (int i = 0; i < 10; ++i) file.commit();
  EXPECT_EQ(Shell::run(peek, {path, "t"}), "70\n");
  EXPECT_EQ(Database(path).query("SELECT count(*) AS n FROM t").front().int64("n"), 70);
}

TEST(Row, AccessorConversions) {
  const Row row{{"i", SQLValue(7)}, {"t42", SQLValue("42")}, {"t4.2", SQLValue("4.2")},
                 {"tplus", SQLValue("+5")}, {"d", SQLValue(4.9)}, {"dn", SQLValue(-4.9)},
                 {"n", SQLValue()}, {"two", SQLValue(2.0)}, {"big", SQLValue(1e16)}, {"word", SQLValue("x")}};
  EXPECT_EQ(row.int64("t42"), 42);
  EXPECT_EQ(row.int64("t4.2"), 0);
  EXPECT_EQ(row.int64("tplus"), 5);
  EXPECT_EQ(row.int64("d"), 4);
  EXPECT_EQ(row.int64("dn"), -4);
  EXPECT_FALSE(row.optInt("missing"));
  EXPECT_FALSE(row.optInt("n"));
  EXPECT_EQ(row.optInt("word"), 0);
  EXPECT_EQ(row.optDouble("word"), 0.0);
  EXPECT_EQ(row.str("i"), "7");
  EXPECT_EQ(row.str("n"), "");
  EXPECT_EQ(row.str("two"), "2.0");
  EXPECT_EQ(row.str("big"), "1e+16");
  EXPECT_FALSE(row.optStr("i"));
}

}  // namespace
}  // namespace quorvel
