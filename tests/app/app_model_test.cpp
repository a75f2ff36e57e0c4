#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLabel>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/app_model.h"
#include "app/library_view.h"
#include "app_test_support.h"
#include "small_disk.h"
#include "core/paths.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using app::AppModel;
using app::LibraryFilter;

// ---- Pure rules ----

TEST(LibraryFilterTest, TitlesEqualityAndHashing) {
  const std::vector<Person> people{Person{7, "Anna Weber", "", 2}};
  struct Case {
    LibraryFilter filter;
    std::string title;
  };
  const std::vector<Case> cases{
      {LibraryFilter::all(), "Library"},
      {LibraryFilter::kind(ItemKind::letter), "Letters"},
      {LibraryFilter::kind(ItemKind::photoBack), "Back of photos"},
      {LibraryFilter::kind(ItemKind::unknown), "Scans"},
      {LibraryFilter::favorites(), "Favorites"},
      {LibraryFilter::needsReview(), "Needs Review"},
      {LibraryFilter::person(7), "Anna Weber"},
      {LibraryFilter::person(8), "Person"},
      {LibraryFilter::year(1923), "1923"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.filter.title(people), c.title);
  EXPECT_EQ(LibraryFilter::person(7), LibraryFilter::person(7));
  EXPECT_NE(LibraryFilter::person(7), LibraryFilter::year(7));
  EXPECT_NE(LibraryFilter::person(7).hash(), LibraryFilter::year(7).hash());
  EXPECT_EQ(LibraryFilter::kind(ItemKind::card).hash(), LibraryFilter::kind(ItemKind::card).hash());
}

TEST(AppModelTextTest, ImportStatusLine) {
  struct Case {
    ImportPhase phase;
    int done, total, queued;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases{
      {ImportPhase::scanning, 0, 0, 0, "Looking for scans…"},
      {ImportPhase::adding, 3, 10, 0, "Adding 3 of 10"},
      {ImportPhase::adding, 0, 0, 0, "Adding 0 of 0"},
      {ImportPhase::recognizing, 0, 4, 4, "Reading text · 4 to go"},
      {ImportPhase::recognizing, 0, 0, 0, std::nullopt},
      {ImportPhase::done, 10, 10, 1, "Reading text · 1 to go"},
      {ImportPhase::done, 10, 10, 0, std::nullopt},
      {ImportPhase::cancelled, 1, 2, 5, std::nullopt},
      {ImportPhase::failed, 1, 2, 5, std::nullopt},
  };
  for (const Case& c : cases) {
    ImportProgress progress;
    progress.phase = c.phase;
    progress.done = c.done;
    progress.total = c.total;
    EXPECT_EQ(AppModel::importText(progress, c.queued), c.text) << static_cast<int>(c.phase);
  }
}

TEST(AppModelTextTest, TranslationProgressBookNoticeAndSafeNames) {
  EXPECT_EQ(AppModel::translateText(0, 1), "Translating…");
  EXPECT_EQ(AppModel::translateText(0, 3), "Translating part 1 of 3…");
  EXPECT_EQ(AppModel::translateText(2, 3), "Translating part 3 of 3…");
  EXPECT_EQ(AppModel::translateText(3, 3), std::nullopt);

  EXPECT_EQ(AppModel::bookSavedText("Book.pdf", KeepsakeSummary{12, 1, 2 * 1048576}),
            "Saved Book.pdf: 1 scan, 12 pages, 2 MB.");
  EXPECT_EQ(AppModel::bookSavedText("Book.pdf", KeepsakeSummary{4, 0, 1073741824}),
            "Saved Book.pdf: 0 scans, 4 pages, 1.0 GB.");
  // A small book is not told as "0 MB".
  EXPECT_EQ(AppModel::bookSavedText("B.pdf", KeepsakeSummary{30, 2, 206848}), "Saved B.pdf: 2 scans, 30 pages, 202 KB.");
  for (const auto& [bytes, shown] : std::vector<std::pair<std::int64_t, std::string>>{
           {0, "0 KB"}, {1000, "1 KB"}, {1048575, "1024 KB"}, {1048576, "1 MB"}, {1073741824, "1.0 GB"}})
    EXPECT_EQ(AppModel::sizeText(bytes), shown) << bytes;

  // Characters beyond the first 65,536 (most emoji) are the PDF writer's
  // limit, whatever fonts are installed; the others are the fonts'.
  EXPECT_EQ(AppModel::leftOutText("Oma.pdf", {}), "Saved Oma.pdf.");
  EXPECT_EQ(AppModel::leftOutText("Oma.pdf", {"\U0001F600"}),
            "Saved Oma.pdf, but its searchable text leaves out \U0001F600: Quorvel Ink's PDF writer can't put it "
            "into a PDF's text.");
  EXPECT_EQ(AppModel::leftOutText("Oma.pdf", {"\U0001F600", "\U0001F389"}),
            "Saved Oma.pdf, but its searchable text leaves out \U0001F600 \U0001F389: Quorvel Ink's PDF writer "
            "can't put them into a PDF's text.");
  EXPECT_EQ(AppModel::leftOutText("Oma.pdf", {"\uA66E"}),
            "Saved Oma.pdf, but its searchable text leaves out \uA66E: no font on this computer has it.");
  EXPECT_EQ(AppModel::leftOutText("Oma.pdf", {"\U0001F600", "\uA66E"}),
            "Saved Oma.pdf, but its searchable text leaves out \U0001F600 \uA66E: Quorvel Ink's PDF writer can't "
            "put \U0001F600 into a PDF's text, and no font on this computer has \uA66E.");

  // After a colon a sentence goes on in lower case, but for a name.
  for (const auto& [sentence, shown] : std::vector<std::pair<std::string, std::string>>{
           {"The disk that holds /mnt is full.", "the disk that holds /mnt is full."},
           {"Quorvel Ink couldn't read it.", "Quorvel Ink couldn't read it."},
           {"PDF files can't be read.", "PDF files can't be read."},
           {"I/O error.", "I/O error."},
           {"", ""}})
    EXPECT_EQ(AppModel::afterColon(sentence), shown) << sentence;

  EXPECT_EQ(AppModel::safeFileName("1923/24.pdf"), "1923-24.pdf");
  EXPECT_EQ(AppModel::safeFileName(std::string("a\0b", 3)), "a-b");
}

TEST(AppModelTextTest, TheExtensionOfASavedFile) {
  struct Case {
    std::string path, extension, saved;
  };
  for (const Case& c : std::vector<Case>{
           {"/home/a/Family", "pdf", "/home/a/Family.pdf"},
           {"/home/a/Family.pdf", "pdf", "/home/a/Family.pdf"},
           {"/home/a/Family.PDF", "pdf", "/home/a/Family.PDF"},
           {"/home/a/Dr. Weber", "pdf", "/home/a/Dr. Weber.pdf"},
           {"/home/a.pdf/book", "pdf", "/home/a.pdf/book.pdf"},
           {"/home/a/mine.backup", "quorvel-backup", "/home/a/mine.backup.quorvel-backup"},
           {"/home/a/mine.quorvel-backup", "quorvel-backup", "/home/a/mine.quorvel-backup"},
           {"/home/a/tree", "ged", "/home/a/tree.ged"},
           {"/home/a/notes", "", "/home/a/notes"},
       }) {
    EXPECT_EQ(AppModel::withExtension(c.path, c.extension), c.saved) << c.path;
  }
}

// ---- Start-up ----

TEST(AppModelStartupTest, GarbageCatalogOpensTheRecoveryArchive) {
  ModelFixture f;
  const std::string real = QuorvelPaths::catalogFile();
  writeFile(real, std::string(8192, 'x'));
  const std::string before = readFile(real);
  // A folder of the old fixed name, made first by someone else, is no matter.
  const fs::path shared = fs::temp_directory_path() / "QuorvelInk-recovery";
  writeFile(shared.string(), "another user's");
  const std::string backups = QuorvelPaths::backupDir();
  writeFile(backups + "/auto-2026-05-03.quorvel-backup", "a weekly backup");

  AppModel& model = f.make();
  ASSERT_TRUE(model.startupError().has_value());
  EXPECT_EQ(*model.startupError(),
            "Quorvel Ink couldn't open your archive (catalog.db is damaged). Nothing was changed; this window is "
            "showing an empty temporary archive. To mend your archive, restore a backup with Restore from "
            "Backup\u2026 in the File menu (Quorvel Ink's weekly backups are in " + backups + "), then start "
            "Quorvel Ink again.");
  // The recovery archive lies in a folder of this user's own, under a name no one else can take first.
  const std::string recovery = model.recoveryRoot();
  EXPECT_EQ(fs::path(recovery).parent_path(), fs::temp_directory_path());
  EXPECT_EQ(fs::path(recovery).filename().string().rfind("QuorvelInk-recovery-", 0), 0u) << recovery;
  EXPECT_EQ(fs::status(recovery).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(QuorvelPaths::dataRoot(), recovery);
  EXPECT_EQ(model.catalog().filePath(), recovery + "/catalog.db");
  EXPECT_TRUE(model.items().empty());
  EXPECT_EQ(readFile(real), before);
  model.clearStartupError();
  EXPECT_FALSE(model.startupError().has_value());
  f.model.reset();
  EXPECT_FALSE(fs::exists(recovery)) << "the recovery folder outlived the program";
  EXPECT_EQ(readFile(shared.string()), "another user's");
  fs::remove(shared);
}

// What to do about an archive that couldn't be opened: restoring a backup
// only where that mends it, naming the weekly backups only when there are.
TEST(AppModelTextTest, TheNextStepForAnArchiveThatCouldntBeOpened) {
  TempDir dir;
  const std::string none = dir.file("none"), weekly = dir.file("weekly"), made = dir.file("made");
  writeFile(weekly + "/auto-2026-05-03.quorvel-backup", "");
  writeFile(made + "/Quorvel Ink 2026-05-03.quorvel-backup", "");
  const std::string restore = " To mend your archive, restore a backup with Restore from Backup\u2026 in the File menu";
  const struct {
    std::string reason, backups, step;
  } cases[] = {
      {"catalog.db is damaged", none, restore + ", then start Quorvel Ink again."},
      {"catalog.db is damaged", made, restore + ", then start Quorvel Ink again."},
      {"catalog.db is damaged", weekly,
       restore + " (Quorvel Ink's weekly backups are in " + weekly + "), then start Quorvel Ink again."},
      {"the disk that holds /media/anna/Archive gives read errors", weekly, ""},
      {"you don't have permission to change /home/anna/catalog.db", weekly, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AppModel::recoveryStep(c.reason, c.backups), c.step) << c.reason << c.backups;
}

// Open Book and Show in File Manager on a desktop with no program for them
// say so, and where the file is, rather than nothing at all.
TEST(AppModelTest, ADesktopWithNoProgramForAFileSaysWhereItIs) {
  ModelFixture f;
  AppModel& model = f.make();
  const std::string book = "/home/anna/Books/Oma.pdf";
  model.openFile(book);
  model.reveal(book);
  EXPECT_FALSE(model.notice()) << "a desktop that did it is told nothing";
  f.desktop.hasPrograms = false;
  model.openFile(book);
  EXPECT_EQ(model.notice(), "Quorvel Ink couldn't open \u201cOma.pdf\u201d: no program on this computer is set to "
                            "open it. It is at " + book + ".");
  model.reveal(book);
  EXPECT_EQ(model.notice(), "Quorvel Ink couldn't show \u201cOma.pdf\u201d: no file manager is set up on this "
                            "computer. It is at " + book + ".");
  EXPECT_EQ(f.desktop.opened, (std::vector<std::string>{book, book}));
  EXPECT_EQ(f.desktop.revealed, (std::vector<std::string>{book, book}));
}

// Make a New Archive where nothing can be made (a mount point this user may
// not write, a read-only disk) says why at once and asks again.
TEST(AppModelStartupTest, ANewArchiveWhereNoneCanBeMadeSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "a read-only mount needs root";
  ModelFixture f;
  const std::string root = f.root.path();
  f.make();
  f.model.reset();
  // The disk is gone, and its mount point, left empty, takes no writes.
  const std::string away = root + ".away";
  fs::rename(root, away);
  fs::create_directory(root);
  const ReadOnlyMount mount(root, root);
  ASSERT_TRUE(mount.mounted()) << mount.whyNot();
  FakePanels panels;
  panels.chooseAnswers = {2, 0};
  EXPECT_FALSE(AppModel::findArchive(panels));
  EXPECT_EQ(panels.chooseRequests.size(), 2u);
  ASSERT_EQ(panels.informRequests.size(), 1u);
  EXPECT_EQ(panels.informRequests[0].first, "Couldn't make a new archive");
  EXPECT_EQ(panels.informRequests[0].second,
            "A new archive can't be made at " + root + ": the disk that holds " + root + " is read-only.");
  fs::remove_all(away);
}

// Panels whose questions first run a step of the test (the disk plugged in
// while the question shows).
struct StepPanels : FakePanels {
  std::function<void()> onChoose;
  int choose(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
             int preferred) override {
    if (onChoose) onChoose();
    return FakePanels::choose(title, message, buttons, preferred);
  }
};

// An archive this computer opened before that is not there at the next
// start (its disk not connected: the mount point empty, or not even that)
// is asked about, and nothing is made where it was unless the person asks.
TEST(AppModelStartupTest, AnArchiveOpenedHereThatIsNotThereIsAskedAbout) {
  ModelFixture f;
  const std::string root = f.root.path();
  StepPanels panels;
  // A data folder never opened here is made without a word.
  EXPECT_TRUE(AppModel::findArchive(panels));
  EXPECT_TRUE(panels.chooseRequests.empty());
  f.make();
  f.model.reset();
  EXPECT_TRUE(AppModel::findArchive(panels));
  EXPECT_TRUE(panels.chooseRequests.empty());

  // The disk is gone and its mount point left empty: Try Again asks again, Quit quits.
  const std::string away = root + ".away";
  fs::rename(root, away);
  fs::create_directory(root);
  panels.chooseAnswers = {1, 0};
  EXPECT_FALSE(AppModel::findArchive(panels));
  ASSERT_EQ(panels.chooseRequests.size(), 2u);
  EXPECT_EQ(panels.chooseRequests[0].title, "Your archive isn't there");
  EXPECT_EQ(panels.chooseRequests[0].message,
            "Your archive at " + root + " isn't there. Is the disk that holds it connected? Connect it and choose "
            "Try Again. To start a new, empty archive there instead, choose Make a New Archive.");
  EXPECT_EQ(panels.chooseRequests[0].buttons, (std::vector<std::string>{"Quit", "Try Again", "Make a New Archive"}));
  EXPECT_EQ(panels.chooseRequests[0].preferred, 1);
  EXPECT_TRUE(fs::is_empty(root)) << "something was made where the archive was";

  // Plugged in while the question shows: Try Again finds it.
  panels.chooseRequests.clear();
  panels.onChoose = [&] {
    fs::remove(root);
    fs::rename(away, root);
  };
  panels.chooseAnswers = {1};
  EXPECT_TRUE(AppModel::findArchive(panels));
  EXPECT_EQ(panels.chooseRequests.size(), 1u);
  panels.onChoose = nullptr;

  // Opened on a disk mounted deeper, with the mount point gone too: no new
  // archive is offered, and no folder is made.
  const std::string deeper = root + "/Drive/QuorvelInk";
  QuorvelPaths::useRoot(deeper);
  f.make();
  f.model.reset();
  fs::remove_all(root);
  panels.chooseRequests.clear();
  panels.chooseAnswers = {2};
  EXPECT_FALSE(AppModel::findArchive(panels));
  ASSERT_EQ(panels.chooseRequests.size(), 1u);
  EXPECT_EQ(panels.chooseRequests[0].buttons, (std::vector<std::string>{"Quit", "Try Again"}));
  EXPECT_FALSE(fs::exists(root));

  // A new archive only on the person's word, where the folder's own folder is there.
  fs::create_directories(root + "/Drive");
  panels.chooseAnswers = {2};
  EXPECT_TRUE(AppModel::findArchive(panels));
  EXPECT_FALSE(fs::exists(deeper));
  fs::remove_all(away);
}

// A start on a disk that gives read errors says so, not that the person
// lacks a permission or that the disk couldn't be written to.
TEST(AppModelStartupTest, ADiskThatGivesReadErrorsIsNamedInTheStartupError) {
  FailingDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  ModelFixture f;
  const std::string root = disk.path() + "/QuorvelInk";
  QuorvelPaths::useRoot(root);
  f.make();
  f.model.reset();
  disk.fail();
  QuorvelPaths::useRoot(root);
  AppModel& model = f.make();
  ASSERT_TRUE(model.temporary());
  EXPECT_EQ(model.startupError(), "Quorvel Ink couldn't open your archive (the disk that holds " + root +
                                      " gives read errors). Nothing was changed; this window is showing an empty "
                                      "temporary archive.");
}

ArchiveItem scanAt(const std::string& path);

// Once the catalog's pages are no longer cached, SQLite reads a failing disk
// as a damaged file: a change then names the disk, not a damaged catalog.
// The archive is made and closed first, so that the window opens on a quiet
// catalog whose rows none of its connections holds, on a disk with room.
TEST(AppModelStartupTest, AFavoriteOnADiskThatGivesReadErrorsNamesTheDisk) {
  FailingDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  ModelFixture f;
  const std::string root = disk.path() + "/QuorvelInk";
  QuorvelPaths::useRoot(root);
  Catalog& made = f.make().catalog();
  for (int i = 0; i < 40; ++i) {
    ArchiveItem letter = scanAt(disk.path() + "/letter" + std::to_string(i) + ".png");
    letter.ocrStatus = OcrStatus::done;
    made.addItem(letter);
  }
  f.model.reset();
  QuorvelPaths::useRoot(root);
  AppModel& model = f.make();
  ASSERT_TRUE(waitUntil([&] { return model.items().size() == 40u; }));
  const ArchiveItem first = model.items().front();
  disk.fail();
  model.toggleFavorite(first);
  ASSERT_TRUE(waitUntil([&] { return model.notice().has_value(); }));
  EXPECT_EQ(model.notice(), "Couldn't add \u201c" + first.displayTitle() + "\u201d to Favorites: the disk that holds " +
                                root + " gives read errors.");
}

ArchiveItem scanAt(const std::string& path) {
  ArchiveItem scan;
  scan.path = path;
  scan.fileName = fs::path(path).filename().string();
  return scan;
}

// On a full disk the archive opens with everything in it, after a clean quit
// and after a crash alike, read-only with the disk named and what to do; no
// temporary archive takes its place. With room again it opens writable.
TEST(AppModelStartupTest, AFullDiskOpensTheWholeArchiveReadOnly) {
  SmallDisk small(8 << 20);
  if (!small.mounted()) GTEST_SKIP() << small.whyNot();
  for (const bool crashed : {false, true}) {
    ModelFixture f;
    const std::string root = small.path() + (crashed ? "/Crashed" : "/Archive");
    QuorvelPaths::useRoot(root);
    const std::string path = QuorvelPaths::catalogFile();
    std::unique_ptr<Catalog> left = std::make_unique<Catalog>(path);
    for (int i = 0; i < 40; ++i) left->addItem(scanAt("/scans/" + std::to_string(i) + ".png"));
    TempDir copy;
    if (crashed) {
      // The files as a program that ended without closing the catalog leaves them.
      for (const char* ending : {"", "-wal", "-shm"}) fs::copy_file(path + ending, copy.file("catalog.db") + ending);
    }
    left.reset();
    if (crashed) {
      for (const char* ending : {"", "-wal", "-shm"})
        fs::copy_file(copy.file("catalog.db") + ending, path + ending, fs::copy_options::overwrite_existing);
    }
    small.fill();

    AppModel& model = f.make();
    EXPECT_FALSE(model.startupError()) << *model.startupError();
    EXPECT_EQ(model.catalog().filePath(), path);
    EXPECT_EQ(model.readOnly(), "Your archive can be looked at but not changed: the disk that holds " + root +
                                    " is full. Make room on that disk, then start Quorvel Ink again.");
    ASSERT_TRUE(waitUntil([&] { return model.items().size() == 40u; })) << crashed;
    f.model.reset();
    fs::remove(small.file(".filler"));
    AppModel& again = f.make();
    EXPECT_FALSE(again.readOnly()) << crashed;
    EXPECT_GT(again.catalog().addItem(scanAt("/scans/new.png")), 0) << crashed;
    f.model.reset();
    fs::remove_all(root);
  }
}

// A WAL beside the catalog that is not its own is set aside at start, and
// the person is told what and where; the archive opens whole and writable.
TEST(AppModelStartupTest, AStrayWalIsSetAsideAndTold) {
  ModelFixture f;
  const std::string path = QuorvelPaths::catalogFile();
  {
    Catalog catalog(path);
    for (int i = 0; i < 30; ++i) catalog.addItem(scanAt("/scans/" + std::to_string(i) + ".png"));
  }
  {
    Database other(QuorvelPaths::dataRoot() + "/other.db");
    other.exec("CREATE TABLE other (a); INSERT INTO other VALUES (1)");
    fs::copy_file(QuorvelPaths::dataRoot() + "/other.db-wal", path + "-wal");
  }
  AppModel& model = f.make();
  EXPECT_FALSE(model.startupError());
  EXPECT_FALSE(model.readOnly());
  ASSERT_TRUE(model.catalog().setAsideWal());
  EXPECT_EQ(model.notice(), "A file beside your archive that didn\u2019t belong to it (catalog.db-wal) was set aside as " +
                                *model.catalog().setAsideWal() + ". Your archive opened without it.");
  EXPECT_TRUE(fs::exists(*model.catalog().setAsideWal()));
  ASSERT_TRUE(waitUntil([&] { return model.items().size() == 30u; }));
}

// The read-only bar says what is wrong and what to do about it.
TEST(AppModelTextTest, TheReadOnlySentenceSaysWhatToDo) {
  ScopedDataRoot root;
  const std::string folder = root.path();
  const struct {
    std::string reason, sentence;
  } cases[] = {
      // The file is named where it is, not only by its name.
      {"attempt to write a readonly database",
       "catalog.db is write-protected, so nothing can be saved to it. Make " + folder + "/catalog.db writable in "
       "your file manager, then start Quorvel Ink again."},
      {"catalog.db-wal is write-protected, so nothing can be saved to it",
       "catalog.db-wal is write-protected, so nothing can be saved to it. Make " + folder + "/catalog.db-wal "
       "writable in your file manager, then start Quorvel Ink again."},
      {"the folder /home/anna/Archive is write-protected, so nothing can be saved in it",
       "the folder /home/anna/Archive is write-protected, so nothing can be saved in it. Make that folder writable "
       "in your file manager, then start Quorvel Ink again."},
      {"database disk image is malformed",
       "catalog.db is damaged. Restore a backup with Restore from Backup\u2026 in the File menu to mend it, then "
       "start Quorvel Ink again."},
      {"Read-only file system",
       "the disk that holds " + folder + " is read-only. Make that disk writable, or copy the archive to one that "
       "is, then start Quorvel Ink again."},
      {"database or disk is full",
       "the disk that holds " + folder + " is full. Make room on that disk, then start Quorvel Ink again."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AppModel::readOnlyText(c.reason), "Your archive can be looked at but not changed: " + c.sentence)
        << c.reason;
}

// A catalog its user may not write opens with everything in it, and the
// window says plainly, for as long as it is open, that nothing can be saved
// and why; adding scans is refused with that sentence.
TEST(AppModelStartupTest, AWriteProtectedArchiveIsShownReadOnly) {
  const auto sentenceFor = [](const std::string& root) {
    return "Your archive can be looked at but not changed: catalog.db is write-protected, so nothing can be saved "
           "to it. Make " + root + "/catalog.db writable in your file manager, then start Quorvel Ink again.";
  };
  const std::string refused = ", as your archive can be looked at but not changed.";
  if (const char* subject = testSubject()) {
    const std::string sentence = sentenceFor(subject);
    ModelFixture f;
    QuorvelPaths::useRoot(subject);
    AppModel& model = f.make();
    EXPECT_FALSE(model.startupError()) << *model.startupError();
    EXPECT_EQ(model.readOnly(), sentence);
    EXPECT_EQ(model.items().size(), 2u);
    app::LibraryView view(model);
    auto* bar = view.findChild<QWidget*>("readOnlyBar");
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisibleTo(&view));
    EXPECT_EQ(view.findChild<QLabel*>("readOnlyText")->text().toStdString(), sentence);
    // Each refusal says what was not done; the bar says why and what to do.
    model.importPaths({QuorvelPaths::dataRoot() + "/scan.png"});
    EXPECT_EQ(model.notice(), "\u201cscan.png\u201d wasn't added" + refused);
    model.importPaths({QuorvelPaths::dataRoot() + "/scan.png", QuorvelPaths::dataRoot()});
    EXPECT_EQ(model.notice(), "The 2 files and folders you chose weren't added" + refused);
    model.pickAndImport();
    EXPECT_EQ(model.notice(), "No scans can be added now" + refused);
    EXPECT_TRUE(f.panels.openRequests.empty()) << "the files were asked for, then refused";
    model.setNotice(std::nullopt);
    model.rebuildSearchIndex();
    EXPECT_EQ(model.notice(), "The search index wasn't rebuilt" + refused);
    EXPECT_FALSE(model.rebuildingIndex());
    ASSERT_TRUE(waitUntil([&] { return model.items().size() == 2u; }));
    const std::int64_t id = model.items()[0].id;
    const std::string title = model.items()[0].displayTitle();
    model.remove({id});
    EXPECT_EQ(model.notice(), "\u201c" + title + "\u201d wasn't removed from your library" + refused);
    model.remove({model.items()[0].id, model.items()[1].id});
    EXPECT_EQ(model.notice(), "The 2 scans weren't removed from your library" + refused);
    ASSERT_TRUE(waitUntil([&] { return !model.editing(); }));
    EXPECT_EQ(model.catalog().allItems().size(), 2u);
    // A later failure is told after what was typed and not saved, not in its place.
    const std::string why = "catalog.db is write-protected, so nothing can be saved to it";
    model.keepUnsaved(id, title, app::UnsavedEdits{std::string("Dear Anna"), std::nullopt, why});
    const std::string unsaved = model.unsavedText(title, why);
    ASSERT_EQ(model.notice(), unsaved);
    model.toggleFavorite(model.items()[0]);
    ASSERT_TRUE(waitUntil([&] { return model.notice() != unsaved; }));
    EXPECT_EQ(model.notice(), unsaved + " Couldn't add \u201c" + title + "\u201d to Favorites: " + why + ".");
    return;
  }
  TempDir dir;
  const std::string root = dir.file("Archive");
  {
    Catalog catalog(root + "/catalog.db");
    catalog.addItem(scanAt("/scans/a.png"));
    catalog.addItem(scanAt("/scans/b.png"));
  }
  QuorvelPaths::useRoot(root);
  writeScan(root + "/scan.png");
  // The archive is its user's own (no one else may change it), its catalog write-protected.
  if (::geteuid() == 0) {
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
      ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  }
  fs::permissions(root + "/catalog.db", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string before = readFile(root + "/catalog.db");
  if (::geteuid() == 0) {
    EXPECT_TRUE(runAsOrdinaryUser(root));
  } else {
    ModelFixture f;
    QuorvelPaths::useRoot(root);
    EXPECT_EQ(f.make().readOnly(), sentenceFor(root));
  }
  EXPECT_TRUE(readFile(root + "/catalog.db") == before);
}

// A catalog with damaged pages is found so by the check after start: the
// window then says so for as long as it is open and points at a backup, and
// nothing more is written into it.
TEST(AppModelStartupTest, ADamagedArchiveIsShownReadOnlyOnceChecked) {
  ModelFixture f;
  const std::string path = QuorvelPaths::catalogFile();
  {
    Catalog catalog(path);
    for (int i = 0; i < 300; ++i) {
      const std::int64_t id = catalog.addItem(scanAt("/scans/" + std::to_string(i) + ".png"));
      catalog.saveCorrectedText(id, "Dear Hedwig, the harvest was good this year " + std::string(400, 'a' + i % 26));
    }
  }
  {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    const std::streamoff size = static_cast<std::streamoff>(fs::file_size(path)), page = 4096;
    const std::string garbage(8 * page, '\xAB');
    file.seekp((size / 2) / page * page);
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  const std::string before = readFile(path);
  AppModel& model = f.make();
  EXPECT_FALSE(model.startupError());
  ASSERT_TRUE(waitUntil([&] { return model.readOnly().has_value(); }));
  EXPECT_EQ(*model.readOnly(),
            "Your archive can be looked at but not changed: catalog.db is damaged. Restore a backup with Restore "
            "from Backup\u2026 in the File menu to mend it, then start Quorvel Ink again.");
  // Nothing that writes by itself started before the check: no reading of
  // the 300 unread scans was queued, stored or marked.
  EXPECT_EQ(model.pipeline().queuedForOcr(), 0);
  EXPECT_EQ(model.catalog().addItem(scanAt("/scans/new.png")), 0);
  EXPECT_EQ(model.catalog().lastError(), "database disk image is malformed");
  // What a page could not save will not be saved later either, and the notice says so.
  EXPECT_EQ(model.unsavedText("letter", "catalog.db is damaged"),
            "Couldn't save your changes to \u201cletter\u201d: catalog.db is damaged. This archive can't be changed "
            "while it is open, so Quorvel Ink keeps what you typed on this computer and brings it back on its page "
            "the next time it starts.");
  f.model.reset();
  EXPECT_TRUE(readFile(path) == before);
}

TEST(AppModelStartupTest, FreshDataFolderStartsQuietWithDefaults) {
  ModelFixture f;
  AppModel& model = f.make();
  EXPECT_FALSE(model.startupError());
  EXPECT_FALSE(model.notice());
  EXPECT_FALSE(model.restoreStaged());
  EXPECT_FALSE(model.readerInstalled());
  EXPECT_TRUE(model.watch().enabled);
  EXPECT_TRUE(model.lastRemoved().empty());
  EXPECT_EQ(model.title(), "Library");
  EXPECT_FALSE(model.downloadRunning());
  EXPECT_TRUE(fs::is_directory(QuorvelPaths::thumbnailDir()));
}

// ---- Adding, reloads and the status line ----

TEST(AppModelTest, ImportAddsReadsAndClearsTheStatusLine) {
  ModelFixture f;
  AppModel& model = f.make();
  TempDir scans;
  for (int i = 1; i <= 3; ++i) writeScan(scans.file("letter" + std::to_string(i) + ".png"), 60 + i);
  std::vector<std::optional<double>> fractions;
  std::vector<std::string> messages;
  QObject::connect(&model, &AppModel::importStatusChanged, [&] {
    if (model.importMessage()) messages.push_back(*model.importMessage());
    if (model.importFraction()) fractions.push_back(model.importFraction());
  });
  model.importPaths({scans.path()});
  ASSERT_TRUE(waitUntil([&] { return model.items().size() == 3 && model.stats().transcribed == 3; }));
  ASSERT_TRUE(waitUntil([&] { return !model.importMessage().has_value(); }, 5000));
  EXPECT_EQ(messages.front(), "Looking for scans…");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Adding 3 of 3"), messages.end());
  ASSERT_FALSE(fractions.empty());
  EXPECT_DOUBLE_EQ(*fractions.back(), 1.0);
  EXPECT_GT(model.changeTick(), 0);
}

// A reading the catalog could not store is told in the notice, and its text
// lands once the catalog takes it.
TEST(AppModelTest, AReadingThatCouldNotBeStoredIsToldAndLandsLater) {
  ModelFixture f;
  AppModel& model = f.make();
  model.pipeline().setRetrySeconds(0.1);
  model.catalog().db().exec(
      "CREATE TRIGGER full BEFORE INSERT ON transcriptions BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  TempDir scans;
  writeScan(scans.file("letter.png"));
  model.importPaths({scans.path()});
  ASSERT_TRUE(waitUntil([&] { return model.notice().has_value(); }));
  EXPECT_EQ(*model.notice(), "The text read from \u201cletter.png\u201d couldn't be stored: the disk that holds " +
                                 f.root.path() + " is full. It is stored as soon as it can be.");
  model.catalog().db().exec("DROP TRIGGER full");
  EXPECT_TRUE(waitUntil([&] { return model.stats().transcribed == 1; }));
}

// A data folder another user can change (theirs, or one hanging from a family
// folder they may write) is not opened: the catalog and watch list planted
// there would have the person's own papers swept into it. The window says
// which folder and why, and shows an empty temporary archive.
TEST(AppModelStartupTest, ADataFolderAnotherUserCanChangeIsNotOpened) {
  const bool root = ::geteuid() == 0;
  for (const bool theirs : {false, true}) {
    if (theirs && !root) continue;  // handing a folder to another user needs root
    ModelFixture f;
    TempDir shared;
    ::chmod(shared.path().c_str(), 0755);
    const std::string family = shared.file("family");
    const std::string data = family + "/QuorvelInk";
    TempDir privateScans;
    writeScan(privateScans.file("letter.png"), 10);
    fs::create_directories(data);
    QuorvelPaths::useRoot(data);
    { Catalog planted(data + "/catalog.db"); planted.addItem(scanAt("/planted/scan.png")); }
    writeFile(data + "/watch.json", "{\"folders\": [\"" + privateScans.path() + "\"], \"enabled\": true}");
    if (theirs) {
      for (const auto& entry : fs::recursive_directory_iterator(family))
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chown(family.c_str(), 65534, 65534), 0);
      for (const char* name : {"/catalog.db", "/watch.json"}) ::chmod((data + name).c_str(), 0666);
    } else {
      ::chmod(family.c_str(), 0777);
    }
    std::vector<std::string> before;
    for (const auto& entry : fs::directory_iterator(data)) before.push_back(entry.path().filename().string());
    const std::string catalogBefore = readFile(data + "/catalog.db");

    AppModel& model = f.make();
    EXPECT_EQ(model.startupError(), "Quorvel Ink didn't open your archive in " + data +
                                        ", because another user of this computer can change " +
                                        family +
                                        ". Nothing there was opened or changed; this window is showing an empty "
                                        "temporary archive.");
    EXPECT_EQ(QuorvelPaths::dataRoot(), model.recoveryRoot());
    EXPECT_TRUE(model.items().empty());
    EXPECT_TRUE(model.watch().folders.empty());
    // Nor is a restore staged there.
    f.panels.openAnswers.push_back({privateScans.file("letter.png")});
    model.restoreFromBackup();
    ASSERT_TRUE(waitUntil([&] { return model.notice().has_value(); }));
    EXPECT_EQ(model.notice(), "Quorvel Ink didn't restore into " + data +
                                  ", because another user of this computer can change " + family + ".");
    f.model.reset();
    std::vector<std::string> after;
    for (const auto& entry : fs::directory_iterator(data)) after.push_back(entry.path().filename().string());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before) << "something was made in their folder";
    EXPECT_EQ(readFile(data + "/catalog.db"), catalogBefore);
    fs::remove_all(family);
  }
}

// Edits kept in a state folder someone else can change are not taken for the
// person's: a planted file would put its words on a page, marked as theirs.
TEST(AppModelTest, AStateFolderAnotherUserCanChangeIsNotUsed) {
  TempDir state;
  ScopedEnv stateHome("XDG_STATE_HOME", state.path());
  ::chmod(state.path().c_str(), 0777);
  ModelFixture f;
  EXPECT_EQ(AppModel::keptEditsFiles(), std::vector<std::string>{QuorvelPaths::dataRoot() + "/unsaved-edits.json"});
  AppModel& model = f.make();
  EXPECT_EQ(model.notice(), "Quorvel Ink keeps nothing in " + state.path() +
                                "/QuorvelInk, because another user of this computer can change " + state.path() + ".");
}

// Edits kept for the next start go to this user's state folder when the data
// folder takes nothing (here a folder stands where the file would go, as a
// full disk refuses it too), and the next start of the archive offers them
// from there, beside what else the start has to say, and keeps them on the
// disk until the catalog holds them.
TEST(AppModelTest, KeptEditsComeBackFromTheStateFolderAndEveryStartNoticeIsShown) {
  TempDir state;
  ScopedEnv stateHome("XDG_STATE_HOME", state.path());
  ModelFixture f;
  std::int64_t id = 0;
  app::UnsavedEdits edits;
  edits.text = "Dear Anna";
  edits.reason = "the disk that holds /media/anna/Box is full";
  {
    AppModel& model = f.make();
    id = model.catalog().addItem(scanAt("/scans/letter.png"));
    fs::create_directory(QuorvelPaths::dataRoot() + "/unsaved-edits.json");
    model.unsavedKeeper().keep(id, "letter", edits);
    EXPECT_EQ(model.unsavedKeeper().notOnDisk(), std::nullopt);
  }
  f.model.reset();
  const std::string kept = AppModel::keptEditsFiles().at(1);
  EXPECT_EQ(kept.rfind(state.path() + "/QuorvelInk/unsaved-edits-", 0), 0u) << kept;
  EXPECT_TRUE(fs::exists(kept));
  // A WAL that is not the catalog's own, set aside at the same start.
  const std::string path = QuorvelPaths::catalogFile();
  {
    Database other(QuorvelPaths::dataRoot() + "/other.db");
    other.exec("CREATE TABLE other (a); INSERT INTO other VALUES (1)");
    fs::copy_file(QuorvelPaths::dataRoot() + "/other.db-wal", path + "-wal", fs::copy_options::overwrite_existing);
  }

  AppModel& next = f.make();
  ASSERT_TRUE(next.catalog().setAsideWal());
  EXPECT_EQ(next.notice(), "A file beside your archive that didn\u2019t belong to it (catalog.db-wal) was set aside as " +
                               *next.catalog().setAsideWal() +
                               ". Your archive opened without it. Your changes to \u201cletter\u201d weren't saved "
                               "when Quorvel Ink was last closed (the disk that holds /media/anna/Box is full). What "
                               "you typed is back on its page and is saved as soon as it can be.");
  EXPECT_EQ(next.path(), std::vector<std::int64_t>{id});
  const std::optional<app::UnsavedEdits> back = next.takeUnsaved(id);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->text, "Dear Anna");
  EXPECT_EQ(back->reason, edits.reason);
  EXPECT_FALSE(next.takeUnsaved(id).has_value()) << "offered once";
  // Held, and on the disk, until the catalog answers that the text landed.
  next.unsavedKeeper().flush();
  EXPECT_TRUE(fs::exists(kept));
  next.unsavedKeeper().landed(id, "Dear Anna", std::nullopt);
  next.unsavedKeeper().flush();
  EXPECT_FALSE(fs::exists(kept));
}

TEST(AppModelTest, ScansAFullDiskLeftOutAreToldInTheNotice) {
  SmallDisk disk(2 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  ModelFixture f;
  QuorvelPaths::useRoot(disk.path());
  AppModel& model = f.make();
  TempDir scans;
  for (int i = 1; i <= 12; ++i) writeScan(scans.file("letter" + std::to_string(i) + ".png"), 60 + i);
  disk.fill();

  model.importPaths({scans.path()});
  ASSERT_TRUE(waitUntil([&] { return model.notice().has_value(); }));
  EXPECT_EQ(model.notice(), std::to_string(model.catalog().allItems().size()) + " added, " +
                                std::to_string(12 - model.catalog().allItems().size()) +
                                " couldn't be added because the disk that holds " + disk.path() + " is full.");
}

// Reads every page as one line once the gate is opened, taking 0.3 s a page.
class GatedOcr : public FixedOcrEngine {
 public:
  OcrResult recognize(const std::string& path) override {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return FixedOcrEngine::recognize(path);
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST(AppModelTest, TheStatusLineClearsOnceTheLastSlowReadingHasEnded) {
  ModelFixture f;
  auto gate = std::make_shared<GatedOcr>();
  f.ocr = gate;
  struct Opener {
    GatedOcr& gate;
    ~Opener() { gate.open(); }  // the model waits for its readings when it goes
  } opener{*gate};
  AppModel& model = f.make();
  TempDir scans;
  for (int i = 1; i <= 4; ++i) writeScan(scans.file("page" + std::to_string(i) + ".png"), 60 + i);
  model.importPaths({scans.path()});
  ASSERT_TRUE(waitUntil([&] { return model.items().size() == 4; }));
  // The adding has ended and its own clearing (1.5 s on) found readings still to do.
  pump(2000);
  ASSERT_TRUE(model.importMessage().has_value());
  EXPECT_EQ(model.importMessage()->rfind("Reading text \u00B7 ", 0), 0u) << *model.importMessage();
  gate->open();
  ASSERT_TRUE(waitUntil([&] { return model.stats().transcribed == 4; }));
  EXPECT_TRUE(waitUntil([&] { return !model.importMessage().has_value(); }, 2500))
      << "still showing: " << model.importMessage().value_or("");
}

TEST(AppModelTest, TypingFiveCharactersReloadsOnceAndSearchesTrimmed) {
  ModelFixture f;
  AppModel& model = f.make();
  TempDir scans;
  writeScan(scans.file("a.png"));
  model.importPaths({scans.path()});
  ASSERT_TRUE(waitUntil([&] { return model.stats().transcribed == 1; }));
  f.reloadAndWait();

  const int before = model.reloadsStarted();
  for (const char* text : {"C", "Ch", "Chi", "Chic", "Chica"}) {
    model.setSearchText(text);
    pump(20);
  }
  EXPECT_TRUE(model.reloadPending());
  ASSERT_TRUE(waitUntil([&] { return !model.reloadPending(); }));
  pump(300);
  EXPECT_EQ(model.reloadsStarted() - before, 1);
  ASSERT_TRUE(waitUntil([&] { return model.items().size() == 1; }));
  EXPECT_EQ(model.title(), "Search");
  EXPECT_NE(model.snippets().at(model.items()[0].id).find("[Chica"), std::string::npos);

  // Only spaces and tabs: no search, the filter's list and title.
  model.setSearchText(" \t ");
  ASSERT_TRUE(waitUntil([&] { return !model.reloadPending(); }));
  f.reloadAndWait();
  EXPECT_EQ(model.title(), "Library");
  EXPECT_TRUE(model.snippets().empty());
}

TEST(AppModelTest, TheFirstDelayWinsAndAnEqualFilterDoesNothing) {
  ModelFixture f;
  AppModel& model = f.make();
  model.scheduleReload(0.4);
  const int before = model.reloadsStarted();
  model.scheduleReload(0.05);
  pump(200);
  EXPECT_EQ(model.reloadsStarted(), before);
  ASSERT_TRUE(waitUntil([&] { return model.reloadsStarted() == before + 1; }, 2000));

  model.setPath({42});
  const int reloads = model.reloadsStarted();
  model.setFilter(LibraryFilter::all());
  EXPECT_EQ(model.path(), std::vector<std::int64_t>{42});
  EXPECT_EQ(model.reloadsStarted(), reloads);
  model.setFilter(LibraryFilter::favorites());
  EXPECT_TRUE(model.path().empty());
  EXPECT_EQ(model.reloadsStarted(), reloads + 1);
}

TEST(AppModelTest, PersonFilterOfADeletedPersonListsNothing) {
  ModelFixture f;
  AppModel& model = f.make();
  model.setFilter(LibraryFilter::person(9999));
  f.reloadAndWait();
  EXPECT_EQ(model.title(), "Person");
  EXPECT_TRUE(model.items().empty());
}

// ---- Library edits ----

TEST(AppModelTest, FavouriteToggleKeepsAnEditSavedSinceTheCopy) {
  ModelFixture f;
  AppModel& model = f.make();
  TempDir scans;
  writeScan(scans.file("card.png"));
  model.importPaths({scans.path()});
  ASSERT_TRUE(waitUntil([&] { return model.stats().transcribed == 1; }));
  f.reloadAndWait();
  const ArchiveItem stale = model.items().at(0);

  ArchiveItem edited = *model.catalog().getItem(stale.id);
  edited.title = "Grandmother's card";
  edited.notes = "From the attic";
  model.catalog().updateItem(edited);

  model.toggleFavorite(stale);
  ASSERT_TRUE(editsDone(model));
  const ArchiveItem stored = *model.catalog().getItem(stale.id);
  EXPECT_TRUE(stored.favorite);
  EXPECT_EQ(stored.title, "Grandmother's card");
  EXPECT_EQ(stored.notes, "From the attic");
  EXPECT_EQ(stored.ocrStatus, OcrStatus::done);
}

TEST(AppModelTest, RemovingTheOpenItemClosesItAndUndoBringsItBack) {
  ModelFixture f;
  AppModel& model = f.make();
  TempDir scans;
  writeScan(scans.file("a.png"));
  writeScan(scans.file("b.png"), 70, 90);
  model.importPaths({scans.path()});
  ASSERT_TRUE(waitUntil([&] { return model.items().size() == 2; }));
  const std::int64_t open = model.items()[0].id, other = model.items()[1].id;
  model.setPath({other, open});

  model.undoRemove();  // nothing to undo: still reloads
  model.remove({open});
  EXPECT_EQ(model.path(), std::vector<std::int64_t>{other});
  ASSERT_TRUE(editsDone(model));
  EXPECT_EQ(model.lastRemoved().size(), 1u);
  ASSERT_TRUE(waitUntil([&] { return model.items().size() == 1; }));
  model.undoRemove();
  EXPECT_TRUE(model.lastRemoved().empty());
  ASSERT_TRUE(waitUntil([&] { return model.items().size() == 2; }));
}

// A favourite or a removal the catalog refuses is told, and the views show
// what is stored: no undo offered, the page it closed open again.
TEST(AppModelTest, AFavouriteOrRemovalThatDoesNotLandIsTold) {
  ModelFixture f;
  AppModel& model = f.make();
  ArchiveItem item;
  item.path = f.root.path() + "/card.png";
  item.fileName = "card.png";
  item.sha256 = "card";
  item.id = model.catalog().addItem(item);
  f.reloadAndWait();
  model.setPath({item.id});
  model.catalog().db().exec("PRAGMA query_only=1");
  const std::string reason = "catalog.db is write-protected, so nothing can be saved to it";

  const int ticks = model.changeTick();
  model.toggleFavorite(item);
  ASSERT_TRUE(editsDone(model));
  EXPECT_EQ(model.notice(), "Couldn't add \u201ccard\u201d to Favorites: " + reason + ".");
  EXPECT_FALSE(model.catalog().getItem(item.id)->favorite);
  EXPECT_GT(model.changeTick(), ticks) << "the views read the flag again";

  model.remove({item.id});
  EXPECT_TRUE(model.path().empty());
  ASSERT_TRUE(editsDone(model));
  EXPECT_EQ(model.notice(), "Couldn't remove \u201ccard\u201d from your library: " + reason + ".");
  EXPECT_TRUE(model.lastRemoved().empty());
  EXPECT_EQ(model.path(), std::vector<std::int64_t>{item.id});
  EXPECT_TRUE(model.catalog().getItem(item.id).has_value());

  // Removed for real, the undo the catalog refuses stays offered.
  model.catalog().db().exec("PRAGMA query_only=0");
  model.remove({item.id});
  ASSERT_TRUE(editsDone(model));
  ASSERT_EQ(model.lastRemoved().size(), 1u);
  model.catalog().db().exec("PRAGMA query_only=1");
  model.undoRemove();
  ASSERT_TRUE(editsDone(model));
  EXPECT_EQ(model.notice(), "Couldn't put back what was removed: " + reason + ".");
  EXPECT_EQ(model.lastRemoved().size(), 1u);
  EXPECT_FALSE(model.catalog().getItem(item.id).has_value());
}

// ---- Panels ----

TEST(AppModelTest, PanelsAreAskedWithTheirTextsAndCancelDoesNothing) {
  ModelFixture f;
  AppModel& model = f.make();
  TempDir folder;
  f.panels.openAnswers = {{}, {folder.path()}, {folder.path()}};
  model.addWatchedFolder();  // cancelled
  EXPECT_TRUE(model.watch().folders.empty());
  model.addWatchedFolder();
  model.addWatchedFolder();  // already watched: nothing added
  EXPECT_EQ(model.watch().folders, std::vector<std::string>{folder.path()});
  EXPECT_EQ(WatchSettings::load().folders, std::vector<std::string>{folder.path()});
  EXPECT_EQ(f.panels.openRequests[0].title, "Watch a folder");
  EXPECT_EQ(f.panels.openRequests[0].prompt, "Watch");
  EXPECT_FALSE(f.panels.openRequests[0].files);
  model.removeWatchedFolder(folder.path());
  EXPECT_TRUE(WatchSettings::load().folders.empty());

  model.makeBook();  // nothing listed
  EXPECT_EQ(model.notice(), "Add some scans first, then make a book from them.");
  EXPECT_FALSE(model.showBook());

  f.panels.saveAnswers = {folder.file("tree.ged")};
  model.exportGedcom();
  ASSERT_TRUE(waitUntil([&] { return model.notice()->rfind("Saved", 0) == 0; }));
  EXPECT_EQ(model.notice(), "Saved tree.ged. Open it in your family tree program.");
  EXPECT_EQ(f.panels.saveRequests.back(),
            (std::pair<std::string, std::string>{"Export for your family tree program", "Quorvel Ink.ged"}));

  f.panels.saveAnswers = {folder.file("no/such/folder/tree.ged")};
  model.exportGedcom();
  ASSERT_TRUE(waitUntil([&] { return model.notice()->rfind("Couldn't save the export: ", 0) == 0; }));
  EXPECT_EQ(model.notice(),
            "Couldn't save the export: the folder " + folder.file("no/such/folder") + " isn't there.");
}

// An export that does not land says why, in the words a save uses.
TEST(AppModelTest, AnExportToAFullDiskSaysTheDiskIsFull) {
  SmallDisk disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  ModelFixture f;
  AppModel& model = f.make();
  TempDir scans;
  ArchiveItem item;
  item.path = scans.file("letter.png");
  item.fileName = "letter.png";
  writeScan(item.path, 300, 400);
  disk.fill();
  f.panels.saveAnswers = {disk.file("letter.pdf"), disk.file("tree.ged")};
  model.exportPdf(item);
  ASSERT_TRUE(waitUntil([&] { return model.notice().value_or("").rfind("Couldn't save the PDF: ", 0) == 0; }));
  EXPECT_EQ(model.notice(), "Couldn't save the PDF: the disk that holds " + disk.path() + " is full.");
  model.exportGedcom();
  ASSERT_TRUE(waitUntil([&] { return model.notice().value_or("").rfind("Couldn't save the export: ", 0) == 0; }));
  EXPECT_EQ(model.notice(), "Couldn't save the export: the disk that holds " + disk.path() + " is full.");
}

// Each panel says what it is for, so that it starts where the last one of its
// kind was left.
TEST(AppModelTest, EachPanelNamesItsKind) {
  ModelFixture f;
  AppModel& model = f.make();
  using Kind = app::Panels::Kind;
  model.pickAndImport();
  model.addWatchedFolder();
  model.restoreFromBackup();
  ASSERT_EQ(f.panels.openRequests.size(), 3u);
  EXPECT_EQ(f.panels.openRequests[0].kind, Kind::scans);
  EXPECT_EQ(f.panels.openRequests[1].kind, Kind::watched);
  EXPECT_EQ(f.panels.openRequests[2].kind, Kind::backups);
  model.backUpNow();
  model.exportGedcom();
  ArchiveItem item;
  item.fileName = "letter.png";
  model.exportPdf(item);
  EXPECT_EQ(f.panels.saveKinds, (std::vector<Kind>{Kind::backups, Kind::exports, Kind::exports}));
}

TEST(AppModelTest, BackupThenStagedRestoreBecomesTheNoticeAtTheNextLaunch) {
  TempDir out;
  const std::string backup = out.file("archive.quorvel-backup");
  {
    ModelFixture f;
    AppModel& model = f.make();
    TempDir scans;
    writeScan(scans.file("a.png"));
    model.importPaths({scans.path()});
    ASSERT_TRUE(waitUntil([&] { return model.stats().transcribed == 1; }));
    f.panels.saveAnswers = {backup};
    model.backUpNow();
    EXPECT_EQ(model.notice(), "Backing up…");
    ASSERT_TRUE(waitUntil([&] { return model.notice()->rfind("Backup saved: 1 scans, ", 0) == 0; }, 30000));
    EXPECT_EQ(f.panels.saveRequests.back().second.rfind("Quorvel Ink ", 0), 0u);
    EXPECT_NE(f.panels.saveRequests.back().second.find(".quorvel-backup"), std::string::npos);
  }
  ModelFixture f;
  {
    AppModel& model = f.make();
    f.panels.openAnswers = {{backup}};
    model.restoreFromBackup();
    ASSERT_TRUE(waitUntil([&] { return model.restoreStaged(); }, 30000));
    EXPECT_EQ(model.notice()->rfind("Ready to restore 1 scans from ", 0), 0u);
    EXPECT_EQ(f.panels.openRequests.back().title, "Restore from a backup");
  }
  f.model.reset();
  AppModel& relaunched = f.make();
  ASSERT_TRUE(relaunched.notice().has_value());
  EXPECT_FALSE(relaunched.restoreStaged());
  ASSERT_TRUE(waitUntil([&] { return relaunched.items().size() == 1; }));
}

// Restore from Backup while the temporary archive stands in for one that
// could not be opened stages the restore in the person's own data folder,
// where the next start applies it.
TEST(AppModelTest, ARestoreChosenInTheTemporaryArchiveIsAppliedAtTheNextStart) {
  TempDir out;
  const std::string backup = out.file("archive.quorvel-backup");
  {
    ModelFixture f;
    AppModel& model = f.make();
    TempDir scans;
    writeScan(scans.file("a.png"));
    model.importPaths({scans.path()});
    ASSERT_TRUE(waitUntil([&] { return model.stats().transcribed == 1; }));
    f.panels.saveAnswers = {backup};
    model.backUpNow();
    ASSERT_TRUE(waitUntil([&] { return model.notice()->rfind("Backup saved: 1 scans, ", 0) == 0; }, 30000));
  }
  ModelFixture f;
  const std::string own = f.root.path();
  writeFile(QuorvelPaths::catalogFile(), std::string(8192, 'x'));
  {
    AppModel& model = f.make();
    ASSERT_TRUE(model.temporary());
    EXPECT_EQ(model.ownRoot(), own);
    f.panels.openAnswers = {{backup}};
    model.restoreFromBackup();
    ASSERT_TRUE(waitUntil([&] { return model.restoreStaged(); }, 30000));
    EXPECT_EQ(model.notice()->rfind("Ready to restore 1 scans from ", 0), 0u);
    EXPECT_TRUE(fs::exists(own + "/restore-pending/catalog.db"));
  }
  f.model.reset();
  QuorvelPaths::useRoot(own);
  AppModel& relaunched = f.make();
  EXPECT_FALSE(relaunched.temporary());
  EXPECT_FALSE(relaunched.startupError().has_value()) << *relaunched.startupError();
  ASSERT_TRUE(waitUntil([&] { return relaunched.items().size() == 1; }));
}

// What the person does in the window is written with synced commits, and a
// save that fails because the disk went says the program must start again.
TEST(AppModelTest, EditsAreSyncedAndADiskThatWentNeedsAStartAgain) {
  ModelFixture f;
  AppModel& model = f.make();
  bool synced = false;
  model.edit(nullptr, [&synced](Catalog&) -> std::function<void()> {
    synced = Catalog::SyncedWrites::active();
    return {};
  });
  ASSERT_TRUE(editsDone(model));
  EXPECT_TRUE(synced);

  const std::string again =
      ". It can't be saved until the disk is back and Quorvel Ink is started again. Until then Quorvel Ink keeps "
      "what you typed on this computer: quit, connect the disk and start Quorvel Ink again, and it is back on its "
      "page.";
  const std::string later = ". What you typed stays on its page and is saved as soon as it can be.";
  for (const auto& [reason, ending] : std::vector<std::pair<std::string, std::string>>{
           {"the disk that holds /media/anna/Archive gives read errors", again},
           {"the folder /media/anna/Archive isn't there", again},
           {"the disk that holds /media/anna/Archive couldn't be written to", again},
           {"the disk that holds /media/anna/Archive is full", later},
           {"another program is using catalog.db", later},
       }) {
    EXPECT_EQ(model.unsavedText("letter", reason), "Couldn't save your changes to \u201cletter\u201d: " + reason + ending);
  }
}

TEST(AppModelTest, ABackupNamedWithoutItsExtensionGetsItAndAMissingFolderIsNamed) {
  ModelFixture f;
  AppModel& model = f.make();
  TempDir out;
  f.panels.saveAnswers = {out.file("mine")};
  model.backUpNow();
  ASSERT_TRUE(waitUntil([&] { return model.notice()->rfind("Backup saved: ", 0) == 0; }, 30000));
  EXPECT_TRUE(BackupService::inspect(out.file("mine.quorvel-backup")).has_value());
  EXPECT_FALSE(fs::exists(out.file("mine")));

  // The panel asked about "taken", not about the file the extension makes of it.
  writeFile(out.file("taken.quorvel-backup"), "keep me");
  f.panels.saveAnswers = {out.file("taken")};
  f.panels.confirmAnswers = {false};
  model.setNotice(std::nullopt);
  model.backUpNow();
  ASSERT_EQ(f.panels.confirmRequests.size(), 1u);
  EXPECT_EQ(f.panels.confirmRequests[0], "Replace \u201ctaken.quorvel-backup\u201d?");
  EXPECT_FALSE(model.notice().has_value());
  EXPECT_EQ(readFile(out.file("taken.quorvel-backup")), "keep me");

  f.panels.saveAnswers = {out.file("unplugged/mine.quorvel-backup")};
  model.backUpNow();
  ASSERT_TRUE(waitUntil([&] { return model.notice() != "Backing up…"; }, 30000));
  EXPECT_EQ(model.notice(), "The backup couldn't be saved: the folder " + out.file("unplugged") + " is missing.");
}

// ---- Questions and translations without a reader ----

TEST(AppModelTest, QuestionAndTranslationWithoutAReaderSayWhy) {
  ModelFixture f;
  AppModel& model = f.make();
  TempDir scans;
  writeScan(scans.file("brief.png"));
  f.ocr = std::make_shared<FixedOcrEngine>();
  model.importPaths({scans.path()});
  ASSERT_TRUE(waitUntil([&] { return model.stats().transcribed == 1; }));
  f.reloadAndWait();

  model.ask("Who wrote from Chicago?");
  ASSERT_EQ(model.askHistory().size(), 1u);
  EXPECT_TRUE(model.asking());
  EXPECT_EQ(model.askHistory()[0].status, "Finding the letters that mention it…");
  ASSERT_TRUE(waitUntil([&] { return !model.asking(); }));
  EXPECT_TRUE(model.askHistory()[0].error.has_value());
  EXPECT_EQ(model.askHistory()[0].question, "Who wrote from Chicago?");

  const std::int64_t id = model.items()[0].id;
  const int tick = model.changeTick();
  model.translate(id);
  EXPECT_EQ(model.translating().at(id), "Getting the reader ready…");
  model.translate(id);  // already running: nothing changes
  EXPECT_EQ(model.translating().size(), 1u);
  ASSERT_TRUE(waitUntil([&] { return model.translating().empty(); }));
  EXPECT_TRUE(model.translateErrors().count(id));
  EXPECT_EQ(model.changeTick(), tick + 1);
}

// ---- The reader download ----

TEST(AppModelDownloadTest, ResumesAtLaunchOnlyWithoutThePauseMarker) {
  struct Case {
    bool marker;
    bool resumes;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    ModelFixture f;
    QuorvelPaths::ensureCreated();
    writeFile(QuorvelPaths::modelDir() + "/pack/model.gguf.partial", "half");
    if (c.marker) writeFile(AppModel::pauseMarkerPath(), "");
    // An address that refuses at once: the resumed run fails quickly.
    setenv("QUORVEL_MANIFEST_URL", "https://127.0.0.1:1/manifest.json", 1);
    AppModel& model = f.make();
    if (c.resumes) {
      EXPECT_TRUE(model.downloadRunning() || model.downloadError().has_value());
      EXPECT_FALSE(fs::exists(AppModel::pauseMarkerPath()));
    } else {
      EXPECT_FALSE(model.downloadRunning());
      EXPECT_TRUE(model.downloadPaused());
    }
    model.pauseDownload();
    ASSERT_TRUE(waitUntil([&] { return !model.downloadRunning(); }, 20000));
    EXPECT_FALSE(model.download().has_value());
    EXPECT_TRUE(fs::exists(AppModel::pauseMarkerPath()));
    unsetenv("QUORVEL_MANIFEST_URL");
  }
}

TEST(AppModelDownloadTest, JoiningCollectsIdsAndAFailureKeepsThem) {
  ModelFixture f;
  AppModel& model = f.make();
  setenv("QUORVEL_MANIFEST_URL", "https://127.0.0.1:1/manifest.json", 1);
  model.startDownload({1});
  EXPECT_TRUE(model.downloadRunning());
  ASSERT_TRUE(model.download().has_value());
  EXPECT_EQ(model.download()->message, "Starting…");
  model.startDownload({2, 3});
  EXPECT_EQ(model.readAfterDownload(), (std::vector<std::int64_t>{1, 2, 3}));
  ASSERT_TRUE(waitUntil([&] { return !model.downloadRunning(); }, 60000));
  // The built-in manifest has no program for this computer and none is installed.
  EXPECT_TRUE(model.downloadError().has_value());
  EXPECT_EQ(model.readAfterDownload(), (std::vector<std::int64_t>{1, 2, 3}));
  unsetenv("QUORVEL_MANIFEST_URL");
}

TEST(AppModelDownloadTest, RemovingTheReaderDuringADownloadEndsItSilently) {
  ModelFixture f;
  AppModel& model = f.make();
  // A server that takes the connection and never answers, so the download is
  // still running when the reader is removed: a refused connection could
  // fail it first, with an error of its own.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/manifest.json";
  setenv("QUORVEL_MANIFEST_URL", url.c_str(), 1);
  model.startDownload({});
  model.removeReader();
  ASSERT_TRUE(waitUntil([&] { return !model.downloadRunning(); }, 20000));
  pump(200);
  EXPECT_FALSE(model.downloadError().has_value());
  EXPECT_FALSE(model.readerInstalled());
  unsetenv("QUORVEL_MANIFEST_URL");
  ::close(silent);
}

TEST(AppModelTest, DestroyingTheModelWhileWorkRunsDropsTheResults) {
  ModelFixture f;
  AppModel& model = f.make();
  TempDir scans;
  for (int i = 0; i < 6; ++i) writeScan(scans.file("s" + std::to_string(i) + ".png"), 50 + i);
  model.importPaths({scans.path()});
  model.ask("Who?");
  model.reload();
  f.model.reset();
  pump(300);  // queued results for the gone model must not run
  // The next launch finds a sound catalog: each scan at most once.
  AppModel& again = f.make();
  EXPECT_LE(again.stats().items, 6);
  EXPECT_FALSE(again.startupError().has_value());
}

}  // namespace
}  // namespace quorvel::testing
