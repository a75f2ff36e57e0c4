#include "core/backup_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/catalog.h"
#include "core/failure.h"
#include "core/folder_watcher.h"
#include "core/handwriting_engine.h"
#include "core/image_tools.h"
#include "core/model_delivery.h"
#include "core/paths.h"
#include "core/sqlite.h"
#include "test_support.h"
#include "small_disk.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kDay = 86'400 * kSecond;
// 2026-03-01T08:30:15.25Z, which is 09:30:15.25 in the fixture's zone (UTC+1).
constexpr TimePoint kMarchFirst = 1'772'353'815'250'000;
constexpr const char* kNotABackup = "That file isn't a Quorvel Ink backup, or it's damaged.";
constexpr const char* kCatalogUnreadable =
    "The catalog inside that backup couldn't be opened, so nothing was changed.";

std::string unzip(const std::vector<std::string>& args) { return Shell::run("/usr/bin/unzip", args); }

std::set<std::string> members(const std::string& zip) {
  std::set<std::string> names;
  std::string listing = unzip({"-Z1", zip});
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    if (end > start) names.insert(listing.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::int64_t countRows(const std::string& dbPath, const std::string& table) {
  Database db(dbPath, /*readOnly=*/true);
  return db.query("SELECT COUNT(*) AS n FROM " + table)[0].int64("n");
}

nlohmann::ordered_json manifestJson() {
  nlohmann::ordered_json m;
  m["Format"] = 1;
  m["Created"] = "2026-03-01T09:30:00.1234567+01:00";
  m["AppVersion"] = "1.0.0";
  m["Machine"] = "Elsewhere";
  m["Items"] = 3;
  m["Transcribed"] = 2;
  m["People"] = 1;
  m["Thumbnails"] = false;
  return m;
}

// Rewrites the sizes that a zip's local header and central directory declare for `member`, as a
// crafted backup would, leaving its data as it is.
void declareSize(const std::string& zip, const std::string& member, std::uint32_t size) {
  std::string bytes = readFile(zip);
  auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8); };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  auto put32 = [&](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  };
  bool found = false;
  for (std::size_t at = bytes.find("PK\x01\x02"); at != std::string::npos; at = bytes.find("PK\x01\x02", at + 4)) {
    if (bytes.compare(at + 46, u16(at + 28), member) != 0 || u16(at + 28) != member.size()) continue;
    put32(at + 24, size);           // central directory: uncompressed size
    put32(u32(at + 42) + 22, size);  // local header: uncompressed size
    found = true;
  }
  ASSERT_TRUE(found) << member;
  std::ofstream(zip, std::ios::binary | std::ios::trunc) << bytes;
}

class BackupServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own temporary folder, so staging folders of parallel tests never mix.
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    setenv("TZ", "QRV-1", 1);
    tzset();
    BackupService::useClock([this] { return now_; });
    BackupService::useComputerName([] { return std::optional<std::string>("Test Computer"); });
    catalog_ = std::make_unique<Catalog>(QuorvelPaths::catalogFile());
  }
  void TearDown() override {
    BackupService::useClock({});
    BackupService::useComputerName({});
    BackupService::useFreeSpace({});
    unsetenv("TMPDIR");
  }

  std::int64_t addItem(Catalog& catalog, const std::string& name,
                       std::optional<std::string> thumb = std::nullopt) {
    ArchiveItem item;
    item.path = "/scans/" + name;
    item.fileName = name;
    item.fileSize = 100;
    item.sha256 = name;
    item.thumbnailPath = std::move(thumb);
    std::int64_t id = catalog.addItem(item);
    EXPECT_GT(id, 0) << catalog.lastError().value_or("");
    return id;
  }

  // Three items, two transcribed, one person; two thumbnails.
  void fillArchive() {
    std::int64_t a = addItem(*catalog_, "letter.jpg", thumbs() + "/aaa.jpg");
    std::int64_t b = addItem(*catalog_, "photo.jpg", thumbs() + "/bbb.jpg");
    addItem(*catalog_, "card.jpg");
    catalog_->saveCorrectedText(a, "Dear Anna, the harvest of 1923");
    catalog_->saveCorrectedText(b, "Back of the photo");
    catalog_->tagPerson(a, catalog_->ensurePerson("Anna"));
    writeFile(thumbs() + "/aaa.jpg", "jpeg a");
    writeFile(thumbs() + "/bbb.jpg", "jpeg b");
  }

  std::string thumbs() const { return QuorvelPaths::thumbnailDir(); }
  std::string data(const std::string& name) const { return root_.path() + "/" + name; }
  std::string staging() const { return data("restore-pending"); }
  std::vector<std::string> stagingLeftovers() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(tmp_.path()))
      if (entry.path().filename().string().starts_with("quorvel-backup-"))
        left.push_back(entry.path().string());
    return left;
  }

  // A backup made from a second archive, so a restore visibly changes the live one.
  std::string otherBackup(bool withThumbs) {
    testing::TempDir other;
    std::string path = out_.file("other.quorvel-backup");
    {
      Catalog catalog(other.file("catalog.db"));
      addItem(catalog, "from-backup-1.jpg", "/Users/someone/QuorvelInk/thumbs/aaa.jpg");
      addItem(catalog, "from-backup-2.jpg", "C:\\old\\thumbs\\ccc.jpg");
      // Build it in a data root of its own, then point the root back.
      QuorvelPaths::useRoot(other.path());
      writeFile(other.file("watch.json"), "{\"from\": \"backup\"}");
      writeFile(other.file("thumbs/aaa.jpg"), "backup a");
      writeFile(other.file("thumbs/ccc.jpg"), "backup c");
      BackupService::create(catalog, path, "0.9", withThumbs);
      QuorvelPaths::useRoot(root_.path());
    }
    return path;
  }

  // Zips a folder's content as it is (symbolic links stored as links).
  std::string zipFolder(const std::string& folder, const std::string& name) {
    std::string zip = out_.file(name);
    Shell::run("/usr/bin/zip", {"-q", "-r", "-y", zip, "."}, folder);
    return zip;
  }

  // A folder laid out like a backup, with a real catalog and the manifest given.
  std::string craftedFolder(const nlohmann::ordered_json& manifest) {
    std::string folder = out_.file("crafted-" + std::to_string(++crafted_));
    fs::create_directories(folder + "/settings/computer");
    {
      // As many items as the manifest counts, as in a real backup.
      Catalog catalog(folder + "/catalog.db");
      const auto items = manifest.find("Items");
      if (items != manifest.end() && items->is_number_integer())
        for (int i = 0; i < items->get<int>(); ++i)
          addItem(catalog, "crafted-" + std::to_string(i) + ".jpg");
    }
    writeFile(folder + "/manifest.json", manifest.dump(2));
    return folder;
  }

  testing::TempDir tmp_;
  testing::ScopedDataRoot root_;
  testing::TempDir out_;
  TimePoint now_ = kMarchFirst;
  std::unique_ptr<Catalog> catalog_;
  int crafted_ = 0;
};

// ---- Backup files ----

TEST_F(BackupServiceTest, CreateWritesTheLayoutAndTheManifestThatRealReadersAccept) {
  fillArchive();
  writeFile(data("watch.json"), "{\"folders\": []}");
  std::string dest = out_.file("family.quorvel-backup");

  BackupInfo info = BackupService::create(*catalog_, dest, "1.2.3", /*includeThumbnails=*/true);

  EXPECT_EQ(members(dest),
            (std::set<std::string>{"manifest.json", "catalog.db", "settings/", "settings/computer/",
                                   "settings/computer/watch.json", "thumbs/", "thumbs/aaa.jpg",
                                   "thumbs/bbb.jpg"}));
  unzip({"-tq", dest});  // throws when the archive is damaged
  std::string verbose = unzip({"-v", dest});
  for (const char* thumb : {"thumbs/aaa.jpg", "thumbs/bbb.jpg"}) {
    std::size_t line = verbose.rfind('\n', verbose.find(thumb));
    EXPECT_NE(verbose.find("Stored", line), std::string::npos) << thumb << " is compressed";
  }

  auto manifest = nlohmann::ordered_json::parse(unzip({"-p", dest, "manifest.json"}));
  std::vector<std::string> keys;
  for (auto& [key, value] : manifest.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Format", "Created", "AppVersion", "Machine", "Items",
                                            "Transcribed", "People", "Thumbnails"}));
  EXPECT_EQ(manifest["Format"], 1);
  EXPECT_EQ(manifest["Created"], "2026-03-01T09:30:15.2500000+01:00");
  EXPECT_EQ(manifest["AppVersion"], "1.2.3");
  EXPECT_EQ(manifest["Machine"], "Test Computer");
  EXPECT_EQ(manifest["Items"], 3);
  EXPECT_EQ(manifest["Transcribed"], 2);
  EXPECT_EQ(manifest["People"], 1);
  EXPECT_EQ(manifest["Thumbnails"], true);

  // The copy inside is a whole, sound database with both full-text indexes intact.
  unzip({"-q", dest, "catalog.db", "-d", out_.file("x")});
  {
    Database copy(out_.file("x/catalog.db"));
    EXPECT_EQ(copy.query("PRAGMA integrity_check")[0].str("integrity_check"), "ok");
    copy.exec("INSERT INTO fts(fts) VALUES('integrity-check')");
    copy.exec("INSERT INTO translations_fts(translations_fts) VALUES('integrity-check')");
  }
  EXPECT_EQ(countRows(out_.file("x/catalog.db"), "items"), 3);

  EXPECT_EQ(info.path, dest);
  EXPECT_EQ(info.created, kMarchFirst - 250'000);  // read back from the text: whole seconds
  EXPECT_EQ(info.items, 3);
  EXPECT_EQ(info.transcribed, 2);
  EXPECT_EQ(info.people, 1);
  EXPECT_EQ(info.appVersion, "1.2.3");
  EXPECT_EQ(info.machine, "Test Computer");
  EXPECT_EQ(info.bytes, static_cast<std::int64_t>(fs::file_size(dest)));
  EXPECT_TRUE(info.includesThumbnails);
  EXPECT_EQ(BackupService::inspect(dest), info);

  // The staging folder, with its link to the live thumbnails, is gone; the thumbnails are not.
  EXPECT_TRUE(stagingLeftovers().empty());
  EXPECT_EQ(readFile(thumbs() + "/aaa.jpg"), "jpeg a");
  EXPECT_EQ(readFile(thumbs() + "/bbb.jpg"), "jpeg b");
  EXPECT_FALSE(fs::exists(dest + ".partial"));
}

TEST_F(BackupServiceTest, ThumbnailsOnlyWhenAskedForAndPresent) {
  fillArchive();
  writeFile(data("handwriting.json"), "{}");
  struct Case {
    bool ask;
    bool haveFolder;
    const char* name;
  } cases[] = {{false, true, "notAsked"}, {true, false, "askedWithoutFolder"}};
  for (const Case& c : cases) {
    if (!c.haveFolder) fs::remove_all(thumbs());
    std::string dest = out_.file(std::string(c.name) + ".quorvel-backup");
    BackupInfo info = BackupService::create(*catalog_, dest, "1", c.ask);
    EXPECT_EQ(members(dest), (std::set<std::string>{"manifest.json", "catalog.db", "settings/",
                                                    "settings/computer/", "settings/computer/handwriting.json"}))
        << c.name;
    EXPECT_EQ(nlohmann::json::parse(unzip({"-p", dest, "manifest.json"}))["Thumbnails"], c.ask)
        << c.name;
    EXPECT_EQ(info.includesThumbnails, c.ask) << c.name;
  }
}

TEST_F(BackupServiceTest, ComputerWithoutANameWritesComputer) {
  BackupService::useComputerName([] { return std::nullopt; });
  std::string dest = out_.file("b.quorvel-backup");
  EXPECT_EQ(BackupService::create(*catalog_, dest, "1", false).machine, "computer");
  EXPECT_EQ(nlohmann::json::parse(unzip({"-p", dest, "manifest.json"}))["Machine"], "computer");
}

// A backup saved into a folder others may write to (a shared family folder)
// follows no name planted there and removes nothing it did not make; one the
// disk has no room for leaves the older backup as it was and nothing beside it.
TEST_F(BackupServiceTest, OverwriteReplacesTheFileButFollowsNothingPlantedAndAFailureLeavesItUntouched) {
  std::string dest = out_.file("b.quorvel-backup");
  writeFile(dest, "old backup");
  const std::string diary = out_.file("diary.txt");
  writeFile(diary, "private");
  fs::create_symlink(diary, dest + ".partial");
  writeFile(dest + ".tmp/blocker", "x");
  BackupService::create(*catalog_, dest, "1", false);
  EXPECT_TRUE(BackupService::inspect(dest).has_value());
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(readFile(diary), "private");
  EXPECT_TRUE(fs::is_symlink(dest + ".partial")) << "a link someone else planted was removed";
  EXPECT_TRUE(fs::exists(dest + ".tmp/blocker"));

  testing::SmallDisk disk(256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  const std::string onDisk = disk.file("b.quorvel-backup");
  writeFile(onDisk, "old backup");
  disk.fill();
  try {
    BackupService::create(*catalog_, onDisk, "1", false);
    ADD_FAILURE() << "the backup did not fail";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.message(), "The disk that holds " + disk.path() + " is full.");
  }
  EXPECT_EQ(readFile(onDisk), "old backup");
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(disk.path())) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"b.quorvel-backup", ".filler"}));
  EXPECT_TRUE(stagingLeftovers().empty());
}

TEST_F(BackupServiceTest, AFolderThatIsNotThereIsNamedBeforeAnythingIsCopied) {
  const std::string folder = out_.file("unplugged/Backups");
  try {
    BackupService::create(*catalog_, folder + "/b.quorvel-backup", "1", false);
    ADD_FAILURE() << "the backup did not fail";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()), "The folder " + folder + " is missing.");
  }
  EXPECT_TRUE(stagingLeftovers().empty());
  EXPECT_FALSE(fs::exists(out_.file("unplugged")));
}

TEST_F(BackupServiceTest, RelativeDestinationLandsBesideUsNotInTheStagingFolder) {
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(chdir(out_.path().c_str()), 0);
  BackupInfo info = BackupService::create(*catalog_, "relative.quorvel-backup", "1", false);
  ASSERT_EQ(chdir(here), 0);
  EXPECT_EQ(info.path, "relative.quorvel-backup");
  EXPECT_TRUE(BackupService::inspect(out_.file("relative.quorvel-backup")).has_value());
}

TEST_F(BackupServiceTest, CatalogCopyErrorIsThrownAndNothingIsLeft) {
  // The copy reads the file through a connection of its own: with the file gone it can't open.
  fs::remove(catalog_->filePath());
  EXPECT_THROW(BackupService::create(*catalog_, out_.file("b.quorvel-backup"), "1", false), SQLError);
  EXPECT_TRUE(stagingLeftovers().empty());
  EXPECT_FALSE(fs::exists(out_.file("b.quorvel-backup")));
}

// Run by other tests in a process of its own: backs up to the file QUORVEL_TEST_BACKUP names, and
// with QUORVEL_TEST_STOP_SIGNAL set, raises that signal once the catalog is copied (staging in the
// temporary folder QUORVEL_TEST_TMPDIR names).
TEST_F(BackupServiceTest, DISABLED_BacksUpToTheFileTheEnvironmentNames) {
  const char* dest = getenv("QUORVEL_TEST_BACKUP");
  if (!dest) GTEST_SKIP() << "only run by another test";
  if (const char* temp = getenv("QUORVEL_TEST_TMPDIR")) setenv("TMPDIR", temp, 1);
  if (const char* stop = getenv("QUORVEL_TEST_STOP_SIGNAL")) {
    BackupService::useClock([signal = std::atoi(stop)]() -> TimePoint {
      raise(signal);
      return kMarchFirst;
    });
  }
  fillArchive();
  BackupService::create(*catalog_, dest, "1", false);
}

// This test program, to run the test above alone.
std::string self() {
  char path[4096] = {};
  return readlink("/proc/self/exe", path, sizeof path - 1) > 0 ? path : "";
}
constexpr const char* kOnlyTheBackup = "--gtest_filter=BackupServiceTest.DISABLED_BacksUpToTheFileTheEnvironmentNames";

TEST_F(BackupServiceTest, ABackupIsOnTheDiskBeforeItReplacesTheOldOne) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const std::string dest = fs::absolute(out_.file("b.quorvel-backup")).string();
  const std::string folder = fs::absolute(out_.path()).string();
  writeFile(dest, "old backup");
  const std::string log = out_.file("calls.txt");
  setenv("QUORVEL_TEST_BACKUP", dest.c_str(), 1);
  // A sanitizer's leak check at exit stops the threads through ptrace, which a traced process refuses.
  const char* sanitizer = getenv("ASAN_OPTIONS");
  const std::optional<std::string> savedOptions = sanitizer ? std::optional<std::string>(sanitizer) : std::nullopt;
  setenv("ASAN_OPTIONS", (savedOptions.value_or("") + ":detect_leaks=0").c_str(), 1);
  Shell::run("/usr/bin/strace", {"-f", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", "-o", log,
                                 self(), "--gtest_also_run_disabled_tests", kOnlyTheBackup});
  unsetenv("QUORVEL_TEST_BACKUP");
  if (savedOptions) setenv("ASAN_OPTIONS", savedOptions->c_str(), 1);
  else unsetenv("ASAN_OPTIONS");
  ASSERT_TRUE(BackupService::inspect(dest).has_value());

  // The line numbers of the archive's sync, its rename over the old backup and the folder's sync.
  std::vector<std::string> lines;
  std::istringstream calls(readFile(log));
  for (std::string line; std::getline(calls, line);) lines.push_back(line);
  auto first = [&](auto matches) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (matches(lines[i])) return static_cast<long>(i);
    return -1L;
  };
  const long fileSynced = first([&](const std::string& l) {
    return (l.find("fsync(") != std::string::npos || l.find("fdatasync(") != std::string::npos) &&
           l.find("<" + dest + ".") != std::string::npos && l.find(".partial>") != std::string::npos;
  });
  // Renamed within the folder's descriptor: renameat(3</folder>, "b.quorvel-backup.<random>.partial", 3</folder>,
  // "b.quorvel-backup").
  const std::string name = fs::path(dest).filename().string();
  const long renamed = first([&](const std::string& l) {
    return l.find("rename") != std::string::npos && l.find("<" + folder + ">, \"" + name + ".") != std::string::npos &&
           l.find(".partial\", ") != std::string::npos && l.find("<" + folder + ">, \"" + name + "\"") != std::string::npos;
  });
  const long folderSynced = first([&](const std::string& l) {
    return l.find("fsync(") != std::string::npos && l.find("<" + folder + ">)") != std::string::npos;
  });
  ASSERT_GE(renamed, 0) << readFile(log);
  EXPECT_GE(fileSynced, 0) << "the archive is never synced";
  EXPECT_LT(fileSynced, renamed) << "the archive is synced only after it replaced the old backup";
  EXPECT_GT(folderSynced, renamed) << "the rename is never synced";
}

TEST_F(BackupServiceTest, ABackupKilledOnTheWayLeavesNothingThatTheNextBackupOrStartKeeps) {
  // Two backups stop after their catalog copy: one killed, one only paused.
  auto backUpStoppedBy = [this](int signal) {
    setenv("QUORVEL_TEST_BACKUP", out_.file("stopped.quorvel-backup").c_str(), 1);
    setenv("QUORVEL_TEST_STOP_SIGNAL", std::to_string(signal).c_str(), 1);
    setenv("QUORVEL_TEST_TMPDIR", tmp_.path().c_str(), 1);
    const std::string program = self();
    std::string all = "--gtest_also_run_disabled_tests", only = kOnlyTheBackup;
    char* argv[] = {const_cast<char*>(program.c_str()), all.data(), only.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    EXPECT_EQ(posix_spawn(&child, program.c_str(), &quiet, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&quiet);
    unsetenv("QUORVEL_TEST_BACKUP");
    unsetenv("QUORVEL_TEST_STOP_SIGNAL");
    unsetenv("QUORVEL_TEST_TMPDIR");
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WUNTRACED), child);
    EXPECT_TRUE(WIFSIGNALED(status) || WIFSTOPPED(status)) << status;
    return child;
  };
  struct Stopped {
    pid_t pid;
    void end() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
      pid = -1;
    }
    ~Stopped() { end(); }
  } paused{backUpStoppedBy(SIGSTOP)};
  ASSERT_EQ(stagingLeftovers().size(), 1u);
  const std::string running = stagingLeftovers().front();
  backUpStoppedBy(SIGKILL);
  ASSERT_EQ(stagingLeftovers().size(), 2u);
  EXPECT_TRUE(fs::exists(running)) << "a backup starting took the folder of one still running";

  // The next backup removes the killed one's folder, not the one of the backup still running.
  BackupService::create(*catalog_, out_.file("next.quorvel-backup"), "1", false);
  EXPECT_EQ(stagingLeftovers(), std::vector<std::string>{running});

  // Once that one is gone too, the next start (which looks for an automatic backup) removes its folder.
  paused.end();
  EXPECT_EQ(BackupService::autoBackupIfDue(*catalog_, "1"), std::nullopt);  // none is due: no items
  EXPECT_TRUE(stagingLeftovers().empty());
}

// Folders of the person's own in the temporary folder stay, however alike their names: only a
// folder named exactly as a backup names its own, holding its mark, is taken for a leftover.
TEST_F(BackupServiceTest, FoldersTheBackupDidNotMakeAreNeverTakenForItsLeftovers) {
  const std::string kept[] = {
      "quorvel-backup-from-usb",  // a copied backup and notes
      "quorvel-backup-0A1B2C3D",  // the shape, without the mark
      "quorvel-backup-0a1b2c3d",  // marked, but not a name the backup makes
      "quorvel-backup-0A1B2C3D4",
  };
  for (const std::string& name : kept) {
    writeFile(tmp_.path() + "/" + name + "/notes.txt", "mine");
    if (name != "quorvel-backup-0A1B2C3D") writeFile(tmp_.path() + "/" + name + "/.quorvel-backup-staging", "");
  }
  const std::string leftover = tmp_.path() + "/quorvel-backup-9F8E7D6C";
  writeFile(leftover + "/.quorvel-backup-staging", "");
  writeFile(leftover + "/catalog.db", "a killed backup's copy");

  BackupService::create(*catalog_, out_.file("made.quorvel-backup"), "1", false);
  BackupService::autoBackupIfDue(*catalog_, "1");
  for (const std::string& name : kept)
    EXPECT_EQ(readFile(tmp_.path() + "/" + name + "/notes.txt"), "mine") << name;
  EXPECT_FALSE(fs::exists(leftover)) << "a marked leftover nothing holds goes";
}

TEST_F(BackupServiceTest, AFullTemporaryDiskIsNamedInPlainWords) {
  testing::SmallDisk disk(256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  const std::string small = disk.path();
  setenv("TMPDIR", small.c_str(), 1);
  fillArchive();
  // A megabyte of text that does not fit on the 256 KB disk.
  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i) text += std::to_string(i * 7919 % 100003) + " ";
  catalog_->saveCorrectedText(addItem(*catalog_, "long.jpg"), text);
  try {
    BackupService::create(*catalog_, out_.file("b.quorvel-backup"), "1", false);
    ADD_FAILURE() << "the backup did not fail";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.message(), "The disk that holds " + small + " is full.");
  }
  EXPECT_FALSE(fs::exists(out_.file("b.quorvel-backup")));
  EXPECT_TRUE(fs::is_empty(small));
}

TEST_F(BackupServiceTest, InspectRejectsWhatIsNotAReadableBackup) {
  writeFile(out_.file("text.quorvel-backup"), "just text");
  writeFile(out_.file("plain/readme.txt"), "hello");
  std::string plainZip = zipFolder(out_.file("plain"), "plain.zip");
  EXPECT_EQ(BackupService::inspect(out_.file("text.quorvel-backup")), std::nullopt);
  EXPECT_EQ(BackupService::inspect(plainZip), std::nullopt);
  EXPECT_EQ(BackupService::inspect(out_.file("missing.quorvel-backup")), std::nullopt);
  EXPECT_EQ(BackupService::inspect(out_.path()), std::nullopt);
  // unzip would read "plain.zip" for a missing "plain"; inspect must not.
  writeFile(out_.file("plain/catalog.db"), "x");
  writeFile(out_.file("plain/manifest.json"), manifestJson().dump());
  zipFolder(out_.file("plain"), "also.zip");
  EXPECT_EQ(BackupService::inspect(out_.file("also")), std::nullopt);
  // Only the member "catalog.db" itself counts, not a name that contains it.
  for (const char* name : {"old/catalog.db", "catalog.db.txt", "my-catalog.db"}) {
    std::string folder = craftedFolder(manifestJson());
    fs::create_directories(fs::path(folder + "/" + name).parent_path());
    fs::rename(folder + "/catalog.db", folder + "/" + name);
    std::string zip = zipFolder(folder, "mention-" + std::to_string(crafted_) + ".zip");
    EXPECT_EQ(BackupService::inspect(zip), std::nullopt) << name;
  }

  for (const char* key : {"Format", "Created", "AppVersion", "Machine", "Items", "Transcribed",
                          "People", "Thumbnails"}) {
    auto manifest = manifestJson();
    manifest.erase(key);
    std::string zip = zipFolder(craftedFolder(manifest), std::string("no-") + key + ".zip");
    EXPECT_EQ(BackupService::inspect(zip), std::nullopt) << "without " << key;
  }
  struct WrongType {
    const char* key;
    nlohmann::ordered_json value;
  } wrong[] = {{"Items", "3"}, {"Thumbnails", 1}, {"Created", 20260301}, {"Format", "1"},
               {"Machine", nullptr}, {"People", 1.5}};
  for (const WrongType& w : wrong) {
    auto manifest = manifestJson();
    manifest[w.key] = w.value;
    std::string zip = zipFolder(craftedFolder(manifest), std::string("wrong-") + w.key + ".zip");
    EXPECT_EQ(BackupService::inspect(zip), std::nullopt) << w.key << " = " << w.value.dump();
  }
  std::string notJson = craftedFolder(manifestJson());
  writeFile(notJson + "/manifest.json", "[1, 2");
  EXPECT_EQ(BackupService::inspect(zipFolder(notJson, "not-json.zip")), std::nullopt);
}

TEST_F(BackupServiceTest, InspectReadsAnyFormatAndEveryCreatedForm) {
  struct Case {
    const char* created;
    TimePoint want;
  } cases[] = {
      {"2026-03-01T09:30:00.1234567+01:00", 1'772'353'800 * kSecond},
      {"2026-03-01T09:30:00Z", 1'772'357'400 * kSecond},
      {"2026-03-01T09:30:00", 1'772'353'800 * kSecond},  // local time, UTC+1 here
      {"2026-03-01T09:30:00.5-02:30", 1'772'366'400 * kSecond},
      {"March 1", -62'135'596'800 * kSecond},
      {"2026-02-30T09:30:00Z", -62'135'596'800 * kSecond},
      {"2026-03-01T09:30:00Zjunk", -62'135'596'800 * kSecond},
  };
  for (const Case& c : cases) {
    auto manifest = manifestJson();
    manifest["Created"] = c.created;
    manifest["Format"] = 2;
    std::string zip = zipFolder(craftedFolder(manifest), "created-" + std::to_string(crafted_) + ".zip");
    std::optional<BackupInfo> info = BackupService::inspect(zip);
    ASSERT_TRUE(info.has_value()) << c.created;
    EXPECT_EQ(info->created, c.want) << c.created;
    EXPECT_EQ(info->items, 3);
    EXPECT_EQ(info->transcribed, 2);
    EXPECT_EQ(info->people, 1);
    EXPECT_EQ(info->machine, "Elsewhere");
    EXPECT_EQ(info->appVersion, "1.0.0");
    EXPECT_FALSE(info->includesThumbnails);
    EXPECT_EQ(info->bytes, static_cast<std::int64_t>(fs::file_size(zip)));
  }
}

// ---- Automatic backups ----

TEST_F(BackupServiceTest, BackupsAndTheStagedRestoreAreTheUsersAlone) {
  fillArchive();
  auto othersHaveNoRights = [](const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) == 0;
  };
  std::optional<BackupInfo> automatic = BackupService::autoBackupIfDue(*catalog_, "1");
  ASSERT_TRUE(automatic.has_value());
  EXPECT_TRUE(othersHaveNoRights(QuorvelPaths::backupDir()));
  EXPECT_TRUE(othersHaveNoRights(automatic->path));
  EXPECT_TRUE(othersHaveNoRights(BackupService::create(*catalog_, out_.file("b.quorvel-backup"), "1", true).path));
  BackupService::stageRestore(otherBackup(true));
  EXPECT_TRUE(othersHaveNoRights(staging()));
}

TEST_F(BackupServiceTest, AnEmptyCatalogNeverGetsAnAutomaticBackup) {
  EXPECT_EQ(BackupService::autoBackupIfDue(*catalog_, "1"), std::nullopt);
  EXPECT_TRUE(fs::is_empty(QuorvelPaths::backupDir()));
}

TEST_F(BackupServiceTest, AutomaticBackupIsWeeklyNamedByLocalTimeAndWithoutThumbnails) {
  fillArchive();
  std::optional<BackupInfo> first = BackupService::autoBackupIfDue(*catalog_, "1.0");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->path, QuorvelPaths::backupDir() + "/auto-2026-03-01-0930.quorvel-backup");
  EXPECT_FALSE(first->includesThumbnails);
  EXPECT_EQ(members(first->path).count("thumbs/"), 0u);

  now_ = kMarchFirst + 6 * kDay + 86'399 * kSecond;
  EXPECT_EQ(BackupService::autoBackupIfDue(*catalog_, "1.0"), std::nullopt);
  now_ = kMarchFirst + 7 * kDay;
  std::optional<BackupInfo> second = BackupService::autoBackupIfDue(*catalog_, "1.0");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->path, QuorvelPaths::backupDir() + "/auto-2026-03-08-0930.quorvel-backup");

  std::vector<BackupInfo> listed = BackupService::listAutomatic();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], *second);
  EXPECT_EQ(listed[1], *first);
}

TEST_F(BackupServiceTest, OnlyTheFourNewestSurviveAndDamagedOnesAreLeftAlone) {
  fillArchive();
  writeFile(QuorvelPaths::backupDir() + "/auto-2000-01-01-0000.quorvel-backup", "damaged");
  writeFile(QuorvelPaths::backupDir() + "/before-restore-2000-01-01-000000.db", "kept");
  writeFile(QuorvelPaths::backupDir() + "/manual.quorvel-backup", "kept");
  std::vector<std::string> made;
  for (int week = 0; week < 5; ++week) {
    now_ = kMarchFirst + week * 7 * kDay;
    std::optional<BackupInfo> info = BackupService::autoBackupIfDue(*catalog_, "1");
    ASSERT_TRUE(info.has_value()) << week;
    made.push_back(info->path);
  }
  std::vector<BackupInfo> listed = BackupService::listAutomatic();
  ASSERT_EQ(listed.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(listed[i].path, made[4 - i]);
  EXPECT_FALSE(fs::exists(made[0]));
  for (const char* kept : {"auto-2000-01-01-0000.quorvel-backup",
                           "before-restore-2000-01-01-000000.db", "manual.quorvel-backup"})
    EXPECT_TRUE(fs::exists(QuorvelPaths::backupDir() + "/" + kept)) << kept;
}

TEST_F(BackupServiceTest, AnUnreadableCreatedCountsAsOld) {
  fillArchive();
  auto manifest = manifestJson();
  manifest["Created"] = "March 1";
  fs::create_directories(QuorvelPaths::backupDir());
  fs::copy_file(zipFolder(craftedFolder(manifest), "old.zip"),
                QuorvelPaths::backupDir() + "/auto-2026-03-01-0900.quorvel-backup");
  ASSERT_EQ(BackupService::listAutomatic().size(), 1u);
  std::optional<BackupInfo> made = BackupService::autoBackupIfDue(*catalog_, "1");
  ASSERT_TRUE(made.has_value());
  std::vector<BackupInfo> listed = BackupService::listAutomatic();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].path, made->path);  // the unreadable date sorts last
}

// ---- Staged restore ----

TEST_F(BackupServiceTest, StageCancelAndApplyWithThumbnailsSettingsAndRepointing) {
  fillArchive();
  writeFile(data("watch.json"), "{\"from\": \"live\"}");
  writeFile(data("handwriting.json"), "{\"live\": true}");
  writeFile(thumbs() + "/ccc.jpg", "live c");  // the backup's ccc.jpg must not replace it
  std::string backup = otherBackup(/*withThumbs=*/true);

  EXPECT_FALSE(BackupService::restorePending());
  BackupInfo staged = BackupService::stageRestore(backup);
  EXPECT_EQ(staged, *BackupService::inspect(backup));
  EXPECT_TRUE(BackupService::restorePending());
  for (const char* file : {"catalog.db", "manifest.json", "settings/computer/watch.json",
                           "thumbs/aaa.jpg", "thumbs/ccc.jpg"})
    EXPECT_TRUE(fs::exists(staging() + "/" + file)) << file;
  EXPECT_FALSE(fs::exists(staging() + "/catalog.db-wal"));
  EXPECT_FALSE(fs::exists(staging() + "/catalog.db-shm"));
  EXPECT_EQ(readFile(staging() + "/source.txt"), backup);
  EXPECT_EQ(countRows(QuorvelPaths::catalogFile(), "items"), 3);  // live untouched

  BackupService::cancelPendingRestore();
  EXPECT_FALSE(BackupService::restorePending());
  EXPECT_FALSE(fs::exists(staging()));

  BackupService::stageRestore(backup);
  catalog_.reset();  // at launch nothing holds the live catalog yet
  now_ = kMarchFirst + 2 * kSecond;
  EXPECT_EQ(BackupService::applyPendingRestore(),
            "Restored from other.quorvel-backup. Your previous library was set aside in the "
            "backups folder.");

  std::string setAside = QuorvelPaths::backupDir() + "/before-restore-2026-03-01-093017.db";
  EXPECT_EQ(countRows(setAside, "items"), 3);
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(BackupService::restorePending());
  EXPECT_EQ(readFile(data("watch.json")), "{\"from\": \"live\"}");  // this computer's stays
  EXPECT_EQ(readFile(data("handwriting.json")), "{\"live\": true}");  // not in the backup
  EXPECT_EQ(readFile(thumbs() + "/aaa.jpg"), "jpeg a");               // existing: kept
  EXPECT_EQ(readFile(thumbs() + "/bbb.jpg"), "jpeg b");
  EXPECT_EQ(readFile(thumbs() + "/ccc.jpg"), "live c");

  Catalog restored(QuorvelPaths::catalogFile());
  std::vector<ArchiveItem> items = restored.allItems();
  ASSERT_EQ(items.size(), 2u);
  std::set<std::string> thumbPaths;
  for (const ArchiveItem& item : items) thumbPaths.insert(item.thumbnailPath.value_or(""));
  EXPECT_EQ(thumbPaths, (std::set<std::string>{thumbs() + "/aaa.jpg", thumbs() + "/ccc.jpg"}));
}

// A start on a disk without room tries nothing: the restore waits whole, the
// live catalog stays, and the first start with room finishes it.
TEST_F(BackupServiceTest, ARestoreWaitsWholeForADiskWithRoom) {
  fillArchive();
  BackupService::stageRestore(otherBackup(/*withThumbs=*/false));
  const std::string staged = readFile(staging() + "/catalog.db");
  catalog_.reset();
  BackupService::useFreeSpace([] { return std::optional<std::int64_t>(0); });
  const std::optional<std::string> told = BackupService::applyPendingRestore();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->rfind("The restore you chose is waiting, because the disk that holds ", 0), 0u) << *told;
  EXPECT_TRUE(BackupService::restorePending());
  EXPECT_TRUE(readFile(staging() + "/catalog.db") == staged);
  EXPECT_EQ(countRows(QuorvelPaths::catalogFile(), "items"), 3);
  EXPECT_FALSE(fs::exists(QuorvelPaths::backupDir()) && !fs::is_empty(QuorvelPaths::backupDir()));

  BackupService::useFreeSpace({});
  EXPECT_EQ(BackupService::applyPendingRestore().value_or("").rfind("Restored from other.quorvel-backup.", 0), 0u);
  EXPECT_FALSE(BackupService::restorePending());
  EXPECT_EQ(countRows(QuorvelPaths::catalogFile(), "items"), 2);
}

TEST_F(BackupServiceTest, ABackupWithoutThumbnailsKeepsThemAndMissingThumbnailsAreAdded) {
  fillArchive();
  std::string backup = otherBackup(/*withThumbs=*/false);
  BackupService::stageRestore(backup);
  catalog_.reset();
  ASSERT_TRUE(BackupService::applyPendingRestore().has_value());
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(thumbs())) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"aaa.jpg", "bbb.jpg"}));

  fs::remove(thumbs() + "/aaa.jpg");
  BackupService::stageRestore(otherBackup(/*withThumbs=*/true));
  ASSERT_TRUE(BackupService::applyPendingRestore().has_value());
  EXPECT_EQ(readFile(thumbs() + "/aaa.jpg"), "backup a");
  EXPECT_EQ(readFile(thumbs() + "/bbb.jpg"), "jpeg b");
  EXPECT_EQ(readFile(thumbs() + "/ccc.jpg"), "backup c");
}

// The reader's settings name a program to run and model files on the computer that made the
// backup: a restore never brings them into use. This computer's settings stay; on a computer
// without any, the backup's are taken without their paths.
TEST_F(BackupServiceTest, ARestoreNeverBringsTheBackupsReaderProgramIntoUse) {
  HandwritingSettings elsewhere;
  elsewhere.serverPath = "/home/someone/llama-server";  // their script, run as the person
  elsewhere.modelPath = "/home/someone/model.gguf";
  elsewhere.mmprojPath = "/home/someone/mmproj.gguf";
  elsewhere.tileHeight = 700;
  elsewhere.save();
  std::string dest = out_.file("settings.quorvel-backup");
  BackupService::create(*catalog_, dest, "1", false);
  catalog_.reset();

  HandwritingSettings mine;
  mine.serverPath = "/usr/local/bin/llama-server";
  mine.modelPath = "/usr/local/share/model.gguf";
  mine.mmprojPath = "/usr/local/share/mmproj.gguf";
  mine.tileHeight = 900;
  mine.save();
  BackupService::stageRestore(dest);
  ASSERT_TRUE(BackupService::applyPendingRestore().has_value());
  EXPECT_EQ(HandwritingSettings::load(), mine);

  fs::remove(HandwritingSettings::filePath());
  BackupService::stageRestore(dest);
  ASSERT_TRUE(BackupService::applyPendingRestore().has_value());
  HandwritingSettings taken = HandwritingSettings::load();
  EXPECT_EQ(taken.serverPath, std::nullopt);
  EXPECT_EQ(taken.modelPath, std::nullopt);
  EXPECT_EQ(taken.mmprojPath, std::nullopt);
  EXPECT_EQ(taken.tileHeight, 700) << "the rest of the backup's settings come along";
}

// A backup's watched folders would be swept at the next start without the person choosing them
// on this computer: this computer's list stays, and where it has none the backup's comes with
// watching off (its paths only). A list longer than such a file is (a 7 MB backup once cost
// 1.7 GB of memory at every start) is taken neither by the restore nor at a start.
TEST_F(BackupServiceTest, ARestoredWatchListNeverSweepsFoldersThePersonDidNotChooseHere) {
  const std::string listed = "{\"folders\": [\"/home/someone/Private\", \"relative\"], \"enabled\": true}";
  const std::string padded = "{\"folders\": [\"/home/someone/Private\"], \"enabled\": true" +
                             std::string(WatchSettings::kMostBytes, ' ') + "}";
  struct Case {
    const char* name;
    std::optional<std::string> live;
    std::string backup;
    std::optional<WatchSettings> after;  // none: no file
  } cases[] = {
      {"none here", std::nullopt, listed, WatchSettings{{"/home/someone/Private"}, false}},
      {"one here", "{\"folders\": [\"/home/me/Scans\"], \"enabled\": true}", listed,
       WatchSettings{{"/home/me/Scans"}, true}},
      {"too long", std::nullopt, padded, std::nullopt},
      {"malformed", std::nullopt, "{\"folders\": 3}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    catalog_ = std::make_unique<Catalog>(QuorvelPaths::catalogFile());
    fs::remove(WatchSettings::filePath());
    if (c.live) writeFile(WatchSettings::filePath(), *c.live);
    const std::string folder = craftedFolder(manifestJson());
    writeFile(folder + "/settings/computer/watch.json", c.backup);
    BackupService::stageRestore(zipFolder(folder, std::string(c.name) + ".zip"));
    catalog_.reset();
    ASSERT_TRUE(BackupService::applyPendingRestore().has_value());
    EXPECT_EQ(fs::exists(WatchSettings::filePath()), c.after.has_value());
    if (c.after) {
      EXPECT_EQ(WatchSettings::load(), *c.after);
    }
  }
  // At a start, a file past the bound, or a named pipe, gives the defaults at once.
  writeFile(WatchSettings::filePath(), padded);
  EXPECT_EQ(WatchSettings::load(), WatchSettings());
  fs::remove(WatchSettings::filePath());
  ASSERT_EQ(::mkfifo(WatchSettings::filePath().c_str(), 0600), 0);
  EXPECT_EQ(WatchSettings::load(), WatchSettings());
}

// Whatever modes the zip stores, the restored archive's files are the person's alone.
TEST_F(BackupServiceTest, RestoredFilesAreTheUsersAloneWhateverTheZipSays) {
  std::string folder = craftedFolder(manifestJson());
  writeFile(folder + "/settings/computer/watch.json", "{\"folders\": [], \"enabled\": true}");
  writeFile(folder + "/settings/computer/handwriting.json", "{\"tileHeight\": 700}");
  for (const char* file : {"catalog.db", "manifest.json", "settings/computer/watch.json",
                           "settings/computer/handwriting.json"})
    fs::permissions(folder + "/" + file, fs::perms(0644));
  fs::permissions(folder + "/settings", fs::perms(0755));
  const std::string zip = zipFolder(folder, "open-modes.zip");
  catalog_.reset();
  fs::remove(HandwritingSettings::filePath());
  fs::remove(WatchSettings::filePath());

  BackupService::stageRestore(zip);
  ASSERT_TRUE(BackupService::applyPendingRestore().has_value());
  Catalog reopened(QuorvelPaths::catalogFile());  // as the next start opens it, with its log
  reopened.allItems();
  auto mode = [](const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0u;
  };
  const std::string live = QuorvelPaths::catalogFile();
  ASSERT_TRUE(fs::exists(live + "-wal"));
  for (const std::string& path : {live, live + "-wal", live + "-shm", data("watch.json"), data("handwriting.json")})
    EXPECT_EQ(mode(path), 0600u) << path;
}

// The source is named only from a path the staging wrote: a missing one, or
// one longer than any path (50 MB, which was read whole and told), is no name.
TEST_F(BackupServiceTest, WithoutSourceOrLiveCatalogTheRestoreStillCompletes) {
  std::string backup = otherBackup(false);
  for (const bool longSource : {false, true}) {
    SCOPED_TRACE(longSource ? "50 MB source" : "no source");
    BackupService::stageRestore(backup);
    fs::remove(staging() + "/source.txt");
    if (longSource) testing::writeFile(staging() + "/source.txt", "/" + std::string(50 << 20, 'a'));
    catalog_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(QuorvelPaths::catalogFile() + suffix);
    const std::string told = BackupService::applyPendingRestore().value_or("");
    EXPECT_TRUE(told == "Restored from a backup. Your previous library was set aside in the backups folder.")
        << told.substr(0, 200);
    EXPECT_EQ(countRows(QuorvelPaths::catalogFile(), "items"), 2);
    EXPECT_TRUE(fs::is_empty(QuorvelPaths::backupDir()));
  }
}

TEST_F(BackupServiceTest, NothingStagedChangesNothing) {
  fillArchive();
  catalog_.reset();
  std::string before = readFile(QuorvelPaths::catalogFile());
  EXPECT_EQ(BackupService::applyPendingRestore(), std::nullopt);
  EXPECT_EQ(readFile(QuorvelPaths::catalogFile()), before);
  EXPECT_FALSE(fs::exists(QuorvelPaths::backupDir()));
}

TEST_F(BackupServiceTest, StagingANonBackupKeepsTheEarlierStagedRestore) {
  BackupService::stageRestore(otherBackup(false));
  writeFile(out_.file("photo.jpg"), "not a zip");
  try {
    BackupService::stageRestore(out_.file("photo.jpg"));
    ADD_FAILURE() << "staged";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.message(), kNotABackup);
  }
  EXPECT_TRUE(BackupService::restorePending());
}

TEST_F(BackupServiceTest, ACatalogThatIsNotADatabaseFailsStagingAndLeavesNoStagingFolder) {
  BackupService::stageRestore(otherBackup(false));
  std::string garbage = craftedFolder(manifestJson());
  writeFile(garbage + "/catalog.db", std::string(4096, 'x'));
  std::string zip = zipFolder(garbage, "garbage-catalog.zip");
  ASSERT_TRUE(BackupService::inspect(zip).has_value());
  try {
    BackupService::stageRestore(zip);
    ADD_FAILURE() << "staged";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.message(), kCatalogUnreadable);
  }
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(BackupService::restorePending());
  EXPECT_EQ(countRows(QuorvelPaths::catalogFile(), "items"), 0);
}

TEST_F(BackupServiceTest, ADamagedEmptyForeignOrMiscountedCatalogIsNeverStaged) {
  fillArchive();
  // A catalog of many pages with some of them overwritten: it still opens.
  std::string damaged = craftedFolder(manifestJson());
  {
    Catalog catalog(damaged + "/catalog.db");
    for (int i = 0; i < 300; ++i) {
      std::int64_t id = addItem(catalog, "page-" + std::to_string(i) + ".jpg");
      catalog.saveCorrectedText(id, "A long letter about the harvest, line " + std::string(200, 'a' + i % 26));
    }
  }
  {
    Database db(damaged + "/catalog.db");
    db.exec("DELETE FROM items WHERE file_name LIKE 'page-%'");  // back to the manifest's 3 items...
  }
  std::string bytes = readFile(damaged + "/catalog.db");
  ASSERT_GT(bytes.size(), 40u * 4096u);
  std::fill(bytes.begin() + 12 * 4096, bytes.begin() + 20 * 4096, '\x5a');  // ...and damaged pages
  writeFile(damaged + "/catalog.db", bytes);

  std::string empty = craftedFolder(manifestJson());
  writeFile(empty + "/catalog.db", "");
  std::string foreign = craftedFolder(manifestJson());
  fs::remove(foreign + "/catalog.db");
  {
    Database db(foreign + "/catalog.db");
    db.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
  }
  auto twenty = manifestJson();
  twenty["Items"] = 20;
  std::string miscounted = craftedFolder(manifestJson());
  writeFile(miscounted + "/manifest.json", twenty.dump(2));  // 3 items, the manifest says 20

  struct Case {
    std::string zip;
    const char* name;
  } cases[] = {
      {zipFolder(damaged, "damaged.zip"), "damagedPages"},
      {zipFolder(empty, "empty.zip"), "emptyFile"},
      {zipFolder(foreign, "foreign.zip"), "anotherProgramsDatabase"},
      {zipFolder(miscounted, "miscounted.zip"), "fewerItemsThanTheManifest"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(BackupService::inspect(c.zip).has_value()) << c.name;
    try {
      BackupService::stageRestore(c.zip);
      ADD_FAILURE() << c.name << ": staged";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.message(), kNotABackup) << c.name;
    }
    EXPECT_FALSE(fs::exists(staging())) << c.name;
    EXPECT_EQ(BackupService::applyPendingRestore(), std::nullopt) << c.name;
  }
  EXPECT_EQ(countRows(QuorvelPaths::catalogFile(), "items"), 3);

  // Staged by other means, a damaged catalog is not applied either.
  catalog_.reset();
  const std::string live = ImageTools::sha256(QuorvelPaths::catalogFile());
  fs::create_directories(staging());
  fs::copy_file(damaged + "/catalog.db", staging() + "/catalog.db");
  writeFile(staging() + "/ready", "complete\n");
  EXPECT_EQ(BackupService::applyPendingRestore(),
            "The restore couldn't be finished, so your library is unchanged.");
  EXPECT_EQ(ImageTools::sha256(QuorvelPaths::catalogFile()), live);
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(BackupServiceTest, ACatalogWithTriggersViewsOrTablesOfItsOwnIsNeverStaged) {
  fillArchive();
  const std::string good = otherBackup(false);
  struct Case {
    const char* name;
    const char* sql;
  } cases[] = {
      {"triggerThatStopsEdits", "CREATE TRIGGER no_edits BEFORE UPDATE ON items BEGIN SELECT RAISE(ABORT, 'no'); END"},
      {"triggerThatNeverEnds",
       "CREATE TRIGGER spin AFTER INSERT ON items BEGIN SELECT count(*) FROM (WITH RECURSIVE c(x) AS "
       "(SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c); END"},
      {"view", "CREATE VIEW everything AS SELECT * FROM items"},
      {"table", "CREATE TABLE extra (x)"},
      {"index", "CREATE INDEX ix_items_title ON items(title)"},
      {"tableMadeOtherwise",
       "DROP TABLE removed_items; CREATE TABLE removed_items (id INTEGER PRIMARY KEY, sha256 TEXT NOT NULL "
       "DEFAULT '', path TEXT NOT NULL DEFAULT '', removed TEXT NOT NULL CHECK (0))"},
  };
  for (const Case& c : cases) {
    BackupService::stageRestore(good);
    std::string folder = craftedFolder(manifestJson());
    {
      Database db(folder + "/catalog.db");
      db.exec(c.sql);
    }
    const std::string zip = zipFolder(folder, std::string(c.name) + ".zip");
    try {
      BackupService::stageRestore(zip);
      ADD_FAILURE() << c.name << ": staged";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.message(), kNotABackup) << c.name;
    }
    EXPECT_FALSE(fs::exists(staging())) << c.name;

    // Staged by other means, it is not applied either.
    fs::create_directories(staging());
    fs::copy_file(folder + "/catalog.db", staging() + "/catalog.db");
    writeFile(staging() + "/ready", "complete\n");
    EXPECT_EQ(BackupService::applyPendingRestore(), "The restore couldn't be finished, so your library is unchanged.")
        << c.name;
    EXPECT_EQ(countRows(QuorvelPaths::catalogFile(), "items"), 3) << c.name;
  }

  // A catalog of an earlier version, without the tables and the column added since, is one of ours.
  std::string older = craftedFolder(manifestJson());
  {
    Database db(older + "/catalog.db");
    db.exec("ALTER TABLE transcriptions DROP COLUMN uncertain; DROP TABLE uncertain_items; DROP TABLE item_names;"
            "DROP TABLE translations_fts; DROP TABLE translations;");
  }
  EXPECT_EQ(BackupService::stageRestore(zipFolder(older, "older.zip")).items, 3);
}

TEST_F(BackupServiceTest, AMemberThatUnpacksToMoreThanItSaysIsCountedAndStopped) {
  fillArchive();
  const std::string good = otherBackup(false);
  BackupService::stageRestore(good);
  // 100 MiB of zeros that the backup's directory says are 1000 bytes: a backup of about 100 KB.
  std::string folder = craftedFolder(manifestJson());
  fs::create_directories(folder + "/thumbs");
  writeFile(folder + "/thumbs/zeros.jpg", "");
  fs::resize_file(folder + "/thumbs/zeros.jpg", 100 << 20);
  std::string zip = zipFolder(folder, "understated.zip");
  declareSize(zip, "thumbs/zeros.jpg", 1000);
  ASSERT_TRUE(BackupService::inspect(zip).has_value());
  ASSERT_NE(unzip({"-Zt", zip}).find(" files, 1"), std::string::npos) << "declared as small";
  try {
    BackupService::stageRestore(zip);
    ADD_FAILURE() << "staged";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.message(),
              "That backup would unpack to far more than its own size, so it's damaged and nothing "
              "was changed.");
  }
  EXPECT_EQ(readFile(staging() + "/source.txt"), good);
  EXPECT_FALSE(fs::exists(staging() + "/thumbs/zeros.jpg"));
}

TEST_F(BackupServiceTest, ABackupThatWouldUnpackBeyondItsSizeOrTheFreeSpaceIsRefusedBeforeUnpacking) {
  fillArchive();
  std::string good = otherBackup(false);
  BackupService::stageRestore(good);
  // 100 MiB of zeros among the thumbnails: a backup of about 100 KB.
  std::string folder = craftedFolder(manifestJson());
  fs::create_directories(folder + "/thumbs");
  writeFile(folder + "/thumbs/zeros.jpg", "");
  fs::resize_file(folder + "/thumbs/zeros.jpg", 100 << 20);
  std::string zip = zipFolder(folder, "expands.zip");
  ASSERT_LT(fs::file_size(zip), 1u << 20);
  ASSERT_TRUE(BackupService::inspect(zip).has_value());
  try {
    BackupService::stageRestore(zip);
    ADD_FAILURE() << "staged";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.message(),
              "That backup would unpack to far more than its own size, so it's damaged and nothing "
              "was changed.");
  }
  // Nothing was unpacked: the restore staged before is still there, whole.
  EXPECT_EQ(readFile(staging() + "/source.txt"), good);
  EXPECT_FALSE(fs::exists(staging() + "/thumbs/zeros.jpg"));

  // On a small disk a backup that fits its size is refused for the space, and says so.
  std::string fits = craftedFolder(manifestJson());
  writeFile(fits + "/thumbs/photo.jpg", std::string(1 << 20, 'j'));
  std::string fitsZip = zipFolder(fits, "fits.zip");
  BackupService::useFreeSpace([] { return std::optional<std::int64_t>(20 << 20); });
  try {
    BackupService::stageRestore(fitsZip);
    ADD_FAILURE() << "staged";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.message(), "There isn't enough free space to unpack that backup, so nothing was changed.");
  }
  EXPECT_EQ(readFile(staging() + "/source.txt"), good);
  BackupService::useFreeSpace([] { return std::optional<std::int64_t>(64 << 20); });
  EXPECT_EQ(BackupService::stageRestore(fitsZip).path, fitsZip) << "with room enough it stages";
  BackupService::stageRestore(good);
  catalog_.reset();
  ASSERT_TRUE(BackupService::applyPendingRestore().has_value());
  EXPECT_FALSE(fs::exists(thumbs() + "/zeros.jpg"));
}

// Members no backup of ours holds are refused before anything is unpacked, with the member and
// the reason: a tree 1,900 folders deep (an 11 KB backup that once left a tree no removal could
// take under the usual open-file limit), a path deeper than ours, a name longer than a file name
// may be, and more members than the manifest's scans account for. An earlier staged restore
// stays, and a sound backup stages afterwards, under a limit of 256 open files.
TEST_F(BackupServiceTest, MembersDeeperLongerOrMoreThanABackupHoldsAreRefusedBeforeUnpacking) {
  fillArchive();
  const std::string good = otherBackup(false);
  BackupService::stageRestore(good);
  const std::string longName(250, 'n');
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    std::string sentence;
  } cases[] = {
      {"deep", [](const std::string& f) { testing::makeDeepTree(f + "/thumbs", 1900); },
       "That backup holds \u201cthumbs/a/a/beside\u201d, 3 folders deep, deeper than any backup of Quorvel "
       "Ink, so it's damaged and nothing was changed."},
      {"nested", [](const std::string& f) { writeFile(f + "/thumbs/one/two/three.jpg", "x"); },
       "That backup holds \u201cthumbs/one/two/three.jpg\u201d, 3 folders deep, deeper than any backup "
       "of Quorvel Ink, so it's damaged and nothing was changed."},
      {"long", [&](const std::string& f) { writeFile(f + "/thumbs/" + longName, "x"); },
       "That backup holds a file whose name is longer than 255 characters (\u201cthumbs/" +
           std::string(53, 'n') + "\u2026\u201d), so it's damaged and nothing was changed."},
      {"many",
       [](const std::string& f) {
         for (int i = 0; i < 1100; ++i) writeFile(f + "/thumbs/" + std::to_string(i) + ".jpg", "");
       },
       "That backup holds more than 1006 files, far more than a backup of 3 scans holds, so it's "
       "damaged and nothing was changed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = craftedFolder(manifestJson());
    c.plant(folder);
    const std::string zip = zipFolder(folder, std::string(c.name) + ".zip");
    ASSERT_TRUE(BackupService::inspect(zip).has_value());
    const int status = testing::exitStatusUnderFileLimit(256, [&] {
      try {
        BackupService::stageRestore(zip);
        return 1;
      } catch (const Failure& failure) {
        if (failure.message() != c.sentence) {
          std::fprintf(stderr, "said: %s\n", failure.message().c_str());
          return 2;
        }
      }
      if (readFile(staging() + "/source.txt") != good) return 3;
      if (fs::exists(staging() + "-incoming")) return 4;
      try {
        return BackupService::stageRestore(good).path == good ? 0 : 5;
      } catch (const std::exception& error) {
        std::fprintf(stderr, "a sound backup: %s\n", error.what());
        return 6;
      }
    });
    EXPECT_EQ(status, 0);
  }
}

// What an older version left in the private unpacking folder, a tree 1,900 folders deep, is
// removed by the next restore under a limit of 256 open files, and the restore goes on.
TEST_F(BackupServiceTest, ADeepTreeLeftByAnEarlierRestoreDoesNotStopTheNextOne) {
  fillArchive();
  const std::string good = otherBackup(false);
  testing::makeDeepTree(staging() + "-incoming/staged/thumbs", 1900);
  const int status = testing::exitStatusUnderFileLimit(256, [&] {
    try {
      BackupService::stageRestore(good);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
      return 1;
    }
    return fs::exists(staging() + "-incoming") ? 2 : 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(readFile(staging() + "/source.txt"), good);
}

// A manifest padded with white space is still valid JSON: it is refused once past the bound,
// never read whole. 256 MiB of spaces held (and copied) would show in the peak memory.
TEST_F(BackupServiceTest, AManifestPastItsBoundIsRefusedWithoutBeingHeld) {
  std::string folder = craftedFolder(manifestJson());
  {
    std::ofstream manifest(folder + "/manifest.json", std::ios::binary | std::ios::app);
    const std::string spaces(1 << 20, ' ');
    for (int i = 0; i < 256; ++i) manifest << spaces;
  }
  const std::string zip = zipFolder(folder, "padded-manifest.zip");
  fs::remove_all(folder);
  ASSERT_LT(fs::file_size(zip), 2u << 20);
  auto peak = [] {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
  };
  const std::int64_t before = peak();
  EXPECT_EQ(BackupService::inspect(zip), std::nullopt);
  try {
    BackupService::stageRestore(zip);
    ADD_FAILURE() << "staged";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.message(), kNotABackup);
  }
  EXPECT_LT(peak() - before, 32 << 20) << "the manifest was held in memory";
  EXPECT_FALSE(BackupService::restorePending());
}

// Another user swaps the backup in a shared folder for a bomb while it is being checked: what is
// unpacked is what was checked, the file as it was when the person chose it.
TEST_F(BackupServiceTest, ABackupSwappedWhileItIsCheckedIsNotWhatGetsUnpacked) {
  // An honest backup big enough that its counting pass lasts a while.
  std::string honest = craftedFolder(manifestJson());
  fs::create_directories(honest + "/thumbs");
  {
    std::ofstream photo(honest + "/thumbs/photo.jpg", std::ios::binary);
    std::mt19937 random(7);
    std::vector<std::uint32_t> words(1 << 18);
    for (int i = 0; i < 24; ++i) {
      for (std::uint32_t& word : words) word = random();
      photo.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
    }
  }
  const std::string backup = zipFolder(honest, "family-folder.quorvel-backup");
  // The bomb: the same catalog and manifest, and 200 MiB of zeros, refused on its own.
  std::string bomb = craftedFolder(manifestJson());
  writeFile(bomb + "/thumbs/zeros.jpg", "");
  fs::resize_file(bomb + "/thumbs/zeros.jpg", 200 << 20);
  const std::string bombZip = zipFolder(bomb, "bomb.zip");
  fs::remove_all(bomb);

  // The watcher swaps the file as soon as unzip counts what the backup holds ("unzip -p <zip>").
  std::atomic<bool> done{false}, swapped{false};
  std::thread watcher([&] {
    const std::string parent = std::to_string(::getpid());
    while (!done && !swapped) {
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string stat = readFile(entry.path().string() + "/stat");
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || stat.compare(close + 4, parent.size() + 1, parent + " ") != 0) continue;
        const std::string cmdline = readFile(entry.path().string() + "/cmdline");
        if (cmdline.starts_with(std::string("/usr/bin/unzip\0-p\0", 18)) &&
            std::count(cmdline.begin(), cmdline.end(), '\0') == 3) {
          fs::rename(bombZip, backup);
          swapped = true;
          break;
        }
      }
    }
  });
  std::optional<BackupInfo> staged;
  std::string refused;
  try {
    staged = BackupService::stageRestore(backup);
  } catch (const Failure& failure) {
    refused = failure.message();
  }
  done = true;
  watcher.join();
  ASSERT_TRUE(swapped) << "the watcher never saw the counting pass";
  EXPECT_EQ(refused, "");
  EXPECT_FALSE(fs::exists(staging() + "/thumbs/zeros.jpg")) << "the bomb was unpacked";
  EXPECT_EQ(fs::file_size(staging() + "/thumbs/photo.jpg"), 24u << 20);
}

// A staging that stopped on the way (killed while unpacking the thumbnails, or a power cut) was
// never reported ready: the next start drops what it left and applies nothing.
TEST_F(BackupServiceTest, AStagingThatNeverCompletedIsNotAppliedAtTheNextStart) {
  fillArchive();
  BackupService::stageRestore(otherBackup(/*withThumbs=*/true));
  fs::remove(staging() + "/ready");  // as a kill before the last step leaves it
  fs::remove(staging() + "/source.txt");
  writeFile(staging() + "-incoming/staged/thumbs/half.jpg", "half a thumbnail");
  EXPECT_FALSE(BackupService::restorePending());
  catalog_.reset();
  const std::string live = readFile(QuorvelPaths::catalogFile());

  EXPECT_EQ(BackupService::applyPendingRestore(), std::nullopt);
  EXPECT_EQ(readFile(QuorvelPaths::catalogFile()), live);
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(staging() + "-incoming"));
  EXPECT_FALSE(fs::exists(QuorvelPaths::backupDir())) << "nothing was set aside";
}

TEST_F(BackupServiceTest, CommittedRowsInAnUncheckpointedLogReachTheSetAsideCatalog) {
  fillArchive();
  catalog_.reset();
  // A second connection writes the last row and is never closed: the row lives only in the
  // write-ahead log while the catalog is set aside.
  auto writer = std::make_unique<Database>(QuorvelPaths::catalogFile());
  writer->run("INSERT INTO people (name) VALUES ('Last Person')");
  ASSERT_GT(ModelDownloader::size(QuorvelPaths::catalogFile() + "-wal"), 0);

  BackupService::stageRestore(otherBackup(false));
  ASSERT_TRUE(BackupService::applyPendingRestore().has_value());

  std::string setAside = QuorvelPaths::backupDir() + "/before-restore-2026-03-01-093015.db";
  ASSERT_TRUE(fs::exists(setAside));
  {
    Database copy(setAside, /*readOnly=*/true);
    EXPECT_EQ(copy.query("SELECT COUNT(*) AS n FROM people WHERE name = 'Last Person'")[0].int64("n"), 1);
    EXPECT_EQ(copy.query("SELECT COUNT(*) AS n FROM items")[0].int64("n"), 3);
  }
  writer.reset();
}

TEST_F(BackupServiceTest, ALogThatCannotBeFoldedInIsCarriedAlongWithTheSetAsideCatalog) {
  fillArchive();
  catalog_.reset();
  // A reader whose snapshot predates the last row keeps the checkpoint from copying it.
  auto reader = std::make_unique<Database>(QuorvelPaths::catalogFile());
  auto writer = std::make_unique<Database>(QuorvelPaths::catalogFile());
  reader->exec("BEGIN");
  reader->query("SELECT COUNT(*) AS n FROM items");
  writer->run("INSERT INTO people (name) VALUES ('Last Person')");

  BackupService::stageRestore(otherBackup(false));
  ASSERT_TRUE(BackupService::applyPendingRestore().has_value());
  std::string setAside = QuorvelPaths::backupDir() + "/before-restore-2026-03-01-093015.db";
  EXPECT_GT(ModelDownloader::size(setAside + "-wal"), 0);
  reader->exec("COMMIT");
  reader.reset();
  writer.reset();
  Database copy(setAside);
  EXPECT_EQ(copy.query("SELECT COUNT(*) AS n FROM people WHERE name = 'Last Person'")[0].int64("n"), 1);
}

// A WAL beside the live catalog that nothing has checked (here another
// database's) is carried along with the catalog set aside, never folded into
// it: the set-aside file holds the very bytes the live one had.
TEST_F(BackupServiceTest, AStrayLogIsCarriedAlongWithTheSetAsideCatalogNotFoldedIntoIt) {
  fillArchive();
  catalog_.reset();
  const std::string live = QuorvelPaths::catalogFile();
  const std::string file = readFile(live);
  const std::string other = tmp_.path() + "/other.db";
  std::string wal;
  {
    Database stray(other);
    stray.exec("CREATE TABLE notes (a, b); INSERT INTO notes VALUES (1, 2)");
    wal = readFile(other + "-wal");
  }
  ASSERT_GT(wal.size(), 32u);
  writeFile(live + "-wal", wal);

  BackupService::stageRestore(otherBackup(false));
  ASSERT_TRUE(BackupService::applyPendingRestore().has_value());
  const std::string setAside = QuorvelPaths::backupDir() + "/before-restore-2026-03-01-093015.db";
  EXPECT_TRUE(readFile(setAside) == file) << "the live catalog set aside as it was";
  EXPECT_TRUE(readFile(setAside + "-wal") == wal);
}

TEST_F(BackupServiceTest, LinksAndProgramsInABackupFailTheRestoreAndHarmNothing) {
  fillArchive();
  const std::string liveThumbs = fs::absolute(thumbs()).string();
  struct Case {
    const char* link;
    std::string target;
  } cases[] = {
      {"thumbs", liveThumbs},
      {"settings/computer/watch.json", "/etc/passwd"},
      {"catalog.db", QuorvelPaths::catalogFile()},
  };
  for (const Case& c : cases) {
    std::string folder = craftedFolder(manifestJson());
    fs::remove(folder + "/" + c.link);
    fs::create_symlink(c.target, folder + "/" + c.link);
    std::string zip = zipFolder(folder, "link-" + std::to_string(crafted_) + ".zip");
    ASSERT_TRUE(BackupService::inspect(zip).has_value()) << c.link;
    try {
      BackupService::stageRestore(zip);
      ADD_FAILURE() << c.link << ": staged";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.message(), kCatalogUnreadable) << c.link;
    }
    EXPECT_FALSE(fs::exists(staging())) << c.link;
    EXPECT_EQ(readFile(thumbs() + "/aaa.jpg"), "jpeg a") << c.link;
    EXPECT_EQ(readFile(thumbs() + "/bbb.jpg"), "jpeg b") << c.link;
  }
  EXPECT_EQ(countRows(QuorvelPaths::catalogFile(), "items"), 3);

  // Execute bits (and set-id bits) do not survive staging.
  std::string folder = craftedFolder(manifestJson());
  writeFile(folder + "/settings/computer/watch.json", "#!/bin/sh\necho planted\n");
  writeFile(folder + "/thumbs/run.jpg", "#!/bin/sh\n");
  fs::permissions(folder + "/settings/computer/watch.json", fs::perms(0755));
  fs::permissions(folder + "/thumbs/run.jpg", fs::perms(04755));
  BackupService::stageRestore(zipFolder(folder, "programs.zip"));
  for (const char* file : {"settings/computer/watch.json", "thumbs/run.jpg", "catalog.db"}) {
    struct stat info;
    ASSERT_EQ(::lstat((staging() + "/" + file).c_str(), &info), 0) << file;
    EXPECT_EQ(info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH | S_ISUID | S_ISGID), 0u) << file;
  }
}

TEST_F(BackupServiceTest, RemovingTheStagingFolderNeverFollowsALink) {
  fillArchive();
  BackupService::stageRestore(otherBackup(true));
  // Whatever appears in the staging folder later, removing it only unlinks links.
  fs::create_directory_symlink(fs::absolute(thumbs()), staging() + "/planted");
  fs::create_directory_symlink(fs::absolute(thumbs()), staging() + "/thumbs/inner");
  BackupService::cancelPendingRestore();
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(readFile(thumbs() + "/aaa.jpg"), "jpeg a");
  EXPECT_EQ(readFile(thumbs() + "/bbb.jpg"), "jpeg b");

  // A staged thumbs folder swapped for a link after staging is not used either.
  BackupService::stageRestore(otherBackup(true));
  fs::remove_all(staging() + "/thumbs");
  writeFile(out_.file("elsewhere/zzz.jpg"), "elsewhere");
  fs::create_directory_symlink(out_.file("elsewhere"), staging() + "/thumbs");
  catalog_.reset();
  ASSERT_TRUE(BackupService::applyPendingRestore().has_value());
  EXPECT_FALSE(fs::exists(thumbs() + "/zzz.jpg"));
  EXPECT_EQ(readFile(out_.file("elsewhere/zzz.jpg")), "elsewhere");
}

TEST_F(BackupServiceTest, AStagedCatalogThatIsNotAFileFailsTheRestoreAndKeepsTheLiveOne) {
  fillArchive();
  catalog_.reset();
  std::string before = readFile(QuorvelPaths::catalogFile());
  fs::create_directories(staging() + "/catalog.db/inside");
  writeFile(staging() + "/ready", "complete\n");
  EXPECT_TRUE(BackupService::restorePending());
  EXPECT_EQ(BackupService::applyPendingRestore(),
            "The restore couldn't be finished, so your library is unchanged.");
  EXPECT_EQ(readFile(QuorvelPaths::catalogFile()), before);
  EXPECT_FALSE(fs::exists(staging()));
}

}  // namespace
}  // namespace quorvel
