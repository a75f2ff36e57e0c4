/*
 * Runs ChunkedDownload::fetch against a scripted local HTTPS test server and checks the Range
 * header it sends, what ends up in the partial file, the Result's length and restarted flag, and
 * the sentences of the Failure and TransportError it throws. The fixture changes process-wide
 * DeliveryNetwork settings so that the test server's self-signed certificate is trusted, and puts
 * the settings it found back when it is destroyed. Tests that change the settings further save and
 * restore them around their own calls. One test without the fixture maps curl codes straight to
 * TransportError kinds and words.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/curl_support.h"
#include "core/failure.h"
#include "core/llama_server.h"
#include "core/model_delivery.h"
#include "http_test_server.h"
#include "test_support.h"

namespace quorvel {
namespace {

using testing::HttpTestServer;
using testing::readFile;
using testing::Reply;
using testing::TempDir;
using testing::writeFile;
using Clock = std::chrono::steady_clock;

// Cycles through 'a' to 'z', so every offset holds a known byte: byte 2000 is 'a' + 2000 % 26 =
// 'a' + 24 = 'y'.
std::string bodyOf(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// Used as the remote file by most tests. A resumed download is right only if the prefix already on
// disk plus the fetched tail equals these 5000 bytes exactly.
const std::string kBody = bodyOf(5000);

// Returns what() of the first Error that f throws; exceptions of other types pass through
// uncaught. If nothing is thrown it records a non-fatal failure and returns an empty string, so
// the comparison after it fails too.
template <typename Error, typename F>
std::string errorOf(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected exception not thrown";
  return "";
}

class ChunkedDownloadTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so network_ already holds the settings as found. Only
  // the copy gains the server's certificate, and the destructor restores network_.
  ChunkedDownloadTest() {
    DeliveryNetwork::Settings trusted = network_;
    trusted.extraCaBundle = server_.certificateFile();
    DeliveryNetwork::setSettings(trusted);
  }
  ~ChunkedDownloadTest() override { DeliveryNetwork::setSettings(network_); }

  ChunkedDownload::Result fetch(const std::string& path, std::int64_t resumeAt) {
    // Always writes to file_, and ignores progress reports.
    return ChunkedDownload::fetch(server_.url(path), file_, resumeAt, [](std::int64_t) {});
  }

  // HTTPS, because fetch refuses plain http addresses, as TakesNothingOverPlainHttp shows.
  HttpTestServer server_{HttpTestServer::Scheme::https};
  DeliveryNetwork::Settings network_ = DeliveryNetwork::settings();
  TempDir dir_;
  // Declared after dir_, so the folder exists before this path is taken from it.
  std::string file_ = dir_.file("model.gguf.partial");
};

TEST_F(ChunkedDownloadTest, AsksForTheRangeFromTheOffsetAndAppendsTheAnswer) {
  struct Case {
    const char* name;
    std::int64_t offset;
    std::optional<std::string> range;
  };
  // An offset of 0 sends no Range header at all; any other offset asks for an open-ended range
  // from that byte, for example "bytes=2000-".
  for (const Case& c : {Case{"fresh", 0, std::nullopt}, Case{"fromOne", 1, "bytes=1-"},
                        Case{"fromMiddle", 2000, "bytes=2000-"}}) {
    server_.script("/" + std::string(c.name), {Reply::file(kBody)});
    // At offset 0 the file holds "stale", which must be replaced, not kept. Otherwise it holds
    // exactly the first offset bytes, and the file matches kBody only if the answer is appended at
    // that point.
    writeFile(file_, kBody.substr(0, static_cast<std::size_t>(c.offset)) + (c.offset ? "" : "stale"));
    ChunkedDownload::Result r = fetch("/" + std::string(c.name), c.offset);
    EXPECT_EQ(r.length, 5000) << c.name;
    EXPECT_FALSE(r.restarted) << c.name;
    EXPECT_EQ(readFile(file_), kBody) << c.name;
    std::vector<testing::RecordedRequest> seen = server_.requests("/" + std::string(c.name));
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].header("range"), c.range) << c.name;
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("user-agent"), "QuorvelInk/1.0 (+https://quorvel.ink)");
  }
}

TEST_F(ChunkedDownloadTest, AServerIgnoringTheRangeStartsTheFileAgain) {
  // The answer ignores the range and carries the whole body, so the ten bytes already there must
  // be dropped and restarted must be set. Otherwise the file would be ten bytes too long.
  server_.script("/f", {Reply::wholeFile(kBody)});
  writeFile(file_, "0123456789");
  ChunkedDownload::Result r = fetch("/f", 10);
  EXPECT_TRUE(r.restarted);
  EXPECT_EQ(r.length, 5000);
  EXPECT_EQ(readFile(file_), kBody);
}

TEST_F(ChunkedDownloadTest, RangeNotSatisfiableDeletesThePartialFile) {
  // The file is 5 bytes long, but the resume offset is 20. Nothing can be sent from there, so the
  // partial file is deleted and a length of 0 is reported, leaving the next attempt to start from
  // zero.
  server_.script("/f", {Reply::file("short")});
  writeFile(file_, "longer than the file");
  ChunkedDownload::Result r = fetch("/f", 20);
  EXPECT_EQ(r.length, 0);
  EXPECT_TRUE(r.restarted);
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(ChunkedDownloadTest, AnUnexpectedStatusFailsAndLeavesTheFileAlone) {
  // Each of these statuses ends the fetch with a sentence that carries the number. The four bytes
  // already on disk stay untouched for a later resume.
  for (int status : {404, 500, 302}) {
    server_.script("/f", {Reply::withStatus(status)});
    writeFile(file_, "kept");
    EXPECT_EQ(errorOf<Failure>([&] { fetch("/f", 4); }),
              "The server answered " + std::to_string(status) + ".");
    EXPECT_EQ(readFile(file_), "kept");
  }
}

TEST_F(ChunkedDownloadTest, ADroppedConnectionKeepsTheBytesThatArrived) {
  // The server sends 1000 bytes of the range and then drops the connection. Those bytes follow the
  // 100 already on disk, so 1100 bytes remain after the error.
  server_.script("/f", {Reply::closeAfter(kBody, 1000)});
  writeFile(file_, kBody.substr(0, 100));
  try {
    fetch("/f", 100);
    ADD_FAILURE() << "no error";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::connectionLost);
  }
  EXPECT_EQ(readFile(file_), kBody.substr(0, 1100));
}

// Mended fault: a server could fill the disk with a file far longer than the
// manifest says, which was only thrown away once it had all arrived.
TEST_F(ChunkedDownloadTest, StopsAtTheLengthTheFileMayHave) {
  // 4 << 20 is 4,194,304 bytes, far beyond the limit of 1000. The limit must hold whether or not
  // the answer announces its length, and the file must never grow past it while bytes are still
  // arriving.
  const std::string big = bodyOf(4 << 20);
  server_.script("/announced", {Reply::file(big)});
  server_.script("/unannounced", {Reply::of(Reply::Kind::unsized, big)});
  for (const char* path : {"/announced", "/unannounced"}) {
    writeFile(file_, big.substr(0, 100));
    EXPECT_EQ(errorOf<Failure>([&] {
                // The arguments are the address, the file, a resume offset of 100, ignored
                // progress, a default stop token and 1000 as the most bytes the file may hold.
                ChunkedDownload::fetch(server_.url(path), file_, 100, [](std::int64_t) {}, {}, 1000);
              }),
              "The server sent more than the file's size, so the download was stopped.")
        << path;
    EXPECT_LE(std::filesystem::file_size(file_), 1000u) << path;
  }
  // Up to the length, the file comes whole.
  server_.script("/f", {Reply::of(Reply::Kind::unsized, kBody)});
  // A body of exactly the limit, 5000 bytes, sent without an announced length, is accepted in
  // full.
  ChunkedDownload::Result r =
      ChunkedDownload::fetch(server_.url("/f"), file_, 0, [](std::int64_t) {}, {}, 5000);
  EXPECT_EQ(r.length, 5000);
  EXPECT_EQ(readFile(file_), kBody);
}

TEST_F(ChunkedDownloadTest, BadAddressesAndUnwritableFoldersFailWithSentences) {
  // The address is rejected before anything is sent, as the empty request list shows.
  EXPECT_EQ(errorOf<Failure>([&] {
              ChunkedDownload::fetch("no address", file_, 0, [](std::int64_t) {});
            }),
            "Bad download address.");
  EXPECT_TRUE(server_.requests().empty());

  server_.script("/f", {Reply::file(kBody)});
  // The folder "missing" does not exist, so the partial file cannot be opened, and the error is
  // reported as a plain sentence.
  EXPECT_EQ(errorOf<Failure>([&] {
              ChunkedDownload::fetch(server_.url("/f"), dir_.file("missing/x.partial"), 0,
                                     [](std::int64_t) {});
            }),
            "Couldn't write to the download folder.");
}

TEST_F(ChunkedDownloadTest, NoServerIsATransportError) {
  // The server is built and destroyed inside the block. The address it leaves behind points at a
  // port whose server has gone, which gives cannotConnect.
  std::string refused;
  {
    HttpTestServer gone(HttpTestServer::Scheme::https);
    refused = gone.url("/f");
  }
  try {
    ChunkedDownload::fetch(refused, file_, 0, [](std::int64_t) {});
    ADD_FAILURE() << "no error";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::cannotConnect);
    EXPECT_STREQ(e.what(), "Could not connect to the server.");
  }
}

// What a failed request tells the person: plain sentences, never curl's own
// text for the failures a person meets (no network above all).
TEST(TransportErrorWords, NoNetworkAndOtherFailuresInPlainWords) {
  // curl::transportError turns a curl code into a kind and a sentence. Both resolve failures read
  // as having no internet.
  struct Case {
    CURLcode code;
    TransportError::Kind kind;
    const char* words;
  };
  const std::vector<Case> cases = {
      {CURLE_COULDNT_RESOLVE_HOST, TransportError::Kind::cannotConnect,
       "This computer seems not to be connected to the internet."},
      {CURLE_COULDNT_RESOLVE_PROXY, TransportError::Kind::cannotConnect,
       "This computer seems not to be connected to the internet."},
      {CURLE_COULDNT_CONNECT, TransportError::Kind::cannotConnect, "Could not connect to the server."},
      {CURLE_OPERATION_TIMEDOUT, TransportError::Kind::timedOut, "The request timed out."},
      {CURLE_RECV_ERROR, TransportError::Kind::connectionLost, "The network connection was lost."},
  };
  for (const Case& c : cases) {
    // The same curl text goes with every code, so the words can only come from the code. The
    // EXPECT_STREQ checks show that this text never appears in what().
    const TransportError error = curl::transportError(c.code, "Could not resolve host: example.org");
    EXPECT_EQ(error.kind(), c.kind) << c.code;
    EXPECT_STREQ(error.what(), c.words) << c.code;
  }
}

TEST_F(ChunkedDownloadTest, FollowsRedirectsWithTheRange) {
  // The redirect is followed with the range kept: exactly one request reaches /f, and it still
  // asks from byte 300.
  server_.script("/moved", {Reply::redirect(server_.url("/f"))});
  server_.script("/f", {Reply::file(kBody)});
  writeFile(file_, kBody.substr(0, 300));
  ChunkedDownload::Result r = fetch("/moved", 300);
  EXPECT_EQ(r.length, 5000);
  EXPECT_EQ(readFile(file_), kBody);
  ASSERT_EQ(server_.requests("/f").size(), 1u);
  EXPECT_EQ(server_.requests("/f")[0].header("range"), "bytes=300-");
}

// Mended fault: a redirect to plain http was followed, so anyone on the way
// could hand over a program of their own.
TEST_F(ChunkedDownloadTest, TakesNothingOverPlainHttp) {
  // Both a direct plain address and a redirect to one from HTTPS fail with the same sentence, and
  // the file keeps "kept". The plain server records no request, so the redirect is refused before
  // it is followed.
  HttpTestServer plain;
  plain.script("/f", {Reply::file(kBody)});
  server_.script("/moved", {Reply::redirect(plain.url("/f"))});
  for (const std::string& url : {plain.url("/f"), server_.url("/moved")}) {
    writeFile(file_, "kept");
    EXPECT_EQ(errorOf<Failure>([&] { ChunkedDownload::fetch(url, file_, 4, [](std::int64_t) {}); }),
              "The download was sent to an address that isn't secure (https), so nothing was "
              "fetched from it.")
        << url;
    EXPECT_EQ(readFile(file_), "kept") << url;
  }
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(ChunkedDownloadTest, EmptyBodyMakesAnEmptyFile) {
  // Unlike the range-not-satisfiable case, an empty answer at offset 0 leaves an existing empty
  // file in place of "old".
  server_.script("/f", {Reply::file("")});
  writeFile(file_, "old");
  EXPECT_EQ(fetch("/f", 0).length, 0);
  EXPECT_TRUE(std::filesystem::exists(file_));
  EXPECT_EQ(readFile(file_), "");
}

TEST_F(ChunkedDownloadTest, ReportsTheFirstChunkThenAtMostFourTimesASecondThenTheEnd) {
  // The answer is 40 pieces of 100 bytes, 25 ms apart. That gives one early report of at most 200
  // bytes, then reports at least 250 ms apart, then a final one at 4000. The range of 3 to 7
  // reports allows for timing.
  Reply dripping = Reply::file(bodyOf(4000));
  dripping.pieceBytes = 100;
  dripping.pieceDelayMs = 25;  // about a second in all
  server_.script("/f", {dripping});
  std::vector<std::pair<Clock::time_point, std::int64_t>> reports;
  ChunkedDownload::Result r = ChunkedDownload::fetch(
      server_.url("/f"), file_, 0,
      [&](std::int64_t have) { reports.emplace_back(Clock::now(), have); });
  ASSERT_GE(reports.size(), 3u);
  EXPECT_LE(reports.size(), 7u);
  EXPECT_LE(reports.front().second, 200);
  EXPECT_EQ(reports.back().second, 4000);
  EXPECT_EQ(r.length, 4000);
  // The last report is skipped, because the final one comes at the end whatever the time since the
  // one before it.
  for (std::size_t i = 1; i + 1 < reports.size(); ++i)
    EXPECT_GE(reports[i].first - reports[i - 1].first, std::chrono::milliseconds(250)) << i;
}

TEST_F(ChunkedDownloadTest, CancellingWhileStalledEndsAtOnceAndKeepsTheBytes) {
  // The server sends 700 bytes and then goes silent. The first progress report starts a thread
  // that requests a stop 200 ms later. The fetch must throw Cancelled within 500 ms of that, even
  // though no data arrives, and the 700 bytes must stay on disk.
  server_.script("/f", {Reply::stall(kBody, 700)});
  std::stop_source stop;
  std::mutex m;
  std::int64_t seen = 0;
  std::thread canceller;
  Clock::time_point cancelledAt;
  std::string outcome;
  try {
    ChunkedDownload::fetch(
        server_.url("/f"), file_, 0,
        [&](std::int64_t have) {
          std::lock_guard lock(m);
          seen = have;
          // Only the first report starts the canceller, because a started thread is joinable.
          if (!canceller.joinable())
            canceller = std::thread([&] {
              std::this_thread::sleep_for(std::chrono::milliseconds(200));
              cancelledAt = Clock::now();
              stop.request_stop();
            });
        },
        stop.get_token());
  } catch (const Cancelled&) {
    outcome = "cancelled";
  }
  Clock::time_point ended = Clock::now();
  // Joined before cancelledAt is read, since the canceller thread writes it.
  canceller.join();
  EXPECT_EQ(outcome, "cancelled");
  EXPECT_LT(ended - cancelledAt, std::chrono::milliseconds(500));
  EXPECT_EQ(seen, 700);
  EXPECT_EQ(readFile(file_), kBody.substr(0, 700));
}

TEST_F(ChunkedDownloadTest, ASilentServerTimesOut) {
  // saved holds the fixture's settings, which already trust the server, so restoring it keeps that
  // trust for the rest of the test.
  DeliveryNetwork::Settings saved = DeliveryNetwork::settings();
  DeliveryNetwork::Settings quick = saved;
  // After 10 bytes the server sends nothing more, so a 0.5 s idle limit must end the fetch as
  // timedOut, keeping those 10 bytes.
  quick.downloadIdleSeconds = 0.5;
  DeliveryNetwork::setSettings(quick);
  server_.script("/f", {Reply::stall(kBody, 10)});
  try {
    fetch("/f", 0);
    ADD_FAILURE() << "no error";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportError::Kind::timedOut);
    EXPECT_STREQ(e.what(), "The request timed out.");
  }
  DeliveryNetwork::setSettings(saved);
  EXPECT_EQ(readFile(file_), kBody.substr(0, 10));
}

// This test uses no fixture, so the first fetch runs without the certificate and must fail with
// the SSL sentence, leaving the 1234 bytes untouched. Once the certificate is trusted, the same
// resume succeeds without a restart.
TEST(ChunkedDownloadHttps, ResumesOverTlsWithATrustedSelfSignedCertificate) {
  HttpTestServer secure(HttpTestServer::Scheme::https);
  TempDir dir;
  std::string file = dir.file("rt.tar.gz.partial");
  secure.script("/f", {Reply::file(kBody)});
  writeFile(file, kBody.substr(0, 1234));

  DeliveryNetwork::Settings saved = DeliveryNetwork::settings();
  try {
    ChunkedDownload::fetch(secure.url("/f"), file, 1234, [](std::int64_t) {});
    ADD_FAILURE() << "an unknown certificate was trusted";
  } catch (const TransportError& e) {
    EXPECT_STREQ(e.what(),
                 "An SSL error has occurred and a secure connection to the server cannot be made.");
  }
  EXPECT_EQ(readFile(file), kBody.substr(0, 1234));

  DeliveryNetwork::Settings trusted = saved;
  trusted.extraCaBundle = secure.certificateFile();
  DeliveryNetwork::setSettings(trusted);
  ChunkedDownload::Result r = ChunkedDownload::fetch(secure.url("/f"), file, 1234, [](std::int64_t) {});
  DeliveryNetwork::setSettings(saved);
  EXPECT_EQ(r.length, 5000);
  EXPECT_FALSE(r.restarted);
  EXPECT_EQ(readFile(file), kBody);
  EXPECT_EQ(secure.requests("/f").back().header("range"), "bytes=1234-");
}

}  // namespace
}  // namespace quorvel
