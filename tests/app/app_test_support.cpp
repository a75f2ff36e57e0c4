/*
 * Implements the application test fixtures: event-pumping waits that let queued GUI work run, a
 * posix_spawn wrapper, fakes that record every request and answer from test-filled queues, a fixed
 * page reader, synthetic scans, a model fixture that waits for reloads, and a handwriting reader
 * published on a local HTTPS server. waitUntil underlies editsDone and ModelFixture. LocalReader
 * replaces the delivery network settings and the manifest variable in its constructor and puts
 * them back in its destructor.
 */
#include "app_test_support.h"

#include <fcntl.h>
#include <spawn.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <vips/vips8>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/handwriting_engine.h"
#include "core/image_tools.h"
#include "core/paths.h"

namespace quorvel::testing {

// The condition is checked before any events run, so one that already holds returns at once. The
// timeout is checked only after a failed check, so a wait can overrun by one event batch.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!condition()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

// args and environment are taken by value because posix_spawn needs mutable char pointers into
// strings that live until the call returns.
pid_t spawnProcess(std::vector<std::string> args, std::vector<std::string> environment, const std::string& folder,
                   const std::string& outFile, const std::string& errFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so the child never waits on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const int written = O_WRONLY | O_CREAT | O_TRUNC;
  // O_TRUNC gives each run a fresh file, and a created file is readable only by its owner.
  posix_spawn_file_actions_addopen(&actions, 1, outFile.empty() ? "/dev/null" : outFile.c_str(), written, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.empty() ? "/dev/null" : errFile.c_str(), written, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // argv[0] must be a path, since posix_spawn does not search PATH. Any nonzero result is reported
  // as -1.
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool editsDone(app::AppModel& model, int timeoutMs) {
  return waitUntil([&model] { return !model.editing(); }, timeoutMs);
}

void pump(int ms) {
  QElapsedTimer timer;
  timer.start();
  // Unlike waitUntil, this always runs for the whole time, even when nothing is queued.
  while (timer.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(1);
  }
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // The old value is read before the change. An unset variable leaves old_ empty, so the
  // destructor unsets it again.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

// The request is recorded even when no answer is queued. An empty queue returns an empty list,
// which callers treat as a cancel.
std::vector<std::string> FakePanels::open(const OpenRequest& request) {
  openRequests.push_back(request);
  if (openAnswers.empty()) return {};
  auto answer = openAnswers.front();
  openAnswers.pop_front();
  return answer;
}

std::optional<std::string> FakePanels::save(Kind kind, const std::string& title, const std::string& name) {
  saveRequests.emplace_back(title, name);
  saveKinds.push_back(kind);
  if (saveAnswers.empty()) return std::nullopt;
  auto answer = saveAnswers.front();
  saveAnswers.pop_front();
  return answer;
}

bool FakePanels::confirm(const std::string& title, const std::string& message, const std::string& button,
                         const std::string& cancel, Default byDefault) {
  confirmRequests.push_back(title);
  confirmDefaults.push_back(byDefault);
  confirmMessages.push_back(message);
  confirmButtons.emplace_back(button, cancel);
  // With no queued answer, the confirmation counts as declined.
  if (confirmAnswers.empty()) return false;
  bool answer = confirmAnswers.front();
  confirmAnswers.pop_front();
  return answer;
}

OcrResult FixedOcrEngine::recognize(const std::string&) {
  OcrResult result;
  result.lines = {text_};
  result.engine = name();
  // The path is ignored: every page gives the one line with a fixed confidence of 0.9.
  result.averageConfidence = 0.9;
  return result;
}

void writeScan(const std::string& path, int width, int height) {
  // A black three-band image plus 220 is a uniform light grey. It is cast to 8-bit samples before
  // it is written.
  vips::VImage image = vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) + 220;
  image.cast(VIPS_FORMAT_UCHAR).write_to_file(path.c_str());
}

app::AppModel& ModelFixture::make() {
  // The model holds pointers to the panels and desktop members. It is declared after them, so it
  // is destroyed first.
  model = std::make_unique<app::AppModel>(app::AppModel::Options{&panels, &desktop, ocr, {}});
  const int before = model->reloadsStarted();
  (void)before;
  // This first waits out the reload the constructor scheduled, then runs a fresh one. A timeout is
  // not reported.
  waitUntil([&] { return !model->reloadPending(); });
  reloadAndWait();
  return *model;
}

void ModelFixture::reloadAndWait() {
  model->reload();
  waitUntil([&] { return model->newestReloadApplied(); });
}

void installStandInReader(const std::string& scenario) {
  QuorvelPaths::ensureCreated();
  const std::string folder = QuorvelPaths::dataRoot() + "/stand-in";
  std::filesystem::create_directories(folder);
  writeFile(folder + "/model.gguf", scenario);
  writeFile(folder + "/mmproj.gguf", "p");
  HandwritingSettings settings;
  settings.serverPath = std::string(QUORVEL_TOOLS_DIR) + "/fake-llama-server";
  settings.modelPath = folder + "/model.gguf";
  settings.mmprojPath = folder + "/mmproj.gguf";
  settings.save();
}

LocalReader::LocalReader(const std::vector<std::string>& replies, bool stallProjector) {
  namespace fs = std::filesystem;
  // The current settings are kept so the destructor can restore them.
  network_ = DeliveryNetwork::settings();
  DeliveryNetwork::Settings trusted = network_;
  trusted.extraCaBundle = secure_.certificateFile();
  DeliveryNetwork::setSettings(trusted);

  nlohmann::json scenario = nlohmann::json::array();
  for (const std::string& reply : replies) scenario.push_back({{"content", reply}});
  // For example, replies {"a","b"} become {"replies":[{"content":"a"},{"content":"b"}]}.
  const std::string model = nlohmann::json{{"replies", scenario}}.dump();
  // At 2000 bytes, the 500-byte stall leaves a download part-way.
  const std::string mmproj(2000, 'p');
  TempDir dir;
  const std::string bin = dir.file("llama-test/bin");
  fs::create_directories(bin);
  fs::copy_file(std::string(QUORVEL_TOOLS_DIR) + "/fake-llama-server", bin + "/llama-server");
  // The archive holds llama-test/bin/llama-server, with paths relative to the temporary folder.
  Shell::run("/usr/bin/tar", {"-czf", dir.file("rt.tar.gz"), "-C", dir.path(), "llama-test"});
  const std::string runtime = readFile(dir.file("rt.tar.gz"));
  // ImageTools::sha256 takes a path, so each content is written to a file before it is hashed.
  const auto shaOf = [&](const std::string& contents) {
    writeFile(dir.file("digest"), contents);
    return ImageTools::sha256(dir.file("digest"));
  };

  ModelManifest manifest;
  manifest.revision = "test-1";
  manifest.handwriting.id = "test-pack";
  manifest.handwriting.files = {
      {"model", "model.gguf", secure_.url("/model.gguf"), std::nullopt,
       static_cast<std::int64_t>(model.size()), shaOf(model)},
      {"mmproj", "mmproj.gguf", secure_.url("/mmproj.gguf"), std::nullopt,
       static_cast<std::int64_t>(mmproj.size()), shaOf(mmproj)},
  };
  manifest.runtimes = {{"llama-test", ModelManifest::thisPlatform(), "cpu", secure_.url("/rt.tar.gz"),
                        std::nullopt, static_cast<std::int64_t>(runtime.size()), shaOf(runtime)}};
  secure_.script("/model.gguf", {Reply::file(model)});
  if (stallProjector) {
    // The first request for the projector stops after 500 bytes; the second serves the whole file.
    secure_.script("/mmproj.gguf", {Reply::stall(mmproj, 500), Reply::file(mmproj)});
  } else {
    secure_.script("/mmproj.gguf", {Reply::file(mmproj)});
  }
  secure_.script("/rt.tar.gz", {Reply::file(runtime)});
  secure_.script("/manifest.json", {Reply::file(manifest.toJson())});
  ::setenv("QUORVEL_MANIFEST_URL", secure_.url("/manifest.json").c_str(), 1);
}

// Undoes the constructor: the manifest variable is unset and the saved network settings come back.
LocalReader::~LocalReader() {
  ::unsetenv("QUORVEL_MANIFEST_URL");
  DeliveryNetwork::setSettings(network_);
}

}  // namespace quorvel::testing
