// What the person saves is on the disk when the save returns: the catalog's
// synced writes, seen from outside through the system calls the program makes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/catalog.h"
#include "core/failure.h"
#include "core/model_delivery.h"
#include "small_disk.h"
#include "test_support.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

// A line in the trace that says where the program is.
void mark(const std::string& text) {
  const std::string line = "quorvel-mark " + text + "\n";
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

ArchiveItem letter(const std::string& path) {
  ArchiveItem item;
  item.path = path;
  item.fileName = fs::path(path).filename().string();
  item.fileModified = 1'600'000'000'000'000;
  item.added = 1'700'000'000'000'000;
  item.sha256 = "sha-" + path;
  return item;
}

// Run by the test below in a traced process of its own, on the catalog that
// QUORVEL_TEST_CATALOG names: the same saves, plain and synced, between marks.
TEST(CatalogDurability, DISABLED_SavesBetweenMarks) {
  const char* path = std::getenv("QUORVEL_TEST_CATALOG");
  if (!path) GTEST_SKIP() << "only run by another test";
  Catalog catalog(path);
  const std::int64_t id = catalog.addItem(letter("/scans/letter.png"));
  ASSERT_GT(id, 0);
  ASSERT_TRUE(catalog.saveCorrectedText(id, "first words"));

  mark("plain-text begins");
  ASSERT_TRUE(catalog.saveCorrectedText(id, "Dear Anna"));
  mark("plain-text returned");
  {
    const Catalog::SyncedWrites synced;
    mark("synced-text begins");
    ASSERT_TRUE(catalog.saveCorrectedText(id, "Dear Anna, greetings from Chicago."));
    mark("synced-text returned");
    // One statement outside a transaction is synced as well.
    mark("synced-person begins");
    ASSERT_GT(catalog.ensurePerson("Anna Weber"), 0);
    mark("synced-person returned");
  }
  EXPECT_FALSE(Catalog::SyncedWrites::active());
  mark("plain-person begins");
  ASSERT_GT(catalog.ensurePerson("Karl Weber"), 0);
  mark("plain-person returned");
}

std::string self() {
  char path[4096] = {};
  return readlink("/proc/self/exe", path, sizeof path - 1) > 0 ? path : "";
}

TEST(CatalogDurability, ASyncedSaveIsOnTheDiskBeforeItReturns) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  TempDir dir;
  const std::string catalog = fs::absolute(dir.file("catalog.db")).string();
  const std::string log = dir.file("calls.txt");
  setenv("QUORVEL_TEST_CATALOG", catalog.c_str(), 1);
  // A sanitizer's leak check at exit stops the threads through ptrace, which a traced process refuses.
  const char* sanitizer = getenv("ASAN_OPTIONS");
  const std::optional<std::string> savedOptions = sanitizer ? std::optional<std::string>(sanitizer) : std::nullopt;
  setenv("ASAN_OPTIONS", (savedOptions.value_or("") + ":detect_leaks=0").c_str(), 1);
  Shell::run("/usr/bin/strace", {"-f", "-y", "-s", "100", "-e", "trace=fsync,fdatasync,write", "-o", log, self(),
                                 "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=CatalogDurability.DISABLED_SavesBetweenMarks"});
  unsetenv("QUORVEL_TEST_CATALOG");
  if (savedOptions) setenv("ASAN_OPTIONS", savedOptions->c_str(), 1);
  else unsetenv("ASAN_OPTIONS");

  std::vector<std::string> lines;
  std::istringstream calls(readFile(log));
  for (std::string line; std::getline(calls, line);) lines.push_back(line);
  auto at = [&](const std::string& text) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find("quorvel-mark " + text) != std::string::npos) return static_cast<long>(i);
    return -1L;
  };
  // The syncs of the WAL between the two marks of a save.
  auto walSyncs = [&](const std::string& save) {
    const long begins = at(save + " begins"), returned = at(save + " returned");
    EXPECT_GE(begins, 0) << save << ": no mark\n" << readFile(log);
    EXPECT_GT(returned, begins) << save << ": no mark\n" << readFile(log);
    int syncs = 0;
    for (long i = begins + 1; i < returned && begins >= 0; ++i) {
      const std::string& l = lines[static_cast<std::size_t>(i)];
      if ((l.find("fsync(") != std::string::npos || l.find("fdatasync(") != std::string::npos) &&
          l.find("<" + catalog + "-wal>") != std::string::npos && l.find("= 0") != std::string::npos)
        ++syncs;
    }
    return syncs;
  };
  EXPECT_GE(walSyncs("synced-text"), 1) << "the person's text is not on the disk when its save returns";
  EXPECT_GE(walSyncs("synced-person"), 1) << "a synced statement outside a transaction is not on the disk";
  // Other writes leave the sync to the checkpoints, as before.
  EXPECT_EQ(walSyncs("plain-text"), 0);
  EXPECT_EQ(walSyncs("plain-person"), 0);
}

// A drive pulled right after a synced save holds it once it is plugged in
// again; an unsynced one made just before waits in the system's cache, which
// the pull loses.
TEST(CatalogDurability, ASyncedSaveSurvivesTheDiskBeingPulledRightAfter) {
  testing::FailingDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  const std::string path = disk.path() + "/QuorvelInk/catalog.db";
  std::int64_t plainId = 0, syncedId = 0;
  {
    Catalog catalog(path);
    plainId = catalog.addItem(letter("/scans/plain.png"));
    syncedId = catalog.addItem(letter("/scans/synced.png"));
  }
  disk.syncDisk();  // an archive that has been on the disk for a while
  Catalog catalog(path);
  ASSERT_TRUE(catalog.saveCorrectedText(plainId, "typed but never synced"));
  {
    const Catalog::SyncedWrites synced;
    ASSERT_TRUE(catalog.saveCorrectedText(syncedId, "Dear Anna, greetings from Chicago."));
  }
  const std::unique_ptr<testing::FailingDisk> plugged = disk.pulledNow();
  ASSERT_TRUE(plugged->mounted()) << plugged->whyNot();
  Catalog found(plugged->path() + "/QuorvelInk/catalog.db");
  const std::optional<Transcription> text = found.getTranscription(syncedId);
  ASSERT_TRUE(text.has_value()) << "the saved text is gone with the disk";
  EXPECT_EQ(text->text, "Dear Anna, greetings from Chicago.");
}

// The disk goes after the catalog was opened, as a pulled drive does: a
// synced save no longer reports stored what the disk never got, and the
// reason says what happened to the disk.
TEST(CatalogDurability, ASyncedSaveOnADiskThatWentFailsAndSaysWhy) {
  testing::FailingDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  const std::string folder = disk.path() + "/QuorvelInk";
  const std::string path = folder + "/catalog.db";
  std::int64_t id = 0;
  {
    Catalog catalog(path);
    id = catalog.addItem(letter("/scans/letter.png"));
    ASSERT_GT(id, 0);
  }
  Catalog catalog(path);
  ASSERT_TRUE(catalog.saveCorrectedText(id, "Dear Anna"));
  disk.fail();
  const std::uint64_t before = Catalog::failuresOnThisThread().count;
  {
    const Catalog::SyncedWrites synced;
    EXPECT_FALSE(catalog.saveCorrectedText(id, "Dear Anna, greetings from Chicago."))
        << "a save the disk never got was reported stored";
  }
  ASSERT_GT(Catalog::failuresOnThisThread().count, before);
  const std::string reason = plainWriteReason(Catalog::failuresOnThisThread().last, path);
  EXPECT_TRUE(reason == "the disk that holds " + folder + " gives read errors" ||
              reason == "the disk that holds " + folder + " couldn't be written to")
      << reason;
  EXPECT_TRUE(needsRestart(reason)) << reason;

  // Opened again, the catalog of the failing disk is told as a disk that gives read errors.
  try {
    Catalog again(path);
    ADD_FAILURE() << "a catalog the disk cannot give was opened";
  } catch (const SQLError& error) {
    EXPECT_EQ(plainWriteReason(error.what(), path), "the disk that holds " + folder + " gives read errors")
        << error.what();
  }
}

}  // namespace
}  // namespace quorvel
