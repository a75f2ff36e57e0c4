/*
 * Tests ImportPipeline from outside: its naming helpers, the walk that collects entries, and add()
 * with its duplicate, tombstone and progress rules. It also covers thumbnail repair and the
 * printed-text worker with its queue, parallelism, retries and notices. Most tests run on the
 * IntakeTest fixture's catalog, pipeline, fake reader ocr and scans folder; the fake's answers,
 * holds and call record let a test stage each outcome. Callbacks arrive on worker threads, so
 * tests collect reports under a mutex and poll with eventually or a deadline before checking.
 * Tests needing root, a small or failing disk or Tesseract's data skip or fail as each states.
 */
#include "core/import_pipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/date_extractor.h"
#include "core/folder_watcher.h"
#include "crafted_png.h"
#include "intake_fixture.h"
#include "small_disk.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Tests the condition under the lock until it holds or 10 s have passed.
template <class Condition>
void eventually(std::mutex& mutex, Condition condition) {
  // Returns without a word when the ten seconds pass; the caller's own expectations after it then
  // fail, so a timeout shows as a failed check rather than a hang.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    {
      // The lock is held only while the condition runs, so callbacks on worker threads can take
      // the mutex between polls.
      std::lock_guard lock(mutex);
      if (condition()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> valuesOf(const std::vector<ItemDate>& dates) {
  std::vector<std::string> values;
  // A confirmed date is marked with a trailing "!", so "1940-01-02!" is confirmed and "1923" is
  // not.
  for (const auto& d : dates) values.push_back(d.value + (d.confirmed ? "!" : ""));
  return values;
}

// Underscores, hyphens and spaces become single spaces and the ends are trimmed; only the first
// letter is raised, also outside ASCII (élise to Élise), and other capitals stay. Only the last
// extension goes (archive.tar.gz), and a name without a dot is kept whole. Camera and scanner
// names made of a prefix and numbers give no title, while DSC alone and image-12a do.
TEST(ImportNames, TitlesFromFileNames) {
  struct Case {
    const char* name;
    const char* title;
  } cases[] = {
      {"grandma_letter-1923.jpg", "Grandma letter 1923"},
      {"Grandpa-Letter_1923.jpg", "Grandpa Letter 1923"},
      {"IMG_0042.JPG", ""},
      {"IMG_1234.JPG", ""},
      {"scan-0001.jpg", ""},
      {"pxl 2023 1.heic", ""},
      {"pict 12 3.jpg", ""},
      {"pic7.png", ""},
      {"DSC.jpg", "DSC"},
      {"image-12a.jpg", "Image 12a"},
      {"_ - .jpg", ""},
      {"\tmoving day \t.jpg", "Moving day"},
      {"élise.jpg", "Élise"},
      {"archive.tar.gz", "Archive.tar"},
      {"noextension", "Noextension"},
  };
  for (const auto& c : cases) EXPECT_EQ(ImportPipeline::titleFromFileName(c.name), c.title) << c.name;
}

// A word is found inside others and in any case: newsletter is a letter and FUNERAL makes a card;
// a name with none of the words stays unknown.
TEST(ImportNames, KindsFromFileNames) {
  struct Case {
    const char* name;
    ItemKind kind;
  } cases[] = {
      {"IMG_1234.JPG", ItemKind::unknown},
      {"Grandpa-Letter_1923.jpg", ItemKind::letter},
      {"newsletter.jpg", ItemKind::letter},
      {"photo_back.jpg", ItemKind::photoBack},
      {"postcard_1910.jpg", ItemKind::card},
      {"FUNERAL notice.jpg", ItemKind::card},
      {"obituary.jpg", ItemKind::newspaper},
      {"Clipping.tif", ItemKind::newspaper},
      {"portrait.jpg", ItemKind::photo},
      {"birth_certificate.jpg", ItemKind::document},
      {"land deed.png", ItemKind::document},
      {"Census 1900.jpg", ItemKind::document},
  };
  for (const auto& c : cases) EXPECT_EQ(ImportPipeline::guessKind(c.name), c.kind) << c.name;
}

using ImportPipelineTest = IntakeTest;

// Set up: six files to be found, a hidden file, a file in a hidden folder, a text file, a folder
// whose name ends in .jpg holding a scan, a link to A1.jpg and a link to nothing.
TEST_F(ImportPipelineTest, CollectsFolderInNaturalOrderSkippingHiddenAndNonFiles) {
  scan("b10.jpg");
  scan("b9.jpg");
  scan("A1.jpg");
  scan("sub/a2.PNG");
  scan(".x.jpg");
  scan(".hidden/inside.jpg");
  testing::writeFile(scans.file("notes.txt"), "not a scan");
  fs::create_directories(scans.file("pics.jpg"));  // a folder, not a scan
  scan("pics.jpg/in-folder.jpg");
  fs::create_symlink(scans.file("A1.jpg"), scans.file("link.jpg"));
  fs::create_symlink(scans.file("missing.jpg"), scans.file("dangling.jpg"));

  // The caller's flag is false, yet each entry found by walking a folder carries respectRemoved as
  // true.
  const auto entries = ImportPipeline::collectEntries({scans.path()}, /*respectRemoved=*/false);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.path.substr(scans.path().size() + 1));
    EXPECT_TRUE(e.respectRemoved) << "files found in a folder always respect tombstones";
  }
  // Natural order puts b9 before b10; the folder pics.jpg is walked into but is no entry itself,
  // and the working link is listed by its own name while the dangling one is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"A1.jpg", "b9.jpg", "b10.jpg", "link.jpg",
                                             "pics.jpg/in-folder.jpg", "sub/a2.PNG"}));

  // Named directly: kept as passed, with the caller's flag; nothing else.
  const auto direct = ImportPipeline::collectEntries(
      {scans.file("b9.jpg"), scans.file("notes.txt"), scans.file("nowhere.jpg"),
       scans.file("dangling.jpg"), scans.path() + "/./A1.jpg"},
      false);
  // Named paths that are no supported image, are missing or are dangling links are dropped; the
  // rest keep their spelling, "/./" included, and the caller's flag, and A1 comes first although
  // it was passed last.
  EXPECT_EQ(direct, (std::vector<ImportPipeline::Entry>{{scans.path() + "/./A1.jpg", false},
                                                        {scans.file("b9.jpg"), false}}));
}

// Four scans in each of five folders, 20 in all; two/ and its deeper/ hold 8 of them.
TEST_F(ImportPipelineTest, AFolderRemovedDuringTheWalkIsLeftOutAndTheWalkGoesOn) {
  int seed = 0;
  for (const char* folder : {"", "one/", "two/", "two/deeper/", "three/"}) {
    for (int i = 0; i < 4; ++i) scan(std::string(folder) + "p" + std::to_string(i) + ".jpg", ++seed);
  }
  std::vector<std::string> listed;
  const auto entries = ImportPipeline::collectEntries(
      {scans.path()}, false, [&](const fs::path& folder, std::error_code& error) {
        listed.push_back(folder.string());
        auto found = ImportPipeline::listFolder(folder, error);
        // Gone after its parent was listed: listing it fails for a reason other than permission.
        if (folder == scans.path()) fs::remove_all(scans.file("two"));
        return found;
      });
  std::set<std::string> names;
  for (const auto& e : entries) names.insert(e.path.substr(scans.path().size() + 1));
  // 20 − 8 = 12: every scan outside two/ is still found.
  EXPECT_EQ(names.size(), 12u);
  for (const char* folder : {"", "one/", "three/"}) {
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(names.contains(std::string(folder) + "p" + std::to_string(i) + ".jpg"));
  }
  EXPECT_NE(std::find(listed.begin(), listed.end(), scans.file("two")), listed.end()) << "it was tried";
  // The real listing of a folder that is gone is empty, and no error: nothing was left out.
  std::error_code error;
  // listFolder on a folder that is gone gives an empty list and no error, which is why the walk
  // counts no unread folder for it.
  EXPECT_TRUE(ImportPipeline::listFolder(scans.file("two"), error).empty());
  EXPECT_FALSE(error);
}

// Runs this one test again as the ordinary user 65534 (root reads every
// folder), with a temporary folder that user can write; its exit status.
int rerunAsOrdinaryUser(const std::string& temporaryFolder, std::string& output) {
  // The current test's name becomes a gtest filter, run under setpriv as uid and gid 65534 with no
  // extra groups and TMPDIR at a folder that user may write; stderr joins the output read back.
  // The result is pclose's wait status, so 0 means a clean exit, and −1 means the process could
  // not be started.
  const std::string test = std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
                           "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const std::string command = "TMPDIR='" + temporaryFolder +
                              "' setpriv --reuid=65534 --regid=65534 --clear-groups '" +
                              testing::programForOrdinaryUser() + "' --gtest_filter=" + test + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  return ::pclose(pipe);
}

// Files and folders that cannot be read are left out, counted and told.
TEST_F(ImportPipelineTest, FilesAndFoldersThatCannotBeReadAreLeftOutAndTold) {
  // Under root, permission bits do not stop reading, so the cases could not fail as meant; the
  // test runs itself again as an ordinary user and only checks that run.
  if (::geteuid() == 0) {
    testing::TempDir forUser;
    // Open to all with the sticky bit, like a system temporary folder, so the other user can make
    // its files there.
    fs::permissions(forUser.path(), fs::perms::all | fs::perms::sticky_bit);
    std::string output;
    EXPECT_EQ(rerunAsOrdinaryUser(forUser.path(), output), 0) << output;
    // The summary must show this one test passed, so a run that selected no test, or skipped it,
    // does not count as success.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return;
  }
  struct Case {
    std::string folder;
    std::vector<std::string> readable, shut;  // files; a "/" in a shut one shuts its folder
    int added, unreadFiles, unreadFolders;
    std::string message;
  };
  // "folder": closed/ holds two files, one a level deeper, yet counts as one unread folder since
  // the walk cannot see inside it. "file": f.jpg itself is shut. "both": two shut files and two
  // shut folders, and the message turns plural.
  const std::vector<Case> cases = {
      {"folder", {"a.jpg", "open/b.jpg"}, {"closed/c.jpg", "closed/inner/d.jpg"}, 2, 0, 1,
       "2 added. 1 folder couldn't be read."},
      {"file", {"e.jpg"}, {"f.jpg"}, 1, 1, 0, "1 added. 1 file couldn't be read."},
      {"both", {"g.jpg"}, {"h.jpg", "i.jpg", "closed/j.jpg", "shut/k.jpg"}, 1, 2, 2,
       "1 added. 2 files and 2 folders couldn't be read."},
  };
  int seed = 1;
  for (const Case& c : cases) {
    for (const std::string& name : c.readable) scan(c.folder + "/" + name, seed++);
    std::vector<std::string> shut;
    for (const std::string& name : c.shut) {
      scan(c.folder + "/" + name, seed++);
      // What gets shut is the part before the first "/": the file itself when there is none,
      // otherwise its top folder, each only once.
      const std::string top = name.substr(0, name.find('/'));
      if (std::find(shut.begin(), shut.end(), top) == shut.end()) shut.push_back(top);
    }
    for (const std::string& top : shut) fs::permissions(scans.file(c.folder + "/" + top), fs::perms::none);
    std::optional<ImportProgress> finished;
    pipeline.setOnProgress([&](const ImportProgress& p) {
      if (p.phase == ImportPhase::done) finished = p;
    });
    const auto ids = pipeline.add({scans.file(c.folder)}, false);
    // Permissions are given back after add, so the temporary folders can be removed and later
    // cases are not affected.
    for (const std::string& top : shut) fs::permissions(scans.file(c.folder + "/" + top), fs::perms::owner_all);
    EXPECT_EQ(static_cast<int>(pathsOf(ids).size()), c.added) << c.folder << ": the rest is added";
    ASSERT_TRUE(finished) << c.folder;
    EXPECT_EQ(finished->unreadFiles, c.unreadFiles) << c.folder;
    EXPECT_EQ(finished->unreadFolders, c.unreadFolders) << c.folder;
    // Unreadable files and folders are counted apart from notAdded, which stays 0.
    EXPECT_EQ(finished->notAdded, 0) << c.folder;
    EXPECT_EQ(finished->message, c.message) << c.folder;
  }
}

// An empty list still gives both a scanning and a done report, so a listener always sees the end
// of an add.
TEST_F(ImportPipelineTest, EmptyListReportsScanningThenDone) {
  std::vector<ImportProgress> reports;
  pipeline.setOnProgress([&](const ImportProgress& p) { reports.push_back(p); });
  EXPECT_TRUE(pipeline.add({}, false).empty());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].phase, ImportPhase::scanning);
  EXPECT_EQ(reports[1].phase, ImportPhase::done);
  EXPECT_EQ(reports[1].total, 0);
  EXPECT_EQ(reports[1].message, "0 added");
}

// The scan is passed with a doubled slash, "./" and "sub/..", and sub is created so the path
// through it exists on disk; the item is stored under the plain path.
TEST_F(ImportPipelineTest, StoresAFileWithThumbnailTitleKindAndFileNameDates) {
  const std::string path = scan("grandma_letter_1923-05-04.jpg", 3);
  fs::create_directories(scans.file("sub"));
  const auto ids = pipeline.add({scans.path() + "//./sub/../grandma_letter_1923-05-04.jpg"}, false);
  ASSERT_EQ(ids.size(), 1u);
  const auto item = catalog.getItem(ids[0]).value();
  EXPECT_EQ(item.path, path) << "stored standardised";
  EXPECT_EQ(item.fileName, "grandma_letter_1923-05-04.jpg");
  // The title keeps the date's digits with its hyphens turned into spaces; the kind comes from
  // "letter" in the name.
  EXPECT_EQ(item.title, "Grandma letter 1923 05 04");
  EXPECT_EQ(item.kind, ItemKind::letter);
  EXPECT_EQ(item.fileSize, static_cast<std::int64_t>(fs::file_size(path)));
  EXPECT_EQ(item.width, 43);
  EXPECT_EQ(item.height, 30);
  EXPECT_EQ(item.sha256, ImageTools::sha256(path));
  EXPECT_EQ(item.ocrStatus, OcrStatus::pending);
  ASSERT_TRUE(item.thumbnailPath);
  // The thumbnail is named after the first 24 hex digits of the scan's digest, inside the
  // thumbnail folder.
  EXPECT_EQ(*item.thumbnailPath, QuorvelPaths::thumbnailDir() + "/" + item.sha256.substr(0, 24) + ".jpg");
  EXPECT_TRUE(fs::exists(*item.thumbnailPath));
  EXPECT_EQ(valuesOf(catalog.datesForItem(item.id)), (std::vector<std::string>{"1923-05-04"}));
  // fileModified is in microseconds since the epoch: the file clock's time is carried over to the
  // system clock by the gap between the two clocks' now, and must agree within two seconds.
  EXPECT_LT(std::abs(item.fileModified -
                     std::chrono::duration_cast<std::chrono::microseconds>(
                         fs::last_write_time(path).time_since_epoch() +
                         (std::chrono::system_clock::now().time_since_epoch() -
                          fs::file_time_type::clock::now().time_since_epoch()))
                         .count()),
            2'000'000);
}

// Twelve files give adding reports at 5 and 10 done and a last one at 12.
TEST_F(ImportPipelineTest, ReportsProgressEveryFifthFileAndAtTheEnd) {
  for (int i = 0; i < 12; ++i) scan("p" + std::to_string(i) + ".jpg", i);
  std::mutex mutex;
  std::vector<int> adding;
  std::optional<ImportProgress> finished;
  pipeline.setOnProgress([&](const ImportProgress& p) {
    std::lock_guard lock(mutex);
    if (p.phase == ImportPhase::adding) {
      adding.push_back(p.done);
      EXPECT_EQ(p.total, 12);
      EXPECT_TRUE(p.currentFile);
    }
    if (p.phase == ImportPhase::done) finished = p;
  });
  EXPECT_EQ(pipeline.add({scans.path()}, false).size(), 12u);
  // Parallel slots may report out of order, so the counts are sorted before comparing.
  std::sort(adding.begin(), adding.end());
  EXPECT_EQ(adding, (std::vector<int>{5, 10, 12}));
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->done, 12);
  EXPECT_EQ(finished->message, "12 added");
}

// Three kinds of duplicate: the same path again, a copy with the same bytes under another name,
// and a name that differs only in case, which is another file and so is added.
TEST_F(ImportPipelineTest, DuplicatesByPathAndByContent) {
  const std::string a = scan("a.jpg", 1);
  ASSERT_EQ(pipeline.add({a}, false).size(), 1u);
  EXPECT_TRUE(pipeline.add({a}, false).empty()) << "same path";

  fs::copy_file(a, scans.file("copy of a.jpg"));
  EXPECT_TRUE(pipeline.add({scans.file("copy of a.jpg")}, false).empty()) << "same bytes";

  // Paths are compared exactly: a name differing only in case is another file.
  scan("A.jpg", 2);
  EXPECT_EQ(pipeline.add({scans.file("A.jpg")}, false).size(), 1u);
  EXPECT_EQ(itemCount(), 2);
}

// Sixteen copies of one scan, added in one call with at least two slots running at once, must give
// one item: two slots holding the same bytes must not both be stored.
TEST_F(ImportPipelineTest, IdenticalFilesAddedInParallelSlotsGiveOneItem) {
  // Regression: the content test and the insert were separate steps, so
  // parallel slots could both pass the test with the same bytes.
  ASSERT_GE(ImportPipeline::addWindowWidth(), 2);
  const std::string first = scan("same-0.jpg", 5);
  for (int i = 1; i < 16; ++i) fs::copy_file(first, scans.file("same-" + std::to_string(i) + ".jpg"));
  const auto ids = pipeline.add({scans.path()}, false);
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(itemCount(), 1);
}

// A tombstone is staged: the scan is added and removed, and the catalog records its path as
// removed.
TEST_F(ImportPipelineTest, TombstonesHoldForFolderEntriesNotForFilesNamedDirectly) {
  const std::string path = scan("removed.jpg", 7);
  const auto ids = pipeline.add({path}, false);
  ASSERT_EQ(ids.size(), 1u);
  ASSERT_EQ(catalog.removeItems(ids).size(), 1u);
  ASSERT_TRUE(catalog.isRemovedPath(path));

  // Found in its folder: stays out whatever the flag.
  EXPECT_TRUE(pipeline.add({scans.path()}, false).empty());
  EXPECT_EQ(pipeline.lastSkippedRemoved(), 1);
  // Named directly with respect: stays out too.
  EXPECT_TRUE(pipeline.add({path}, true).empty());
  EXPECT_EQ(pipeline.lastSkippedRemoved(), 1);
  // The same bytes under another name in the folder: stopped by the content.
  fs::copy_file(path, scans.file("renamed.jpg"));
  EXPECT_TRUE(pipeline.add({scans.path()}, true).empty());
  // Two skipped: removed.jpg by its path and renamed.jpg by its bytes, which match the removed
  // scan.
  EXPECT_EQ(pipeline.lastSkippedRemoved(), 2);

  // Dropped again by the user: back, and its tombstone gone.
  EXPECT_EQ(pipeline.add({path}, false).size(), 1u);
  EXPECT_EQ(pipeline.lastSkippedRemoved(), 0);
  // isRemoved for the path together with its digest is false again.
  EXPECT_FALSE(catalog.isRemoved(path, ImageTools::sha256(path)));
  EXPECT_TRUE(pipeline.add({scans.path()}, true).empty()) << "renamed.jpg is a duplicate now";
  // Neither file was stopped by a tombstone, only by being a duplicate, so the count is 0.
  EXPECT_EQ(pipeline.lastSkippedRemoved(), 0);
}

// The second name holds bytes that are not valid UTF-8.
TEST_F(ImportPipelineTest, PathThatIsNotUtf8IsSkippedAndLogged) {
  scan("good.jpg", 1);
  scan("bad-\xff\xfe.jpg", 2);
  std::optional<ImportProgress> finished;
  pipeline.setOnProgress([&](const ImportProgress& p) {
    if (p.phase == ImportPhase::done) finished = p;
  });
  const auto ids = pipeline.add({scans.path()}, false);
  EXPECT_EQ(pathsOf(ids), (std::vector<std::string>{scans.file("good.jpg")}));
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->total, 2) << "counted like an unreadable file";
  const std::string log = testing::readFile(QuorvelPaths::logDir() + "/ocr.log");
  // The log still names the file, written as valid UTF-8, and says why it was skipped.
  EXPECT_NE(log.find("bad-\xEF\xBF\xBD\xEF\xBF\xBD.jpg"), std::string::npos) << log;
  EXPECT_NE(log.find("not valid UTF-8"), std::string::npos) << log;
  EXPECT_TRUE(isValidUtf8(log));
}

// The stop is requested before add starts, so not one file is begun.
TEST_F(ImportPipelineTest, StopRequestStartsNoFurtherFiles) {
  for (int i = 0; i < 6; ++i) scan("s" + std::to_string(i) + ".jpg", i);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_TRUE(pipeline.add({scans.path()}, false, stop.get_token()).empty());
  EXPECT_EQ(itemCount(), 0);
}

// The thumbnail folder is removed and one scan deleted, so two thumbnails can be remade and one
// cannot.
TEST_F(ImportPipelineTest, EnsureThumbnailsRemakesMissingOnesOfExistingScans) {
  scan("one.jpg", 1);
  scan("two.jpg", 2);
  const std::string gone = scan("gone.jpg", 3);
  ASSERT_EQ(pipeline.add({scans.path()}, false).size(), 3u);
  fs::remove_all(QuorvelPaths::thumbnailDir());
  fs::remove(gone);

  std::vector<std::int64_t> told;
  pipeline.setOnItemRecognized([&](std::int64_t id) { told.push_back(id); });
  // Two remade, one per scan still on disk, and each is told through onItemRecognized so a page
  // can reload it.
  EXPECT_EQ(pipeline.ensureThumbnails(), 2);
  EXPECT_EQ(told.size(), 2u);
  for (const auto& item : catalog.allItems()) {
    ASSERT_TRUE(item.thumbnailPath);
    // Every item keeps its thumbnail path, the gone scan's included, but only the two with scans
    // have a file there.
    EXPECT_EQ(fs::exists(*item.thumbnailPath), item.path != gone) << item.path;
  }
  EXPECT_EQ(pipeline.ensureThumbnails(), 0) << "nothing missing any more";
}

// A copy of a catalog's files as they are now, on a disk that takes no
// writes (a read-only bind mount). Needs root.
class ReadOnlyCopy {
 public:
  // mount_ is built from kept(), which uses dir_, and from mounted_; this works because dir_ and
  // mounted_ are declared, and so initialised, before mount_, and reordering the members would
  // hand it unset ones.
  explicit ReadOnlyCopy(const std::string& catalogPath) : mount_(kept(catalogPath), mounted_) {
    EXPECT_TRUE(mount_.mounted()) << mount_.whyNot();
  }
  std::string path() const { return mounted_ + "/catalog.db"; }

 private:
  // Copies the catalog with its -wal and -shm files where they exist, so the copy also holds
  // writes still in SQLite's write-ahead log.
  std::string kept(const std::string& catalogPath) const {
    const std::string kept = dir_.file("kept");
    fs::create_directories(kept);
    for (const char* ending : {"", "-wal", "-shm"}) {
      if (fs::exists(catalogPath + ending)) fs::copy_file(catalogPath + ending, kept + "/catalog.db" + ending);
    }
    return kept;
  }

  testing::TempDir dir_;
  // The mount point, a folder inside dir_.
  std::string mounted_ = dir_.file("disk");
  testing::ReadOnlyMount mount_;
};

// A catalog that can't be written would refuse each thumbnail's path: none
// is made into the thumbnail folder at all.
TEST_F(ImportPipelineTest, EnsureThumbnailsMakesNoneForACatalogThatCantBeWritten) {
  // Root is needed for the mount; elsewhere the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "a read-only mount needs root";
  scan("one.jpg", 1);
  scan("two.jpg", 2);
  ASSERT_EQ(pipeline.add({scans.path()}, false).size(), 2u);
  fs::remove_all(QuorvelPaths::thumbnailDir());
  // The copy is taken after the thumbnails were removed, so its items point at thumbnails that no
  // longer exist.
  const ReadOnlyCopy copy(catalog.filePath());
  Catalog readOnly(copy.path());
  ASSERT_TRUE(readOnly.readOnlyReason());
  ASSERT_EQ(readOnly.allItems().size(), 2u);
  ImportPipeline looking(readOnly, ocr);
  // None made, and the folder absent or empty: no thumbnail is written that the read-only catalog
  // could not record.
  EXPECT_EQ(looking.ensureThumbnails(), 0);
  std::error_code error;
  EXPECT_TRUE(!fs::exists(QuorvelPaths::thumbnailDir()) || fs::is_empty(QuorvelPaths::thumbnailDir(), error))
      << "thumbnails made that the catalog could not take";
}

// Two thumbnails are damaged as a full disk leaves them: one emptied, one cut to half its length.
TEST_F(ImportPipelineTest, EnsureThumbnailsRemakesEmptyAndCutOffOnes) {
  scan("whole.jpg", 1);
  const std::string empty = scan("empty.jpg", 2);
  const std::string cut = scan("cut.jpg", 3);
  ASSERT_EQ(pipeline.add({scans.path()}, false).size(), 3u);
  std::map<std::string, std::string> thumbs;
  for (const auto& item : catalog.allItems()) thumbs[item.path] = item.thumbnailPath.value();
  // As a full disk left them when thumbnails were written in place.
  fs::resize_file(thumbs[empty], 0);
  fs::resize_file(thumbs[cut], fs::file_size(thumbs[cut]) / 2);

  // Two remade; the whole one is left alone.
  EXPECT_EQ(pipeline.ensureThumbnails(), 2);
  for (const auto& [scanPath, thumb] : thumbs) {
    // The scans are smaller than 512 on their long edge, so a whole thumbnail has the scan's own
    // size.
    EXPECT_EQ(ImageTools::dimensions(thumb), ImageTools::dimensions(scanPath)) << thumb;
    EXPECT_TRUE(ImageTools::load(thumb, 512)) << thumb;
  }
  EXPECT_EQ(pipeline.ensureThumbnails(), 0);
}

// A 1 MiB file system holds the data root and the catalog; after the fill there is room for only
// part of the 60 scans.
TEST_F(ImportPipelineTest, ScansTheFullDiskLeavesOutAreCountedWithTheReason) {
  testing::SmallDisk disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  // useRoot moves the data folders, thumbnails included, onto the small disk.
  QuorvelPaths::useRoot(disk.path());
  Catalog onDisk(disk.file("catalog.db"));
  ImportPipeline intake(onDisk, ocr);
  for (int i = 0; i < 60; ++i) scan("scan-" + std::to_string(i) + ".jpg", i);
  disk.fill(256 * 1024);  // room for some of them
  std::optional<ImportProgress> finished;
  intake.setOnProgress([&](const ImportProgress& p) {
    if (p.phase == ImportPhase::done) finished = p;
  });

  const auto ids = intake.add({scans.path()}, false);
  ASSERT_TRUE(finished);
  EXPECT_GT(finished->notAdded, 0);
  EXPECT_GT(ids.size(), 0u);
  // Each scan is either added or counted in notAdded; none goes without a count.
  EXPECT_EQ(static_cast<int>(ids.size()) + finished->notAdded, 60) << "each scan added or counted";
  EXPECT_EQ(onDisk.allItems().size(), ids.size());
  // The reason names the folder on the full disk, and the done message joins both counts with it.
  const std::string reason = "the disk that holds " + disk.path() + " is full";
  EXPECT_EQ(finished->notAddedReason, reason);
  EXPECT_EQ(finished->message, std::to_string(ids.size()) + " added, " + std::to_string(finished->notAdded) +
                                   " couldn't be added because " + reason + ".");
}

// A catalog restored from someone else's backup may hold any digest and any thumbnail path: only
// a key of 24 hex digits names a file, in the thumbnail folder, and nothing else is written.
TEST_F(ImportPipelineTest, EnsureThumbnailsWritesOnlyTheFilesItsOwnKeysName) {
  // The stored digests below must not name a file: one leads out of the thumbnail folder, one is
  // upper-case, one has the right length but ends in "/".
  const std::string victim = root.path() + "/victim-folder/scan01a.jpg";
  testing::writeFile(victim, "the original scan");
  const std::string planted = root.path() + "/elsewhere/0123456789abcdef01234567.jpg";
  testing::writeFile(planted, "not a thumbnail of ours");
  const std::string stored[] = {
      "../victim-folder/scan01a",  // the key's length, leading out of the thumbnail folder
      "0123456789ABCDEF01234567",  // upper-case: never a key this program makes
      "0123456789abcdef0123456/",
  };
  int seed = 10;
  for (const std::string& sha : stored) {
    ArchiveItem item;
    // seed is raised after scan, so it is 13 only for the third item, the one with the "/" digest,
    // which is given the planted thumbnail path.
    item.path = scan("restored-" + std::to_string(seed) + ".jpg", seed);
    ++seed;
    item.fileName = fs::path(item.path).filename();
    item.sha256 = sha;
    // A whole JPEG by that name is not enough either: it is not in our folder.
    if (seed == 13) item.thumbnailPath = planted;
    ASSERT_GT(catalog.addItem(item), 0) << sha;
  }
  // The planted file is made a whole JPEG only after the items are stored, so a wholeness check
  // alone would accept it.
  ImageTools::saveJpeg(vips::VImage::black(8, 8).cast(VIPS_FORMAT_UCHAR), planted, 0.9);
  const std::string plantedBytes = testing::readFile(planted);

  // All three are remade under keys from their scans' real contents, so exactly three files appear
  // in the thumbnail folder.
  EXPECT_EQ(pipeline.ensureThumbnails(), 3) << "each made under the key of its own content";
  // Neither the file the "../" digest leads to nor the planted file was written.
  EXPECT_EQ(testing::readFile(victim), "the original scan");
  EXPECT_EQ(testing::readFile(planted), plantedBytes);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(QuorvelPaths::thumbnailDir())) names.insert(entry.path().filename());
  EXPECT_EQ(names.size(), 3u);
  for (const auto& item : catalog.allItems()) {
    ASSERT_TRUE(item.thumbnailPath) << item.path;
    const std::string key = ImageTools::sha256(item.path).substr(0, 24);
    EXPECT_EQ(*item.thumbnailPath, QuorvelPaths::thumbnailDir() + "/" + key + ".jpg");
    EXPECT_TRUE(ImageTools::isWholeJpeg(*item.thumbnailPath));
  }
}

// What a crash left of thumbnail writes goes at the next start; the
// thumbnails, files of other names and a write of this process stay.
TEST_F(ImportPipelineTest, EnsureThumbnailsRemovesTheLeftoversOfCutShortWrites) {
  // One thumbnail made by add, plus leftovers: two named like unfinished writes of other
  // processes, ending in ".tmp-", a process number other than this one's and a count; and four
  // that must stay.
  scan("whole.jpg", 1);
  ASSERT_EQ(pipeline.add({scans.path()}, false).size(), 1u);
  const std::string thumb = catalog.allItems().at(0).thumbnailPath.value();
  const std::string dir = QuorvelPaths::thumbnailDir();
  const std::string own = thumb + ".tmp-" + std::to_string(::getpid()) + "-7";
  // The four kept: this process's own write, and names whose ending lacks the count, has a process
  // part that is not a number, or has text after the count.
  const std::vector<std::string> gone = {thumb + ".tmp-999999999-1", dir + "/0123456789abcdef01234567.jpg.tmp-42-12"};
  const std::vector<std::string> kept = {own, dir + "/a.jpg.tmp-42", dir + "/a.jpg.tmp-x-1", dir + "/a.jpg.tmp-42-1.jpg"};
  for (const auto& path : gone) testing::writeFile(path, "half a thumbnail");
  for (const auto& path : kept) testing::writeFile(path, "something else");

  // Nothing remade, since the thumbnail is whole; clearing leftovers adds nothing to the count.
  EXPECT_EQ(pipeline.ensureThumbnails(), 0);
  for (const auto& path : gone) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(ImageTools::isWholeJpeg(thumb));
}

// ---- Printed-text worker ----

TEST_F(ImportPipelineTest, WorkerReadsStoresTextAndDatesAndTellsTheCallback) {
  // Two lines, one with a date, read at confidence 0.8.
  ocr->setAnswer([](const std::string&) {
    OcrResult r;
    r.lines = {"Dear Mary,", "written on 12 March 1931 in the evening"};
    r.averageConfidence = 0.8;
    return r;
  });
  std::mutex mutex;
  std::vector<std::int64_t> told;
  pipeline.setOnItemRecognized([&](std::int64_t id) {
    std::lock_guard lock(mutex);
    told.push_back(id);
  });
  // The worker runs before add, so the new item is queued at once.
  pipeline.startOcrWorker();
  const auto ids = pipeline.add({scan("letter_1920.jpg", 1)}, false);
  ASSERT_EQ(ids.size(), 1u);
  pipeline.waitUntilIdle(10);
  EXPECT_EQ(pipeline.queuedForOcr(), 0);

  const auto text = catalog.getTranscription(ids[0]).value();
  // Lines are joined with "\n", and rawText equals text as long as no correction has been saved.
  EXPECT_EQ(text.text, "Dear Mary,\nwritten on 12 March 1931 in the evening");
  EXPECT_EQ(text.rawText, text.text);
  EXPECT_EQ(text.engine, "fake");
  EXPECT_EQ(text.confidence, 0.8);
  EXPECT_EQ(catalog.getItem(ids[0])->ocrStatus, OcrStatus::done);
  // 1920 comes from the file name and 1931-03-12 from the text; neither is confirmed.
  EXPECT_EQ(valuesOf(catalog.datesForItem(ids[0])), (std::vector<std::string>{"1920", "1931-03-12"}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(told, ids);
  // The reading can be searched for as soon as it is stored.
  EXPECT_FALSE(catalog.search("Mary", 10).empty());
}

// Three items read one at a time while the test collects the recognizing reports.
TEST_F(ImportPipelineTest, EachEndedReadingReportsWhatIsLeftDownToZero) {
  for (int i = 0; i < 3; ++i) scan("r" + std::to_string(i) + ".jpg", i);
  ASSERT_EQ(pipeline.add({scans.path()}, false).size(), 3u);  // worker stopped: none queued
  std::mutex mutex;
  std::vector<ImportProgress> reports;
  pipeline.setOnProgress([&](const ImportProgress& p) {
    std::lock_guard lock(mutex);
    if (p.phase == ImportPhase::recognizing) reports.push_back(p);
  });
  // One slot and a held reader: readings end one after the other, so the counts of what is left
  // come in order.
  pipeline.setOcrParallelism(1);
  ocr->hold(true);
  pipeline.startOcrWorker();
  EXPECT_EQ(pipeline.enqueuePending(), 3);
  ASSERT_TRUE(ocr->waitForCalls(1));
  ocr->hold(false);
  std::vector<int> ended;  // the reports made as readings end: no file, no message
  eventually(mutex, [&] {
    ended.clear();
    for (const ImportProgress& p : reports) {
      if (!p.currentFile && !p.message) ended.push_back(p.total);
    }
    return ended.size() >= 3;
  });
  // Each ending reports what is left: of 3 queued, 2, then 1, then 0.
  EXPECT_EQ(ended, (std::vector<int>{2, 1, 0}));
  std::lock_guard lock(mutex);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().total, 0) << "the last word on reading is that nothing is left";
}

// The first reading uses the fake reader's default answer.
TEST_F(ImportPipelineTest, DoneItemIsReadAgainOnlyWhenForcedAndACorrectionStays) {
  pipeline.startOcrWorker();
  const auto ids = pipeline.add({scan("letter.jpg", 1)}, false);
  ASSERT_EQ(ids.size(), 1u);
  const auto id = ids[0];
  pipeline.waitUntilIdle(10);
  ASSERT_EQ(ocr->calls().size(), 1u);

  // Not forced: a done item is not read again.
  pipeline.enqueue(id);
  pipeline.waitUntilIdle(10);
  EXPECT_EQ(ocr->calls().size(), 1u) << "done and not forced: not read";

  catalog.saveCorrectedText(id, "What Grandma really wrote");
  ocr->setAnswer([](const std::string&) {
    OcrResult r;
    r.lines = {"a newer reading"};
    r.averageConfidence = 0.5;
    return r;
  });
  // Forced: read again; the saved correction stays the text, while rawText and confidence take the
  // new reading.
  pipeline.enqueue(id, /*force=*/true);
  pipeline.waitUntilIdle(10);
  EXPECT_EQ(ocr->calls().size(), 2u);
  const auto text = catalog.getTranscription(id).value();
  EXPECT_EQ(text.text, "What Grandma really wrote");
  EXPECT_TRUE(text.corrected);
  EXPECT_EQ(text.rawText, "a newer reading");
  EXPECT_EQ(text.confidence, 0.5);
}

// Each name but letter-5's gives kind unknown, and a reading with 11 letters or fewer makes it a
// photo while 12 leaves it; letter-5 keeps its kind with no text; scan4 shows letters are counted,
// not bytes.
TEST_F(ImportPipelineTest, KindFixUpForScansWithAlmostNoText) {
  struct Case {
    const char* name;
    const char* text;
    ItemKind want;
  } cases[] = {
      {"scan1.jpg", "abcdefghijk 123 !!", ItemKind::photo},       // 11 letters
      {"scan2.jpg", "abcdef ghijkl", ItemKind::unknown},          // 12 letters
      {"scan3.jpg", "", ItemKind::photo},
      {"scan4.jpg", "ÀÉÎÕÜ ßçñ øå", ItemKind::photo},            // 11 letters, 2-byte each
      {"letter-5.jpg", "", ItemKind::letter},
  };
  std::map<std::string, std::string> texts;
  for (const auto& c : cases) texts[c.name] = c.text;
  // The text is looked up by file name; an empty text gives no lines at all.
  ocr->setAnswer([&](const std::string& path) {
    OcrResult r;
    const std::string t = texts.at(fs::path(path).filename().string());
    if (!t.empty()) r.lines = {t};
    return r;
  });
  pipeline.startOcrWorker();
  int seed = 0;
  for (const auto& c : cases) scan(c.name, ++seed);
  ASSERT_EQ(pipeline.add({scans.path()}, false).size(), std::size(cases));
  pipeline.waitUntilIdle(10);
  for (const auto& c : cases) {
    const auto item = catalog.findByPath(scans.file(c.name)).value();
    EXPECT_EQ(item.kind, c.want) << c.name;
    EXPECT_EQ(item.ocrStatus, OcrStatus::done) << c.name;
  }
}

// The file name gives 1923 and the first reading 1931-06.
TEST_F(ImportPipelineTest, NewReadingKeepsFileNameAndConfirmedDatesDropsOldTextDates) {
  ocr->setAnswer([](const std::string&) {
    OcrResult r;
    r.lines = {"Dated June 1931"};
    return r;
  });
  pipeline.startOcrWorker();
  const auto id = pipeline.add({scan("letter_1923.jpg", 1)}, false).at(0);
  pipeline.waitUntilIdle(10);
  ASSERT_EQ(valuesOf(catalog.datesForItem(id)), (std::vector<std::string>{"1923", "1931-06"}));
  // A date added by hand and confirmed.
  catalog.addDate(id, "1940-01-02", "user", /*confirmed=*/true);

  ocr->setAnswer([](const std::string&) {
    OcrResult r;
    r.lines = {"no date in this text at all"};
    return r;
  });
  pipeline.enqueue(id, true);
  pipeline.waitUntilIdle(10);
  // After a reading with no date the earlier text date is dropped; the file-name date and the
  // confirmed one remain.
  EXPECT_EQ(valuesOf(catalog.datesForItem(id)), (std::vector<std::string>{"1923", "1940-01-02!"}));
}

// Mended fault: a reading that ended after the user had typed the text took
// the kind and the dates from its own few letters: a letter became a photo
// and lost its date.
TEST_F(ImportPipelineTest, ATextTypedDuringTheReadingDecidesKindAndDates) {
  const std::string typed = "Chicago, 12 March 1931. Dear Anna, we are all well.";
  const auto id = pipeline.add({scan("scan7.jpg", 1)}, false).at(0);  // worker stopped: not queued
  ocr->setAnswer([&](const std::string&) {
    // The item page stores what was typed, and the dates it gives, meanwhile.
    catalog.saveCorrectedText(id, typed);
    catalog.replaceExtractedDates(id, DateExtractor::extractForItem(typed, "scan7.jpg", id));
    OcrResult r;
    r.lines = {"xq ,, z"};
    return r;
  });
  // recognizeOne runs the reading here on the test's thread, so its results can be checked as soon
  // as it returns.
  pipeline.recognizeOne(id, false);

  const auto item = catalog.getItem(id).value();
  // The three letters read would make a photo; the typed text is long enough, so the kind stays
  // unknown and the dates are those the typed text gave.
  EXPECT_EQ(item.kind, ItemKind::unknown);
  EXPECT_EQ(item.ocrStatus, OcrStatus::done);
  EXPECT_EQ(valuesOf(catalog.datesForItem(id)), std::vector<std::string>{"1931-03-12"});
  const auto text = catalog.getTranscription(id).value();
  EXPECT_EQ(text.text, typed);
  EXPECT_EQ(text.rawText, "xq ,, z");
}

// Mended fault: a reading that failed marked the item failed over the done
// of a correction saved during it, or before a forced reading.
TEST_F(ImportPipelineTest, AFailedReadingLeavesACorrectionDone) {
  // before runs ahead of the forced reading and during inside the reader's answer, which always
  // fails; a text of only blanks does not count as a correction.
  struct Case {
    const char* name;
    std::function<void(std::int64_t)> before, during;
    OcrStatus want;
  };
  const auto correct = [this](const std::string& text) {
    return [this, text](std::int64_t id) { catalog.saveCorrectedText(id, text); };
  };
  const std::function<void(std::int64_t)> nothing = [](std::int64_t) {};
  const std::vector<Case> cases = {
      {"no correction", nothing, nothing, OcrStatus::failed},
      {"corrected during the reading", nothing, correct("Dear Anna"), OcrStatus::done},
      {"corrected before a forced reading", correct("Dear Anna"), nothing, OcrStatus::done},
      {"text cleared before a forced reading", correct(" \n "), nothing, OcrStatus::failed},
  };
  int seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++seed;
    const auto id = pipeline.add({scan("failing" + std::to_string(seed) + ".jpg", seed)}, false).at(0);
    c.before(id);
    // Captured by reference; recognizeOne below returns before c and id go out of scope.
    ocr->setAnswer([&](const std::string&) {
      c.during(id);
      OcrResult r;
      r.error = "Couldn't open the image.";
      return r;
    });
    pipeline.recognizeOne(id, /*force=*/true);
    EXPECT_EQ(catalog.getItem(id)->ocrStatus, c.want);
  }
}

// With no reader available, items are marked skipped, the reader is never called and nothing is
// logged.
TEST_F(ImportPipelineTest, UnavailableReaderMarksEveryItemSkipped) {
  ocr->available = false;
  pipeline.startOcrWorker();
  for (int i = 0; i < 3; ++i) scan("u" + std::to_string(i) + ".jpg", i);
  ASSERT_EQ(pipeline.add({scans.path()}, false).size(), 3u);
  pipeline.waitUntilIdle(10);
  EXPECT_EQ(pipeline.queuedForOcr(), 0);
  EXPECT_TRUE(ocr->calls().empty());
  for (const auto& item : catalog.allItems()) EXPECT_EQ(item.ocrStatus, OcrStatus::skipped);
  EXPECT_FALSE(fs::exists(QuorvelPaths::logDir() + "/ocr.log")) << "nothing logged";
}

TEST_F(ImportPipelineTest, FailedReadingIsLoggedReportedAndQueuedAgainOnReAdd) {
  ocr->setAnswer([](const std::string&) {
    OcrResult r;
    r.error = "Couldn't open the image.";
    return r;
  });
  std::mutex mutex;
  std::vector<ImportProgress> reading;
  pipeline.setOnProgress([&](const ImportProgress& p) {
    std::lock_guard lock(mutex);
    if (p.phase == ImportPhase::recognizing) reading.push_back(p);
  });
  pipeline.startOcrWorker();
  const std::string path = scan("broken.jpg", 1);
  const auto id = pipeline.add({path}, false).at(0);
  pipeline.waitUntilIdle(10);

  // The status is failed and lastError is the file name, a colon and the reader's message.
  EXPECT_EQ(catalog.getItem(id)->ocrStatus, OcrStatus::failed);
  EXPECT_EQ(pipeline.lastError(), "broken.jpg: Couldn't open the image.");
  const std::string log = testing::readFile(QuorvelPaths::logDir() + "/ocr.log");
  // "<stamp> broken.jpg", the message, then an empty line.
  const auto space = log.find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_EQ(log.substr(space + 1), "broken.jpg\nCouldn't open the image.\n\n");
  {
    // The report of the reading's end follows the count going to 0.
    eventually(mutex, [&] { return reading.size() >= 3; });
    std::lock_guard lock(mutex);
    // Three reports: the start naming the file, the error message, then the end with total 0.
    ASSERT_EQ(reading.size(), 3u);
    EXPECT_EQ(reading[0].message, std::nullopt);
    EXPECT_EQ(reading[0].currentFile, "broken.jpg");
    EXPECT_EQ(reading[1].message, "Couldn't open the image.");
    EXPECT_EQ(reading[2].message, std::nullopt);
    EXPECT_EQ(reading[2].total, 0);
  }

  // Adding the same file again queues the failed item once more.
  EXPECT_TRUE(pipeline.add({path}, false).empty());
  pipeline.waitUntilIdle(10);
  EXPECT_EQ(ocr->calls().size(), 2u);
}

// The answer removes the item while its reading runs.
TEST_F(ImportPipelineTest, ItemRemovedDuringItsReadingStoresNothing) {
  std::atomic<int> told{0};
  pipeline.setOnItemRecognized([&](std::int64_t) { ++told; });
  const std::string path = scan("going.jpg", 1);
  ocr->setAnswer([&](const std::string& p) {
    catalog.removeItems({catalog.findByPath(p)->id});
    OcrResult r;
    r.lines = {"too late"};
    return r;
  });
  pipeline.startOcrWorker();
  const auto id = pipeline.add({path}, false).at(0);
  pipeline.waitUntilIdle(10);
  EXPECT_EQ(ocr->calls().size(), 1u);
  // No transcription is stored and no item-recognized notice is given for an item that is gone.
  EXPECT_FALSE(catalog.getTranscription(id));
  EXPECT_EQ(told, 0);
}

// One of the two is set to running, as a reading cut short would leave it; the other stays
// pending.
TEST_F(ImportPipelineTest, MissingScanIsMarkedFailedWithALoggedReason) {
  const std::string a = scan("a.jpg", 1);
  const std::string b = scan("b.jpg", 2);
  const auto ids = pipeline.add({a, b}, false);  // worker stopped: nothing queued
  ASSERT_EQ(ids.size(), 2u);
  const auto idA = catalog.findByPath(a)->id;
  const auto idB = catalog.findByPath(b)->id;
  catalog.setOcrStatus(idA, OcrStatus::running);  // pending and running alike
  fs::remove(a);
  fs::remove(b);
  // Both files are gone, so each is marked failed without calling the reader.
  pipeline.recognizeOne(idA, false);
  pipeline.recognizeOne(idB, false);
  EXPECT_EQ(catalog.getItem(idA)->ocrStatus, OcrStatus::failed);
  EXPECT_EQ(catalog.getItem(idB)->ocrStatus, OcrStatus::failed);
  EXPECT_TRUE(ocr->calls().empty());
  // lastError keeps the last one, b, with the full path.
  EXPECT_EQ(pipeline.lastError(), "b.jpg: The scan's file is missing: " + b);
  const std::string log = testing::readFile(QuorvelPaths::logDir() + "/ocr.log");
  EXPECT_NE(log.find("a.jpg\nThe scan's file is missing: " + a + "\n"), std::string::npos) << log;
  // An item that failed for a missing file is not queued by enqueuePending.
  EXPECT_EQ(pipeline.enqueuePending(), 0) << "not queued again at the next launch";

  // Back in its place, it is read when queued again.
  makeScan(a, 1);
  // With a's file back only a is queued; b is still missing.
  EXPECT_EQ(pipeline.enqueuePending(), 1);
  pipeline.recognizeOne(idA, false);
  EXPECT_EQ(catalog.getItem(idA)->ocrStatus, OcrStatus::done);
}

TEST_F(ImportPipelineTest, FileGoneBetweenListingAndReadingIsLogged) {
  // More files than can start before the fifth is done, so the last ones are
  // still only listed when the report of the fifth removes them.
  const int count = 5 + 2 * ImportPipeline::addWindowWidth() + 10;
  std::vector<std::string> late;
  for (int i = 0; i < count; ++i) {
    char name[32];
    // Zero-padded names make natural and plain order the same, so the last ten in the loop are the
    // last ten added.
    std::snprintf(name, sizeof name, "f%03d.jpg", i);
    const std::string path = scan(name, i);
    if (i >= count - 10) late.push_back(path);
  }
  // The removal runs inside the report for the fifth file, while add is still going.
  pipeline.setOnProgress([&](const ImportProgress& p) {
    if (p.phase == ImportPhase::adding && p.done == 5) {
      for (const auto& path : late) fs::remove(path);
    }
  });
  const auto ids = pipeline.add({scans.path()}, false);
  // Every file but the ten removed is added.
  EXPECT_EQ(static_cast<int>(ids.size()), count - 10);
  const std::string log = testing::readFile(QuorvelPaths::logDir() + "/ocr.log");
  for (const auto& path : late) {
    EXPECT_FALSE(catalog.findByPath(path)) << path;
    // Each removed file is logged with the system's reason, as a file that could not be read.
    EXPECT_NE(log.find(path + "\nThe file couldn't be read (No such file or directory), so it was not added.\n"),
              std::string::npos)
        << log;
  }
}

// Nothing is pending before any add.
TEST_F(ImportPipelineTest, EnqueuePendingQueuesPendingFailedRunningInThatOrder) {
  EXPECT_EQ(pipeline.enqueuePending(), 0);
  std::map<std::string, std::int64_t> ids;
  int seed = 0;
  // Five items: p1 and p2 stay pending, the others get their status below.
  for (const char* name : {"p1", "p2", "f1", "r1", "d1"}) {
    // One add per file, so each is newer than the one before.
    ids[name] = pipeline.add({scan(std::string(name) + ".jpg", ++seed)}, false).at(0);
  }
  catalog.setOcrStatus(ids["f1"], OcrStatus::failed);
  catalog.setOcrStatus(ids["r1"], OcrStatus::running);
  catalog.setOcrStatus(ids["d1"], OcrStatus::done);

  // One slot, so the reader's calls come in queue order.
  pipeline.setOcrParallelism(1);
  pipeline.startOcrWorker();
  EXPECT_EQ(pipeline.enqueuePending(), 4);
  pipeline.waitUntilIdle(10);
  std::vector<std::string> names;
  for (const auto& p : ocr->calls()) names.push_back(fs::path(p).stem().string());
  // Pending newest first (p2 before p1), then failed, then running; the done d1 is not queued.
  EXPECT_EQ(names, (std::vector<std::string>{"p2", "p1", "f1", "r1"}));
}

TEST_F(ImportPipelineTest, WorkerRunsAtMostItsParallelismAndWaitUntilIdleTimesOut) {
  for (int i = 0; i < 6; ++i) scan("w" + std::to_string(i) + ".jpg", i);
  ASSERT_EQ(pipeline.add({scans.path()}, false).size(), 6u);  // worker stopped: none queued

  // At once, not after the time allowed; far enough apart that a loaded machine keeps them so.
  auto start = Clock::now();
  // With nothing queued the wait returns at once.
  pipeline.waitUntilIdle(5);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.5) << "nothing queued";

  pipeline.setOcrParallelism(2);
  ocr->hold(true);
  pipeline.startOcrWorker();
  EXPECT_EQ(pipeline.enqueuePending(), 6);
  // Two readings started and held; queuedForOcr counts them along with the four still waiting.
  ASSERT_TRUE(ocr->waitForCalls(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ocr->calls().size(), 2u) << "only two readings at once";
  EXPECT_EQ(pipeline.queuedForOcr(), 6);

  start = Clock::now();
  // Still held, so the wait must end by its own timeout, not earlier and not much later.
  pipeline.waitUntilIdle(0.5);
  const double waited = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(waited, 0.5);
  EXPECT_LT(waited, 1.0);

  ocr->hold(false);
  pipeline.waitUntilIdle(10);
  EXPECT_EQ(pipeline.queuedForOcr(), 0);
  EXPECT_EQ(ocr->calls().size(), 6u);
  // At no moment were more than two readings running.
  EXPECT_EQ(ocr->mostAtOnce(), 2);
}

// enqueue while the worker is stopped is dropped and not counted.
TEST_F(ImportPipelineTest, StoppedWorkerDropsRequestsAndCanStartAgain) {
  const auto id = pipeline.add({scan("x.jpg", 1)}, false).at(0);
  pipeline.enqueue(id);
  EXPECT_EQ(pipeline.queuedForOcr(), 0) << "a request while stopped is not counted";

  pipeline.startOcrWorker();
  // A worker started and stopped again drops requests the same way.
  pipeline.stopOcrWorker();
  pipeline.enqueue(id);
  EXPECT_EQ(pipeline.queuedForOcr(), 0);
  EXPECT_TRUE(ocr->calls().empty());

  // A restarted worker takes requests again and reads the item.
  pipeline.startOcrWorker();
  pipeline.enqueue(id);
  pipeline.waitUntilIdle(10);
  EXPECT_EQ(ocr->calls().size(), 1u);
  EXPECT_EQ(catalog.getItem(id)->ocrStatus, OcrStatus::done);
}

// ---- End to end ----

// A typed page at 300 dpi: black type on white with a margin, as a JPEG.
void writeTypedPage(const std::string& path, const std::string& text) {
  // Parent folders are made first, as notes/recipe.jpg lies in a subfolder.
  fs::create_directories(fs::path(path).parent_path());
  // The text is rendered as ink, high values on zero, wrapped at 2000 pixels.
  const vips::VImage ink = vips::VImage::text(
      text.c_str(), vips::VImage::option()->set("font", "Liberation Serif 14")->set("dpi", 300)->set("width", 2000));
  // Inverted to dark type on white and set in a white margin of 150 pixels on each side.
  const vips::VImage page = (255 - ink)
                                .embed(150, 150, ink.width() + 300, ink.height() + 300,
                                       vips::VImage::option()->set("extend", VIPS_EXTEND_WHITE))
                                .cast(VIPS_FORMAT_UCHAR);
  ASSERT_TRUE(ImageTools::saveJpeg(page, path, 0.9)) << path;
}

// Needs Tesseract's English data; the test fails with a message rather than skipping when it is
// absent.
TEST(ImportEndToEnd, TypedPagesAreAddedReadAndFound) {
  ASSERT_TRUE(ImageTools::ensureStarted());
  testing::ScopedDataRoot root;
  testing::TempDir scans;
  Catalog catalog(root.path() + "/catalog.db");
  auto reader = std::make_shared<TesseractOcrEngine>();
  ASSERT_TRUE(reader->isAvailable()) << "English language data for Tesseract is missing";
  ImportPipeline pipeline(catalog, reader);
  pipeline.startOcrWorker();

  writeTypedPage(scans.file("letter_1931.jpg"),
                 "Dear Margaret,\nThe harvest came early this year and the barn is full.\n"
                 "Your loving brother, Thomas");
  writeTypedPage(scans.file("cutting.jpg"),
                 "The steamship Lusitania arrived in the harbour on 12 March 1912\n"
                 "with four hundred passengers aboard.");
  writeTypedPage(scans.file("notes/recipe.jpg"),
                 "Grandmother's apple cake: flour, butter, sugar, apples and cinnamon.");

  const auto ids = pipeline.add({scans.path()}, false);
  ASSERT_EQ(ids.size(), 3u);
  // Real recognition of three pages, allowed up to two minutes.
  pipeline.waitUntilIdle(120);
  ASSERT_EQ(pipeline.queuedForOcr(), 0);

  for (const auto& item : catalog.allItems()) {
    EXPECT_EQ(item.ocrStatus, OcrStatus::done) << item.fileName;
    ASSERT_TRUE(item.thumbnailPath) << item.fileName;
    EXPECT_TRUE(fs::exists(*item.thumbnailPath)) << item.fileName;
    EXPECT_EQ(catalog.getTranscription(item.id).value_or(Transcription{}).engine, "tesseract");
  }
  const auto hits = catalog.search("Lusitania", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].item.fileName, "cutting.jpg");
  // The snippet marks the hit in square brackets.
  EXPECT_NE(hits[0].snippet.find("[Lusitania]"), std::string::npos) << hits[0].snippet;
  EXPECT_EQ(catalog.search("cinnamon", 10).at(0).item.fileName, "recipe.jpg");
  EXPECT_EQ(catalog.getItem(hits[0].item.id)->kind, ItemKind::unknown) << "enough text: not taken for a photo";

  // Dates from the printed text join those from the file name.
  std::vector<std::string> dates;
  for (const auto& d : catalog.datesForItem(hits[0].item.id)) dates.push_back(d.value);
  // Only the text's date: cutting.jpg has none in its name.
  EXPECT_EQ(dates, std::vector<std::string>{"1912-03-12"});
}

// A PNG under 4 KiB whose header claims 1,000,000 by 1,000,000 pixels.
TEST(ImportEndToEnd, HeaderBombIsStoredAtOnceWithoutThumbnailAndItsReadingFails) {
  ASSERT_TRUE(ImageTools::ensureStarted());
  testing::ScopedDataRoot root;
  testing::TempDir scans;
  Catalog catalog(root.path() + "/catalog.db");
  auto reader = std::make_shared<TesseractOcrEngine>();
  ImportPipeline pipeline(catalog, reader);
  pipeline.startOcrWorker();
  const std::string bomb = scans.file("bomb.png");
  testing::writeHeaderBombPng(bomb, 1'000'000, 1'000'000);
  ASSERT_LT(fs::file_size(bomb), 4096u);

  const auto started = Clock::now();
  ASSERT_EQ(pipeline.add({bomb}, false).size(), 1u);
  pipeline.waitUntilIdle(60);
  // Adding, refusing the thumbnail and failing the reading all fit in five seconds.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - started).count(), 5.0);
  const ArchiveItem item = catalog.allItems().at(0);
  EXPECT_FALSE(item.thumbnailPath);
  // The claimed width is stored as read from the header.
  EXPECT_EQ(item.width, 1'000'000);
  EXPECT_EQ(item.ocrStatus, OcrStatus::failed);
  EXPECT_EQ(pipeline.lastError(), "bomb.png: Couldn't open the image.");
  const std::string log = testing::readFile(QuorvelPaths::logDir() + "/ocr.log");
  // Two log entries: the refusal to decode under the full path, then the failed reading under the
  // file name.
  EXPECT_NE(log.find(bomb + "\nThe image claims 1000000 by 1000000 pixels, more than any scan has, so it "
                            "was not decoded.\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("bomb.png\nCouldn't open the image.\n"), std::string::npos) << log;
  EXPECT_EQ(pipeline.ensureThumbnails(), 0) << "refused again, as fast";
}


// What a test sees of the worker's reports and stored readings, from any
// thread; the worker is stopped before it goes.
struct ReadingWatch {
  // Holds a reference only: the pipeline must outlive the watch.
  explicit ReadingWatch(ImportPipeline& pipeline_) : pipeline(pipeline_) {}
  // Stops the worker before the members go, since both callbacks capture this.
  ~ReadingWatch() { pipeline.stopOcrWorker(); }
  ImportPipeline& pipeline;
  std::mutex mutex;
  std::vector<std::string> notices;
  std::vector<OcrStatus> statusWhenTold;  // the item's status at each notice
  // How many times onItemRecognized was called.
  int recognized = 0;

  // Both callbacks run on worker threads and change the fields only under mutex. The status is
  // looked up by file name before the lock is taken; with no file named, or no item found, done is
  // recorded.
  void attach(Catalog& catalog) {
    pipeline.setOnProgress([this, &catalog](const ImportProgress& p) {
      if (p.phase != ImportPhase::recognizing || !p.notice) return;
      std::optional<OcrStatus> status;
      if (p.currentFile) {
        for (const ArchiveItem& item : catalog.allItems())
          if (item.fileName == *p.currentFile) status = item.ocrStatus;
      }
      std::lock_guard lock(mutex);
      notices.push_back(*p.notice);
      statusWhenTold.push_back(status.value_or(OcrStatus::done));
    });
    pipeline.setOnItemRecognized([this](std::int64_t) {
      std::lock_guard lock(mutex);
      ++recognized;
    });
  }
};

// Mended fault: a reading the catalog could not store (a full disk) left the
// scan on "Reading…" for good, told nobody and was lost, even once there was
// room. It is kept, told, and stored as soon as the catalog takes it.
TEST_F(ImportPipelineTest, AReadingThatCouldNotBeStoredIsToldKeptAndStoredOnceItCanBe) {
  ReadingWatch watch(pipeline);
  watch.attach(catalog);
  // Short retries keep the test quick.
  pipeline.setRetrySeconds(0.1);
  // The trigger makes every insert into transcriptions fail with SQLite's disk-full message.
  catalog.db().exec(
      "CREATE TRIGGER full BEFORE INSERT ON transcriptions BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  pipeline.startOcrWorker();
  const auto id = pipeline.add({scan("letter.jpg", 1)}, false).at(0);
  pipeline.waitUntilIdle(10);
  eventually(watch.mutex, [&] { return !watch.notices.empty(); });
  {
    std::lock_guard lock(watch.mutex);
    ASSERT_EQ(watch.notices.size(), 1u) << "told once, not at every try";
    EXPECT_EQ(watch.notices[0], "The text read from \u201cletter.jpg\u201d couldn't be stored: the disk that holds " +
                                    root.path() + " is full. It is stored as soon as it can be.");
  }
  EXPECT_FALSE(catalog.getTranscription(id));
  EXPECT_EQ(pipeline.heldReadings(), 1);
  // Several retries 0.1 s apart, all refused: still one reading held.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // a few tries, all refused
  EXPECT_EQ(pipeline.heldReadings(), 1);

  // Dropping the trigger lets the next retry store the held reading.
  catalog.db().exec("DROP TRIGGER full");
  eventually(watch.mutex, [&] { return watch.recognized > 0; });
  ASSERT_TRUE(catalog.getTranscription(id));
  // The fake reader's default text, stored from the held reading rather than read again.
  EXPECT_EQ(catalog.getTranscription(id)->text, "text of letter.jpg");
  EXPECT_EQ(catalog.getItem(id)->ocrStatus, OcrStatus::done);
  EXPECT_EQ(pipeline.heldReadings(), 0);
  EXPECT_EQ(ocr->calls().size(), 1u) << "stored, not read again";
}

// The same on a real disk that is full: the catalog's write fails, the
// reading is kept and lands once room is made.
TEST_F(ImportPipelineTest, OnAFullDiskAReadingIsKeptAndStoredOnceThereIsRoom) {
  // An 8 MiB disk for the catalog; skipped where it cannot be mounted.
  testing::SmallDisk disk(8 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  fs::create_directories(disk.file("Archive"));
  Catalog small(disk.file("Archive/catalog.db"));
  ImportPipeline intake(small, ocr);
  ReadingWatch watch(intake);
  watch.attach(small);
  // Added while there is room; the disk is filled only before the reading.
  const auto id = intake.add({scan("letter.jpg", 1)}, false).at(0);  // worker stopped: not read yet
  disk.fill();
  intake.setRetrySeconds(0.1);
  intake.startOcrWorker();
  intake.enqueue(id);
  eventually(watch.mutex, [&] { return !watch.notices.empty(); });
  {
    std::lock_guard lock(watch.mutex);
    ASSERT_EQ(watch.notices.size(), 1u);
    EXPECT_EQ(watch.notices[0], "The text read from \u201cletter.jpg\u201d couldn't be stored: the disk that holds " +
                                    disk.file("Archive") + " is full. It is stored as soon as it can be.");
  }
  EXPECT_FALSE(small.getTranscription(id));
  // Removing the filler gives the room back, and the next retry stores the reading.
  fs::remove(disk.file(".filler"));
  eventually(watch.mutex, [&] { return watch.recognized > 0; });
  EXPECT_EQ(small.getTranscription(id).value_or(Transcription{}).text, "text of letter.jpg");
  EXPECT_EQ(intake.heldReadings(), 0);
}

// Mended fault: a reading that ended on an error (a failing disk) was
// swallowed: the page said "Reading…" for good and was never reloaded. It is
// told, left pending, the page is told to reload, and it is tried again after
// a pause; one that keeps failing is marked failed after the last try.
TEST_F(ImportPipelineTest, AReadingStoppedByAnErrorIsToldLeftPendingAndTriedAgain) {
  // failuresLeft makes the first reading of letter.jpg throw and later ones succeed; every reading
  // of a broken file throws.
  std::atomic<int> failuresLeft{1};
  ReadingWatch watch(pipeline);
  watch.attach(catalog);
  pipeline.setRetrySeconds(0.05);
  ocr->setAnswer([&](const std::string& path) -> OcrResult {
    // For broken paths the || stops before failuresLeft is touched, so letter.jpg's one failure is
    // kept for it.
    if (path.find("broken") != std::string::npos || failuresLeft-- > 0)
      throw std::runtime_error("Input/output error");
    OcrResult r;
    r.lines = {"read at last"};
    return r;
  });
  pipeline.setOcrParallelism(1);
  pipeline.startOcrWorker();
  const auto id = pipeline.add({scan("letter.jpg", 1)}, false).at(0);
  eventually(watch.mutex, [&] { return !watch.notices.empty(); });
  {
    std::lock_guard lock(watch.mutex);
    EXPECT_EQ(watch.notices.at(0),
              "Reading the text of \u201cletter.jpg\u201d stopped: Input/output error. It is tried again in a little "
              "while.");
    // Left pending when told, not failed, and onItemRecognized fired so the page reloads.
    EXPECT_EQ(watch.statusWhenTold.at(0), OcrStatus::pending);
    EXPECT_GE(watch.recognized, 1) << "the page reloads";
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (catalog.getItem(id)->ocrStatus != OcrStatus::done && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(catalog.getTranscription(id).value_or(Transcription{}).text, "read at last");

  const auto broken = pipeline.add({scan("broken.jpg", 2)}, false).at(0);
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (catalog.getItem(broken)->ocrStatus != OcrStatus::failed && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(catalog.getItem(broken)->ocrStatus, OcrStatus::failed);
  pipeline.waitUntilIdle(10);
  std::lock_guard lock(watch.mutex);
  EXPECT_EQ(watch.notices.back(), "Reading the text of \u201cbroken.jpg\u201d stopped: Input/output error.");
  const std::vector<std::string> calls = ocr->calls();
  // A file that keeps throwing is read exactly kStoppedReadingTries times; after the last, it is
  // marked failed and its notice promises no further try.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& p) { return p.find("broken") != std::string::npos; }),
            ImportPipeline::kStoppedReadingTries);
}

// A reading the person asked for that cannot be done is told, and why: the
// scan's file away or unreadable, the archive's own disk failing. One the
// program started by itself is only logged.
TEST_F(ImportPipelineTest, AReadingAskedForThatCannotBeDoneIsTold) {
  ReadingWatch watch(pipeline);
  watch.attach(catalog);
  pipeline.startOcrWorker();
  const std::string away = scan("away.jpg", 1);
  const auto awayId = pipeline.add({away}, false).at(0);
  const std::string broken = scan("broken.jpg", 2);
  const auto brokenId = pipeline.add({broken}, false).at(0);
  pipeline.waitUntilIdle(10);
  // away's file is removed after both items were read once.
  fs::remove(away);
  ocr->setAnswer([](const std::string&) {
    OcrResult result;
    result.error = "Couldn't open the image.";
    return result;
  });
  // Not forced: these readings are only logged, so no notice is given.
  for (const auto id : {awayId, brokenId}) {
    catalog.setOcrStatus(id, OcrStatus::pending);
    pipeline.enqueue(id, false);
  }
  pipeline.waitUntilIdle(10);
  {
    std::lock_guard lock(watch.mutex);
    EXPECT_TRUE(watch.notices.empty()) << watch.notices.front();
  }
  // Forced: each gives a notice; they may come in either order, hence the sort.
  pipeline.enqueue(awayId, true);
  pipeline.enqueue(brokenId, true);
  eventually(watch.mutex, [&] { return watch.notices.size() >= 2; });
  std::lock_guard lock(watch.mutex);
  ASSERT_EQ(watch.notices.size(), 2u);
  std::sort(watch.notices.begin(), watch.notices.end());
  EXPECT_EQ(watch.notices[0], "\u201caway.jpg\u201d couldn't be read again: its file isn't at " + away +
                                  ". Is the disk that holds it connected?");
  EXPECT_EQ(watch.notices[1], "\u201cbroken.jpg\u201d couldn't be read again. Couldn't open the image.");

  struct Case {
    int error;
    std::string told;
  };
  // notReadAgain turns an error number into the notice: ENOTDIR reads like a missing file, EIO
  // names read errors, and EACCES gives the system's message for it.
  for (const Case& c : std::vector<Case>{
           {ENOTDIR, "\u201ca.jpg\u201d couldn't be read again: its file isn't at /m/a.jpg. Is the disk that holds it "
                     "connected?"},
           {EIO, "\u201ca.jpg\u201d couldn't be read again: the disk that holds its file gives read errors (/m/a.jpg)."},
           {EACCES, "\u201ca.jpg\u201d couldn't be read again: its file couldn't be reached (Permission denied): /m/a.jpg"},
       })
    EXPECT_EQ(ImportPipeline::notReadAgain("a.jpg", "/m/a.jpg", c.error), c.told) << c.error;
}

// A reading on a catalog that cannot be written while it is open promises
// nothing that cannot come true in this session, and keeps nothing to retry.
TEST_F(ImportPipelineTest, AReadingOnAReadOnlyCatalogPromisesNoLaterSave) {
  if (::geteuid() != 0) GTEST_SKIP() << "a read-only mount needs root";
  const auto id = pipeline.add({scan("letter.jpg", 1)}, false).at(0);
  // The copy holds the item just added.
  const ReadOnlyCopy copy(catalog.filePath());
  Catalog readOnly(copy.path());
  ASSERT_TRUE(readOnly.readOnlyReason());
  ImportPipeline looking(readOnly, ocr);
  ReadingWatch watch(looking);
  watch.attach(readOnly);
  looking.startOcrWorker();
  // Forced: the text is read but cannot be stored.
  looking.enqueue(id, true);
  eventually(watch.mutex, [&] { return !watch.notices.empty(); });
  std::lock_guard lock(watch.mutex);
  ASSERT_EQ(watch.notices.size(), 1u);
  EXPECT_EQ(watch.notices[0], "The text read from \u201cletter.jpg\u201d couldn't be stored: the disk that holds " +
                                  fs::path(copy.path()).parent_path().string() +
                                  " is read-only. It can't be stored while this archive is open: read it again once "
                                  "the archive can be changed.");
  // Nothing is kept to retry, since no retry could succeed while this archive is open.
  EXPECT_EQ(looking.heldReadings(), 0);
}

// The archive's own disk goes: a reading asked for is told as such, never
// dropped as if its scan had been removed.
TEST_F(ImportPipelineTest, AReadingAskedForOnAnArchiveWhoseDiskWentIsTold) {
  // The catalog is made and closed on the disk, then opened again for the pipeline under test.
  testing::FailingDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  const std::string folder = disk.path() + "/Archive";
  fs::create_directories(folder);
  std::int64_t id = 0;
  {
    Catalog made(folder + "/catalog.db");
    ImportPipeline adding(made, ocr);
    id = adding.add({scan("letter.jpg", 1)}, false).at(0);
  }
  Catalog failing(folder + "/catalog.db");
  ImportPipeline intake(failing, ocr);
  ReadingWatch watch(intake);
  watch.attach(failing);
  intake.startOcrWorker();
  // The disk fails only after the worker has started.
  disk.fail();
  intake.enqueue(id, true);
  eventually(watch.mutex, [&] { return !watch.notices.empty(); });
  std::lock_guard lock(watch.mutex);
  ASSERT_EQ(watch.notices.size(), 1u) << "a reading asked for was dropped without a word";
  const std::string reason = "the disk that holds " + folder + " gives read errors";
  // Either wording passes: the failure can hit the reading of the item or the storing of its text.
  EXPECT_TRUE(watch.notices[0] == "The scan couldn't be read again, as your archive couldn't be read: " + reason + "." ||
              watch.notices[0] == "The text read from \u201cletter.jpg\u201d couldn't be stored: " + reason +
                                      ". It can't be stored until the disk is back and Quorvel Ink is started again.")
      << watch.notices[0];
}

// Mended fault: a scan read while its disk was away kept "Couldn't be read"
// after the disk came back. It is read once its file is there again.
TEST_F(ImportPipelineTest, AScanReadWhileItsFileWasAwayIsReadOnceItIsBack) {
  const std::string path = scan("letter.jpg", 1);
  const auto id = pipeline.add({path}, false).at(0);  // worker stopped: nothing queued
  const std::string kept = scans.file("kept.jpg");
  // Moved away, not deleted, so it can be put back.
  fs::rename(path, kept);
  pipeline.setRetrySeconds(0.05);
  pipeline.startOcrWorker();
  pipeline.enqueue(id);
  pipeline.waitUntilIdle(10);
  // Read while its file was away: failed.
  ASSERT_EQ(catalog.getItem(id)->ocrStatus, OcrStatus::failed);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Retries come every 0.05 s, but the reader is not called while the file is absent.
  EXPECT_TRUE(ocr->calls().empty()) << "not read while it is away";

  fs::rename(kept, path);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (catalog.getItem(id)->ocrStatus != OcrStatus::done && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(catalog.getItem(id)->ocrStatus, OcrStatus::done);
  EXPECT_EQ(catalog.getTranscription(id).value_or(Transcription{}).text, "text of letter.jpg");
}

// The same for a scan that failed so in an earlier run, its disk not plugged
// in at this start: not queued at start, read once it is there.
TEST_F(ImportPipelineTest, AScanThatFailedWhileAwayInAnEarlierRunIsReadOnceItIsBack) {
  const std::string path = scan("letter.jpg", 1);
  const auto id = pipeline.add({path}, false).at(0);
  catalog.setOcrStatus(id, OcrStatus::failed);
  const std::string kept = scans.file("kept.jpg");
  fs::rename(path, kept);
  pipeline.setRetrySeconds(0.05);
  pipeline.startOcrWorker();
  // Failed and away at start: not queued.
  EXPECT_EQ(pipeline.enqueuePending(), 0);
  // Put back while the worker runs, it is read with no new request.
  fs::rename(kept, path);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (catalog.getItem(id)->ocrStatus != OcrStatus::done && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(catalog.getItem(id)->ocrStatus, OcrStatus::done);
}

// What writes by itself asks the catalog first: on a catalog found damaged
// the readings left unread are not queued and no folder is watched or swept,
// so nothing is written into the damaged file.
TEST_F(ImportPipelineTest, NothingWritesByItselfIntoACatalogThatCannotBeWritten) {
  testing::TempDir dir;
  const std::string path = dir.file("catalog.db");
  {
    Catalog source(path);
    std::vector<std::int64_t> ids;
    // 300 items, each with a long text below, so the file spans many pages of 4096 bytes.
    for (int i = 0; i < 300; ++i) {
      ArchiveItem item;
      item.path = scans.file("gone/" + std::to_string(i) + ".jpg");
      item.fileName = std::to_string(i) + ".jpg";
      ids.push_back(source.addItem(item));
    }
    // The texts after the items, so that the damage below leaves the items readable.
    for (const std::int64_t id : ids)
      source.saveCorrectedText(id, "Dear Hedwig, the harvest was good " + std::string(400, 'a' + id % 26));
    for (const std::int64_t id : ids) source.setOcrStatus(id, OcrStatus::pending);
  }
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    const std::streamoff size = static_cast<std::streamoff>(std::filesystem::file_size(path)), page = 4096;
    const std::string garbage(8 * page, '\xAB');
    // Eight pages of 0xAB written from twelve pages before the end, inside the texts, leaving the
    // items readable.
    file.seekp(size - 12 * page);
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  Catalog damaged(path);
  // check reports the damage.
  ASSERT_FALSE(damaged.check());
  ImportPipeline reader(damaged, ocr);
  ASSERT_EQ(damaged.listItems(std::nullopt, OcrStatus::pending).size(), 300u);
  std::atomic<int> reports{0};
  reader.setOnProgress([&](const ImportProgress&) { ++reports; });
  reader.startOcrWorker();
  // The 300 pending items can be listed but none is queued.
  EXPECT_EQ(reader.enqueuePending(), 0);
  const std::string watched = scans.file("watched");
  makeScan(watched + "/new.jpg", 3);
  // A watcher on a folder holding a new scan, left running for 1.6 s.
  FolderWatcher watcher(reader, WatchSettings{{watched}, true});
  watcher.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  EXPECT_EQ(ocr->calls().size(), 0u);
  // No report at all means no folder was swept.
  EXPECT_EQ(reports.load(), 0) << "a folder was swept";
  watcher.stop();
  reader.stopOcrWorker();
}

}  // namespace
}  // namespace quorvel
