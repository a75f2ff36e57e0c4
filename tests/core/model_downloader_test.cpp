/*
 * Tests the downloader that fetches a handwriting model pack and an inference runtime named in a
 * manifest, unpacks the runtime, checks space and digests, and installs settings into the
 * handwriting engine. The Downloader fixture serves the manifest from one local HTTPS server and
 * the files from another, trusts both certificates, and injects a clock, a sleeper and a
 * free-space probe so that waits, rates and space checks are set by each test. Every run
 * republishes the current manifest_, so a test changes manifest_ or the scripted replies before
 * calling run(). Free-standing tests cover finding a server on PATH, the size counters, and the
 * text and fraction helpers.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vips/vips8>

#include "core/failure.h"
#include "core/handwriting_engine.h"
#include "core/image_tools.h"
#include "core/model_delivery.h"
#include "core/paths.h"
#include "http_test_server.h"
#include "test_support.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::HttpTestServer;
using testing::readFile;
using testing::Reply;
using testing::TempDir;
using testing::writeFile;

// One gibibyte, 2^30 bytes, the free-space margin the space tests add to what is still missing.
constexpr std::int64_t kGiB = 1073741824;

// Content that depends only on n and seed, repeating seed through seed+6, so digests computed here
// match what the servers send.
std::string bytes(std::size_t n, char seed) {
  std::string s;
  // i % 7 keeps the offset small, so the added char stays within a short run of values after seed.
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(seed + i % 7);
  return s;
}

// sha256sum prints the hex digest followed by the file name, so the first 64 characters are the
// digest alone.
std::string sha256(const std::string& path) {
  return Shell::run("/usr/bin/sha256sum", {path}).substr(0, 64);
}

// The runtime archive: the stand-in server as bin/llama-server, with a library beside it.
struct Archive {
  // The whole .tar.gz as served for /rt.tar.gz.
  std::string bytes;
  // Digest of those bytes, written into the manifest entry so the download passes its check.
  std::string sha;
};

// Built once per process by the static local, so every test serves the same archive bytes and
// digest.
const Archive& runtimeArchive() {
  // The archive holds llama-test/bin/llama-server and libggml.so; the install test expects both to
  // land directly in runtimeDir()/llama-test, without the bin level.
  static const Archive archive = [] {
    TempDir dir;
    std::string bin = dir.file("llama-test/bin");
    fs::create_directories(bin);
    fs::copy_file(std::string(QUORVEL_TOOLS_DIR) + "/fake-llama-server", bin + "/llama-server");
    writeFile(bin + "/libggml.so", "library");
    // -C makes llama-test the top folder inside the archive rather than the temp path.
    Shell::run("/usr/bin/tar", {"-czf", dir.file("rt.tar.gz"), "-C", dir.path(), "llama-test"});
    // Read before dir goes out of scope, since TempDir's files are not needed after this.
    return Archive{readFile(dir.file("rt.tar.gz")), sha256(dir.file("rt.tar.gz"))};
  }();
  return archive;
}

// Sets an environment variable for one scope and restores it after, so tests that touch PATH or
// the manifest URL don't leak into later tests.
class ScopedEnv {
 public:
  // The previous value is saved before setenv overwrites it.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was unset before is unset again rather than left as an empty string.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Kept as a pointer, so the string passed in must outlive the object; every use here passes a
  // literal.
  const char* name_;
  // Empty when the variable did not exist before.
  std::optional<std::string> old_;
};

// Members are built in declaration order: other_ exists before manifestUrl_ reads its URL, and
// engine_ and the hook state exist before downloader_ is built.
class Downloader : public ::testing::Test {
 protected:
  // network_ holds the settings in force before the test, so the destructor can put them back.
  Downloader() {
    network_ = DeliveryNetwork::settings();
    // Both hosts' certificates are trusted.
    writeFile(bundle_.file("trusted.pem"),
              readFile(secure_.certificateFile()) + readFile(other_.certificateFile()));
    // Only the CA bundle changes; every other network setting stays as it was.
    DeliveryNetwork::Settings trusted = network_;
    trusted.extraCaBundle = bundle_.file("trusted.pem");
    DeliveryNetwork::setSettings(trusted);
    // Digests are taken from the same bytes the servers are scripted to send.
    modelSha_ = shaOf(model_);
    mmprojSha_ = shaOf(mmproj_);
    manifest_.revision = "test-7";
    manifest_.handwriting.id = "test-pack";
    // Each entry gives a role, file name, primary URL, mirrors (none yet), size and digest; tests
    // change mirrors or size through files[0] and files[1].
    manifest_.handwriting.files = {
        {"model", "model.gguf", secure_.url("/model.gguf"), std::nullopt,
         static_cast<std::int64_t>(model_.size()), modelSha_},
        {"mmproj", "mmproj.gguf", secure_.url("/mmproj.gguf"), std::nullopt,
         static_cast<std::int64_t>(mmproj_.size()), mmprojSha_},
    };
    // Only the second entry matches ModelManifest::thisPlatform(), so it is the one fetched and
    // the one tests edit as runtimes[1]; nothing is scripted for /mac.tar.gz.
    manifest_.runtimes = {{"llama-mac", "macos-arm64", "metal", secure_.url("/mac.tar.gz"),
                           std::nullopt, 10, std::string(64, 'a')},
                          {"llama-test", ModelManifest::thisPlatform(), "cpu",
                           secure_.url("/rt.tar.gz"), std::nullopt,
                           static_cast<std::int64_t>(runtimeArchive().bytes.size()),
                           runtimeArchive().sha}};
    // Default replies; tests script the same path again to change the answer.
    secure_.script("/model.gguf", {Reply::file(model_)});
    secure_.script("/mmproj.gguf", {Reply::file(mmproj_)});
    secure_.script("/rt.tar.gz", {Reply::file(runtimeArchive().bytes)});
  }
  // Restores the network settings replaced in the constructor.
  ~Downloader() override { DeliveryNetwork::setSettings(network_); }

  // Writes contents to a temporary file because sha256() only hashes files.
  std::string shaOf(const std::string& contents) {
    TempDir dir;
    writeFile(dir.file("f"), contents);
    return sha256(dir.file("f"));
  }

  // The clock advances by clockStep_ at each read, so with the default step of 0 the clock never
  // moves and no rate can be computed.
  ModelDownloader::Hooks hooks() {
    return {[this] { return clock_ += clockStep_; },
            [this](double seconds, std::stop_token stop) {
              sleeps_.push_back(seconds);
              if (stop.stop_requested()) throw Cancelled();
            },
            [this](const std::string&) { return freeSpace_; }};
  }

  // Publishes the manifest and runs the downloader, keeping every report.
  void run(const std::function<void(const DownloadProgress&)>& also = {}, std::stop_token stop = {}) {
    other_.script("/manifest.json", {Reply::file(manifest_.toJson())});
    // Cleared so reported() and reports_.back() see only this run.
    reports_.clear();
    downloader_.run(
        [&](const DownloadProgress& p) {
          reports_.push_back(p);
          if (also) also(p);
        },
        stop);
  }

  // Returns the failure's message, or records a test failure and returns an empty string when the
  // run succeeds.
  std::string failureOfRun() {
    try {
      run();
    } catch (const Failure& f) {
      return f.message();
    }
    ADD_FAILURE() << "the run did not fail";
    return "";
  }

  // Matches whole messages only, not prefixes.
  bool reported(const std::string& message) const {
    for (const DownloadProgress& p : reports_)
      if (p.message == message) return true;
    return false;
  }

  // Sum of the two model files, without the runtime archive.
  std::int64_t modelBytes() const { return static_cast<std::int64_t>(model_.size() + mmproj_.size()); }
  std::string packDir() const { return QuorvelPaths::modelDir() + "/test-pack"; }
  // The runtime's server path is the folder named after the runtime id with llama-server directly
  // inside it.
  std::string serverPath() const { return QuorvelPaths::runtimeDir() + "/llama-test/llama-server"; }

  // Gives each test its own data root, so model and runtime folders start empty.
  testing::ScopedDataRoot root_;
  TempDir bundle_;
  HttpTestServer secure_{HttpTestServer::Scheme::https};
  HttpTestServer other_{HttpTestServer::Scheme::https};  // the manifest's host and the mirrors
  // Points the downloader at the manifest on other_ for the life of the fixture.
  ScopedEnv manifestUrl_{"QUORVEL_MANIFEST_URL", other_.url("/manifest.json")};
  DeliveryNetwork::Settings network_;
  // Both files are well under 1 MB, so progress text shows their sizes as 0 MB.
  std::string model_ = bytes(30000, 'm');
  std::string mmproj_ = bytes(15000, 'p');
  std::string modelSha_, mmprojSha_;
  ModelManifest manifest_;
  // Start value of the injected clock in microseconds; the install stamp is compared against it in
  // whole seconds.
  TimePoint clock_ = 1'800'000'000'000'000;
  TimePoint clockStep_ = 0;
  std::vector<double> sleeps_;
  // Plenty by default; space tests lower it or set it to nullopt for an unknown free space.
  std::optional<std::int64_t> freeSpace_ = 100 * kGiB;
  std::vector<DownloadProgress> reports_;
  HandwritingEngine engine_{HandwritingSettings{}};
  // Built last, after every member its hooks read.
  ModelDownloader downloader_{engine_, hooks()};
};

// Draws a 1000 by 800 white RGB image with one 400 by 30 black bar at x 200, y 300 and saves it as
// a PNG in dir.
std::string page(const TempDir& dir) {
  EXPECT_TRUE(ImageTools::ensureStarted());
  // black() gives zeros; adding 255 turns every band white, and the cast back to 8 bits keeps it
  // an ordinary image.
  vips::VImage img = vips::VImage::black(1000, 800, vips::VImage::option()->set("bands", 3)) + 255;
  img = img.cast(VIPS_FORMAT_UCHAR);
  img.draw_rect({0, 0, 0}, 200, 300, 400, 30, vips::VImage::option()->set("fill", true));
  std::string path = dir.file("page.png");
  img.write_to_file(path.c_str());
  return path;
}

TEST_F(Downloader, InstallsFromALocalManifestAndTheReaderThenReadsAPage) {
  // Reader tuning from the manifest must come through into the installed settings.
  manifest_.handwriting.maxSqueeze = 1.5;
  manifest_.handwriting.tileHeight = 700;
  // With each read 3 s apart, rates and estimates become nonzero.
  clockStep_ = 3'000'000;  // every look at the clock is 3 s later
  run();

  ASSERT_FALSE(reports_.empty());
  // The first report has a total of 1 so its fraction is defined before sizes are known.
  EXPECT_EQ(reports_.front(), (DownloadProgress{0, 1, "Checking what to download…", 0}));
  // A fresh install counts both model files and the runtime archive.
  std::int64_t total = modelBytes() + static_cast<std::int64_t>(runtimeArchive().bytes.size());
  EXPECT_TRUE(reported("Unpacking…"));
  EXPECT_EQ(reports_.back(), (DownloadProgress{total, total, "Handwriting reader is ready", 0}));
  bool sawRate = false;
  for (const DownloadProgress& p : reports_) {
    if (!p.message.starts_with("language model · ")) continue;
    // The whole download is under 1 MB, so gb() gives 0 MB for both done and total.
    EXPECT_TRUE(p.message.starts_with("language model · 0 MB of " + ModelDownloader::gb(total) + " · "))
        << p.message;
    EXPECT_GT(p.etaSeconds, 0) << p.message;
    EXPECT_TRUE(p.message.ends_with(" MB/s")) << p.message;
    sawRate = true;
  }
  EXPECT_TRUE(sawRate);
  // The manifest came from the local server, not the built-in copy.
  EXPECT_EQ(ManifestClient::lastSource(), "127.0.0.1");

  HandwritingSettings s = engine_.settings();
  EXPECT_EQ(s.serverPath, serverPath());
  EXPECT_EQ(s.modelPath, packDir() + "/model.gguf");
  EXPECT_EQ(s.mmprojPath, packDir() + "/mmproj.gguf");
  EXPECT_EQ(s.maxSqueeze, 1.5);
  EXPECT_EQ(s.tileHeight, 700);
  // overlap is not set in the manifest, yet the installed settings carry 200.
  EXPECT_EQ(s.overlap, 200);
  // What the engine holds must equal what is saved on disk.
  EXPECT_EQ(HandwritingSettings::load(), s);
  EXPECT_TRUE(engine_.isAvailable());
  EXPECT_EQ(readFile(packDir() + "/model.gguf"), model_);
  EXPECT_EQ(readFile(QuorvelPaths::runtimeDir() + "/llama-test/libggml.so"), "library");
  // Neither the downloaded archive nor the unpacking folder is left behind.
  EXPECT_FALSE(fs::exists(QuorvelPaths::runtimeDir() + "/llama-test.tar.gz"));
  EXPECT_FALSE(fs::exists(QuorvelPaths::runtimeDir() + "/llama-test.unpacking"));
  EXPECT_EQ(ModelDownloader::partialBytes(), 0);

  nlohmann::json installed = nlohmann::json::parse(readFile(ModelDownloader::installedFile()));
  EXPECT_EQ(installed["revision"], "test-7");
  EXPECT_EQ(installed["packId"], "test-pack");
  EXPECT_EQ(installed["runtimeId"], "llama-test");
  EXPECT_EQ(installed["serverPath"], serverPath());
  EXPECT_EQ(installed["mmprojPath"], packDir() + "/mmproj.gguf");
  // The install stamp must match the injected clock to the second, proving the downloader takes
  // its time from the hook.
  EXPECT_EQ(Stamp::date(installed["installed"].get<std::string>()) / 1'000'000, clock_ / 1'000'000);

  TempDir scans;
  OcrResult result = engine_.readPage(page(scans));
  EXPECT_FALSE(result.error) << result.error.value_or("");
  std::string read;
  for (const std::string& line : result.lines) read += line + "\n";
  // A successful read of the page proves the installed server path, model and projector work
  // together.
  EXPECT_NE(read.find("fake reply"), std::string::npos) << read;
  // Stops the server the page read started, so it does not outlive the test.
  engine_.server().stopNow();
}

TEST_F(Downloader, ASecondRunFetchesNothingAndWritesTheSettingsAgain) {
  run();
  // Requests to the file server are counted so the second run can be shown to add none.
  std::size_t requestsBefore = secure_.requests().size();
  // Deleting the settings file shows the second run rewrites it even though no file is fetched.
  fs::remove(HandwritingSettings::filePath());
  run();
  EXPECT_EQ(secure_.requests().size(), requestsBefore);
  EXPECT_FALSE(reported("Unpacking…"));
  // The final total counts the model files but not the runtime archive, which is already unpacked.
  EXPECT_EQ(reports_.back(),
            (DownloadProgress{modelBytes(), modelBytes(), "Handwriting reader is ready", 0}));
  EXPECT_EQ(HandwritingSettings::load().serverPath, serverPath());
}

TEST_F(Downloader, ResumesAfterAnInterruptionWithOnlyTheMissingBytes) {
  // A leftover partial holding the first 1000 bytes.
  writeFile(packDir() + "/model.gguf.partial", model_.substr(0, 1000));
  // The first answer sends 9000 bytes and closes, leaving 1000 + 9000 = 10000 on disk; the second
  // answer is complete.
  secure_.script("/model.gguf", {Reply::closeAfter(model_, 9000), Reply::file(model_)});
  run();
  std::vector<testing::RecordedRequest> seen = secure_.requests("/model.gguf");
  ASSERT_EQ(seen.size(), 2u);
  // Each request asks only for the bytes after what the partial already holds.
  EXPECT_EQ(seen[0].header("range"), "bytes=1000-");
  EXPECT_EQ(seen[1].header("range"), "bytes=10000-");
  // One failed attempt gives one wait of 2 s before the retry.
  EXPECT_EQ(sleeps_, std::vector<double>{2});
  EXPECT_EQ(readFile(packDir() + "/model.gguf"), model_);
  EXPECT_EQ(seen[0].header("user-agent"), "QuorvelInk/1.0 (+https://quorvel.ink)");
  // The clock never moved: no rate and no estimate.
  for (const DownloadProgress& p : reports_) {
    EXPECT_EQ(p.message.find("MB/s"), std::string::npos) << p.message;
    EXPECT_EQ(p.etaSeconds, 0);
  }
}

// One changed byte makes the digest fail; the second mismatch ends the attempts at this address.
TEST_F(Downloader, AWrongDigestIsRetriedOnceThenReported) {
  std::string wrong = model_;
  wrong[100] = '!';
  secure_.script("/model.gguf", {Reply::file(wrong)});
  EXPECT_EQ(failureOfRun(),
            "Couldn't download the handwriting reader (its language model): The file didn't match its checksum, "
            "so it was thrown away.");
  EXPECT_EQ(secure_.requests("/model.gguf").size(), 2u);
  // Two attempts but one wait: the wait comes after the first mismatch only.
  EXPECT_EQ(sleeps_, std::vector<double>{2});
  EXPECT_FALSE(fs::exists(packDir() + "/model.gguf.partial"));
  EXPECT_FALSE(fs::exists(packDir() + "/model.gguf"));
  // A failed download installs no settings.
  EXPECT_FALSE(engine_.settings().serverPath);
}

// Waits come after each failed attempt: the model's four 404s give 2, 8, 18, 30, then its mirror
// succeeds. The projector's first mismatch waits 2, the second moves on, then /none fails four
// times with 2, 8, 18, 30 before the working mirror.
TEST_F(Downloader, MirrorsAreTriedAfterThePrimaryFails) {
  // The model's primary always answers 404: four attempts with growing waits.
  secure_.script("/model.gguf", {Reply::withStatus(404)});
  other_.script("/mirror/model.gguf", {Reply::file(model_)});
  manifest_.handwriting.files[0].mirrors = {other_.url("/mirror/model.gguf")};
  // The projector's primary serves bad bytes: the second mismatch moves on at once.
  std::string wrong = mmproj_;
  wrong[0] = '!';
  secure_.script("/mmproj.gguf", {Reply::file(wrong)});
  other_.script("/mirror/mmproj.gguf", {Reply::file(mmproj_)});
  manifest_.handwriting.files[1].mirrors = {other_.url("/none"), other_.url("/mirror/mmproj.gguf")};
  // The runtime's primary still works, so this mirror is never asked; all four /none requests come
  // from the projector.
  manifest_.runtimes[1].mirrors = {other_.url("/none")};
  other_.script("/none", {Reply::withStatus(500)});
  run();
  EXPECT_EQ(secure_.requests("/model.gguf").size(), 4u);
  EXPECT_EQ(other_.requests("/mirror/model.gguf").size(), 1u);
  EXPECT_EQ(secure_.requests("/mmproj.gguf").size(), 2u);
  EXPECT_EQ(other_.requests("/none").size(), 4u);
  EXPECT_EQ(sleeps_, (std::vector<double>{2, 8, 18, 30, 2, 2, 8, 18, 30}));
  EXPECT_TRUE(engine_.isAvailable());
}

// Each case makes the projector's only address fail four times; the message names the last error.
TEST_F(Downloader, EveryAddressFailingReportsTheLastError) {
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  };
  std::vector<Case> cases = {
      {"status", Reply::withStatus(404),
       "Couldn't download the handwriting reader (its image reader): The server answered 404."},
      // Shorter than the manifest says: the resumed request is refused, restarted, still short.
      {"shortFile", Reply::file(mmproj_.substr(0, 2000)),
       "Couldn't download the handwriting reader (its image reader): The connection closed early."},
      // Longer than the manifest says: stopped there, not written whole and thrown away.
      {"longFile", Reply::file(mmproj_ + bytes(300000, 'x')),
       "Couldn't download the handwriting reader (its image reader): The server sent more than the file's size, so the "
       "download was stopped."},
  };
  for (const Case& c : cases) {
    // Cleared per case so the four waits are checked per case.
    sleeps_.clear();
    secure_.script("/mmproj.gguf", {c.reply});
    EXPECT_EQ(failureOfRun(), c.want) << c.name;
    EXPECT_EQ(sleeps_, (std::vector<double>{2, 8, 18, 30})) << c.name;
    // Whatever fails, the partial never grows past the manifest's size.
    EXPECT_LE(ModelDownloader::size(packDir() + "/mmproj.gguf.partial"),
              static_cast<std::int64_t>(mmproj_.size()))
        << c.name;
  }
}

TEST_F(Downloader, WithoutAProgramForThisPlatformNothingIsFetched) {
  // No llama-server anywhere on PATH either.
  TempDir emptyBin;
  // PATH is an empty folder, so no system llama-server can be used instead.
  ScopedEnv path("PATH", emptyBin.path());
  // Removes the only runtime entry for this platform.
  manifest_.runtimes.pop_back();
  const std::string noServer =
      "There's no handwriting reader for this kind of computer yet. To get one, run "
      "scripts/install-reader.sh from Quorvel Ink's source folder: it builds llama-server and "
      "puts it in ~/.local/bin, which is on PATH from your next login.";
  EXPECT_EQ(failureOfRun(), noServer);
  // The built-in manifest, used when the fetched one is unusable, has none either.
  manifest_.format = 2;
  EXPECT_EQ(failureOfRun(), noServer);
  EXPECT_EQ(ManifestClient::lastSource(), "built in");
  // The check happens before any file is fetched.
  EXPECT_TRUE(secure_.requests().empty());
}

// Lookup walks PATH in order and takes the first entry holding an executable regular file named
// llama-server.
TEST(SystemServer, IsTheFirstExecutableOnAnAbsolutePathEntry) {
  TempDir dir;
  const std::string program = std::string(QUORVEL_TOOLS_DIR) + "/fake-llama-server";
  for (const char* folder : {"a", "b", "c", "rel"}) fs::create_directories(dir.file(folder));
  fs::copy_file(program, dir.file("b/llama-server"));
  fs::copy_file(program, dir.file("c/llama-server"));
  fs::copy_file(program, dir.file("rel/llama-server"));
  writeFile(dir.file("a/llama-server"), "not executable");  // a plain file is passed over
  fs::create_directories(dir.file("d/llama-server"));         // and so is a folder of that name
  struct Case {
    std::string path;
    std::optional<std::string> want;
  };
  // Cases: a's plain file is skipped for b; d's folder and the empty entry are skipped and c's
  // trailing slash does not end up in the result; a and d hold nothing usable; an empty PATH finds
  // nothing.
  const std::vector<Case> cases = {
      {dir.file("a") + ":" + dir.file("b") + ":" + dir.file("c"), dir.file("b/llama-server")},
      {dir.file("d") + "::" + dir.file("c") + "/", dir.file("c/llama-server")},
      {dir.file("a") + ":" + dir.file("d"), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(ModelDownloader::systemServer(), c.want) << c.path;
  }
  // A relative entry would depend on the folder the program was started in.
  const fs::path here = fs::current_path();
  fs::current_path(dir.path());
  {
    // Both entries would find rel/llama-server or ./llama-server from this folder, yet neither
    // counts because neither is absolute.
    ScopedEnv relative("PATH", "rel:.");
    EXPECT_EQ(ModelDownloader::systemServer(), std::nullopt);
  }
  fs::current_path(here);
}

// canGetServer() is true when a server is on PATH or a manifest URL is chosen, since the built-in
// manifest alone offers no runtime.
TEST(SystemServer, ADownloadCanGetAServerFromPathOrAChosenManifestOnly) {
  // The built-in manifest has no build of the server for this platform.
  ASSERT_FALSE(ManifestClient::builtIn().runtimeForThisPlatform());
  TempDir withServer, without;
  fs::copy_file(std::string(QUORVEL_TOOLS_DIR) + "/fake-llama-server", withServer.file("llama-server"));
  struct Case {
    std::string path;
    std::string manifestUrl;
    bool want;
  };
  const std::vector<Case> cases = {
      {without.path(), "", false},
      {without.path() + ":" + withServer.path(), "", true},
      {without.path(), "https://example.org/manifest.json", true},
  };
  for (const Case& c : cases) {
    ScopedEnv path("PATH", c.path);
    ScopedEnv url("QUORVEL_MANIFEST_URL", c.manifestUrl);
    EXPECT_EQ(ModelDownloader::canGetServer(), c.want) << c.path << " " << c.manifestUrl;
  }
}

TEST_F(Downloader, WithoutAProgramForThisPlatformTheSystemServerIsUsed) {
  TempDir bin;
  const std::string system = bin.file("llama-server");
  fs::copy_file(std::string(QUORVEL_TOOLS_DIR) + "/fake-llama-server", system);
  // tar and gzip are still found, after the folder holding the server.
  ScopedEnv path("PATH", "/nonexistent:" + bin.path() + ":/usr/bin:/bin");
  manifest_.runtimes.pop_back();
  run();

  EXPECT_TRUE(secure_.requests("/rt.tar.gz").empty());
  EXPECT_FALSE(reported("Unpacking…"));
  EXPECT_EQ(reports_.back(), (DownloadProgress{modelBytes(), modelBytes(), "Handwriting reader is ready", 0}));
  EXPECT_EQ(engine_.settings().serverPath, system);
  EXPECT_EQ(engine_.settings().modelPath, packDir() + "/model.gguf");
  EXPECT_TRUE(engine_.isAvailable());
  nlohmann::json installed = nlohmann::json::parse(readFile(ModelDownloader::installedFile()));
  EXPECT_EQ(installed["runtimeId"], "system");
  EXPECT_EQ(installed["serverPath"], system);
  // Nothing is downloaded or unpacked into the runtime folder when the system server is used.
  EXPECT_TRUE(fs::is_empty(QuorvelPaths::runtimeDir()));

  // Removing the reader takes the model files and leaves the system's program alone.
  downloader_.remove();
  EXPECT_TRUE(fs::exists(system));
  EXPECT_FALSE(fs::exists(packDir()));
  EXPECT_FALSE(engine_.settings().serverPath);

  // A manifest that has a build for this platform is still preferred.
  manifest_.runtimes.push_back({"llama-test", ModelManifest::thisPlatform(), "cpu", secure_.url("/rt.tar.gz"),
                                std::nullopt, static_cast<std::int64_t>(runtimeArchive().bytes.size()),
                                runtimeArchive().sha});
  // With the runtime entry back, the runtime is downloaded and its server replaces the system one.
  run();
  EXPECT_EQ(secure_.requests("/rt.tar.gz").size(), 1u);
  EXPECT_EQ(engine_.settings().serverPath, serverPath());
}

// Needed is what is missing plus 1 GiB: here 15000 - 5000 bytes of projector plus the whole
// archive, since the model is complete.
TEST_F(Downloader, FreeSpaceCountsWhatIsStillMissingPlusAMargin) {
  std::int64_t archive = static_cast<std::int64_t>(runtimeArchive().bytes.size());
  // The model is on disk already and the projector half done: the rest is needed.
  writeFile(packDir() + "/model.gguf", model_);
  writeFile(packDir() + "/mmproj.gguf.partial", mmproj_.substr(0, 5000));
  std::int64_t need = static_cast<std::int64_t>(mmproj_.size()) - 5000 + archive;
  // One byte short of need + 1 GiB fails; both sizes still round to 1.0 GB in the message.
  freeSpace_ = kGiB + need - 1;
  EXPECT_EQ(failureOfRun(),
            "Not enough free space: the handwriting reader needs about 1.0 GB and this computer "
            "has 1.0 GB free.");
  // The space check comes before any request.
  EXPECT_TRUE(secure_.requests().empty());
  // Exactly need + 1 GiB is enough.
  freeSpace_ = kGiB + need;
  run();
  EXPECT_TRUE(engine_.isAvailable());
}

TEST_F(Downloader, APartialLongerThanItsFileCountsInFullAndStartsAgain) {
  std::int64_t archive = static_cast<std::int64_t>(runtimeArchive().bytes.size());
  // A partial twice the model's size counts as nothing downloaded, so the full model is needed
  // again.
  writeFile(packDir() + "/model.gguf.partial", model_ + model_);
  std::int64_t need = modelBytes() + archive;
  freeSpace_ = kGiB + need - 1;
  EXPECT_NE(failureOfRun().find("Not enough free space"), std::string::npos);
  freeSpace_ = kGiB + need;
  run();
  ASSERT_EQ(secure_.requests("/model.gguf").size(), 1u);
  // With no range header the model is fetched from the start.
  EXPECT_FALSE(secure_.requests("/model.gguf")[0].header("range"));
  EXPECT_EQ(readFile(packDir() + "/model.gguf"), model_);
}

TEST_F(Downloader, FreeSpaceMessagesNameTheRequirementWithTheMargin) {
  // 2 GiB still needed on 2.5 GiB.
  manifest_.handwriting.files[0].size =
      2 * kGiB - static_cast<std::int64_t>(mmproj_.size() + runtimeArchive().bytes.size());
  freeSpace_ = 5 * kGiB / 2;
  EXPECT_EQ(failureOfRun(),
            "Not enough free space: the handwriting reader needs about 3.0 GB and this computer "
            "has 2.5 GB free.");
  // Nothing needed at all still asks for the margin.
  manifest_.handwriting.files[0].size = static_cast<std::int64_t>(model_.size());
  run();
  // Once everything is installed only the margin is needed, and 512 MiB is below it; sizes under 1
  // GiB are shown in MB.
  freeSpace_ = 512 * 1048576;
  EXPECT_EQ(failureOfRun(),
            "Not enough free space: the handwriting reader needs about 1.0 GB and this computer "
            "has 512 MB free.");
  // An unknown free space is no reason to stop.
  freeSpace_ = std::nullopt;
  // An unknown free space skips the check rather than failing.
  run();
}

TEST_F(Downloader, AProgramFolderWithoutTheServerIsUnpackedAgainFromTheArchive) {
  run();
  // The runtime folder stays but loses its server, which must trigger a fresh unpack.
  fs::remove(serverPath());
  // An archive already at this path is unpacked without downloading again.
  writeFile(QuorvelPaths::runtimeDir() + "/llama-test.tar.gz", runtimeArchive().bytes);
  std::size_t before = secure_.requests("/rt.tar.gz").size();
  run();
  EXPECT_EQ(secure_.requests("/rt.tar.gz").size(), before);
  EXPECT_TRUE(reported("Unpacking…"));
  // The unpacked server must be executable, not merely present.
  EXPECT_EQ(::access(serverPath().c_str(), X_OK), 0);
}

TEST_F(Downloader, AnArchiveWithoutTheServerFails) {
  TempDir dir;
  writeFile(dir.file("other/readme.txt"), "no server here");
  Shell::run("/usr/bin/tar", {"-czf", dir.file("bad.tar.gz"), "-C", dir.path(), "other"});
  std::string bad = readFile(dir.file("bad.tar.gz"));
  secure_.script("/rt.tar.gz", {Reply::file(bad)});
  // Size and digest are made to match, so the failure comes from the archive's contents, not the
  // download check.
  manifest_.runtimes[1].size = static_cast<std::int64_t>(bad.size());
  manifest_.runtimes[1].sha256 = sha256(dir.file("bad.tar.gz"));
  EXPECT_EQ(failureOfRun(), "The downloaded program files don't contain llama-server.");
  EXPECT_FALSE(engine_.settings().serverPath);

  // Bytes that pass the size and digest checks but are not gzip make tar itself fail.
  secure_.script("/rt.tar.gz", {Reply::file("not gzip")});
  manifest_.runtimes[1].size = 8;
  manifest_.runtimes[1].sha256 = shaOf("not gzip");
  EXPECT_TRUE(failureOfRun().starts_with("tar failed: "));
}

TEST_F(Downloader, StoppingBeforeTheInstallLeavesTheSettingsAlone) {
  std::stop_source stop;
  // Stopping at the unpack step, after all downloads, must leave no settings and no install
  // record.
  EXPECT_THROW(run([&](const DownloadProgress& p) {
                 if (p.message == "Unpacking…") stop.request_stop();
               },
                   stop.get_token()),
               Cancelled);
  EXPECT_FALSE(engine_.settings().serverPath);
  EXPECT_FALSE(fs::exists(ModelDownloader::installedFile()));
}

TEST_F(Downloader, StoppingWhileTheLastFileIsCheckedKeepsItPartial) {
  std::stop_source stop;
  std::int64_t archive = static_cast<std::int64_t>(runtimeArchive().bytes.size());
  EXPECT_THROW(run([&](const DownloadProgress& p) {
                 // This report is the one where every byte, archive included, has arrived.
                 if (p.message.starts_with("program files") && p.doneBytes == modelBytes() + archive)
                   stop.request_stop();
               },
                   stop.get_token()),
               Cancelled);
  // A file stopped during its check keeps its .partial name and is not promoted to the final name.
  EXPECT_TRUE(fs::exists(QuorvelPaths::runtimeDir() + "/llama-test.tar.gz.partial"));
  EXPECT_FALSE(fs::exists(QuorvelPaths::runtimeDir() + "/llama-test.tar.gz"));
  // The full archive now counts as partial bytes.
  EXPECT_EQ(ModelDownloader::partialBytes(), archive);
}

TEST_F(Downloader, RemovingTheReaderDuringARunNeverLeavesSettingsPointingAtDeletedFiles) {
  EXPECT_THROW(run([&](const DownloadProgress& p) {
                 // remove() called from inside the progress callback makes the run end with
                 // Cancelled.
                 if (p.message == "Unpacking…") downloader_.remove();
               }),
               Cancelled);
  EXPECT_FALSE(engine_.settings().serverPath);
  // The saved settings on disk hold no model path either.
  EXPECT_FALSE(HandwritingSettings::load().modelPath);
}

TEST_F(Downloader, CancellingDuringTheWaitBetweenAttemptsEndsAtOnce) {
  // The real sleeper: the first wait would be 2 s.
  ModelDownloader real(engine_, {[] { return nowMicros(); }, {}, [](const std::string&) {
                                   return std::optional<std::int64_t>();
                                 }});
  // The connection closes after 700 bytes, so the first 2 s wait begins.
  secure_.script("/model.gguf", {Reply::closeAfter(model_, 700)});
  other_.script("/manifest.json", {Reply::file(manifest_.toJson())});
  std::stop_source stop;
  std::chrono::steady_clock::time_point stopped;
  std::thread canceller([&] {
    // Polls until the first request arrives, then waits 300 ms so the stop lands inside the wait.
    while (secure_.requests("/model.gguf").empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stopped = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  EXPECT_THROW(real.run({}, stop.get_token()), Cancelled);
  auto ended = std::chrono::steady_clock::now();
  canceller.join();
  // Ending within 500 ms of the stop, well before the 2 s wait is over, shows the wait is
  // interrupted.
  EXPECT_LT(ended - stopped, std::chrono::milliseconds(500));
  // The 700 bytes received are kept for a later resume.
  EXPECT_EQ(readFile(packDir() + "/model.gguf.partial"), model_.substr(0, 700));
}

TEST_F(Downloader, RemoveTakesEverythingAndKeepsTheOtherSettings) {
  manifest_.handwriting.tileHeight = 640;
  run();
  TempDir scans;
  // Reading a page starts the server, so remove() has to stop it.
  engine_.readPage(page(scans));
  writeFile(QuorvelPaths::runtimeDir() + "/other.tar.gz.partial", "12345");
  writeFile(QuorvelPaths::modelDir() + "/download.paused", "");
  // Only .partial files count: 5 bytes, not the paused marker.
  EXPECT_EQ(ModelDownloader::partialBytes(), 5);

  downloader_.remove();
  EXPECT_FALSE(engine_.server().isRunning());
  EXPECT_TRUE(fs::is_empty(QuorvelPaths::modelDir()));
  EXPECT_TRUE(fs::is_empty(QuorvelPaths::runtimeDir()));
  HandwritingSettings s = HandwritingSettings::load();
  EXPECT_FALSE(s.serverPath || s.modelPath || s.mmprojPath);
  // Removal clears only the three paths; tileHeight from the install stays.
  EXPECT_EQ(s.tileHeight, 640);
  EXPECT_EQ(engine_.settings(), s);
  EXPECT_FALSE(engine_.isAvailable());
  EXPECT_EQ(ModelDownloader::partialBytes(), 0);
}

// Counts only .partial files under the model and runtime folders, at any depth: 3 + 7 = 10.
TEST(ModelDownloaderSizes, PartialBytesSumsNestedPartialFilesAndIsZeroWithoutFolders) {
  testing::ScopedDataRoot root;
  fs::remove_all(QuorvelPaths::modelDir());
  fs::remove_all(QuorvelPaths::runtimeDir());
  // Missing folders give 0, not an error.
  EXPECT_EQ(ModelDownloader::partialBytes(), 0);
  writeFile(QuorvelPaths::modelDir() + "/pack/a.gguf.partial", "123");
  writeFile(QuorvelPaths::modelDir() + "/pack/b.gguf", "not counted");
  writeFile(QuorvelPaths::runtimeDir() + "/rt.tar.gz.partial", "1234567");
  writeFile(QuorvelPaths::dataRoot() + "/elsewhere.partial", "not counted");
  EXPECT_EQ(ModelDownloader::partialBytes(), 10);
}

// Counts every file under the model and runtime folders, partials included: 10 + 3 + 2 + 5 = 20.
TEST(ModelDownloaderSizes, InstalledBytesSumsEveryFileThatRemovalTakes) {
  testing::ScopedDataRoot root;
  fs::remove_all(QuorvelPaths::modelDir());
  fs::remove_all(QuorvelPaths::runtimeDir());
  EXPECT_EQ(ModelDownloader::installedBytes(), 0);
  writeFile(QuorvelPaths::modelDir() + "/pack/model.gguf", "1234567890");
  writeFile(QuorvelPaths::modelDir() + "/pack/mmproj.gguf.partial", "123");
  writeFile(QuorvelPaths::modelDir() + "/installed.json", "{}");
  writeFile(QuorvelPaths::runtimeDir() + "/rt/bin/llama-server", "12345");
  writeFile(QuorvelPaths::dataRoot() + "/elsewhere.gguf", "not counted");
  // A link is removed, not the file it names.
  fs::create_symlink(QuorvelPaths::dataRoot() + "/elsewhere.gguf",
                     QuorvelPaths::runtimeDir() + "/rt/bin/libbig.so");
  // The link adds nothing, and the file outside both folders is not counted.
  EXPECT_EQ(ModelDownloader::installedBytes(), 20);
}

// Below 1 GiB the text is whole megabytes; from 1 GiB it is gigabytes with one decimal.
TEST(ModelDownloaderSizes, GbShowsMegabytesBelowOneGibibyte) {
  struct Case {
    std::int64_t bytes;
    const char* text;
  };
  // 1073741823 is one byte under 1 GiB, so it still shows in MB and rounds to 1024 MB.
  for (const Case& c : {Case{0, "0 MB"}, Case{1048576 * 812LL, "812 MB"},
                        Case{1073741823, "1024 MB"}, Case{1073741824, "1.0 GB"},
                        Case{kGiB * 5 / 2, "2.5 GB"}, Case{2489757856 + 851251104, "3.1 GB"}})
    EXPECT_EQ(ModelDownloader::gb(c.bytes), c.text) << c.bytes;
}

// fraction() gives 0 for a total of zero or less and never goes above 1: 300 of 200 gives 1.
TEST(ModelDownloaderSizes, FractionStaysBetweenZeroAndOne) {
  struct Case {
    std::int64_t done, total;
    double want;
  };
  for (const Case& c : {Case{5, 0, 0}, Case{5, -1, 0}, Case{0, 1, 0}, Case{50, 200, 0.25},
                        Case{300, 200, 1}})
    EXPECT_DOUBLE_EQ((DownloadProgress{c.done, c.total, "", 0}.fraction()), c.want)
        << c.done << "/" << c.total;
}

}  // namespace
}  // namespace quorvel
