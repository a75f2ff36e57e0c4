// The start after a failure, as a person meets it: each state a failure
// leaves (a clean quit, a crash, a crash while SQLite restarted its WAL, a
// start killed on the way, the WAL of another copy of the catalog or of
// another database beside it, a restore chosen and staged for this start,
// words an earlier run could not save kept for it) crossed with the place it
// is met next (a writable folder, a full disk, a write-protected catalog, a
// folder made 0500 or 0555, a read-only disk), the program started directly
// as the ordinary user 65534. Each time the window shows the archive, every
// scan of it is still there, a catalog that checked sound before checks
// sound after, nothing is set aside that SQLite would not apply, and the
// folder keeps the modes the person gave it. A staged restore is finished
// where the folder takes it and the disk has room, and otherwise waits
// whole; kept words are saved where the archive can be written and otherwise
// stay on the disk as they were. Needs root (other users, mounts).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSysInfo>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "app_test_support.h"
#include "small_disk.h"
#include "core/backup_service.h"
#include "core/catalog.h"
#include "core/failure.h"
#include "core/sqlite.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

// The program as uid 65534 may start it: the built one, or a copy in a
// folder everyone may enter when that user cannot reach the build.
std::string programForNobody() {
  static std::string found;
  static TempDir copies;
  if (!found.empty()) return found;
  const std::string built = (fs::path(QUORVEL_BUILD_DIR) / "app" / "quorvel-ink").string();
  try {
    Shell::run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/test", "-x", built});
    found = built;
  } catch (const std::exception&) {
    fs::permissions(copies.path(), fs::perms(0755));
    found = copies.file("quorvel-ink");
    fs::copy_file(built, found);
    fs::permissions(found, fs::perms(0755));
  }
  return found;
}

// A fresh folder in the system's temporary folder that uid 65534 may
// enter (the test run's own folder is root's alone), removed with all in it.
class OpenDir {
 public:
  OpenDir() {
    std::string pattern = "/tmp/quorvel-start-XXXXXX";
    if (::mkdtemp(pattern.data())) path_ = pattern;
    fs::permissions(path_, fs::perms(0755));
  }
  ~OpenDir() {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(path_, ignored))
      if (entry.is_directory(ignored)) fs::permissions(entry.path(), fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
  }
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct Started {
  pid_t pid = -1;
  std::string err;  // where its standard error goes
};

// Starts the program as uid 65534 with exactly `environment`.
Started start(const std::vector<std::string>& environment, const std::string& errFile) {
  Started run;
  run.err = errFile;
  run.pid = spawnProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", programForNobody()},
                         environment, "/", {}, errFile);
  return run;
}

// Waits up to `seconds` for `until`, then sends `signal` (none when 0) and
// waits for the end: the exit status, -1 when it had to be killed.
int finish(Started& run, const std::function<bool()>& until, int signal, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  bool signalled = false;
  while (::waitpid(run.pid, &status, WNOHANG) == 0) {
    if (!signalled && signal != 0 && until()) {
      ::kill(run.pid, signal);
      signalled = true;
    }
    if (std::chrono::steady_clock::now() > end) {
      ::kill(run.pid, SIGKILL);
      ::waitpid(run.pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool windowShown(const Started& run) { return readFile(run.err).find("snapshot: step 1 ") != std::string::npos; }

// The window's first picture, taken a few seconds after it is shown.
std::string firstPicture(const std::string& base) { return base + "/shots/1-library-w0.png"; }

ArchiveItem scanAt(int i) {
  ArchiveItem scan;
  scan.path = "/scans/" + std::to_string(i) + ".png";
  scan.fileName = std::to_string(i) + ".png";
  return scan;
}

void addScans(Catalog& catalog, int from, int count, std::size_t textBytes = 0) {
  for (int i = from; i < from + count; ++i) {
    const std::int64_t id = catalog.addItem(scanAt(i));
    ASSERT_GT(id, 0) << catalog.lastError().value_or("");
    if (textBytes > 0) catalog.saveCorrectedText(id, std::string(textBytes, static_cast<char>('a' + i % 26)));
  }
}

// Copies the catalog's files (those there) from one folder to another.
void copyCatalog(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  for (const char* ending : {"", "-wal", "-shm"})
    if (fs::exists(from + "/catalog.db" + ending))
      fs::copy_file(from + "/catalog.db" + ending, to + "/catalog.db" + ending, fs::copy_options::overwrite_existing);
}

// The catalog as a program killed while it was open leaves it: `inFile`
// scans in the file, `inWal` more in the WAL, with its shared memory.
void crashed(const std::string& work, const std::string& to, int inFile, int inWal, std::size_t textBytes = 0) {
  const std::string path = work + "/catalog.db";
  {
    Catalog catalog(path);
    addScans(catalog, 0, inFile, textBytes);
  }
  Catalog catalog(path);
  addScans(catalog, inFile, inWal, textBytes);
  copyCatalog(work, to);
}

// A lock file as a crash leaves it: a process of this computer that is gone.
void staleLock(const std::string& folder) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  writeFile(folder + "/quorvel-ink.lock",
            std::to_string(child) + "\nquorvel-ink\n" + QSysInfo::machineHostName().toStdString() + "\n");
}

bool fileAloneSound(const std::string& path) {
  try {
    Database alone("file:" + path + "?immutable=1", false, false);
    return alone.query("PRAGMA quick_check").front().str("quick_check") == "ok";
  } catch (const std::exception&) {
    return false;
  }
}

// How many scans a later start on a writable disk finds: the catalog's
// files copied to a folder of their own and opened there.
std::size_t scansOf(const std::string& folder, const std::string& scratch) {
  fs::remove_all(scratch);
  copyCatalog(folder, scratch);
  Catalog catalog(scratch + "/catalog.db");
  return catalog.allItems().size();
}

// The text stored for item `id`, read as scansOf() reads the scans.
std::string textOf(const std::string& folder, const std::string& scratch, std::int64_t id) {
  fs::remove_all(scratch);
  copyCatalog(folder, scratch);
  Catalog catalog(scratch + "/catalog.db");
  const std::optional<Transcription> stored = catalog.getTranscription(id);
  return stored ? stored->text : std::string();
}

// The files in `folder` whose names begin with `prefix`.
std::vector<std::string> filesStartingWith(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored))
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
  return found;
}

std::vector<std::string> setAsideWals(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().rfind("catalog.db-wal.set-aside-", 0) == 0) found.push_back(entry.path());
  return found;
}

void chownTree(const std::string& folder) {
  ASSERT_EQ(::lchown(folder.c_str(), 65534, 65534), 0) << folder;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
}

// What a person's session gives the program: a home, a private runtime
// folder, and the data folder; the window on the offscreen platform, telling
// on standard error when it is shown (the screenshot mode's first step).
std::vector<std::string> session(const std::string& base, const std::string& data) {
  return {"HOME=" + base + "/home", "PATH=/usr/bin:/bin", "QUORVEL_DATA=" + data,
          "XDG_RUNTIME_DIR=" + base + "/run", "QUORVEL_SNAPSHOT=" + base + "/shots",
          "QT_QPA_PLATFORM=offscreen", "OMP_THREAD_LIMIT=1", "ASAN_OPTIONS=detect_leaks=0",
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + base + "/no-bus"};
}

// A folder for one start: home, runtime folder and pictures of uid 65534's.
void prepareSession(const std::string& base) {
  for (const char* folder : {"home", "run", "shots"}) {
    fs::create_directories(base + "/" + folder);
    ASSERT_EQ(::chown((base + "/" + folder).c_str(), 65534, 65534), 0);
  }
  fs::permissions(base + "/run", fs::perms::owner_all);
  fs::permissions(base, fs::perms(0755));
}

enum class State {
  cleanQuit,
  crashWithStaleLock,
  crashInWalRestart,
  killedDuringStart,
  walOfAnotherCopy,
  walOfAnotherDatabase,
  stagedRestore,
  keptText
};
enum class Place { writable, fullDisk, protectedFile, folder0500, folder0555, readOnlyDisk };

const char* nameOf(State state) {
  switch (state) {
    case State::cleanQuit: return "clean quit";
    case State::crashWithStaleLock: return "kill -9 with a WAL and a stale lock";
    case State::crashInWalRestart: return "kill during a WAL restart";
    case State::killedDuringStart: return "kill during a start";
    case State::walOfAnotherCopy: return "WAL of another copy of the catalog";
    case State::walOfAnotherDatabase: return "WAL of another database";
    case State::stagedRestore: return "a staged restore";
    case State::keptText: return "kept text waiting";
  }
  return "";
}

const char* nameOf(Place place) {
  switch (place) {
    case Place::writable: return "writable";
    case Place::fullDisk: return "full disk";
    case Place::protectedFile: return "write-protected catalog.db";
    case Place::folder0500: return "0500 folder";
    case Place::folder0555: return "0555 folder";
    case Place::readOnlyDisk: return "read-only mount";
  }
  return "";
}

// The scans a chosen backup holds, and the words kept for a page.
constexpr std::size_t kScansInBackup = 12;
constexpr std::int64_t kKeptItem = 7;
const std::string kKeptWords = "Dear Anna, the harvest came in late this year.";

// Leaves the state in `data` (a folder of uid 65534's that may not exist
// yet), which the program sees as `seenAs`; `work` is scratch room. Answers
// how many scans the archive holds.
std::size_t makeState(State state, const std::string& data, const std::string& seenAs, const std::string& work,
                      const std::string& base) {
  fs::create_directories(data);
  switch (state) {
    case State::cleanQuit: {
      Catalog catalog(data + "/catalog.db");
      addScans(catalog, 0, 30);
      break;
    }
    case State::crashWithStaleLock:
      crashed(work, data, 20, 10);
      staleLock(data);
      break;
    case State::crashInWalRestart: {
      // Every commit checkpointed, then the WAL restarted with new salts
      // and killed before its first frame was written again: the frames
      // left do not go with the header, and SQLite reads none of them.
      {
        Catalog catalog(work + "/catalog.db");
        addScans(catalog, 0, 30);
        catalog.db().exec("PRAGMA wal_checkpoint(FULL)");
        copyCatalog(work, data);
      }
      std::string wal = readFile(data + "/catalog.db-wal");
      if (wal.size() < 64) {
        ADD_FAILURE() << "no WAL to restart";
        break;
      }
      wal[32 + 11] = static_cast<char>(wal[32 + 11] - 1);  // frame 1's first salt, one behind
      writeFile(data + "/catalog.db-wal", wal);
      staleLock(data);
      return 30;
    }
    case State::killedDuringStart: {
      crashed(work, data, 20, 10);
      staleLock(data);
      chownTree(data);
      Started run = start(session(base, data), base + "/killed.err");
      const auto began = std::chrono::steady_clock::now();
      finish(run, [&] { return std::chrono::steady_clock::now() - began > std::chrono::milliseconds(400); }, SIGKILL);
      break;
    }
    case State::walOfAnotherCopy: {
      // catalog.db copied back from an older copy after a crash, the newer
      // copy's WAL and shared memory still beside it.
      const std::string live = work + "/live/catalog.db";
      {
        Catalog catalog(live);
        addScans(catalog, 0, 40, 300);
      }
      fs::copy_file(live, work + "/older.db");
      {
        Catalog catalog(live);
        addScans(catalog, 40, 300, 900);
      }
      Catalog catalog(live);
      addScans(catalog, 340, 40, 900);
      copyCatalog(work + "/live", data);
      fs::copy_file(work + "/older.db", data + "/catalog.db", fs::copy_options::overwrite_existing);
      staleLock(data);
      return 40;
    }
    case State::walOfAnotherDatabase: {
      {
        Catalog catalog(data + "/catalog.db");
        addScans(catalog, 0, 30);
      }
      Database other(work + "/other.db");
      other.exec("CREATE TABLE notes (a, b); INSERT INTO notes VALUES (1, 2)");
      fs::copy_file(work + "/other.db-wal", data + "/catalog.db-wal");
      fs::copy_file(work + "/other.db-shm", data + "/catalog.db-shm");
      break;
    }
    case State::stagedRestore: {
      // Restore from Backup chosen in the last run, to finish at this start.
      {
        Catalog catalog(data + "/catalog.db");
        addScans(catalog, 0, 30);
      }
      fs::create_directories(work + "/other");
      Catalog other(work + "/other/catalog.db");
      addScans(other, 100, static_cast<int>(kScansInBackup));
      const std::string backup = work + "/chosen." + std::string(BackupService::fileExtension);
      BackupService::create(other, backup, "1", false);
      // Staged on the small disk too: the room it keeps for unpacking is not asked there.
      BackupService::useFreeSpace([] { return std::optional<std::int64_t>(1LL << 40); });
      BackupService::stageRestore(backup, data);
      BackupService::useFreeSpace({});
      break;
    }
    case State::keptText: {
      // A page's words the last run could not save, kept beside the archive.
      {
        Catalog catalog(data + "/catalog.db");
        addScans(catalog, 0, 30);
      }
      writeFile(data + "/unsaved-edits.json",
                "{\"archive\": \"" + seenAs + "/catalog.db\", \"written\": 1765600000000, \"pages\": [{\"item\": " +
                    std::to_string(kKeptItem) + ", \"title\": \"6\", \"text\": \"" + kKeptWords +
                    "\", \"reason\": \"the disk that holds " + seenAs + " is full\"}]}\n");
      fs::permissions(data + "/unsaved-edits.json", fs::perms::owner_read | fs::perms::owner_write);
      break;
    }
  }
  return 30;
}

TEST(StartAfterFailure, EveryStateOnEveryPlaceShowsTheWholeArchive) {
  if (::geteuid() != 0) GTEST_SKIP() << "the program runs as another user, on mounts made for it: needs root";
  const std::vector<State> states = {State::cleanQuit,         State::crashWithStaleLock, State::crashInWalRestart,
                                     State::killedDuringStart, State::walOfAnotherCopy,   State::walOfAnotherDatabase,
                                     State::stagedRestore,     State::keptText};
  const std::vector<Place> places = {Place::writable,   Place::fullDisk,   Place::protectedFile,
                                     Place::folder0500, Place::folder0555, Place::readOnlyDisk};
  for (const State state : states) {
    for (const Place place : places) {
      SCOPED_TRACE(std::string(nameOf(state)) + " × " + nameOf(place));
      OpenDir dir;
      const std::string base = dir.file("session"), work = dir.file("work");
      prepareSession(base);
      fs::create_directories(work);
      std::unique_ptr<SmallDisk> disk;
      std::string folder = dir.file("archive");
      if (place == Place::fullDisk) {
        disk = std::make_unique<SmallDisk>(8 << 20, dir.file("disk"));
        ASSERT_TRUE(disk->mounted()) << disk->whyNot();
        folder = dir.file("disk/archive");
      }
      const std::string data = place == Place::readOnlyDisk ? dir.file("mounted") : folder;
      std::size_t scans = makeState(state, folder, data, work, base);
      chownTree(folder);
      const bool soundBefore = fileAloneSound(folder + "/catalog.db");
      const std::string staged = folder + "/restore-pending/catalog.db";
      const std::string stagedBefore = fs::exists(staged) ? readFile(staged) : "";
      const std::string kept = folder + "/unsaved-edits.json";
      const std::string keptBefore = fs::exists(kept) ? readFile(kept) : "";
      // Where the folder takes new names and the disk has room, a staged
      // restore is finished; elsewhere it waits, whole.
      const bool restoreApplies = place == Place::writable || place == Place::protectedFile;
      const bool archiveWritable = place == Place::writable;
      std::optional<ReadOnlyMount> readOnlyDisk;
      unsigned modeBefore = 0700;
      switch (place) {
        case Place::writable: break;
        case Place::fullDisk: disk->fill(); break;
        case Place::protectedFile: fs::permissions(folder + "/catalog.db", fs::perms::owner_read); break;
        case Place::folder0500: modeBefore = 0500; break;
        case Place::folder0555: modeBefore = 0555; break;
        case Place::readOnlyDisk:
          readOnlyDisk.emplace(folder, data);
          ASSERT_TRUE(readOnlyDisk->mounted()) << readOnlyDisk->whyNot();
          break;
      }
      fs::permissions(folder, fs::perms(modeBefore));

      Started run = start(session(base, data), base + "/program.err");
      // A restore and kept words are given the time to finish what they bring.
      const bool waits = state == State::stagedRestore || state == State::keptText;
      const int status =
          finish(run, [&] { return windowShown(run) && (!waits || fs::exists(firstPicture(base))); }, SIGTERM, 30);
      EXPECT_TRUE(windowShown(run)) << readFile(run.err);
      EXPECT_EQ(status, 0) << readFile(run.err);

      const unsigned modeAfter = modeOf(folder);
      if (disk) disk->empty();
      fs::permissions(folder, fs::perms::owner_all);
      if (state == State::stagedRestore && restoreApplies) scans = kScansInBackup;
      EXPECT_EQ(scansOf(folder, work + "/after"), scans);
      if (soundBefore) {
        EXPECT_TRUE(fileAloneSound(folder + "/catalog.db")) << "checked sound before the start";
      }
      // Set aside only where SQLite would apply what is not the archive's, and could be.
      const bool foreign = state == State::walOfAnotherCopy || state == State::walOfAnotherDatabase;
      EXPECT_EQ(setAsideWals(folder).size(), foreign && place == Place::writable ? 1u : 0u) << [&] {
        std::string names;
        for (const auto& entry : fs::directory_iterator(folder)) names += entry.path().filename().string() + " ";
        return names + readFile(run.err);
      }();
      // The person's own modes stay: others lose their rights, the owner gains none.
      EXPECT_EQ(modeAfter, modeBefore == 0555 ? 0500u : modeBefore);
      if (state == State::stagedRestore) {
        // Finished whole, the library before it set aside; or waiting as it was staged.
        EXPECT_EQ(BackupService::restorePending(folder), !restoreApplies);
        EXPECT_FALSE(fs::exists(folder + "/restore-pending-incoming"));
        const std::vector<std::string> setAside = filesStartingWith(folder + "/backups", "before-restore-");
        if (restoreApplies) {
          EXPECT_FALSE(fs::exists(folder + "/restore-pending"));
          EXPECT_EQ(setAside.size(), 1u);
          for (const std::string& file : setAside) {
            EXPECT_TRUE(fileAloneSound(file));
            fs::create_directories(work + "/before");
            fs::copy_file(file, work + "/before/catalog.db", fs::copy_options::overwrite_existing);
            EXPECT_EQ(scansOf(work + "/before", work + "/after"), 30u);
          }
        } else {
          EXPECT_TRUE(fs::exists(staged) && readFile(staged) == stagedBefore) << "the staged catalog is not as staged";
          EXPECT_TRUE(setAside.empty());
        }
      }
      if (state == State::keptText) {
        // Saved and let go of where the archive can be written; kept as they were elsewhere.
        EXPECT_EQ(textOf(folder, work + "/after", kKeptItem), archiveWritable ? kKeptWords : "");
        EXPECT_EQ(fs::exists(kept) ? readFile(kept) : "", archiveWritable ? "" : keptBefore);
        EXPECT_TRUE(filesStartingWith(base + "/home/.local/state/QuorvelInk", "unsaved-edits").empty());
      }
    }
  }
}

// A folder where no lock file can be made (0500, the catalog's WAL and
// shared memory beside it so the catalog opens writable): a second launch
// does not open a second window on the same archive, and brings the first
// forward instead.
TEST(StartAfterFailure, WhereNoLockFileCanBeMadeASecondLaunchOpensNoSecondWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "the program runs as another user: needs root";
  OpenDir dir;
  const std::string base = dir.file("session"), folder = dir.file("archive");
  prepareSession(base);
  fs::create_directories(dir.file("work"));
  crashed(dir.file("work"), folder, 20, 10);
  staleLock(folder);
  chownTree(folder);
  fs::permissions(folder, fs::perms(0500));
  Started first = start(session(base, folder), base + "/first.err");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!windowShown(first) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(windowShown(first)) << readFile(first.err);
  Started second = start(session(base, folder), base + "/second.err");
  const int secondStatus = finish(second, [&] { return windowShown(second); }, SIGTERM, 30);
  EXPECT_FALSE(windowShown(second)) << "a second window on the same archive";
  EXPECT_EQ(secondStatus, 0);
  EXPECT_EQ(finish(first, [] { return true; }, SIGTERM), 0) << readFile(first.err);
  fs::permissions(folder, fs::perms::owner_all);
}

// A question shown at the start (here: the archive this computer opened is
// not there) does not keep the program from ending on SIGTERM, SIGINT or
// SIGHUP, as at a logout or on Ctrl+C.
TEST(StartAfterFailure, ASignalEndsTheProgramWhileAStartQuestionIsShown) {
  if (::geteuid() != 0) GTEST_SKIP() << "the program runs as another user: needs root";
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    OpenDir dir;
    const std::string base = dir.file("session"), data = dir.file("disk/QuorvelInk");
    prepareSession(base);
    // Opened here before, on a disk not connected now.
    writeFile(base + "/home/.config/QuorvelInk/archives", data + "\n");
    chownTree(base + "/home");
    Started run = start(session(base, data), base + "/program.err");
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the question is up
    EXPECT_EQ(::waitpid(run.pid, nullptr, WNOHANG), 0) << "still asking";
    ::kill(run.pid, signal);
    EXPECT_EQ(finish(run, [] { return false; }, 0, 10), 0) << readFile(run.err);
    EXPECT_FALSE(fs::exists(data)) << "nothing made on the way out";
  }
}

}  // namespace
}  // namespace quorvel::testing
