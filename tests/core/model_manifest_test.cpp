/*
 * Checks the model manifest: the built-in copy, JSON encoding and strict decoding, the usability
 * rules, runtime choice for the running platform, the address read from QUORVEL_MANIFEST_URL, and
 * fetching with fallback to the built-in copy. Most cases start from usableManifest(), make one
 * change and expect one outcome, so each expectation isolates a single rule. ScopedEnv sets an
 * environment variable for one scope and restores it afterwards. The ManifestFetch fixture points
 * DeliveryNetwork at a local https test server whose certificate it trusts, and fetch tests read
 * ManifestClient::lastSource() after each get() to tell a fetched manifest from the fallback.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/model_delivery.h"
#include "http_test_server.h"

namespace quorvel {
namespace {

using testing::HttpTestServer;
using testing::Reply;

// Exactly 64 characters, the only length the usability rules accept; the sha63 and sha65 cases
// fail on length alone.
const std::string kSha(64, 'a');

// The baseline that passes ManifestClient::isUsable: pack files with roles "model" and "mmproj"
// (sizes 100 and 50) and one linux-x64 runtime of size 7. The first file leaves mirrors absent and
// the second has an empty list, so both encodings get exercised.
ModelManifest usableManifest() {
  ModelManifest m;
  m.revision = "r1";
  m.handwriting.id = "pack";
  m.handwriting.files = {
      {"model", "model.gguf", "https://example.org/model.gguf", std::nullopt, 100, kSha},
      {"mmproj", "mmproj.gguf", "https://example.org/mmproj.gguf", std::vector<std::string>{}, 50,
       kSha},
  };
  // The runtime is for linux-x64 only, so whether it counts toward totalBytes() depends on the
  // platform the tests run on.
  m.runtimes = {{"rt-linux", "linux-x64", "cpu", "https://example.org/rt.tar.gz", std::nullopt, 7,
                 kSha}};
  return m;
}

// Sets or unsets an environment variable for the lifetime of the object and puts back the previous
// state on destruction, so one test's address cannot leak into the next.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied into a std::string before set() runs, because setenv may invalidate
    // the pointer getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    set(value);
  }
  // If the variable did not exist before, old_ is empty and the destructor unsets it rather than
  // leaving an empty value.
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_, value->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // Only the pointer is kept, so the name must outlive the object; every caller here passes a
  // string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// The built-in manifest lists runtimes for macOS only, so on these Linux runs there is no runtime
// for this platform and the download total is just the two pack files.
TEST(BuiltInManifest, HoldsTheShippedPackAndNoRuntimeForThisPlatform) {
  const ModelManifest& m = ManifestClient::builtIn();
  EXPECT_EQ(m.format, 1);
  EXPECT_EQ(m.revision, "2026-11-10");
  EXPECT_EQ(m.minAppVersion, "0.1.0");
  EXPECT_EQ(m.handwriting.id, "gemma-3-4b-it-q4km");
  EXPECT_EQ(m.handwriting.displayName, "Handwriting reader (Gemma 3 4B)");
  EXPECT_EQ(m.handwriting.licenseName, "Gemma Terms of Use");
  // The built-in pack sets none of the tiling overrides.
  EXPECT_FALSE(m.handwriting.maxSqueeze || m.handwriting.tileHeight || m.handwriting.overlap);
  ASSERT_EQ(m.handwriting.files.size(), 2u);
  EXPECT_EQ(m.handwriting.files[0].role, "model");
  EXPECT_EQ(m.handwriting.files[0].name, "gemma-3-4b-it-Q4_K_M.gguf");
  EXPECT_EQ(m.handwriting.files[0].size, 2489757856);
  EXPECT_EQ(m.handwriting.files[0].sha256,
            "882e8d2db44dc554fb0ea5077cb7e4bc49e7342a1f0da57901c0802ea21a0863");
  EXPECT_EQ(m.handwriting.files[1].role, "mmproj");
  EXPECT_EQ(m.handwriting.files[1].name, "mmproj-model-f16.gguf");
  EXPECT_EQ(m.handwriting.files[1].size, 851251104);
  EXPECT_EQ(m.handwriting.files[1].sha256,
            "8c0fb064b019a6972856aaae2c7e4792858af3ca4561be2dbf649123ba6c40cb");
  ASSERT_EQ(m.runtimes.size(), 2u);
  EXPECT_EQ(m.runtimes[0].id, "llama-b12207-macos-arm64");
  EXPECT_EQ(m.runtimes[0].platform, "macos-arm64");
  EXPECT_EQ(m.runtimes[0].size, 16708806);
  EXPECT_EQ(m.runtimes[1].id, "llama-b12207-macos-x64");
  EXPECT_EQ(m.runtimes[1].backend, "cpu");
  EXPECT_EQ(m.runtimes[1].sha256,
            "2398476ef7ee814becab7d16592a15a94e41bee13ef1e84d5c0748d9b8d6402d");
  for (const ModelFile& f : m.handwriting.files) {
    EXPECT_TRUE(f.url.starts_with("https://")) << f.url;
    EXPECT_EQ(f.mirrors, std::vector<std::string>{});
  }
  for (const RuntimeEntry& r : m.runtimes) {
    EXPECT_TRUE(r.url.starts_with("https://")) << r.url;
    EXPECT_EQ(r.mirrors, std::vector<std::string>{});
  }
  EXPECT_TRUE(m.handwriting.licenseUrl->starts_with("https://"));
  EXPECT_TRUE(ManifestClient::isUsable(m));

  EXPECT_TRUE(ModelManifest::thisPlatform() == "linux-x64" ||
              ModelManifest::thisPlatform() == "linux-arm64");
  // No runtime matches linux-x64 or linux-arm64, so nothing is picked.
  EXPECT_FALSE(m.runtimeForThisPlatform());
  EXPECT_EQ(m.totalBytes(), 2489757856 + 851251104);
  // 2489757856 + 851251104 = 3341008960 bytes; divided by 1024³ that is about 3.11, shown with one
  // decimal as "3.1 GB" (decimal gigabytes would give 3.3).
  EXPECT_EQ(ModelDownloader::gb(m.totalBytes()), "3.1 GB");
}

// Encoding then decoding must give an equal manifest, with unset optionals left out of the JSON
// rather than written as null.
TEST(ManifestDecoding, RoundTripsAndLeavesOutAbsentOptionals) {
  ModelManifest m = usableManifest();
  m.handwriting.maxSqueeze = 1.5;
  m.handwriting.overlap = 120;
  std::string json = m.toJson();
  EXPECT_EQ(ModelManifest::fromJson(json), m);
  EXPECT_EQ(json.find("displayName"), std::string::npos);
  EXPECT_EQ(json.find("tileHeight"), std::string::npos);
  // The first file has no mirrors key at all, the second an empty array.
  nlohmann::json doc = nlohmann::json::parse(json);
  EXPECT_FALSE(doc["handwriting"]["files"][0].contains("mirrors"));
  EXPECT_EQ(doc["handwriting"]["files"][1]["mirrors"], nlohmann::json::array());
  // Under alphabetical key order "name" would come before "role", so this checks that encoding
  // keeps a fixed field order.
  EXPECT_LT(json.find("\"role\""), json.find("\"name\""));
  EXPECT_LT(json.find("\"format\""), json.find("\"handwriting\""));
  // The built-in manifest must also survive the round trip unchanged.
  EXPECT_EQ(ModelManifest::fromJson(ManifestClient::builtIn().toJson()), ManifestClient::builtIn());
}

// Each case edits a valid encoded document in one way and states whether decoding must still
// succeed.
TEST(ManifestDecoding, IsStrictAboutRequiredKeysAndTypes) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
    bool decodes;
  };
  // Returns a reference so the cases can edit the first pack file in place.
  auto file0 = [](nlohmann::json& d) -> nlohmann::json& { return d["handwriting"]["files"][0]; };
  // Unknown keys and explicit nulls for optional fields are tolerated, and a whole number is
  // accepted where a fraction is allowed. A size must be a JSON integer that fits in a signed
  // 64-bit value, so 18446744073709551615 (the unsigned maximum) is rejected along with text and
  // fractions.
  std::vector<Case> cases = {
      {"unchanged", [](nlohmann::json&) {}, true},
      {"unknownKeysIgnored", [&](nlohmann::json& d) { d["extra"] = 1; file0(d)["x"] = "y"; }, true},
      {"nullOptional", [](nlohmann::json& d) { d["minAppVersion"] = nullptr; }, true},
      {"integralMaxSqueeze", [](nlohmann::json& d) { d["handwriting"]["maxSqueeze"] = 2; }, true},
      {"noSize", [&](nlohmann::json& d) { file0(d).erase("size"); }, false},
      {"sizeAsText", [&](nlohmann::json& d) { file0(d)["size"] = "100"; }, false},
      {"fractionalSize", [&](nlohmann::json& d) { file0(d)["size"] = 2.5; }, false},
      {"sizeBeyond64Bits", [&](nlohmann::json& d) { file0(d)["size"] = 18446744073709551615ull; },
       false},
      {"nullRequired", [](nlohmann::json& d) { d["revision"] = nullptr; }, false},
      {"mirrorOfWrongType", [&](nlohmann::json& d) { file0(d)["mirrors"] = {1}; }, false},
      {"tileHeightFractional", [](nlohmann::json& d) { d["handwriting"]["tileHeight"] = 1.5; },
       false},
      {"noRuntimes", [](nlohmann::json& d) { d.erase("runtimes"); }, false},
      {"runtimeWithoutPlatform", [](nlohmann::json& d) { d["runtimes"][0].erase("platform"); },
       false},
      {"filesNotArray", [](nlohmann::json& d) { d["handwriting"]["files"] = nlohmann::json::object(); },
       false},
      {"topLevelArray", [](nlohmann::json& d) { d = nlohmann::json::array({d}); }, false},
  };
  for (const Case& c : cases) {
    // Re-parsed on every pass so edits never accumulate across cases.
    nlohmann::json doc = nlohmann::json::parse(usableManifest().toJson());
    c.change(doc);
    EXPECT_EQ(ModelManifest::fromJson(doc.dump()).has_value(), c.decodes) << c.name;
  }
  EXPECT_FALSE(ModelManifest::fromJson("not json"));
  // Empty and non-JSON input both decode to nothing instead of throwing.
  EXPECT_FALSE(ModelManifest::fromJson(""));
  std::optional<ModelManifest> noMirrors = ModelManifest::fromJson(usableManifest().toJson());
  ASSERT_TRUE(noMirrors);
  // An absent mirrors key decodes back to nullopt, not to an empty list.
  EXPECT_FALSE(noMirrors->handwriting.files[0].mirrors);
}

// Each case applies one change to the usable baseline and checks the verdict of isUsable.
TEST(ManifestUsability, FollowsTheRulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(ModelManifest&)> change;
    bool usable;
  };
  // Binds to the whole char array "x", NUL, "y", NUL, so std::string(nul, 3) below keeps the
  // embedded NUL that a plain const char* would cut off.
  auto& nul = "x\0y";
  // Roles are matched exactly, extra roles are allowed, sizes must be above zero and under a bound
  // that 1<<41 (2199023255552 bytes) already exceeds, and tiling values must be finite and in
  // range. The download address needs an https scheme in any letter case. A manifest with no
  // runtimes, or only runtimes for other platforms, is still usable.
  std::vector<Case> cases = {
      {"asMade", [](ModelManifest&) {}, true},
      {"format2", [](ModelManifest& m) { m.format = 2; }, false},
      {"noMmproj", [](ModelManifest& m) { m.handwriting.files[1].role = "projector"; }, false},
      {"roleIsCaseSensitive", [](ModelManifest& m) { m.handwriting.files[0].role = "Model"; }, false},
      {"extraRoleIsFine",
       [](ModelManifest& m) { m.handwriting.files.push_back(m.handwriting.files[0]);
                              // The extra file needs its own role and name so it does not
                              // duplicate the required model file.
                              m.handwriting.files.back().role = "notes";
                              m.handwriting.files.back().name = "notes.txt"; },
       true},
      {"sizeZero", [](ModelManifest& m) { m.handwriting.files[0].size = 0; }, false},
      {"sha63", [](ModelManifest& m) { m.handwriting.files[1].sha256 = std::string(63, 'a'); }, false},
      {"sha65", [](ModelManifest& m) { m.handwriting.files[1].sha256 = std::string(65, 'a'); }, false},
      {"shaNotHexStillPasses", [](ModelManifest& m) { m.handwriting.files[1].sha256 = std::string(64, 'z'); },
       true},
      {"plainHttp", [](ModelManifest& m) { m.handwriting.files[0].url = "http://example.org/m"; }, false},
      {"capitalScheme", [](ModelManifest& m) { m.handwriting.files[0].url = "HTTPS://EXAMPLE.ORG/m"; },
       true},
      {"httpMirrorPasses",
       [](ModelManifest& m) { m.handwriting.files[0].mirrors = std::vector<std::string>{"http://m/x"}; },
       true},
      {"runtimeSizeNegative", [](ModelManifest& m) { m.runtimes[0].size = -1; }, false},
      // Numbers out of any sensible range: sums of sizes overflowed, tiles exploded.
      {"sizeBeyondATerabyte", [](ModelManifest& m) { m.handwriting.files[0].size = INT64_MAX; }, false},
      {"runtimeSizeBeyondATerabyte", [](ModelManifest& m) { m.runtimes[0].size = std::int64_t{1} << 41; }, false},
      {"tileHeightHuge", [](ModelManifest& m) { m.handwriting.tileHeight = INT64_MAX; }, false},
      {"tileHeightZero", [](ModelManifest& m) { m.handwriting.tileHeight = 0; }, false},
      {"overlapNegative", [](ModelManifest& m) { m.handwriting.overlap = INT64_MIN; }, false},
      {"squeeze1e300", [](ModelManifest& m) { m.handwriting.maxSqueeze = 1e300; }, false},
      {"squeezeNaN", [](ModelManifest& m) { m.handwriting.maxSqueeze = std::nan(""); }, false},
      {"tilingInRangePasses",
       [](ModelManifest& m) { m.handwriting.tileHeight = 850; m.handwriting.overlap = 0; m.handwriting.maxSqueeze = 1.2; },
       true},
      {"runtimePlainHttp", [](ModelManifest& m) { m.runtimes[0].url = "http://example.org/rt"; }, false},
      {"noRuntimesPasses", [](ModelManifest& m) { m.runtimes.clear(); }, true},
      {"onlyOtherPlatformPasses", [](ModelManifest& m) { m.runtimes[0].platform = "macos-x64"; }, true},
      // Names from the network become path components.
      {"packIdEmpty", [](ModelManifest& m) { m.handwriting.id = ""; }, false},
      {"packIdDotDot", [](ModelManifest& m) { m.handwriting.id = ".."; }, false},
      {"packIdDot", [](ModelManifest& m) { m.handwriting.id = "."; }, false},
      {"packIdSlash", [](ModelManifest& m) { m.handwriting.id = "../../etc"; }, false},
      {"fileNameSlash", [](ModelManifest& m) { m.handwriting.files[0].name = "sub/model.gguf"; }, false},
      {"fileNameBackslash", [](ModelManifest& m) { m.handwriting.files[1].name = "a\\b"; }, false},
      {"fileNameNul", [&](ModelManifest& m) { m.handwriting.files[1].name = std::string(nul, 3); }, false},
      {"fileNameEmpty", [](ModelManifest& m) { m.handwriting.files[0].name = ""; }, false},
      {"runtimeIdDotDot", [](ModelManifest& m) { m.runtimes[0].id = ".."; }, false},
      {"runtimeIdSlash", [](ModelManifest& m) { m.runtimes[0].id = "/tmp/x"; }, false},
      {"dotsInsideAreFine", [](ModelManifest& m) { m.handwriting.id = "pack.v1..2"; }, true},
  };
  // A fresh baseline per case keeps every verdict tied to its single change.
  for (const Case& c : cases) {
    ModelManifest m = usableManifest();
    c.change(m);
    EXPECT_EQ(ManifestClient::isUsable(m), c.usable) << c.name;
  }
}

// Among several runtimes for the running platform the first listed wins, and totalBytes() adds
// only that one.
TEST(ManifestRuntime, PrefersThisManifestThenTheBuiltInOne) {
  ModelManifest m = usableManifest();
  RuntimeEntry other = m.runtimes[0];
  other.platform = "macos-arm64";
  other.id = "mac";
  other.size = 1000;
  RuntimeEntry mine = m.runtimes[0];
  mine.platform = ModelManifest::thisPlatform();
  mine.id = "first-for-here";
  mine.size = 30;
  RuntimeEntry second = mine;
  second.id = "second-for-here";
  // Order matters here: other comes first and is skipped for its platform, then mine is chosen
  // ahead of second.
  m.runtimes = {other, mine, second};
  ASSERT_TRUE(m.runtimeForThisPlatform());
  EXPECT_EQ(m.runtimeForThisPlatform()->id, "first-for-here");
  // 100 + 50 from the pack plus 30 from the first matching runtime gives 180; the second match and
  // the 1000-byte macOS build are not counted.
  EXPECT_EQ(m.totalBytes(), 100 + 50 + 30);

  // The built-in manifest has no build for this platform either: the pack's files alone.
  m.runtimes = {other};
  EXPECT_FALSE(m.runtimeForThisPlatform());
  EXPECT_EQ(m.totalBytes(), 150);
}

// An unset or empty variable falls back to defaultURL; any other value is used as given, without
// trimming the leading space.
TEST(ManifestAddress, ComesFromTheEnvironmentUnlessEmpty) {
  {
    // Each ScopedEnv sits in its own block so the variable is restored before the next case sets
    // it.
    ScopedEnv env("QUORVEL_MANIFEST_URL", std::nullopt);
    EXPECT_EQ(ManifestClient::url(), ManifestClient::defaultURL);
  }
  {
    ScopedEnv env("QUORVEL_MANIFEST_URL", "");
    EXPECT_EQ(ManifestClient::url(), ManifestClient::defaultURL);
  }
  {
    ScopedEnv env("QUORVEL_MANIFEST_URL", " http://x/m.json");
    EXPECT_EQ(ManifestClient::url(), " http://x/m.json");
  }
  EXPECT_TRUE(std::string(ManifestClient::defaultURL).starts_with("https://"));
}

// Saves the global network settings, adds the test server's certificate as an extra CA bundle so
// its https replies are accepted, and restores the saved settings after every test.
class ManifestFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = DeliveryNetwork::settings();
    DeliveryNetwork::Settings trusted = saved_;
    trusted.extraCaBundle = server_.certificateFile();
    DeliveryNetwork::setSettings(trusted);
  }
  void TearDown() override { DeliveryNetwork::setSettings(saved_); }

  // Serves `reply` as the manifest, fetches it and says whether the fetched one was used.
  bool fetchedOneUsed(const Reply& reply) {
    server_.script("/manifest.json", {reply});
    ScopedEnv env("QUORVEL_MANIFEST_URL", server_.url("/manifest.json"));
    ModelManifest got = ManifestClient::get();
    // Success is judged by equality with the served baseline, since the fallback always differs
    // from it.
    bool fetched = got == usableManifest();
    // lastSource() names the host the manifest came from, or "built in" when the fallback was
    // used.
    EXPECT_EQ(ManifestClient::lastSource(), fetched ? "127.0.0.1" : "built in");
    if (!fetched) {
      // A failed fetch must yield exactly the built-in manifest, not a partly decoded one.
      EXPECT_EQ(got, ManifestClient::builtIn());
    }
    return fetched;
  }

  HttpTestServer server_{HttpTestServer::Scheme::https};
  DeliveryNetwork::Settings saved_;
};

TEST_F(ManifestFetch, UsesAGoodDocumentAndFallsBackOnEveryFailure) {
  std::string good = usableManifest().toJson();
  ModelManifest format2 = usableManifest();
  format2.format = 2;
  ModelManifest unsafe = usableManifest();
  unsafe.handwriting.files[0].name = "../model.gguf";
  std::string noSize = good;
  // `"size": 100,` is 12 characters; this depends on toJson writing a space after the colon, and a
  // failed find would make replace throw.
  noSize.replace(noSize.find("\"size\": 100,"), 12, "");

  // Only the first reply is accepted; HTTP errors, a manifest failing isUsable, one missing a
  // required key, truncated JSON and a connection closed early all fall back.
  EXPECT_TRUE(fetchedOneUsed(Reply::file(good)));
  EXPECT_FALSE(fetchedOneUsed(Reply::withStatus(404)));
  EXPECT_FALSE(fetchedOneUsed(Reply::withStatus(500)));
  EXPECT_FALSE(fetchedOneUsed(Reply::file(format2.toJson())));
  EXPECT_FALSE(fetchedOneUsed(Reply::file(unsafe.toJson())));
  EXPECT_FALSE(fetchedOneUsed(Reply::file(noSize)));
  EXPECT_FALSE(fetchedOneUsed(Reply::file("{\"format\": 1")));
  EXPECT_FALSE(fetchedOneUsed(Reply::closeAfter(good, 20)));
}

TEST_F(ManifestFetch, FollowsARedirectAndNamesTheRequestedHost) {
  server_.script("/manifest.json", {Reply::file(usableManifest().toJson())});
  server_.script("/old.json", {Reply::redirect(server_.url("/manifest.json"))});
  ScopedEnv env("QUORVEL_MANIFEST_URL", "https://localhost:" +
                                            server_.url("").substr(std::string("https://127.0.0.1:").size()) +
                                            "/old.json");
  EXPECT_EQ(ManifestClient::get(), usableManifest());
  EXPECT_EQ(ManifestClient::lastSource(), "localhost");
}

// Mended fault: the manifest, which names the program that is downloaded and
// run, was taken over plain http, given or redirected to.
TEST_F(ManifestFetch, TakesNothingOverPlainHttp) {
  // Default construction gives a plain http server, which acts as the forbidden source.
  HttpTestServer plain;
  plain.script("/manifest.json", {Reply::file(usableManifest().toJson())});
  server_.script("/moved.json", {Reply::redirect(plain.url("/manifest.json"))});
  // The first address is plain http outright; the second is https but redirects to plain http.
  for (const std::string& url : {plain.url("/manifest.json"), server_.url("/moved.json")}) {
    ScopedEnv env("QUORVEL_MANIFEST_URL", url);
    EXPECT_EQ(ManifestClient::get(), ManifestClient::builtIn()) << url;
    EXPECT_EQ(ManifestClient::lastSource(), "built in") << url;
  }
  // The plain server saw no request at all, so plain http is refused before connecting, whether
  // given directly or reached by a redirect.
  EXPECT_TRUE(plain.requests().empty());
}

// An address that cannot be parsed falls back without contacting anything.
TEST_F(ManifestFetch, BadAddressMakesNoRequest) {
  ScopedEnv env("QUORVEL_MANIFEST_URL", "not a url");
  EXPECT_EQ(ManifestClient::get(), ManifestClient::builtIn());
  EXPECT_EQ(ManifestClient::lastSource(), "built in");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ManifestFetch, ASilentServerFallsBackAfterTheIdleTimeOut) {
  // Changed after SetUp; TearDown still restores the settings saved before the test.
  DeliveryNetwork::Settings s = DeliveryNetwork::settings();
  s.manifestIdleSeconds = 1;
  DeliveryNetwork::setSettings(s);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetchedOneUsed(Reply::stall(usableManifest().toJson(), 10)));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The elapsed time has to stay below the stall, so the fetch gave up on its one-second idle
  // limit rather than waiting the stalled reply out.
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 10);
}

// A second https server with its own certificate is rejected until that certificate is added to
// the trusted bundle.
TEST_F(ManifestFetch, WorksOverHttpsWithATrustedCertificate) {
  HttpTestServer secure(HttpTestServer::Scheme::https);
  secure.script("/manifest.json", {Reply::file(usableManifest().toJson())});
  ScopedEnv env("QUORVEL_MANIFEST_URL", secure.url("/manifest.json"));
  // Not trusted: the certificate is our own.
  EXPECT_EQ(ManifestClient::get(), ManifestClient::builtIn());
  // Built from saved_, so only this server's certificate is trusted for the second fetch.
  DeliveryNetwork::Settings s = saved_;
  s.extraCaBundle = secure.certificateFile();
  DeliveryNetwork::setSettings(s);
  EXPECT_EQ(ManifestClient::get(), usableManifest());
  EXPECT_EQ(ManifestClient::lastSource(), "127.0.0.1");
}

}  // namespace
}  // namespace quorvel
