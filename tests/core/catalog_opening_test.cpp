// Opening the catalog on the states a crash, a full disk, a stray file or a
// read-only run leave behind: it always opens, with every scan in it, and
// read-only with its reason while it must be.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/catalog.h"
#include "small_disk.h"
#include "test_support.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

ArchiveItem scanAt(const std::string& path) {
  ArchiveItem scan;
  scan.path = path;
  scan.fileName = fs::path(path).filename().string();
  return scan;
}

// Adds count scans, each with a text of about textBytes.
void addScans(Catalog& catalog, int from, int count, std::size_t textBytes = 0) {
  for (int i = from; i < from + count; ++i) {
    const std::int64_t id = catalog.addItem(scanAt("/scans/" + std::to_string(i) + ".png"));
    ASSERT_GT(id, 0) << catalog.lastError().value_or("");
    if (textBytes > 0) catalog.saveCorrectedText(id, std::string(textBytes, static_cast<char>('a' + i % 26)));
  }
}

// The files of a catalog as a program that ended without closing it leaves
// them: catalog.db with its checkpointed scans, the WAL with the later ones
// and the shared-memory file, copied to `to` while the catalog is open.
void leaveCrashed(const std::string& folder, const std::string& to, int checkpointed, int inWal,
                  std::size_t textBytes = 0) {
  const std::string path = folder + "/catalog.db";
  {
    Catalog catalog(path);
    addScans(catalog, 0, checkpointed, textBytes);
  }
  Catalog catalog(path);
  addScans(catalog, checkpointed, inWal);
  ASSERT_GT(fs::file_size(path + "-wal"), 0u);
  fs::create_directories(to);
  for (const char* ending : {"", "-wal", "-shm"})
    fs::copy_file(path + ending, to + "/catalog.db" + ending, fs::copy_options::overwrite_existing);
}

int keptCopies(const std::string& folder) {
  int found = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().find("kept") != std::string::npos) ++found;
  return found;
}

ino_t inodeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// After a crash the catalog's own WAL is brought in where it lies, with no
// copy of the catalog made: every scan of both files is there, nothing is set
// aside and no hidden copy is left.
TEST(CatalogOpening, ACrashedCatalogOpensWithItsOwnWalInPlace) {
  testing::TempDir dir;
  leaveCrashed(dir.file("live"), dir.file("crashed"), 20, 10);
  const std::string path = dir.file("crashed/catalog.db");
  const ino_t file = inodeOf(path);
  {
    Catalog catalog(path);
    EXPECT_EQ(catalog.allItems().size(), 30u);
    EXPECT_FALSE(catalog.readOnlyReason());
    EXPECT_FALSE(catalog.setAsideWal());
    EXPECT_GT(catalog.addItem(scanAt("/scans/after.png")), 0);
  }
  EXPECT_EQ(inodeOf(path), file);
  EXPECT_EQ(keptCopies(dir.file("crashed")), 0);
  EXPECT_EQ(Catalog(path).allItems().size(), 31u);
}

// An opening that fails once SQLite has brought the WAL in changes nothing:
// its connections do not fold the WAL into the file as they close, so the
// file and its WAL stay the very same files with the same bytes, and a later
// opening that succeeds finds every scan.
TEST(CatalogOpening, AFailedOpeningLeavesTheFileAndItsWalAsTheyWere) {
  testing::TempDir dir;
  const std::string live = dir.file("live/catalog.db");
  {
    Catalog catalog(live);
    addScans(catalog, 0, 12);
  }
  {
    Catalog catalog(live);
    addScans(catalog, 12, 3);
    // A table where the schema step makes an index: the opening fails there.
    catalog.db().exec("DROP INDEX ix_dates_value; CREATE TABLE ix_dates_value (x)");
    fs::create_directories(dir.file("crashed"));
    for (const char* ending : {"", "-wal", "-shm"})
      fs::copy_file(live + ending, dir.file("crashed/catalog.db") + ending);
  }
  const std::string path = dir.file("crashed/catalog.db");
  const std::string file = testing::readFile(path), wal = testing::readFile(path + "-wal");
  const ino_t fileInode = inodeOf(path), walInode = inodeOf(path + "-wal");

  EXPECT_THROW(Catalog{path}, SQLError);
  EXPECT_TRUE(testing::readFile(path) == file);
  EXPECT_TRUE(testing::readFile(path + "-wal") == wal);
  EXPECT_EQ(inodeOf(path), fileInode);
  EXPECT_EQ(inodeOf(path + "-wal"), walInode);
  EXPECT_EQ(keptCopies(dir.file("crashed")), 0);

  Database(path).exec("DROP TABLE ix_dates_value");
  EXPECT_EQ(Catalog(path).allItems().size(), 15u);
}

// What SQLite would bring in from a WAL that is not the catalog's own is set
// aside under a name that says so, with its bytes, and the catalog opens
// without it; the next opening finds nothing to set aside. A WAL SQLite
// itself reads as holding nothing (another header, a restart cut short
// before its first frame) is left to SQLite and told of as nothing.
TEST(CatalogOpening, AWalThatIsNotItsOwnIsSetAsideAndTheCatalogOpens) {
  struct Case {
    const char* what;
    const char* otherSchema;  // the database whose WAL is put beside the catalog
    std::function<void(std::string&)> change;  // then made to the WAL's bytes
    bool setAside;
  };
  const std::vector<Case> cases = {
      {"another database's", "CREATE TABLE other (a, b); INSERT INTO other VALUES (1, 2)", {}, true},
      {"another database's with an items table", "CREATE TABLE items (x); INSERT INTO items VALUES (1)", {}, true},
      {"other page size",
       "PRAGMA journal_mode=DELETE; PRAGMA page_size=1024; VACUUM; PRAGMA journal_mode=WAL; "
       "CREATE TABLE items (path, sha256)",
       {}, true},
      {"broken header checksum", "CREATE TABLE items (path, sha256)", [](std::string& wal) { wal[25] ^= 0x55; }, false},
      {"a restart cut short: first frame of other salts", "CREATE TABLE items (path, sha256)",
       [](std::string& wal) { wal[32 + 9] ^= 0x55; }, false},
      {"not a WAL", nullptr, [](std::string& wal) { wal = std::string(5000, 'w'); }, false},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.file("catalog.db");
    {
      Catalog catalog(path);
      addScans(catalog, 0, 29);
    }
    std::string wal = "x";
    if (c.otherSchema) {
      Database other(dir.file("other.db"));
      other.exec(c.otherSchema);
      wal = testing::readFile(dir.file("other.db-wal"));
      ASSERT_GT(wal.size(), 32u) << c.what;
    }
    if (c.change) c.change(wal);
    testing::writeFile(path + "-wal", wal);

    std::string setAside;
    {
      Catalog catalog(path);
      EXPECT_EQ(catalog.allItems().size(), 29u) << c.what;
      EXPECT_FALSE(catalog.readOnlyReason()) << c.what;
      EXPECT_TRUE(catalog.check()) << c.what;
      ASSERT_EQ(catalog.setAsideWal().has_value(), c.setAside) << c.what;
      if (c.setAside) {
        setAside = *catalog.setAsideWal();
        EXPECT_EQ(fs::path(setAside).parent_path(), dir.path()) << c.what;
        EXPECT_EQ(fs::path(setAside).filename().string().rfind("catalog.db-wal.set-aside-", 0), 0u) << setAside;
      }
      EXPECT_GT(catalog.addItem(scanAt("/scans/after.png")), 0) << c.what;
    }
    if (c.setAside) {
      EXPECT_TRUE(testing::readFile(setAside) == wal) << c.what;
    }
    EXPECT_EQ(keptCopies(dir.path()), 0) << c.what;
    Catalog again(path);
    EXPECT_FALSE(again.setAsideWal()) << c.what;
    EXPECT_EQ(again.allItems().size(), 30u) << c.what;
    EXPECT_TRUE(again.check()) << c.what;
  }
}

// A catalog.db copied back from an older copy, with the WAL of the newer
// one still beside it: SQLite would apply that WAL, and the catalog seen
// through it is damaged while the file alone is whole. The WAL is set aside,
// every scan of the copy is there, and the file checks sound after the
// catalog is closed, as it did before. Set-aside WALs are bounded: the
// latest few are kept.
TEST(CatalogOpening, TheWalOfAnotherCopyOfTheCatalogIsSetAsideAndNothingIsFoldedIn) {
  testing::TempDir dir;
  const std::string live = dir.file("live/catalog.db"), path = dir.file("catalog.db");
  {
    Catalog catalog(live);
    addScans(catalog, 0, 40, 300);
  }
  fs::copy_file(live, dir.file("older.db"));
  {
    Catalog catalog(live);
    addScans(catalog, 40, 400, 900);
  }
  Catalog newer(live);  // left open: its WAL holds the last commits
  addScans(newer, 440, 60, 900);
  const std::string wal = testing::readFile(live + "-wal");
  ASSERT_GT(wal.size(), 32u);
  const auto fileChecksSound = [&] {
    Database alone("file:" + path + "?immutable=1", false, false);
    return alone.query("PRAGMA quick_check").front().str("quick_check") == "ok";
  };
  for (std::size_t round = 0; round < Catalog::kKeptSetAsideWals + 2; ++round) {
    SCOPED_TRACE(round);
    fs::copy_file(dir.file("older.db"), path, fs::copy_options::overwrite_existing);
    testing::writeFile(path + "-wal", wal);
    fs::remove(path + "-shm");
    ASSERT_TRUE(fileChecksSound());
    {
      Catalog catalog(path);
      ASSERT_TRUE(catalog.setAsideWal());
      EXPECT_FALSE(catalog.readOnlyReason());
      EXPECT_TRUE(catalog.check());
      EXPECT_EQ(catalog.allItems().size(), 40u);
      EXPECT_TRUE(testing::readFile(*catalog.setAsideWal()) == wal);
    }
    EXPECT_TRUE(fileChecksSound());
    std::size_t setAside = 0;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      setAside += entry.path().filename().string().rfind("catalog.db-wal.set-aside-", 0) == 0;
    EXPECT_EQ(setAside, std::min(round + 1, Catalog::kKeptSetAsideWals));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // another second, another name
  }
}

// Damaged with its WAL and without it: the catalog opens as it is, refuses
// every write, and nothing of the WAL is folded into the file on closing.
TEST(CatalogOpening, ACatalogDamagedEitherWayKeepsItsWalAndWritesNothing) {
  testing::TempDir dir;
  const std::string path = dir.file("crashed/catalog.db");
  leaveCrashed(dir.file("live"), dir.file("crashed"), 200, 30, 900);
  {
    // A page in the middle of the file overwritten.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(fs::file_size(path) / 2 / 4096 * 4096));
    file << std::string(4096, '\x5a');
  }
  const std::string before = testing::readFile(path), wal = testing::readFile(path + "-wal");
  {
    Catalog catalog(path);
    EXPECT_EQ(catalog.readOnlyReason(), "database disk image is malformed");
    EXPECT_FALSE(catalog.check());
    EXPECT_FALSE(catalog.setAsideWal());
    EXPECT_EQ(catalog.addItem(scanAt("/scans/new.png")), 0);
  }
  EXPECT_TRUE(testing::readFile(path) == before);
  EXPECT_TRUE(testing::readFile(path + "-wal") == wal);
}

// An earlier version's opening cut short while putting its whole copy back
// left the WAL, with commits the catalog lacks, in its hidden folder: the
// WAL goes back beside the file and every scan is there. Where the file has
// a WAL of its own since, the folder is kept and listed; a whole copy is
// removed once the catalog checked sound, a lone WAL never.
TEST(CatalogOpening, AnInterruptedPutBackOfAnEarlierVersionIsFinishedOrKept) {
  for (const bool ownWalSince : {false, true}) {
    SCOPED_TRACE(ownWalSince);
    testing::TempDir dir;
    leaveCrashed(dir.file("live"), dir.file("crashed"), 30, 25);
    const std::string path = dir.file("catalog.db"), kept = dir.file(".catalog-kept-Q7x2Lm");
    fs::copy_file(dir.file("crashed/catalog.db"), path);
    if (ownWalSince) {
      // Opened and written since, and left with a WAL of its own.
      const std::string since = dir.file("since/catalog.db");
      fs::create_directories(dir.file("since"));
      fs::copy_file(path, since);
      Catalog catalog(since);
      addScans(catalog, 500, 1);
      for (const char* ending : {"", "-wal", "-shm"})
        fs::copy_file(since + ending, path + ending, fs::copy_options::overwrite_existing);
    }
    fs::create_directories(kept);
    fs::copy_file(dir.file("crashed/catalog.db-wal"), kept + "/catalog-wal");
    fs::copy_file(dir.file("crashed/catalog.db-shm"), kept + "/catalog-shm");
    Catalog catalog(path);
    EXPECT_TRUE(catalog.check());
    EXPECT_EQ(catalog.removeLeftoverCopies(), 0);
    if (!ownWalSince) {
      EXPECT_EQ(catalog.allItems().size(), 55u);
      EXPECT_TRUE(catalog.keptChanges().empty());
      EXPECT_FALSE(fs::exists(kept));
    } else {
      EXPECT_EQ(catalog.allItems().size(), 31u);
      EXPECT_EQ(catalog.keptChanges(), std::vector<std::string>{kept});
      EXPECT_TRUE(fs::exists(kept + "/catalog-wal"));
    }
  }
}

// On a full disk, after a clean quit and after a crash with less room than
// the catalog takes, the archive opens with every scan, read-only with the
// disk's reason and without writing a byte; with room again it opens
// writable. The catalogs are made elsewhere and copied to the small disk:
// while scans are added the WAL may grow past what it holds, as far as its
// checkpoints fall behind.
TEST(CatalogOpening, AFullDiskOpensTheWholeCatalogReadOnlyUntilThereIsRoom) {
  testing::SmallDisk disk(24 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  testing::TempDir dir;
  for (const bool crashed : {false, true}) {
    const std::string folder = disk.file(crashed ? "crashed" : "clean");
    const std::string path = folder + "/catalog.db";
    if (crashed) {
      leaveCrashed(dir.file("live"), folder, 400, 25, 2500);
    } else {
      {
        Catalog catalog(dir.file("closed/catalog.db"));
        addScans(catalog, 0, 425, 2500);
      }
      fs::copy(dir.file("closed"), folder);
    }
    ASSERT_GT(fs::file_size(path), 1u << 20);
    disk.fill();
    const std::string wal = crashed ? testing::readFile(path + "-wal") : std::string();
    {
      Catalog catalog(path);
      EXPECT_EQ(catalog.readOnlyReason(), "database or disk is full") << crashed;
      EXPECT_EQ(catalog.allItems().size(), 425u) << crashed;
      EXPECT_EQ(catalog.search("424.png", 5).size(), 1u);
      EXPECT_EQ(catalog.addItem(scanAt("/scans/new.png")), 0);
      EXPECT_EQ(catalog.lastError(), "database or disk is full");
    }
    EXPECT_EQ(keptCopies(folder), 0);
    if (crashed) {
      EXPECT_TRUE(testing::readFile(path + "-wal") == wal);
    }
    fs::remove(disk.file(".filler"));
    Catalog catalog(path);
    EXPECT_FALSE(catalog.readOnlyReason()) << crashed;
    EXPECT_GT(catalog.addItem(scanAt("/scans/new.png")), 0) << crashed;
    EXPECT_EQ(catalog.allItems().size(), 426u) << crashed;
    fs::remove_all(folder);
  }
}

// On a read-only disk a catalog left with its WAL after a crash opens
// read-only with the disk's reason and every scan of both files.
TEST(CatalogOpening, ACrashedCatalogOnAReadOnlyDiskOpensReadOnlyWithItsWal) {
  if (::geteuid() != 0) GTEST_SKIP() << "a read-only mount needs root";
  testing::TempDir dir;
  const std::string folder = dir.file("archive"), mounted = dir.file("disk");
  leaveCrashed(dir.file("live"), folder, 12, 6);
  std::optional<testing::ReadOnlyMount> mount(std::in_place, folder, mounted);
  ASSERT_TRUE(mount->mounted()) << mount->whyNot();

  {
    Catalog catalog(mounted + "/catalog.db");
    EXPECT_EQ(catalog.readOnlyReason(), "Read-only file system");
    EXPECT_EQ(catalog.allItems().size(), 18u);
    EXPECT_TRUE(catalog.check());
    EXPECT_FALSE(catalog.walLeftUnread());
  }
  // Without the shared-memory file the WAL cannot be read on a disk that
  // takes no writes: the file alone opens, and the catalog says so.
  mount.reset();
  fs::remove(folder + "/catalog.db-shm");
  mount.emplace(folder, mounted);
  ASSERT_TRUE(mount->mounted()) << mount->whyNot();
  Catalog alone(mounted + "/catalog.db");
  EXPECT_EQ(alone.readOnlyReason(), "Read-only file system");
  EXPECT_LT(alone.allItems().size(), 18u);
  EXPECT_TRUE(alone.walLeftUnread());
}

// The hidden whole copies an interrupted opening of earlier versions left
// are removed, and only those: a folder of another name or holding anything
// else stays, and a catalog that cannot be written removes none.
TEST(CatalogOpening, LeftoverCopiesOfEarlierOpeningsAreRemoved) {
  testing::TempDir dir;
  const std::string path = dir.file("catalog.db");
  Catalog catalog(path);
  addScans(catalog, 0, 3);
  for (const char* folder : {".catalog-kept-Ab3xQ9", ".catalog-kept-ZZZZZZ"}) {
    testing::writeFile(dir.file(folder) + "/catalog", "a whole copy");
    testing::writeFile(dir.file(folder) + "/catalog-wal", "its wal");
  }
  testing::writeFile(dir.file(".catalog-kept-Ab3xQ") + "/catalog", "another name");
  testing::writeFile(dir.file(".catalog-kept-Mine12") + "/catalog", "a copy");
  testing::writeFile(dir.file(".catalog-kept-Mine12") + "/letter.txt", "something else");
  fs::create_symlink(dir.path(), dir.file(".catalog-kept-Link12"));

  EXPECT_EQ(catalog.removeLeftoverCopies(), 2);
  EXPECT_FALSE(fs::exists(dir.file(".catalog-kept-Ab3xQ9")));
  EXPECT_FALSE(fs::exists(dir.file(".catalog-kept-ZZZZZZ")));
  EXPECT_TRUE(fs::exists(dir.file(".catalog-kept-Ab3xQ/catalog")));
  EXPECT_TRUE(fs::exists(dir.file(".catalog-kept-Mine12/catalog")));
  EXPECT_TRUE(fs::exists(dir.file(".catalog-kept-Mine12/letter.txt")));
  EXPECT_TRUE(fs::is_symlink(dir.file(".catalog-kept-Link12")));
  EXPECT_EQ(catalog.allItems().size(), 3u);
}

// Only SQLite's word for damage is taken for damage: a check that cannot
// read the file says why, and writes go on.
TEST(CatalogOpening, ACheckThatCannotReadTheFileIsNoWordOnDamage) {
  testing::TempDir dir;
  const std::string path = dir.file("catalog.db");
  Catalog catalog(path);
  addScans(catalog, 0, 3);
  fs::rename(path, dir.file("elsewhere.db"));
  std::string failure;
  EXPECT_FALSE(catalog.check({}, &failure));
  EXPECT_NE(failure.find("unable to open"), std::string::npos) << failure;
  EXPECT_FALSE(catalog.readOnlyReason());
  fs::rename(dir.file("elsewhere.db"), path);
  EXPECT_TRUE(catalog.check({}, &failure));
  EXPECT_GT(catalog.addItem(scanAt("/scans/more.png")), 0);
}

// A run on a write-protected catalog.db leaves no file beside it that a
// later run cannot use; side files of this user's that an earlier run left
// write-protected are mended at opening; a folder where no side file can be
// made, and a side file of another user's, are named as what is at fault. Run as an ordinary user (root ignores file modes).
TEST(CatalogOpening, AWriteProtectedRunLeavesNothingALaterRunCannotUse) {
  if (const char* subject = testing::testSubject()) {
    const std::string given(subject);
    const std::string step = given.substr(0, given.find(':')), path = given.substr(given.find(':') + 1);
    Catalog catalog(path);
    if (step == "protected") {
      EXPECT_EQ(catalog.readOnlyReason(), "attempt to write a readonly database");
      EXPECT_EQ(catalog.allItems().size(), 8u);
    } else if (step == "folder") {
      EXPECT_EQ(catalog.readOnlyReason(), "the folder " + fs::path(path).parent_path().string() +
                                              " is write-protected, so nothing can be saved in it");
      EXPECT_EQ(catalog.allItems().size(), 10u);
    } else if (step == "foreign") {
      EXPECT_EQ(catalog.readOnlyReason(), "catalog.db-wal is write-protected, so nothing can be saved to it");
      EXPECT_EQ(catalog.allItems().size(), 11u);
    } else {
      EXPECT_FALSE(catalog.readOnlyReason());
      EXPECT_GT(catalog.addItem(scanAt("/scans/" + step + ".png")), 0) << catalog.lastError().value_or("");
    }
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "other users' files need root";
  testing::TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  const std::string folder = dir.file("archive"), path = folder + "/catalog.db";
  leaveCrashed(dir.file("live"), folder, 5, 3);
  const auto own = [&](const std::string& file, fs::perms modes) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    fs::permissions(file, modes);
  };
  const fs::perms readable = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
  const fs::perms writable = readable | fs::perms::owner_write;
  own(folder, fs::perms::owner_all);
  own(path + "-wal", writable);
  own(path + "-shm", writable);

  // Without a WAL: read-only, and nothing made beside it.
  {
    Catalog settle(path);  // folds the WAL in, as a clean quit does
  }
  ASSERT_FALSE(fs::exists(path + "-wal"));
  own(path, readable);
  EXPECT_TRUE(testing::runAsOrdinaryUser("protected:" + path));
  EXPECT_FALSE(fs::exists(path + "-wal"));
  EXPECT_FALSE(fs::exists(path + "-shm"));
  own(path, writable);
  EXPECT_TRUE(testing::runAsOrdinaryUser("writable:" + path));

  // Side files an earlier version left at the write-protected file's modes.
  for (const char* ending : {"-wal", "-shm"}) {
    testing::writeFile(path + ending, "");
    own(path + ending, readable);
  }
  EXPECT_TRUE(testing::runAsOrdinaryUser("mended:" + path));
  EXPECT_EQ(Catalog(path).allItems().size(), 10u);

  // A folder this user may not write, where SQLite could make no side file.
  ASSERT_FALSE(fs::exists(path + "-wal"));
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(testing::runAsOrdinaryUser("folder:" + path));
  EXPECT_FALSE(fs::exists(path + "-wal"));
  fs::permissions(folder, fs::perms::owner_all);

  // A WAL of another user's that this one may not write is the file named.
  {
    Catalog catalog(path);
    addScans(catalog, 100, 1);
    fs::create_directories(dir.file("copy"));
    for (const char* ending : {"", "-wal", "-shm"}) fs::copy_file(path + ending, dir.file("copy/catalog.db") + ending);
  }
  for (const char* ending : {"", "-wal", "-shm"})
    fs::copy_file(dir.file("copy/catalog.db") + ending, path + ending, fs::copy_options::overwrite_existing);
  own(path, writable);
  own(path + "-shm", writable);
  ASSERT_EQ(::chown((path + "-wal").c_str(), 0, 0), 0);
  fs::permissions(path + "-wal", writable);
  const std::string wal = testing::readFile(path + "-wal");
  EXPECT_TRUE(testing::runAsOrdinaryUser("foreign:" + path));
  EXPECT_TRUE(testing::readFile(path + "-wal") == wal);
}

}  // namespace
}  // namespace quorvel
