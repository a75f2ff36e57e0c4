#include "core/paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

}  // namespace
}  // namespace quorvel
