// The program and the tools as a person starts them from a terminal: their
// command line, the mode of what the program saves under the person's umask
// when it starts itself again, and words kept for the next start surviving
// a kill at any moment of the start that offers them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>

#include "app/app_model.h"
#include "app_test_support.h"
#include "small_disk.h"
#include "core/catalog.h"
#include "core/paths.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;  // the exit status; -1 when it had to be killed
  std::string out, err;
};

// Runs `program` with exactly `arguments` and `environment`, in `folder`, for
// at most `seconds`; standard output and error are kept apart. Once `stopWhen`
// (when given) holds for the program's process, it is asked to quit (SIGTERM).
Outcome run(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment, const std::string& folder, int seconds = 60,
            const std::function<bool(pid_t)>& stopWhen = {}) {
  const std::string out = folder + "/.out", err = folder + "/.err";
  std::vector<std::string> args = {program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  Outcome outcome;
  const pid_t pid = spawnProcess(args, environment, folder, out, err);
  if (pid > 0) {
    int status = 0;
    bool stopping = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (!stopping && stopWhen && stopWhen(pid)) {
        ::kill(pid, SIGTERM);
        stopping = true;
      }
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  outcome.out = readFile(out);
  outcome.err = readFile(err);
  fs::remove(out);
  fs::remove(err);
  return outcome;
}

std::string program() { return (fs::path(QUORVEL_BUILD_DIR) / "app" / "quorvel-ink").string(); }
std::string tool(const std::string& name) { return (fs::path(QUORVEL_TOOLS_DIR) / name).string(); }

// The text holds `part`, or is empty when `part` is.
void expectHolds(const std::string& text, const std::string& part) {
  if (part.empty()) {
    EXPECT_EQ(text, "");
  } else {
    EXPECT_NE(text.find(part), std::string::npos) << text;
  }
}

// A terminal without a display: HOME a fresh folder, no Qt platform, no data folder named.
std::vector<std::string> terminal(const TempDir& home) {
  return {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
}

std::vector<std::string> names(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
  return found;
}

TEST(CommandLine, HelpAndVersionAnswerWithoutADisplayOrTheArchive) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out, err;
  };
  for (const Case& c : std::vector<Case>{
           {{"--help"}, 0, "Usage: quorvel-ink [--help] [--version]\n", ""},
           {{"-h"}, 0, "~/.local/share/QuorvelInk", ""},
           {{"--version"}, 0, "Quorvel Ink ", ""},
           {{"--bogus"}, 2, "", "quorvel-ink: unknown option '--bogus'\nUsage: quorvel-ink"},
           {{"--help", "--bogus"}, 2, "", "unknown option '--bogus'"},
           // Several it knows: the first is answered.
           {{"--help", "--version"}, 0, "Usage: quorvel-ink [--help] [--version]\n\nQuorvel Ink keeps", ""},
           {{"--version", "-h"}, 0, "Quorvel Ink ", ""},
           {{"letters"}, 2, "", "quorvel-ink: unexpected argument 'letters'\nUsage: quorvel-ink"},
       }) {
    SCOPED_TRACE(c.arguments.front());
    TempDir home;
    const Outcome outcome = run(program(), c.arguments, terminal(home), home.path());
    EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
    expectHolds(outcome.out, c.out);
    expectHolds(outcome.err, c.err);
    EXPECT_TRUE(names(home.path()).empty()) << "nothing made in the home folder: " << names(home.path()).front();
  }
}

TEST(CommandLine, ToolsAnswerHelpAndMakeNothing) {
  struct Case {
    std::string tool;
    std::vector<std::string> arguments;
    int status;
    std::string out, err;
  };
  for (const Case& c : std::vector<Case>{
           {"make-demo-archive", {"--help"}, 0, "usage: make-demo-archive <data-folder> [scans-folder]\n\nMakes", ""},
           {"make-demo-archive", {"archive", "-h"}, 0, "usage: make-demo-archive", ""},
           {"make-demo-archive", {"--bogus"}, 2, "", "make-demo-archive: unknown option '--bogus'\nusage:"},
           {"ocr-evaluation-set", {"--help"}, 0, "usage: ocr-evaluation-set FOLDER [--small]\n", ""},
           {"ocr-evaluation-set", {"pages", "--large"}, 2, "", "unknown option '--large'"},
           {"catalog-peek", {"--help"}, 0, "usage: catalog-peek FILE TABLE\n", ""},
           {"llama-server-holder", {"--help"}, 0, "usage: llama-server-holder", ""},
       }) {
    SCOPED_TRACE(c.tool + " " + c.arguments.front());
    TempDir folder;
    TempDir home;
    const Outcome outcome = run(tool(c.tool), c.arguments, terminal(home), folder.path());
    EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
    expectHolds(outcome.out, c.out);
    expectHolds(outcome.err, c.err);
    EXPECT_TRUE(names(folder.path()).empty()) << "made: " << names(folder.path()).front();
    EXPECT_TRUE(names(home.path()).empty()) << "made: " << names(home.path()).front();
  }
}

// Started as a person starts it (no OMP_THREAD_LIMIT, so it starts itself
// again), under umask 022: what it saves in a folder the person named (here
// the pictures of its screenshot mode) comes out 0644, while the archive stays
// the person's alone.
TEST(CommandLine, SavedFilesFollowThePersonsUmaskAfterTheProgramStartsItselfAgain) {
  TempDir dir;
  const std::string data = dir.file("data"), shots = dir.file("shots");
  const std::vector<std::string> environment = {
      "HOME=" + dir.path(), "PATH=/usr/bin:/bin", "QUORVEL_DATA=" + data, "QUORVEL_SNAPSHOT=" + shots,
      "QT_QPA_PLATFORM=offscreen", "ASAN_OPTIONS=detect_leaks=0",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.file("no-bus")};
  const mode_t before = ::umask(022);
  // The first picture is taken three seconds in; the tour is stopped there.
  const Outcome outcome = run(program(), {}, environment, dir.path(), 90,
                              [&](pid_t) { return fs::exists(shots + "/1-library-w0.png"); });
  ::umask(before);
  ASSERT_TRUE(fs::exists(shots + "/1-library-w0.png")) << outcome.out << outcome.err;
  EXPECT_EQ(modeOf(shots + "/1-library-w0.png"), 0644u);
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(modeOf(data + "/catalog.db"), 0600u);
}

// Started again with the setting it needs, the program is still known by its
// own name to ps, top and pkill (not as "exe").
TEST(CommandLine, TheProgramKeepsItsNameWhenItStartsItselfAgain) {
  TempDir dir;
  const std::vector<std::string> environment = {
      "HOME=" + dir.path(), "PATH=/usr/bin:/bin", "QUORVEL_DATA=" + dir.file("data"),
      "QT_QPA_PLATFORM=offscreen", "ASAN_OPTIONS=detect_leaks=0",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.file("no-bus")};
  std::string name;
  const Outcome outcome = run(program(), {}, environment, dir.path(), 60, [&](pid_t pid) {
    const std::string process = "/proc/" + std::to_string(pid);
    // Its environment as the kernel keeps it holds the setting only once the program started again.
    using namespace std::string_literals;
    const std::string kept = "\0"s + readFile(process + "/environ");
    if (kept.find("\0OMP_THREAD_LIMIT=1\0"s) == std::string::npos) return false;
    name = readFile(process + "/comm");
    return true;
  });
  EXPECT_EQ(name, "quorvel-ink\n") << outcome.out << outcome.err;
}

// Starts the program and kills it (SIGKILL) `ms` milliseconds later, as a
// crash, a logout that would not wait or a power cut ends it.
void killedAfter(const std::vector<std::string>& environment, const std::string& folder, int ms) {
  const pid_t pid = spawnProcess({program()}, environment, folder);
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// An archive of one scan, "letter", whose page held words that an earlier run
// could not save and kept for the next start: in the data folder, or in the
// state folder (where they go when the data folder takes nothing).
class ArchiveWithKeptWords {
 public:
  static constexpr const char* kWords = "Dear Anna, the roses came through the winter.";

  explicit ArchiveWithKeptWords(bool inStateFolder) {
    QuorvelPaths::useRoot(data_);
    {
      Catalog catalog(QuorvelPaths::catalogFile());
      ArchiveItem item;
      item.path = dir_.file("letter.png");
      item.fileName = "letter.png";
      item.sha256 = "letter";
      id_ = catalog.addItem(item);
    }
    ScopedEnv state("XDG_STATE_HOME", dir_.file("state"));
    files_ = app::AppModel::keptEditsFiles();
    QJsonObject page{{"item", static_cast<qint64>(id_)},
                     {"title", "letter"},
                     {"text", kWords},
                     {"reason", "catalog.db is write-protected, so nothing can be saved to it"}};
    const QJsonObject kept{{"archive", QString::fromStdString(QuorvelPaths::catalogFile())},
                           {"pages", QJsonArray{page}}};
    const std::string file = files_.at(inStateFolder ? 1 : 0);
    fs::create_directories(fs::path(file).parent_path());
    writeFile(file, QJsonDocument(kept).toJson().toStdString());
  }

  const std::string& folder() const { return dir_.path(); }
  const std::string& data() const { return data_; }
  std::vector<std::string> environment() const {
    return {"HOME=" + dir_.path(), "PATH=/usr/bin:/bin", "QUORVEL_DATA=" + data_,
            "XDG_STATE_HOME=" + dir_.file("state"), "QT_QPA_PLATFORM=offscreen", "OMP_THREAD_LIMIT=1",
            "ASAN_OPTIONS=detect_leaks=0", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_.file("no-bus")};
  }
  // True while some kept file holds the words.
  bool kept() const {
    for (const std::string& file : files_)
      if (readFile(file).find(kWords) != std::string::npos) return true;
    return false;
  }
  bool keptFileLeft() const {
    for (const std::string& file : files_)
      if (fs::exists(file)) return true;
    return false;
  }
  // The scan's text as the catalog holds it (the program has ended).
  std::string stored() const {
    Catalog catalog(data_ + "/catalog.db");
    const std::optional<Transcription> text = catalog.getTranscription(id_);
    return text ? text->text : std::string();
  }

 private:
  TempDir dir_;
  std::string data_ = dir_.file("data");
  std::int64_t id_ = 0;
  std::vector<std::string> files_;
};

// Mended fault: the start that offered kept words removed their file at once
// and saved them two seconds later, and never while the archive could only
// be read: a second crash in between left the words nowhere. Killed at any
// moment of that start, the words are on the disk (kept, or in the catalog),
// and a later start on a writable archive saves them and lets the file go.
TEST(KeptWords, AKillAtAnyMomentOfTheStartThatOffersThemLeavesThemOnTheDisk) {
  for (const bool readOnly : {false, true}) {
    if (readOnly && ::geteuid() != 0) {
      std::cout << "read-only archive skipped: mounting needs root\n";
      continue;
    }
    for (const int ms : {150, 250, 350, 600, 1300, 2500}) {
      SCOPED_TRACE((readOnly ? "read-only archive, killed at " : "writable archive, killed at ") +
                   std::to_string(ms) + " ms");
      // Left by a run whose archive could only be read: its data folder took nothing.
      ArchiveWithKeptWords archive(/*inStateFolder=*/readOnly);
      const std::string data = archive.data();
      std::optional<ReadOnlyMount> readOnlyDisk;
      if (readOnly) {
        readOnlyDisk.emplace(data, data);
        ASSERT_TRUE(readOnlyDisk->mounted()) << readOnlyDisk->whyNot();
      }
      killedAfter(archive.environment(), archive.folder(), ms);
      if (readOnly) {
        EXPECT_TRUE(archive.kept()) << "the words are nowhere on the disk";
        readOnlyDisk.reset();
      } else {
        EXPECT_TRUE(archive.kept() || archive.stored() == ArchiveWithKeptWords::kWords)
            << "the words are nowhere on the disk";
      }
      // Started again on a writable archive: the words are saved, then their file goes.
      if (archive.keptFileLeft()) {
        const Outcome later = run(program(), {}, archive.environment(), archive.folder(), 60,
                                  [&](pid_t) { return !archive.keptFileLeft(); });
        EXPECT_EQ(later.status, 0) << later.err;
      }
      EXPECT_EQ(archive.stored(), ArchiveWithKeptWords::kWords);
      EXPECT_FALSE(archive.keptFileLeft());
    }
  }
}

// A scan whose path holds a named pipe (a restored catalog's, or a file swapped in a watched
// folder) never stops the program: its thumbnail and reading are refused at once, SIGTERM ends
// it within seconds, and the next start finds the archive free and ends the same way.
TEST(Program, ANamedPipeWhereAScanWasNeverKeepsTheProgramFromEnding) {
  TempDir dir;
  const std::string data = dir.file("data"), fifo = dir.file("letter.jpg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(data);
  {
    Catalog catalog(data + "/catalog.db");
    ArchiveItem item;
    item.path = fifo;
    item.fileName = "letter.jpg";
    item.sha256 = std::string(64, 'a');
    ASSERT_GT(catalog.addItem(item), 0);
  }
  const std::vector<std::string> environment = {
      "HOME=" + dir.path(), "PATH=/usr/bin:/bin", "QUORVEL_DATA=" + data, "QT_QPA_PLATFORM=offscreen",
      "OMP_THREAD_LIMIT=1", "ASAN_OPTIONS=detect_leaks=0",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.file("no-bus")};
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    // Asked to quit once it has had time to reach the scan; given 30 seconds in all.
    const auto began = std::chrono::steady_clock::now();
    const Outcome outcome = run(program(), {}, environment, dir.path(), 30, [&](pid_t) {
      return std::chrono::steady_clock::now() - began > std::chrono::seconds(5);
    });
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  }
  EXPECT_FALSE(fs::exists(data + "/thumbs/" + std::string(24, 'a') + ".jpg"));
}

}  // namespace
}  // namespace quorvel::testing
