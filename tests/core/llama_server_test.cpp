/*
 * Tests LlamaServer by having it launch a fake server program that FakeReader copies into a
 * temporary data root. The JSON scenario written as the model file tells the fake server how to
 * behave, for example how long it loads, what it replies, or when it crashes or exits. The fake
 * server writes records beside the model file: its command line, environment and pid, one line per
 * launch, and each request it received. The tests read these records back to check what
 * LlamaServer ran and sent. secondsSince and eventually carry the timing checks, which allow slack
 * for a busy machine.
 */
#include "core/llama_server.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>

#include <functional>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "core/archive_ask.h"
#include "core/handwriting_engine.h"
#include "core/paths.h"
#include "llama_server_support.h"
#include "test_support.h"

// Used by the orphan test, whose posix_spawn call hands the launched server this process's
// environment.
extern char** environ;

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the wall clock cannot make an elapsed time negative
// or too long.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Polls every 10 ms until the condition holds or `seconds` have passed, then asks once more, so a
// condition that turns true right at the deadline still counts. With the default of 5 s that is
// about 500 tries. The condition may have side effects; FakeReader::argv relies on this to keep
// the text it last read.
template <typename Condition>
bool eventually(Condition condition, double seconds = 5) {
  auto start = Clock::now();
  while (secondsSince(start) < seconds) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// The last `count` code points of UTF-8 text.
std::string lastCodePoints(const std::string& s, std::size_t count) {
  // Walks back from the end and counts each byte that is not a continuation byte (10xxxxxx),
  // stopping at the count-th lead byte, so the cut always starts on a code point. For example "aü"
  // (61 C3 BC) with count 1 steps over BC, counts C3 and returns "ü". A count larger than the text
  // holds returns all of it.
  std::size_t at = s.size(), seen = 0;
  while (at > 0 && seen < count) {
    --at;
    if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80) ++seen;
  }
  return s.substr(at);
}

using testing::alive;

// A data folder with the stand-in server installed in its runtime folder and
// a scenario as the model file. The stand-in records beside the model file.
class FakeReader {
 public:
  // Each reader gets its own data root, so the copy below never meets an existing target. The
  // default empty object scenario gives the fake server's ordinary behaviour.
  explicit FakeReader(const json& scenario = json::object()) {
    server_ = root_.path() + "/runtime/llama-server";
    // The program is placed under runtime/, the folder the first test expects as the server's
    // working directory.
    fs::copy_file(std::string(QUORVEL_TOOLS_DIR) + "/fake-llama-server", server_);
    ::chmod(server_.c_str(), 0755);
    models_ = root_.path() + "/models";
    // The scenario becomes the content of model.gguf, and the projector file gets some text, so
    // both paths exist and can be read.
    setScenario(scenario);
    testing::writeFile(models_ + "/mmproj.gguf", "projector");
  }

  // Overwrites the model file, so it affects only the processes started after the call.
  void setScenario(const json& scenario) { testing::writeFile(models_ + "/model.gguf", scenario.dump()); }

  // Builds fresh settings on each call, so a test can change its copy (clear a path, swap the
  // program) without affecting later calls. The default of 99 GPU layers is the "gpu" case of the
  // first test.
  HandwritingSettings settings(std::int64_t gpuLayers = 99) const {
    HandwritingSettings s;
    s.serverPath = server_;
    s.modelPath = models_ + "/model.gguf";
    s.mmprojPath = models_ + "/mmproj.gguf";
    s.gpuLayers = gpuLayers;
    return s;
  }

  const std::string& serverPath() const { return server_; }
  const std::string& root() const { return root_.path(); }
  // Records sit in the models folder, e.g. record("fake-argv.json") is
  // <root>/models/fake-argv.json.
  std::string record(const std::string& name) const { return models_ + "/" + name; }

  // The stand-in's record of its command line, once it is listening.
  json argv() const {
    std::string text;
    // The assignment inside the lambda keeps the last text read. If the file never appears within
    // 5 s the text stays empty and json::parse throws.
    eventually([&] { return !(text = testing::readFile(record("fake-argv.json"))).empty(); });
    return json::parse(text);
  }
  // Read from the argv record, so it waits until the process listens; firstLaunchPid is for starts
  // that may never get that far.
  int pid() const { return argv()["pid"].get<int>(); }
  int launches() const {
    // One newline-terminated line per launch. A missing file reads as empty and counts 0, which
    // the unreadable-model test relies on.
    std::string text = testing::readFile(record("fake-launches.txt"));
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  // The first launch's pid, recorded as it starts (before it listens); 0 when none started.
  int firstLaunchPid() const { return std::atoi(testing::readFile(record("fake-launches.txt")).c_str()); }
  // Requests are numbered from 1 in the order the current fake server got them. Parsing throws
  // when that request is absent; use hasRequest to check without throwing.
  json request(int n) const {
    return json::parse(testing::readFile(record("fake-request-" + std::to_string(n) + ".json")));
  }
  bool hasRequest(int n) const { return fs::exists(record("fake-request-" + std::to_string(n) + ".json")); }

 private:
  // Owns the folder under which runtime/ and models/ live; every other path of the reader is built
  // from it.
  testing::ScopedDataRoot root_;
  std::string server_;
  std::string models_;
};

// Default timing except a 5 s start timeout, so a start that fails does not hold a test for the
// full default time.
LlamaServer::Timing quick() {
  LlamaServer::Timing t;
  t.startTimeout = 5;
  return t;
}

// Each case builds a fresh reader and server. The expected command line has 13 items for the GPU
// case (program plus 12 arguments); the processor-only case adds --no-mmproj-offload, giving 13
// arguments and 14 items.
TEST(LlamaServer, StartsWithTheExactCommandLineAndAnswersAtOnceWhenRunning) {
  struct Case {
    const char* name;
    std::int64_t gpuLayers;
    std::size_t arguments;
  };
  for (const Case& c : {Case{"gpu", 99, 12}, Case{"processorOnly", 0, 13}}) {
    FakeReader reader;
    LlamaServer server;
    server.setTiming(quick());
    std::vector<std::string> statuses;
    ASSERT_TRUE(server.ensureStarted(reader.settings(c.gpuLayers),
                                     [&](const std::string& s) { statuses.push_back(s); }))
        << c.name << ": " << server.lastError().value_or("");
    EXPECT_TRUE(server.isRunning()) << c.name;
    EXPECT_FALSE(server.lastError()) << c.name;
    ASSERT_TRUE(server.lastStartSeconds()) << c.name;
    // The status callback is called once, when loading begins.
    EXPECT_EQ(statuses, std::vector<std::string>{"Loading the handwriting model\u2026"}) << c.name;

    json record = reader.argv();
    std::vector<std::string> argv = record["argv"];
    // The fake server records its own argv, with the program as item 0, hence the +1.
    ASSERT_EQ(argv.size(), c.arguments + 1) << c.name;
    ASSERT_TRUE(server.socketPath()) << c.name;
    std::vector<std::string> want = {reader.serverPath(),
                                     "-m", *reader.settings().modelPath,
                                     "--mmproj", *reader.settings().mmprojPath,
                                     "-ngl", std::to_string(c.gpuLayers),
                                     "--host", *server.socketPath(),
                                     "-c", "4096",
                                     "-np", "1"};
    // With fewer than one GPU layer, the projector is kept off the GPU as well.
    if (c.gpuLayers < 1) want.push_back("--no-mmproj-offload");
    EXPECT_EQ(argv, want) << c.name;
    EXPECT_EQ(server.baseURL(), "http://localhost") << c.name;
    // The server runs with the data root's runtime folder as its working directory.
    EXPECT_EQ(record["cwd"], reader.root() + "/runtime") << c.name;

    // Running: true at once, nothing launched, only the last use refreshed.
    TimePoint before = server.lastUse();
    // The 5 ms pause makes sure a refreshed lastUse is strictly later than `before`.
    std::this_thread::sleep_for(5ms);
    auto start = Clock::now();
    // A second call on a running server must return within a second, launch nothing and send no
    // new status, while lastUse moves forward.
    ASSERT_TRUE(server.ensureStarted(reader.settings(c.gpuLayers),
                                     [&](const std::string& s) { statuses.push_back(s); }));
    EXPECT_LT(secondsSince(start), 1.0) << c.name;
    EXPECT_GT(server.lastUse(), before) << c.name;
    EXPECT_EQ(reader.launches(), 1) << c.name;
    EXPECT_EQ(statuses.size(), 1u) << c.name;
  }
}

// Offload is compared as {offloaded, total} layers, read from the "offloaded N/M layers to GPU"
// lines. The last well-formed line wins, malformed ones are skipped, and the "no usable GPU"
// warning reads as {0, 0}.
TEST(LlamaServer, WhereTheModelRunsIsReadFromTheStartUpOutput) {
  using Offload = LlamaServer::Offload;
  struct Case {
    std::string log;
    std::optional<Offload> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"load_tensors: loading model tensors\nllama_server: listening", std::nullopt},
      {"load_tensors: offloaded 0/23 layers to GPU\n", Offload{0, 23}},
      {"load_tensors: offloaded 23/23 layers to GPU\nmain: server is listening", Offload{23, 23}},
      {"load_tensors: offloaded 12/23 layers to GPU", Offload{12, 23}},
      // The last start's line counts; a broken one is skipped.
      {"offloaded 0/23 layers to GPU\noffloaded 23/23 layers to GPU\n", Offload{23, 23}},
      {"offloaded 5/23 layers to GPU\noffloaded x/23 layers to GPU\n", Offload{5, 23}},
      {"offloaded 5/ layers to GPU", std::nullopt},
      {"offloaded 5/23 layers to CPU", std::nullopt},
      // A build without a GPU backend ignores -ngl and says so.
      {"warning: no usable GPU found, --gpu-layers option will be ignored\n", Offload{0, 0}},
  };
  // A static function, so no server is needed; the log text is printed with any case that fails.
  for (const Case& c : cases) EXPECT_EQ(LlamaServer::offloadFromLog(c.log), c.want) << c.log;
}

TEST(LlamaServer, SlowLoadingIsReadyOnceHealthAnswers200) {
  // The fake server waits 1.2 s before its health check answers 200.
  FakeReader reader(json{{"loadSeconds", 1.2}});
  LlamaServer server;
  server.setTiming(quick());
  auto start = Clock::now();
  ASSERT_TRUE(server.ensureStarted(reader.settings())) << server.lastError().value_or("");
  double took = secondsSince(start);
  // The start takes at least the load time, and less than 2.5 s, which bounds how rarely readiness
  // is polled.
  EXPECT_GE(took, 1.2);
  EXPECT_LT(took, 2.5);
  ASSERT_TRUE(server.lastStartSeconds());
  double seconds = *server.lastStartSeconds();
  EXPECT_GE(seconds, 1.2);
  // The reported time is rounded, so 0.05 s above the measured wall time is allowed; e.g. a
  // measured 1.26 s may be reported as 1.3.
  EXPECT_LE(seconds, took + 0.05);
  // Rounded to tenths: e.g. 1.2 * 10 = 12, which equals its own round() within the tolerance of
  // EXPECT_DOUBLE_EQ.
  EXPECT_DOUBLE_EQ(seconds * 10, std::round(seconds * 10));  // to one decimal
}

TEST(LlamaServer, FailedStartsSayWhy) {
  // 500 characters, multibyte ones among them, then white space that the tail leaves out.
  std::string body;
  // Even i adds "über " and odd i adds "abcd\n", 5 code points each (6 and 5 bytes), so 100 pieces
  // make 500 code points.
  for (int i = 0; i < 100; ++i) body += i % 2 ? "abcd\n" : "\u00fcber ";
  // Drops the final "\n", a single ASCII byte, so no multibyte character is cut.
  body.pop_back();
  // The whitespace added after the body must not appear in the reported tail.
  const std::string output = body + "\n  \n";
  // A cut tail starts with "…" followed by the last 400 code points of the trimmed output.
  const std::string tail400 = "\u2026" + lastCodePoints(body, 400);

  struct Case {
    const char* name;
    json scenario;
    double startTimeout;
    std::string want;
  };
  // The cases cover: never ready within 1 s, with and without output (without output the message
  // ends in its trailing space); exiting while loading, where the exit code and stderr appear; a
  // program that rejects --mmproj; one that cannot listen on socket files; and an exit with long
  // output, which is cut to its tail.
  const Case cases[] = {
      {"neverReadyNoOutput", {{"neverReady", true}}, 1,
       "The handwriting reader didn't become ready in 1 seconds. "},
      {"neverReadyWithOutput", {{"neverReady", true}, {"output", output}}, 1,
       "The handwriting reader didn't become ready in 1 seconds. " + tail400},
      {"exitsWhileLoading",
       {{"neverReady", true}, {"stderr", "error: model is broken\n"}, {"exitAfterSeconds", 0.2},
        {"exitCode", 1}},
       5, "The handwriting reader stopped while loading (code 1). error: model is broken"},
      {"tooOldForImages", {{"rejectArgument", "--mmproj"}}, 5,
       "The llama-server on this computer is too old to read scans: it doesn't know the "
       "--mmproj option. To get one, run scripts/install-reader.sh from Quorvel Ink's source "
       "folder: it builds llama-server and puts it in ~/.local/bin, which is on PATH from your "
       "next login."},
      {"tooOldForSocketFiles", {{"noSocketFiles", true}}, 5,
       "The llama-server on this computer is too old: it can't listen on a socket file that "
       "only you can reach, so other users of this computer could reach it. "
       "To get one, run scripts/install-reader.sh from Quorvel Ink's source folder: it builds "
       "llama-server and puts it in ~/.local/bin, which is on PATH from your next login."},
      {"exitsWithLongOutput",
       {{"neverReady", true}, {"output", output}, {"exitAfterSeconds", 0.2}, {"exitCode", 7}}, 5,
       "The handwriting reader stopped while loading (code 7). " + tail400},
  };
  for (const Case& c : cases) {
    FakeReader reader(c.scenario);
    LlamaServer server;
    LlamaServer::Timing timing;
    timing.startTimeout = c.startTimeout;
    // Each case has its own timeout: 1 s for the never-ready cases, 5 s otherwise.
    server.setTiming(timing);
    auto start = Clock::now();
    EXPECT_FALSE(server.ensureStarted(reader.settings())) << c.name;
    // Well within the 240 s a start is otherwise given, with room for a loaded machine.
    EXPECT_LT(secondsSince(start), 10) << c.name;
    EXPECT_EQ(server.lastError().value_or("none"), c.want) << c.name;
    EXPECT_FALSE(server.isRunning()) << c.name;
    // A failed start leaves no address behind.
    EXPECT_FALSE(server.baseURL()) << c.name;
    // A slow start may be given up before the stand-in listens and records its argv.
    const int pid = reader.firstLaunchPid();
    ASSERT_GT(pid, 0) << c.name;
    // Whatever the failure, the launched process must be gone afterwards.
    EXPECT_TRUE(eventually([&] { return !alive(pid); })) << c.name;
  }
}

// One server object is reused for all three starts, so the last start shows that a success clears
// the error set by an earlier failure.
TEST(LlamaServer, SetUpAndLaunchFailures) {
  FakeReader reader;
  LlamaServer server;
  server.setTiming(quick());

  HandwritingSettings missing = reader.settings();
  missing.mmprojPath.reset();
  // A missing projector path is refused before anything is launched.
  EXPECT_FALSE(server.ensureStarted(missing));
  EXPECT_EQ(server.lastError(), "The handwriting reader isn't set up.");

  // An executable file that is not a program.
  testing::writeFile(reader.root() + "/runtime/broken-server", "not a program\n");
  ::chmod((reader.root() + "/runtime/broken-server").c_str(), 0755);
  HandwritingSettings broken = reader.settings();
  broken.serverPath = reader.root() + "/runtime/broken-server";
  bool called = false;
  EXPECT_FALSE(server.ensureStarted(broken, [&](const std::string&) { called = true; }));
  EXPECT_EQ(server.lastError(), "Couldn't start the handwriting reader: Exec format error.");
  // The loading status is only sent after the program has launched.
  EXPECT_FALSE(called);

  // A successful start clears the reason.
  ASSERT_TRUE(server.ensureStarted(reader.settings()));
  EXPECT_FALSE(server.lastError());
}

// A model file this user may not read is told as such, not with the
// server's own last words, and no server is started.
TEST(LlamaServer, AModelFileThatCantBeReadIsToldPlainly) {
  // Root reads files regardless of mode bits, so as root, unless testing::testSubject() is set,
  // the test only checks that testing::runAsOrdinaryUser("/") succeeds, and returns.
  if (::geteuid() == 0 && !testing::testSubject()) {
    // Root reads any file: tried as an ordinary user.
    EXPECT_TRUE(testing::runAsOrdinaryUser("/"));
    return;
  }
  FakeReader reader;
  LlamaServer server;
  server.setTiming(quick());
  // The model and the projector are tried in turn. Each is made readable again after its round, so
  // the second round meets only one unreadable file.
  for (const bool projector : {false, true}) {
    HandwritingSettings settings = reader.settings();
    // The path named in the message is exactly the one given in the settings.
    const std::string unreadable = projector ? *settings.mmprojPath : *settings.modelPath;
    ::chmod(unreadable.c_str(), 0);
    EXPECT_FALSE(server.ensureStarted(settings));
    EXPECT_EQ(server.lastError(), "The handwriting reader wasn't started, because its file " + unreadable +
                                      " can't be read (Permission denied). Make that file readable in your file "
                                      "manager, then try again.");
    ::chmod(unreadable.c_str(), 0644);
  }
  // A file that cannot be read must be caught before launching, not by the server failing.
  EXPECT_EQ(reader.launches(), 0) << "a server was started on a file it could not read";
}

// A reader program or model file that another user can change (the file, a folder on its way, a
// link met on the way) is never used: they could put one of their own in its place, which would
// run as this user. What is checked is what runs: the path reached, never looked up again.
TEST(LlamaServer, AProgramAnotherUserCanChangeIsNeverRun) {
  // Each case builds its own subfolder (a to g), so the mode changes of one case cannot affect
  // another. The culprit is the path the message must name: the file itself, or a folder or link
  // on the way to it.
  FakeReader reader;
  LlamaServer server;
  server.setTiming(quick());
  const std::string runtime = reader.root() + "/runtime";
  const bool root = ::geteuid() == 0;
  // The id of a group this user shares with another member, if there is one; the group case is
  // skipped without it.
  const std::optional<unsigned> crowded = testing::groupWith(/*othersInIt=*/true);
  // Runs a shell command as uid and gid 65534 with no supplementary groups, and fails the test
  // unless it exits 0.
  const auto asNobody = [](const std::string& command) {
    ASSERT_EQ(std::system(("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + command).c_str()), 0);
  };
  struct Case {
    const char* name;
    bool possible;           // false: this user cannot set it up
    std::string program;     // where the server is put
    std::string culprit;     // what the sentence names
    std::function<void()> open;
    bool model = false;      // the culprit is the model file, not the program
  } cases[] = {
      {"writable by everyone", true, runtime + "/a/llama-server", runtime + "/a/llama-server",
       [&] { ::chmod((runtime + "/a/llama-server").c_str(), 0757); }},
      {"writable by a group with another member", crowded.has_value(), runtime + "/b/llama-server",
       runtime + "/b/llama-server",
       [&] {
         // Gives the file to a group with another member; mode 0775 then lets that member write
         // it.
         ASSERT_EQ(::chown((runtime + "/b/llama-server").c_str(), -1, *crowded), 0);
         ::chmod((runtime + "/b/llama-server").c_str(), 0775);
       }},
      {"another user's", root, runtime + "/c/llama-server", runtime + "/c/llama-server",
       [&] { ASSERT_EQ(::chown((runtime + "/c/llama-server").c_str(), 65534, 65534), 0); }},
      {"in a folder everyone may change", true, runtime + "/d/bin/llama-server", runtime + "/d",
       [&] { ::chmod((runtime + "/d").c_str(), 0777); }},
      {"through a link in such a folder", true, runtime + "/e/llama-server", runtime + "/e",
       [&] {
         // The real program moves out of the folder and a link takes its place; anyone may then
         // replace the link in the 0777 folder, so the folder is the culprit.
         fs::rename(runtime + "/e/llama-server", runtime + "/e-real");
         fs::create_symlink(runtime + "/e-real", runtime + "/e/llama-server");
         ::chmod((runtime + "/e").c_str(), 0777);
       }},
      // The sticky bit keeps others from replacing a link of ours, not from retargeting their own.
      {"through another user's link in a sticky folder", root, runtime + "/f/bin/llama-server",
       runtime + "/sticky/f",
       [&] {
         // Only nobody's link leads to the program. The sticky bit does not stop nobody from
         // changing their own link, so that link is the culprit.
         fs::create_directories(runtime + "/sticky");
         ::chmod((runtime + "/sticky").c_str(), 01777);
         ::chmod(reader.root().c_str(), 0755);
         ::chmod(runtime.c_str(), 0755);
         // The root and runtime folders are opened to 0755 first, so that nobody can reach the
         // sticky folder to make the link.
         asNobody("/bin/ln -s " + runtime + "/f/bin " + runtime + "/sticky/f");
       }},
      {"a model file everyone may write", true, runtime + "/g/llama-server", reader.root() + "/models/model.gguf",
       [&] { ::chmod((reader.root() + "/models/model.gguf").c_str(), 0666); }, true},
  };
  // Counts the cases that could be set up, for the note at the end.
  int tried = 0;
  for (Case& c : cases) {
    if (!c.possible) continue;
    ++tried;
    fs::create_directories(fs::path(c.program).parent_path());
    fs::copy_file(reader.serverPath(), c.program);
    ::chmod(c.program.c_str(), 0755);
    // Opens the path to others only after the copy is in place, so the copy itself is never
    // blocked.
    c.open();
    HandwritingSettings settings = reader.settings();
    settings.serverPath = c.program;
    // This case reaches the program through nobody's link, not through the path it was copied to.
    if (c.name == std::string("through another user's link in a sticky folder"))
      settings.serverPath = runtime + "/sticky/f/llama-server";
    EXPECT_FALSE(server.ensureStarted(settings)) << c.name;
    EXPECT_EQ(server.lastError(),
              "The handwriting reader wasn't started, because another user of this computer can change " +
                  c.culprit + ".")
        << c.name;
    // Only the model case changes a file shared by all cases, so it is made safe again before the
    // next case.
    if (c.model) ::chmod(c.culprit.c_str(), 0644);
  }
  // Refusing must happen before launching: no case may have started the fake server.
  EXPECT_EQ(reader.launches(), 0) << "one of them ran";

  // A folder everyone may add to but where no one else may replace ours (the sticky bit) is fine,
  // and so is one a group may write that holds no one else (a /usr/local of an empty staff group).
  fs::create_directories(runtime + "/shared");
  ::chmod((runtime + "/shared").c_str(), 01777);
  fs::copy_file(reader.serverPath(), runtime + "/shared/llama-server");
  HandwritingSettings shared = reader.settings();
  shared.serverPath = runtime + "/shared/llama-server";
  EXPECT_TRUE(server.ensureStarted(shared)) << server.lastError().value_or("");
  // Stopped so that the next ensureStarted has to check and launch the new program instead of
  // answering true at once.
  server.stopNow();
  if (const std::optional<unsigned> empty = testing::groupWith(/*othersInIt=*/false)) {
    fs::create_directories(runtime + "/local/bin");
    ASSERT_EQ(::chown((runtime + "/local").c_str(), -1, *empty), 0);
    ::chmod((runtime + "/local").c_str(), 02775);
    fs::copy_file(reader.serverPath(), runtime + "/local/bin/llama-server");
    HandwritingSettings local = reader.settings();
    local.serverPath = runtime + "/local/bin/llama-server";
    EXPECT_TRUE(server.ensureStarted(local)) << server.lastError().value_or("");
    server.stopNow();
  }

  // Started is the program the links led to, not the name that was checked.
  fs::create_directories(runtime + "/real/bin");
  fs::copy_file(reader.serverPath(), runtime + "/real/bin/llama-server");
  fs::create_symlink(runtime + "/real/bin", runtime + "/linked");
  HandwritingSettings linked = reader.settings();
  linked.serverPath = runtime + "/linked/llama-server";
  // The record from the previous start is removed, so argv() waits for this start's record instead
  // of reading the old one.
  fs::remove(reader.record("fake-argv.json"));
  ASSERT_TRUE(server.ensureStarted(linked)) << server.lastError().value_or("");
  // Item 0 is the fully resolved path: the program that was checked is the one that runs, even if
  // the link is changed afterwards.
  EXPECT_EQ(reader.argv()["argv"][0], fs::canonical(runtime + "/real/bin/llama-server").string());
  // Cases skipped for lack of root or a shared group are reported rather than failed.
  if (tried < static_cast<int>(std::size(cases))) std::cout << "[   NOTE   ] " << std::size(cases) - tried
                                                           << " cases need root or a group with another member\n";
}

// The failure with empty settings sets "isn't set up". The cancelled start that follows must leave
// that message in place and not add one of its own.
TEST(LlamaServer, CancellingDuringLoadingStopsTheProcessAndKeepsLastError) {
  FakeReader reader(json{{"neverReady", true}});
  LlamaServer server;
  server.setTiming(quick());
  HandwritingSettings incomplete;
  EXPECT_FALSE(server.ensureStarted(incomplete));

  // Cancelled once the stand-in is up and loading (it never becomes ready).
  std::stop_source stop;
  std::atomic<Clock::rep> cancelledAt{0};
  std::jthread canceller([&] {
    // Waits until the fake server is listening but still loading, since it never becomes ready.
    reader.argv();
    cancelledAt = Clock::now().time_since_epoch().count();
    stop.request_stop();
  });
  EXPECT_FALSE(server.ensureStarted(reader.settings(), {}, stop.get_token()));
  const Clock::time_point cancelled{Clock::duration(cancelledAt.load())};
  // The start returns within a second of the stop request, not at the 5 s start timeout.
  EXPECT_LT(secondsSince(cancelled), 1.0);
  EXPECT_EQ(server.lastError(), "The handwriting reader isn't set up.");
  int pid = reader.pid();
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

TEST(LlamaServer, ConcurrentStartsShareOneServer) {
  // A one-second load leaves time for the other callers to arrive while the first start is still
  // loading.
  FakeReader reader(json{{"loadSeconds", 1.0}});
  LlamaServer server;
  server.setTiming(quick());
  bool first = false, second = false;
  {
    std::jthread a([&] { first = server.ensureStarted(reader.settings()); });
    std::this_thread::sleep_for(300ms);  // a is loading
    std::jthread b([&] { second = server.ensureStarted(reader.settings()); });
    // A third caller that gives up while waiting returns false without harm.
    std::stop_source giveUp;
    std::jthread c([&] {
      EXPECT_FALSE(server.ensureStarted(reader.settings(), {}, giveUp.get_token()));
    });
    std::this_thread::sleep_for(100ms);
    // c is stopped 100 ms after it began waiting, while a is still loading; a and b still succeed.
    giveUp.request_stop();
  }
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  // Only one process is launched for all three callers.
  EXPECT_EQ(reader.launches(), 1);
  EXPECT_TRUE(server.isRunning());
}

TEST(LlamaServer, ChatAndImageBodies) {
  // Replies are used in order, one per request.
  FakeReader reader(json{{"replies", json::array({json{{"content", "one"}}, json{{"content", "two"}},
                                              json{{"content", "three"}}, json{{"content", "four"}}})}});
  LlamaServer server;
  server.setTiming(quick());
  ASSERT_TRUE(server.ensureStarted(reader.settings()));

  // System and user text, maximum tokens, temperature, and a time-out in seconds, as the recorded
  // request shows.
  EXPECT_EQ(server.chat("Be brief.", "Who wrote this?", 320, 0.25, 120), "one");
  EXPECT_EQ(server.chat(std::nullopt, "Only user", 900, 0, 120), "two");
  // An empty system text, like none at all, sends only the user message.
  EXPECT_EQ(server.chat(std::string(), "Empty system", 5, 0, 120), "three");

  json withSystem = reader.request(1);
  // Chat requests use repeat_penalty 1.1 and do not stream.
  EXPECT_EQ(withSystem,
            (json{{"model", "quorvel"},
                  {"messages", json::array({json{{"role", "system"}, {"content", "Be brief."}},
                                            json{{"role", "user"}, {"content", "Who wrote this?"}}})},
                  {"temperature", 0.25},
                  {"max_tokens", 320},
                  {"repeat_penalty", 1.1},
                  {"stream", false}}));
  EXPECT_EQ(reader.request(2)["messages"],
            json::array({json{{"role", "user"}, {"content", "Only user"}}}));
  EXPECT_EQ(reader.request(3)["messages"].size(), 1u);
  // Compact JSON: no line breaks.
  EXPECT_EQ(testing::readFile(reader.record("fake-request-1.json")).find('\n'), std::string::npos);

  // Bytes that need padding, sent unchanged.
  const std::string image = std::string("\xFF\xD8\xFF\xE0", 4) + std::string("JFIF\0x", 6);
  testing::writeFile(reader.root() + "/tile01_r1c1.jpg", image);
  EXPECT_EQ(server.readImage(reader.root() + "/tile01_r1c1.jpg", "Read the writing.", 300, 900),
            "four");
  // An image request sends the image first and the prompt after it, with temperature 0 and
  // repeat_penalty 1.2.
  EXPECT_EQ(reader.request(4),
            (json{{"model", "quorvel"},
                  {"messages",
                   json::array({json{
                       {"role", "user"},
                       {"content",
                        json::array({json{{"type", "image_url"},
                                          {"image_url", {{"url", "data:image/jpeg;base64,/9j/4EpGSUYAeA=="}}}},
                                     json{{"type", "text"}, {"text", "Read the writing."}}})}}})},
                  {"temperature", 0},
                  {"max_tokens", 300},
                  {"repeat_penalty", 1.2},
                  {"stream", false}}));
  // The in-flight count is back to zero after every request.
  EXPECT_EQ(server.inFlight(), 0);
}

TEST(LlamaServer, AnswersThatFail) {
  // 1000 bytes, so the cut to 300 can be seen in the message.
  const std::string longBody(1000, 'e');
  struct Case {
    const char* name;
    json reply;
    std::string want;  // "" : an empty reply without error
  };
  // Used for every answer whose structure is not the expected one.
  const std::string unreadable = "llama-server sent an answer that couldn't be read.";
  const Case cases[] = {
      {"status500", {{"status", 500}, {"body", longBody}}, "llama-server HTTP 500: " + longBody.substr(0, 300)},
      {"cutMultibyte", {{"status", 503}, {"body", std::string(299, 'a') + "\u00fc tail"}},
       "llama-server HTTP 503: " + std::string(299, 'a') + "\uFFFD"},
      {"noChoices", {{"json", {{"choices", json::array()}}}}, unreadable},
      {"choicesNotArray", {{"json", {{"choices", {{"message", {{"content", "x"}}}}}}}}, unreadable},
      {"choiceNotObject", {{"json", {{"choices", json::array({"x"})}}}}, unreadable},
      {"noMessage", {{"json", {{"choices", json::array({json{{"index", 0}}})}}}}, unreadable},
      {"notAnObject", {{"json", json::array({1, 2})}}, unreadable},
      {"noContent", {{"json", {{"choices", json::array({json{{"message", {{"role", "assistant"}}}}})}}}}, ""},
      {"contentNotText", {{"json", {{"choices", json::array({json{{"message", {{"content", 5}}}}})}}}}, ""},
  };
  json replies = json::array();
  for (const Case& c : cases) replies.push_back(c.reply);
  // One more reply after the table, used by the "parse" call below.
  replies.push_back({{"body", "this is not json"}});
  FakeReader reader(json{{"replies", replies}});
  LlamaServer server;
  server.setTiming(quick());
  ASSERT_TRUE(server.ensureStarted(reader.settings()));

  for (const Case& c : cases) {
    TimePoint before = server.lastUse();
    try {
      // Each chat sends the case's name as its text, so the fake server's request record shows
      // which case it was.
      std::string reply = server.chat(std::nullopt, c.name, 10, 0, 120);
      // Reaching this line means nothing was thrown, which is right only for the cases that want
      // an empty reply.
      EXPECT_EQ(c.want, "") << c.name;
      EXPECT_EQ(reply, "") << c.name;
    } catch (const Failure& f) {
      EXPECT_EQ(f.message(), c.want) << c.name;
    }
    // In-flight goes back to zero and lastUse never moves backwards, even when the call throws.
    EXPECT_EQ(server.inFlight(), 0) << c.name;
    EXPECT_GE(server.lastUse(), before) << c.name;
  }
  // A body that is not JSON throws nlohmann's parse error, not Failure.
  EXPECT_THROW(server.chat(std::nullopt, "parse", 10, 0, 120), nlohmann::json::parse_error);
  EXPECT_EQ(server.inFlight(), 0);
  // A missing image file throws std::system_error, and the count is still restored.
  EXPECT_THROW(server.readImage(reader.root() + "/missing.jpg", "p", 10, 120), std::system_error);
  EXPECT_EQ(server.inFlight(), 0);
}

TEST(LlamaServer, RequestsWhileNotReadyFailAtOnceAndSendNothing) {
  // Loading takes 1.5 s, so there is time to call while the server is still loading.
  FakeReader reader(json{{"loadSeconds", 1.5}});
  LlamaServer server;
  server.setTiming(quick());
  // Calls `call`, expects a Failure with exactly `want`, and then checks that nothing is left in
  // flight.
  auto expectFailure = [&](auto call, const std::string& want) {
    try {
      call();
      ADD_FAILURE() << "no failure for " << want;
    } catch (const Failure& f) {
      EXPECT_EQ(f.message(), want);
    }
    EXPECT_EQ(server.inFlight(), 0);
  };
  auto chat = [&] { server.chat(std::nullopt, "hello", 10, 0, 120); };
  // Any existing file serves as the image here, so the failure comes from the server not running,
  // not from a missing file.
  auto image = [&] { server.readImage(reader.root() + "/models/mmproj.gguf", "p", 10, 120); };
  // Before any start, chat and readImage fail with different messages.
  expectFailure(chat, "The reader isn't running. Try again: it starts by itself.");
  expectFailure(image, "The handwriting reader isn't running.");

  // While loading, no address is known yet.
  std::jthread starting([&] { server.ensureStarted(reader.settings()); });
  // The fake server has started, but the 1.5 s load is still running.
  ASSERT_TRUE(eventually([&] { return fs::exists(reader.record("fake-argv.json")); }));
  expectFailure(chat, "The reader isn't running. Try again: it starts by itself.");
  starting.join();
  // None of the refused calls reached the server.
  EXPECT_FALSE(reader.hasRequest(1));
  EXPECT_TRUE(server.isRunning());
}

TEST(LlamaServer, ServerCrashingOnARequest) {
  // The second reply makes the fake server exit with code 3 mid-request.
  FakeReader reader(json{{"replies", json::array({json{{"content", "fine"}}, json{{"crash", true}}})}});
  LlamaServer server;
  server.setTiming(quick());
  ASSERT_TRUE(server.ensureStarted(reader.settings()));
  EXPECT_EQ(server.chat(std::nullopt, "first", 10, 0, 120), "fine");
  int pid = reader.pid();
  try {
    server.chat(std::nullopt, "second", 10, 0, 120);
    ADD_FAILURE() << "the crash went unnoticed";
  } catch (const TransportError& e) {
    // The crash is reported as a lost connection, with the exit code in the message.
    EXPECT_EQ(e.kind(), TransportError::Kind::connectionLost) << e.what();
    EXPECT_STREQ(e.what(), "The reader stopped unexpectedly (code 3). Try again: it starts anew.");
    EXPECT_FALSE(e.cancelled());
  }
  EXPECT_EQ(server.inFlight(), 0);
  EXPECT_TRUE(eventually([&] { return !server.isRunning(); }));
  // Not only is the process dead, it has been reaped; a zombie would still count as alive.
  EXPECT_FALSE(alive(pid));  // reaped by us
  // The dead server is cleaned up and a new one started.
  ASSERT_TRUE(server.ensureStarted(reader.settings()));
  EXPECT_EQ(reader.launches(), 2);
  EXPECT_EQ(server.chat(std::nullopt, "third", 10, 0, 120), "fine");
}

TEST(LlamaServer, CancellingARequestInFlightAbortsItAtOnce) {
  // The reply is delayed 20 s, so only cancellation can end the request early.
  FakeReader reader(json{{"replies", json::array({json{{"content", "late"}, {"delaySeconds", 20}}})}});
  LlamaServer server;
  server.setTiming(quick());
  ASSERT_TRUE(server.ensureStarted(reader.settings()));
  testing::writeFile(reader.root() + "/tile.jpg", "jpeg");

  std::stop_source stop;
  std::jthread canceller([&] {
    // The request is cancelled only once the fake server has received it.
    ASSERT_TRUE(eventually([&] { return reader.hasRequest(1); }));
    stop.request_stop();
  });
  auto start = Clock::now();
  try {
    server.readImage(reader.root() + "/tile.jpg", "p", 300, 900, stop.get_token());
    ADD_FAILURE() << "not cancelled";
  } catch (const TransportError& e) {
    EXPECT_TRUE(e.cancelled()) << e.what();
  }
  // Cancelling aborts the transfer at once instead of waiting out the 20 s delay.
  EXPECT_LT(secondsSince(start), 1.5);
  EXPECT_EQ(server.inFlight(), 0);
  // A cancelled request leaves the server running.
  EXPECT_TRUE(server.isRunning());

  // Already cancelled: nothing is sent.
  EXPECT_THROW(server.chat(std::nullopt, "x", 10, 0, 120, stop.get_token()), TransportError);
  EXPECT_FALSE(reader.hasRequest(2));
}

TEST(LlamaServer, RequestTimeOuts) {
  LlamaServer server;
  // The time-out is clamped: 10 is raised to 60, 900 is kept, 5000 is lowered to 3600.
  EXPECT_DOUBLE_EQ(server.requestTimeout(10), 60);
  EXPECT_DOUBLE_EQ(server.requestTimeout(900), 900);
  EXPECT_DOUBLE_EQ(server.requestTimeout(5000), 3600);

  FakeReader reader(json{{"replies", json::array({json{{"content", "late"}, {"delaySeconds", 10}}})}});
  LlamaServer::Timing timing = quick();
  // With the floor lowered to 0.3, the 0.1 s asked for below becomes 0.3 s; the lower bound of
  // 0.25 s allows for timer slack.
  timing.minRequestTimeout = 0.3;
  server.setTiming(timing);
  ASSERT_TRUE(server.ensureStarted(reader.settings()));
  auto start = Clock::now();
  try {
    server.chat(std::nullopt, "slow", 10, 0, 0.1);
    ADD_FAILURE() << "no time-out";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::timedOut) << e.what();
    // The server still answers its health check: it is slow, not gone, and is kept.
    EXPECT_STREQ(e.what(),
                 "The request timed out. The reader is running but took too long; try again, with a "
                 "shorter question or text if it happens again.");
  }
  EXPECT_TRUE(server.isRunning());
  double took = secondsSince(start);
  EXPECT_GE(took, 0.25);
  EXPECT_LT(took, 2);
}

// Mended fault: a stopped (SIGSTOP) server counted as running and was kept
// after a time-out, so every later request waited its whole time-out too.
TEST(LlamaServer, AServerThatStopsAnsweringIsLetGoAfterOneTimeOut) {
  // SIGSTOP freezes the fake server after it gets the request, so its health check cannot answer
  // either.
  FakeReader reader(json{{"replies", json::array({json{{"content", "late"}, {"delaySeconds", 10}}})}});
  LlamaServer server;
  LlamaServer::Timing timing = quick();
  timing.minRequestTimeout = 0.5;
  server.setTiming(timing);
  ASSERT_TRUE(server.ensureStarted(reader.settings()));
  const int pid = reader.pid();
  // The stopper waits for the request to arrive before freezing the process.
  std::jthread stopper([&] {
    eventually([&] { return reader.hasRequest(1); });
    ::kill(pid, SIGSTOP);
  });
  auto start = Clock::now();
  try {
    server.chat(std::nullopt, "slow", 10, 0, 0.5);
    ADD_FAILURE() << "no time-out";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::timedOut) << e.what();
    EXPECT_STREQ(e.what(), "The reader stopped answering, so it was stopped. Try again: it starts anew.");
  }
  EXPECT_LT(secondsSince(start), 0.5 + 3 + 1);  // the time-out and the short health check
  // After a time-out with no answer to the health check, the server is given up and its process
  // killed.
  EXPECT_FALSE(server.isRunning());
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
  // The next start launches a second process.
  ASSERT_TRUE(server.ensureStarted(reader.settings()));
  EXPECT_EQ(reader.launches(), 2);
}

// Mended fault: a question whose reader stopped answering waited out the
// request's whole time-out (120 s at the least) under words that no longer
// moved. The silence is told within the watch's period, the reader is let go
// once it lasts, and the question is asked again of a new one.
TEST(LlamaServer, AQuestionWhoseReaderFallsSilentIsToldAndAskedAgain) {
  // A 2 s reply delay leaves time for the stopper to freeze the fake server before it answers.
  FakeReader reader(json{{"replies", json::array({json{{"content", "late"}, {"delaySeconds", 2}}})}});
  HandwritingEngine engine(reader.settings());
  LlamaServer::Timing timing = quick();
  // Silence is checked every 0.3 s and the reader is restarted after 1.5 s of it.
  timing.watchPeriod = 0.3;
  timing.silenceLimit = 1.5;
  engine.server().setTiming(timing);
  ASSERT_TRUE(engine.server().ensureStarted(reader.settings()));
  const int pid = reader.pid();
  // The callback's texts are collected under the mutex, and read under it after the call returns.
  std::mutex mutex;
  std::vector<std::pair<double, std::string>> said;
  const auto start = Clock::now();
  CompletionFunction complete = makeEngineCompletion(engine, [&](const std::string& text) {
    std::lock_guard guard(mutex);
    said.emplace_back(secondsSince(start), text);
  }, 50);
  std::jthread stopper([&] {
    eventually([&] { return reader.hasRequest(1); });
    ::kill(pid, SIGSTOP);
  });
  // The answer comes from the second process, whose first reply is the same "late".
  EXPECT_EQ(complete("", "Who wrote?", {}), "late");
  const double took = secondsSince(start);
  std::lock_guard guard(mutex);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.front().second, "The reader isn't answering. It's started anew if it stays silent.");
  // The first report arrives before the silence limit.
  EXPECT_LT(said.front().first, 1.5);
  const auto anew = std::find_if(said.begin(), said.end(), [](const auto& s) { return s.second == "Starting the reader anew\u2026"; });
  ASSERT_NE(anew, said.end());
  // The restart begins within one more silence limit.
  EXPECT_LT(anew->first, 1.5 + 1.5);
  EXPECT_EQ(said.back().second, "");  // the question's own words come back
  EXPECT_LT(took, 10);
  // Exactly one restart.
  EXPECT_EQ(reader.launches(), 2);
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));
}

TEST(LlamaServer, IdleShutdownSparesABusyServer) {
  // The reply takes 1.2 s, four times the 0.3 s idle limit.
  FakeReader reader(json{{"replies", json::array({json{{"content", "slow"}, {"delaySeconds", 1.2}}})}});
  LlamaServer server;
  LlamaServer::Timing timing = quick();
  timing.idleShutdown = 0.3;
  timing.idleCheckPeriod = 0.1;
  server.setTiming(timing);
  ASSERT_TRUE(server.ensureStarted(reader.settings()));
  int pid = reader.pid();

  std::string reply;
  std::jthread request([&] { reply = server.chat(std::nullopt, "busy", 10, 0, 120); });
  ASSERT_TRUE(eventually([&] { return reader.hasRequest(1); }));
  // 700 ms is past the idle limit while the request is still in flight; a busy server must not be
  // stopped.
  std::this_thread::sleep_for(700ms);  // well past the idle limit, request still in flight
  EXPECT_TRUE(server.isRunning());
  request.join();
  EXPECT_EQ(reply, "slow");

  // Idle from the end of the request on: stopped and reaped.
  auto end = Clock::now();
  EXPECT_TRUE(eventually([&] { return !server.isRunning(); }, 3));
  // The idle time counts from the end of the request, not from its start.
  EXPECT_GE(secondsSince(end), 0.3);
  EXPECT_TRUE(eventually([&] { return !alive(pid); }, 3));
  // Stopping also clears the address.
  EXPECT_FALSE(server.baseURL());
}

TEST(LlamaServer, StopAndStopNow) {
  // The fake server ignores SIGTERM, so only a kill ends it.
  FakeReader reader(json{{"ignoreSigterm", true}});
  LlamaServer server;
  server.setTiming(quick());
  // With no process, both calls return without effect.
  server.stop();  // no process: nothing happens
  server.stopNow();

  ASSERT_TRUE(server.ensureStarted(reader.settings()));
  int pid = reader.pid();
  auto start = Clock::now();
  server.stop();
  // stop() returns at once and the server counts as stopped right away, while the kill follows
  // later in the background.
  EXPECT_LT(secondsSince(start), 0.5);  // returns at once, long before the 2 s after which it is killed
  EXPECT_FALSE(server.isRunning());
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(alive(pid));  // ignored the terminate request
  EXPECT_TRUE(eventually([&] { return !alive(pid); }, 3));
  EXPECT_LT(secondsSince(start), 3);

  // The old record is removed, so pid() reads the new process's record.
  fs::remove(reader.record("fake-argv.json"));
  ASSERT_TRUE(server.ensureStarted(reader.settings()));
  pid = reader.pid();
  start = Clock::now();
  server.stopNow();
  EXPECT_LT(secondsSince(start), 1);
  // No /proc entry means the process has also been reaped, since a zombie would still have one.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));  // killed and reaped
  EXPECT_FALSE(server.isRunning());
}

TEST(LlamaServer, KillOrphansSparesOurOwnServerAndForeignPaths) {
  FakeReader reader;
  // Returns 0 with no path, with the fake server's source path, and with a path through ".." to a
  // folder that does not exist.
  EXPECT_EQ(LlamaServer::killOrphans(std::nullopt), 0);
  EXPECT_EQ(LlamaServer::killOrphans(std::string(QUORVEL_TOOLS_DIR) + "/fake-llama-server"), 0);
  EXPECT_EQ(LlamaServer::killOrphans(reader.root() + "/runtime/../elsewhere/llama-server"), 0);

  // A left-over server: detached from us, as after a crash of an earlier run.
  testing::TempDir leftDir;
  // The detach scenario makes the fake server leave a copy running apart from its launcher.
  testing::writeFile(leftDir.file("model.gguf"), json{{"detach", true}}.dump());
  // The arguments follow LlamaServer's -m and --host, so this server writes its records in
  // leftDir.
  std::vector<std::string> args = {reader.serverPath(), "-m", leftDir.file("model.gguf"),
                                   "--host", leftDir.file("left.sock")};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t launcher = 0;
  ASSERT_EQ(::posix_spawn(&launcher, args[0].c_str(), nullptr, nullptr, argv.data(), environ), 0);
  ::waitpid(launcher, nullptr, 0);  // the launcher exits; its detached copy serves on
  std::string record;
  ASSERT_TRUE(eventually([&] { return !(record = testing::readFile(leftDir.file("fake-argv.json"))).empty(); }));
  int leftOver = json::parse(record)["pid"].get<int>();
  ASSERT_TRUE(alive(leftOver));

  // Our own server, started just now, is a child of this process.
  LlamaServer server;
  server.setTiming(quick());
  ASSERT_TRUE(server.ensureStarted(reader.settings()));
  int ours = reader.pid();

  // A server of the same program at another path is not the configured one.
  EXPECT_EQ(LlamaServer::killOrphans(reader.root() + "/runtime/other-server"), 0);
  // Exactly one process is killed: the left-over, and not our own child.
  EXPECT_EQ(LlamaServer::killOrphans(reader.serverPath()), 1);
  EXPECT_TRUE(eventually([&] { return !alive(leftOver); }));
  EXPECT_TRUE(alive(ours));
  EXPECT_TRUE(server.isRunning());
  // Our server still answers after the sweep.
  EXPECT_EQ(server.chat(std::nullopt, "still there", 10, 0, 120), "fake reply");
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // name is kept as a pointer, so it must outlive the object; string literals do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  // Restores the earlier value, or unsets the variable if there was none.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// These LLAMA_ variables in the caller's environment must not reach the server.
TEST(LlamaServer, EachStartHasAFreshKeyAndNoneOfTheCallersSettings) {
  ScopedEnv staleKey("LLAMA_API_KEY", "stale");
  ScopedEnv context("LLAMA_ARG_CTX_SIZE", "128");
  ScopedEnv threads("LLAMA_ARG_THREADS", "3");
  FakeReader reader;
  LlamaServer server;
  server.setTiming(quick());
  std::vector<std::string> keys;
  for (int start = 1; start <= 2; ++start) {
    ASSERT_TRUE(server.ensureStarted(reader.settings())) << server.lastError().value_or("");
    json env = reader.argv()["env"];
    // The server's environment holds exactly one variable, the key.
    ASSERT_EQ(env.size(), 1u) << env.dump();
    const std::string key = env.value("LLAMA_API_KEY", "");
    EXPECT_EQ(key.size(), 64u);
    // 64 lowercase hex characters.
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    keys.push_back(key);
    // The stand-in, as the real server, answers only requests with the key.
    EXPECT_EQ(server.chat(std::nullopt, "hello", 10, 0, 120), "fake reply");
    const std::string socket = server.socketPath().value_or("");
    const std::string chat = *server.baseURL() + "/v1/chat/completions";
    // Requests without the key, or with the caller's stale key, get 401.
    EXPECT_EQ(testing::httpStatus(socket, chat, R"({"messages":[]})"), 401);
    EXPECT_EQ(testing::httpStatus(socket, chat, R"({"messages":[]})", "Authorization: Bearer stale"), 401);
    // The health check answers without a key.
    EXPECT_EQ(testing::httpStatus(socket, *server.baseURL() + "/health"), 200);
    server.stopNow();
    // Stopped and its record removed, so the second round launches anew and its record is read
    // fresh.
    fs::remove(reader.record("fake-argv.json"));
  }
  EXPECT_NE(keys[0], keys[1]);
}

// Mended fault: the server listened on a port, chosen by the controller and
// then freed, that a program of another user could take first and so be sent
// the key and every question and letter.
TEST(LlamaServer, ListensOnASocketFileOnlyThisUserCanReach) {
  FakeReader reader;
  LlamaServer server;
  server.setTiming(quick());
  ASSERT_TRUE(server.ensureStarted(reader.settings())) << server.lastError().value_or("");
  std::vector<std::string> argv = reader.argv()["argv"];
  // No --port argument: the server listens only on the socket file.
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--port"), argv.end());
  const std::string socket = server.socketPath().value_or("");
  ASSERT_TRUE(socket.ends_with("/llama.sock")) << socket;
  const fs::path folder = fs::path(socket).parent_path();
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits too, so 0700 rules them out as
  // well.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  // The connect test needs root to act as another user; otherwise it is only recorded as not
  // tried.
  if (std::optional<bool> connects = testing::otherUserConnects(socket))
    EXPECT_FALSE(*connects);
  else
    RecordProperty("otherUser", "not tried: only root can act as another user");
  EXPECT_EQ(server.chat(std::nullopt, "hello", 10, 0, 120), "fake reply");

  server.stopNow();
  // After stopping, no socket path is given and the folder is removed.
  EXPECT_FALSE(server.socketPath());
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }));
}

// A killed program cannot remove its server's socket folder: the next start
// removes it, and leaves the folder of a server that still answers.
TEST(LlamaServer, TheServerEndsWithTheProgramThatStartedItAndItsFolderGoesAtTheNextStart) {
  // Socket folders are made in a private TMPDIR, so only this test's "quorvel-server-" folders are
  // counted.
  testing::PrivateTempFolder temp;
  FakeReader reader;
  LlamaServer running;
  running.setTiming(quick());
  ASSERT_TRUE(running.ensureStarted(reader.settings())) << running.lastError().value_or("");
  // The folder of a server that still runs and answers; it must survive the next start.
  const fs::path live = fs::path(running.socketPath().value_or("")).parent_path();

  // A separate program holds a second server, given 30 s to become ready.
  testing::HeldServer held = testing::holdServer(reader.settings(), {}, 30);
  ASSERT_GT(held.server, 0) << held.output;
  ASSERT_TRUE(alive(held.server));
  EXPECT_TRUE(testing::killHolderAndItsServerEnds(held));
  auto folders = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(temp.path()))
      if (entry.path().filename().string().starts_with("quorvel-server-")) found.push_back(entry.path());
    return found;
  };
  // The held server has ended, but its folder is still there.
  ASSERT_EQ(folders().size(), 2u) << "the killed program's folder stays behind";

  LlamaServer next;
  next.setTiming(quick());
  ASSERT_TRUE(next.ensureStarted(reader.settings())) << next.lastError().value_or("");
  const fs::path started = fs::path(next.socketPath().value_or("")).parent_path();
  std::vector<fs::path> left = folders();
  // Directory order is unspecified, so both lists are sorted before comparing.
  std::sort(left.begin(), left.end());
  std::vector<fs::path> expected = {live, started};
  std::sort(expected.begin(), expected.end());
  // The next start removed the dead server's folder and kept the one of the live server.
  EXPECT_EQ(left, expected);
}

TEST(LlamaServer, AServerOutlivesTheThreadThatStartedIt) {
  FakeReader reader;
  LlamaServer server;
  server.setTiming(quick());
  bool started = false;
  // The starting thread is joined and gone before the checks below.
  std::thread([&] { started = server.ensureStarted(reader.settings()); }).join();
  ASSERT_TRUE(started) << server.lastError().value_or("");
  // The 300 ms wait gives the server time to end if it were tied to the thread that started it.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server.isRunning());
  EXPECT_EQ(server.chat(std::nullopt, "still there", 10, 0, 120), "fake reply");
}

TEST(LlamaServer, OutputIsKeptBoundedToItsLastCharacters) {
  std::string output;
  // 7000 code points: every seventh is ü (2 bytes), the others are letters, so 1000 are multibyte.
  for (int i = 0; i < 7000; ++i) output += (i % 7 == 0) ? "\u00fc" : std::string(1, static_cast<char>('a' + i % 26));
  // The fake server never becomes ready and exits after 0.3 s, after writing all of its output.
  FakeReader reader(json{{"output", output}, {"neverReady", true}, {"exitAfterSeconds", 0.3}});
  LlamaServer server;
  server.setTiming(quick());
  EXPECT_FALSE(server.ensureStarted(reader.settings()));
  // The kept log is exactly the last 4000 code points, cut on a code point, not a byte.
  EXPECT_EQ(server.recentLog(), lastCodePoints(output, 4000));
}

}  // namespace
}  // namespace quorvel
