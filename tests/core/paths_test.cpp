#include "core/paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>

#include "core/catalog.h"
#include "core/exporters.h"
#include "core/failure.h"
#include "core/import_pipeline.h"
#include "core/model_delivery.h"
#include "test_support.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(QuorvelPaths, UseRootMovesEveryPartAndCreatesTheLayout) {
  testing::ScopedDataRoot root;
  EXPECT_EQ(QuorvelPaths::dataRoot(), root.path());
  EXPECT_EQ(QuorvelPaths::thumbnailDir(), root.path() + "/thumbs");
  EXPECT_EQ(QuorvelPaths::logDir(), root.path() + "/logs");
  EXPECT_EQ(QuorvelPaths::catalogFile(), root.path() + "/catalog.db");
  for (const char* sub : {"thumbs", "models", "runtime", "logs"})
    EXPECT_TRUE(fs::is_directory(root.path() + "/" + sub)) << sub;
  EXPECT_FALSE(fs::exists(root.path() + "/backups"));
  QuorvelPaths::ensureCreated();  // all present: nothing changes, nothing thrown
  EXPECT_TRUE(fs::is_directory(root.path() + "/logs"));
}

// A folder made by hand is closed to everyone else, and a right the person
// took away from themselves (a read-only archive) is not given back.
TEST(QuorvelPaths, EnsureCreatedTakesAwayOthersRightsWithoutAddingTheOwners) {
  for (const auto& [before, after] : std::vector<std::pair<unsigned, unsigned>>{
           {0755, 0700}, {0775, 0700}, {0555, 0500}, {0500, 0500}, {0711, 0700}, {0700, 0700}}) {
    SCOPED_TRACE(before);
    testing::ScopedDataRoot root;
    ASSERT_EQ(::chmod(root.path().c_str(), before), 0);
    QuorvelPaths::ensureCreated();
    EXPECT_EQ(testing::modeOf(root.path()), after);
    ::chmod(root.path().c_str(), 0700);
  }
}

TEST(Log, AppendsOneStampedLinePerEntry) {
  testing::ScopedDataRoot root;
  fs::remove_all(root.path() + "/logs");
  Log::append("ocr.log", "first");
  Log::append("ocr.log", "second\nmore");
  std::string text = testing::readFile(root.path() + "/logs/ocr.log");
  // "<24-char stamp> first\n<stamp> second\nmore\n"
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(text.substr(24, 7), " first\n");
  EXPECT_EQ(text.substr(23, 1), "Z");
  EXPECT_NE(text.find(" second\nmore\n"), std::string::npos);
}

bool othersHaveNoRights(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) == 0;
}

// Whether the user nobody can read the file.
bool nobodyCanRead(const std::string& path) {
  try {
    Shell::run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/cat", path});
    return true;
  } catch (const Failure&) {
    return false;
  }
}

TEST(QuorvelPaths, TheArchiveIsClosedToOtherUsers) {
  testing::TempDir base;
  fs::permissions(base.path(), fs::perms(0755));  // others may enter the folder that holds the archive
  // A new data folder, and one an earlier version left open.
  const std::string fresh = base.file("new");
  const std::string open = base.file("open");
  fs::create_directories(open + "/thumbs");
  fs::permissions(open, fs::perms(0755));
  fs::permissions(open + "/thumbs", fs::perms(0755));
  testing::writeFile(base.file("letter.txt"), "Dear Anna");
  fs::permissions(base.file("letter.txt"), fs::perms(0644));
  const bool asRoot = ::geteuid() == 0;
  if (asRoot) {
    ASSERT_TRUE(nobodyCanRead(base.file("letter.txt"))) << "the check itself";
  }

  for (const std::string& root : {fresh, open}) {
    QuorvelPaths::useRoot(root);
    for (const char* part : {"", "/thumbs", "/models", "/runtime", "/logs"})
      EXPECT_TRUE(othersHaveNoRights(root + part)) << root << part;
    { Catalog catalog(QuorvelPaths::catalogFile()); }
    const std::string lastRead = QuorvelPaths::logDir() + "/last-handwriting-read.txt";
    ASSERT_TRUE(writeFileAtomically(lastRead, "Dear Anna"));
    EXPECT_TRUE(othersHaveNoRights(lastRead));
    if (asRoot) {
      EXPECT_FALSE(nobodyCanRead(QuorvelPaths::catalogFile())) << root;
      EXPECT_FALSE(nobodyCanRead(lastRead)) << root;
    }
  }
  testing::ScopedDataRoot back;  // not left pointing at a folder about to go
}

TEST(QuorvelPaths, AfterKeepFilesPrivateWhatTheProcessMakesIsTheUsersAlone) {
  const mode_t before = ::umask(022);
  QuorvelPaths::keepFilesPrivate();
  {
    testing::ScopedDataRoot root;
    { Catalog catalog(QuorvelPaths::catalogFile()); }
    testing::writeFile(QuorvelPaths::thumbnailDir() + "/a.jpg", "jpeg");
    fs::create_directories(QuorvelPaths::dataRoot() + "/backups");
    for (const std::string& made : {QuorvelPaths::catalogFile(), QuorvelPaths::thumbnailDir() + "/a.jpg",
                                    QuorvelPaths::dataRoot() + "/backups"})
      EXPECT_TRUE(othersHaveNoRights(made)) << made;
    // What the person saves elsewhere has the mode their umask gives any file.
    testing::TempDir elsewhere;
    Catalog catalog(QuorvelPaths::catalogFile());
    GedcomExporter::exportTo(catalog, elsewhere.file("family.ged"), true);
    struct stat info {};
    ASSERT_EQ(::stat(elsewhere.file("family.ged").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
  }
  ::umask(before);
}

// A tree far deeper than the open-file limit (1,900 folders under a limit of 64 descriptors) is
// removed whole: the removal holds one descriptor, not one per level. Run in a child, so the
// limit binds it alone.
TEST(RemoveTree, ATreeDeeperThanTheOpenFileLimitIsRemoved) {
  testing::TempDir dir;
  const std::string top = dir.file("deep");
  testing::makeDeepTree(top, 1900);
  // A folder we may not enter, and a link to keep, on the way.
  fs::create_directories(top + "/a/a/closed/inner");
  testing::writeFile(dir.file("kept/file"), "kept");
  fs::create_directory_symlink(dir.file("kept"), top + "/a/a/closed/inner/link");
  ::chmod((top + "/a/a/closed").c_str(), 0);
  const int status = testing::exitStatusUnderFileLimit(64, [&] {
    removeTree(top);
    struct stat info {};
    return ::lstat(top.c_str(), &info) == 0 ? 1 : 0;
  });
  EXPECT_EQ(status, 0) << "the tree is still there";
  EXPECT_EQ(testing::readFile(dir.file("kept/file")), "kept");
}

TEST(AtomicWrite, ReplacesWholeFile) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFileAtomically(dir.file("a.json"), "one"));
  ASSERT_TRUE(writeFileAtomically(dir.file("a.json"), "two"));
  EXPECT_EQ(testing::readFile(dir.file("a.json")), "two");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(writeFileAtomically(dir.file("missing/a.json"), "x"));
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_) setenv(name_, saved_->c_str(), 1);
    else unsetenv(name_);
  }
 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(QuorvelPaths, RootFromEnvironment) {
  EnvGuard data("QUORVEL_DATA"), xdg("XDG_DATA_HOME"), home("HOME");
  setenv("HOME", "/home/ann", 1);
  setenv("QUORVEL_DATA", "~/Archive", 1);
  EXPECT_EQ(QuorvelPaths::rootFromEnvironment(), "/home/ann/Archive");
  setenv("QUORVEL_DATA", "/srv/data/", 1);
  EXPECT_EQ(QuorvelPaths::rootFromEnvironment(), "/srv/data/");
  setenv("QUORVEL_DATA", "", 1);
  setenv("XDG_DATA_HOME", "/xdg", 1);
  EXPECT_EQ(QuorvelPaths::rootFromEnvironment(), "/xdg/QuorvelInk");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(QuorvelPaths::rootFromEnvironment(), "/home/ann/.local/share/QuorvelInk");
}

// The data folders opened here are noted outside them, the last few only, and
// a folder counts as missing only when it was noted and has no catalog now.
TEST(QuorvelPaths, ArchivesOpenedHereAreNotedAndMissedWhenGone) {
  EnvGuard config("XDG_CONFIG_HOME"), home("HOME");
  testing::TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
  EXPECT_EQ(QuorvelPaths::openedArchivesFile(), dir.file("config") + "/QuorvelInk/archives");
  const std::string first = dir.file("first"), never = dir.file("never");
  testing::writeFile(first + "/catalog.db", "");
  testing::writeFile(never + "/catalog.db", "");
  QuorvelPaths::rememberArchive(first);
  EXPECT_FALSE(QuorvelPaths::archiveMissing(first));
  std::filesystem::remove_all(first);
  std::filesystem::remove_all(never);
  EXPECT_TRUE(QuorvelPaths::archiveMissing(first));
  EXPECT_FALSE(QuorvelPaths::archiveMissing(never)) << "a folder never opened here is a new archive";
  // A data folder that is a link to a disk not mounted: missing, noted or not.
  std::filesystem::create_directory_symlink(dir.file("unplugged/QuorvelInk"), dir.file("linked"));
  EXPECT_TRUE(QuorvelPaths::archiveMissing(dir.file("linked")));
  testing::writeFile(dir.file("unplugged/QuorvelInk/catalog.db"), "");
  EXPECT_FALSE(QuorvelPaths::archiveMissing(dir.file("linked")));
  for (int i = 0; i < QuorvelPaths::kOpenedArchives; ++i) QuorvelPaths::rememberArchive(dir.file(std::to_string(i)));
  EXPECT_FALSE(QuorvelPaths::archiveMissing(first)) << "the list grows without end";
  const std::string last = dir.file(std::to_string(QuorvelPaths::kOpenedArchives - 1));
  EXPECT_EQ(testing::readFile(QuorvelPaths::openedArchivesFile()).substr(0, last.size() + 1), last + "\n");
  // Folders in the temporary folder, however many, push no other archive off the list.
  const std::string own = "/media/ann/Family/QuorvelInk";
  QuorvelPaths::rememberArchive(own);
  for (int i = 0; i < 3 * QuorvelPaths::kOpenedArchives; ++i)
    QuorvelPaths::rememberArchive(dir.file("demo-" + std::to_string(i)));
  EXPECT_TRUE(QuorvelPaths::archiveMissing(own));
  EXPECT_TRUE(QuorvelPaths::archiveMissing(dir.file("demo-" + std::to_string(3 * QuorvelPaths::kOpenedArchives - 1))));
  // Without any variable, the user's own home folder, never the root of the disk.
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  EXPECT_NE(QuorvelPaths::openedArchivesFile().rfind("/.config/", 0), 0u);
}


// Runs `read` on another thread; when it is still waiting on the FIFO after a
// few seconds, a writer comes and goes to let it end, and the wait is a failure.
template <typename Read>
void endsWithoutAWriter(const std::string& fifo, Read read, const char* what) {
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::timeout) {
    ADD_FAILURE() << what << " waited on a FIFO";
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  done.get();
}

// A folder the program keeps its own files in is used only when no one else
// can change it or a folder it hangs from: what they put there would be taken
// for the program's own (OpenSSH's StrictModes, git's safe.directory).
TEST(QuorvelPaths, OwnFoldersAnotherUserCanChangeAreRefused) {
  testing::TempDir dir;
  const std::string base = dir.path();
  ::chmod(base.c_str(), 0755);  // another user may pass through to plant a link
  const bool root = ::geteuid() == 0;
  const std::optional<unsigned> crowded = testing::groupWith(/*othersInIt=*/true);
  const std::optional<unsigned> empty = testing::groupWith(/*othersInIt=*/false);
  const auto folder = [](const std::string& path, unsigned mode, std::optional<unsigned> group = std::nullopt) {
    fs::create_directories(path);
    if (group) {
      ASSERT_EQ(::chown(path.c_str(), -1, *group), 0) << path;
    }
    ::chmod(path.c_str(), mode);
  };
  struct Case {
    const char* name;
    bool possible;
    std::function<void()> make;
    std::string folder;
    std::string culprit;  // empty: the folder may be used
  } cases[] = {
      {"another user's", root, [&] { folder(base + "/theirs", 0700); ASSERT_EQ(::chown((base + "/theirs").c_str(), 65534, 65534), 0); },
       base + "/theirs", base + "/theirs"},
      {"writable by everyone", true, [&] { folder(base + "/open", 0777); }, base + "/open", base + "/open"},
      {"in a folder everyone may change", true,
       [&] { folder(base + "/family/QuorvelInk", 0700); folder(base + "/family", 0777); },
       base + "/family/QuorvelInk", base + "/family"},
      {"in a family folder a group member can rename it out of", crowded.has_value(),
       [&] { folder(base + "/kin/QuorvelInk", 0700); folder(base + "/kin", 02775, crowded); },
       base + "/kin/QuorvelInk", base + "/kin"},
      {"writable by its group of others", crowded.has_value(), [&] { folder(base + "/grouped", 0770, crowded); },
       base + "/grouped", base + "/grouped"},
      {"through another user's link in a sticky folder", root,
       [&] {
         folder(base + "/real", 0700);
         folder(base + "/sticky", 01777);
         ASSERT_EQ(std::system(("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/ln -s " + base +
                                "/real " + base + "/sticky/data").c_str()), 0);
       },
       base + "/sticky/data/QuorvelInk", base + "/sticky/data"},
      {"an own folder in a sticky folder", true, [&] { folder(base + "/tmp/mine", 0700); folder(base + "/tmp", 01777); },
       base + "/tmp/mine", ""},
      {"in a family folder of a group of no one else", empty.has_value(),
       [&] { folder(base + "/local/QuorvelInk", 0700); folder(base + "/local", 02775, empty); },
       base + "/local/QuorvelInk", ""},
      {"not made yet", true, [] {}, base + "/new/QuorvelInk", ""},
      {"through a link of this user's", true,
       [&] { folder(base + "/elsewhere", 0700); fs::create_symlink(base + "/elsewhere", base + "/linked"); },
       base + "/linked/QuorvelInk", ""},
  };
  for (Case& c : cases) {
    if (!c.possible) continue;
    c.make();
    const std::optional<std::string> refused = QuorvelPaths::refusedFolder(c.folder);
    const std::string want = c.culprit.empty() ? "used" : "another user of this computer can change " + c.culprit;
    EXPECT_EQ(refused.value_or("used"), want) << c.name;
  }
}

// The program's own small files are read only when they are this user's
// regular files: a FIFO is never waited on, a link never followed.
TEST(ReadWholeFile, ReadsOnlyThisUsersRegularFiles) {
  testing::TempDir dir;
  testing::writeFile(dir.file("own.json"), "{}");
  std::string out = "before";
  EXPECT_TRUE(readWholeFile(dir.file("own.json"), out));
  EXPECT_EQ(out, "{}");
  EXPECT_FALSE(readWholeFile(dir.file("own.json"), out, 1)) << "larger than asked for";
  fs::create_symlink(dir.file("own.json"), dir.file("link.json"));
  EXPECT_FALSE(readWholeFile(dir.file("link.json"), out));
  EXPECT_FALSE(readWholeFile(dir.path(), out));
  ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
  endsWithoutAWriter(dir.file("fifo.json"), [&] { EXPECT_FALSE(readWholeFile(dir.file("fifo.json"), out)); }, "readWholeFile");
  if (::geteuid() == 0) {
    testing::writeFile(dir.file("theirs.json"), "{\"planted\": true}");
    ASSERT_EQ(::chown(dir.file("theirs.json").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(readWholeFile(dir.file("theirs.json"), out));
  }
  EXPECT_EQ(out, "{}");
}

// Links planted at the names the temporary file could take are never written through.
TEST(AtomicWrite, PlantedLinksAtTemporaryNamesAreNeverFollowed) {
  testing::TempDir dir;
  testing::writeFile(dir.file("private.txt"), "the person's own");
  const std::string target = dir.file("archives");
  for (int n = 0; n <= 2000; ++n)
    fs::create_symlink(dir.file("private.txt"), target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n));
  ASSERT_TRUE(writeFileAtomically(target, "list\n"));
  EXPECT_EQ(testing::readFile(target), "list\n");
  EXPECT_EQ(testing::readFile(dir.file("private.txt")), "the person's own");
}

// The list of archives opened here is neither read from nor written to a
// settings folder someone else can change, and a FIFO in its place stops nothing.
TEST(QuorvelPaths, TheArchivesListKeepsToASoundSettingsFolder) {
  EnvGuard config("XDG_CONFIG_HOME");
  testing::TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
  fs::create_directories(dir.file("config/QuorvelInk"));
  ASSERT_EQ(::mkfifo(QuorvelPaths::openedArchivesFile().c_str(), 0600), 0);
  endsWithoutAWriter(QuorvelPaths::openedArchivesFile(),
                     [&] { EXPECT_FALSE(QuorvelPaths::archiveMissing(dir.file("gone"))); }, "archiveMissing");

  // A folder everyone may write: a planted list is not believed, and nothing is written there.
  fs::remove(QuorvelPaths::openedArchivesFile());
  ::chmod(dir.file("config/QuorvelInk").c_str(), 0777);
  testing::writeFile(QuorvelPaths::openedArchivesFile(), dir.file("gone") + "\n");
  EXPECT_FALSE(QuorvelPaths::archiveMissing(dir.file("gone")));
  fs::remove(QuorvelPaths::openedArchivesFile());
  QuorvelPaths::rememberArchive(dir.file("mine"));
  EXPECT_FALSE(fs::exists(QuorvelPaths::openedArchivesFile()));
}


// A chosen folder swapped for a link while the file is written (by someone
// who may write where it hangs) does not send the file where the link leads.
TEST(FileInChosenFolder, AFolderSwappedForALinkWhileWritingLeadsNowhereElse) {
  testing::TempDir dir;
  fs::create_directories(dir.file("shared/exports"));
  fs::create_directories(dir.file("documents"));
  FileInChosenFolder file(dir.file("shared/exports/tree.ged"));
  ASSERT_TRUE(file.write("0 HEAD\n"));
  fs::rename(dir.file("shared/exports"), dir.file("shared/moved"));
  fs::create_directory_symlink(dir.file("documents"), dir.file("shared/exports"));
  file.commit();
  EXPECT_EQ(testing::readFile(dir.file("shared/moved/tree.ged")), "0 HEAD\n");
  EXPECT_TRUE(fs::is_empty(dir.file("documents"))) << "written where the link leads";
}

}  // namespace
}  // namespace quorvel
