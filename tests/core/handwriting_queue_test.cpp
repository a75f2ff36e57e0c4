#include "core/handwriting_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/catalog.h"
#include "core/paths.h"
#include "handwriting_fixture.h"
#include "small_disk.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::eventually;
using testing::FakeReader;
using testing::GeneratedPage;

// The stand-in reader, a catalog and an engine in one data folder, and a log
// of what the queue reported.
class QueueTest : public ::testing::Test {
 protected:
  FakeReader reader;
  testing::TempDir scans;
  Catalog catalog{QuorvelPaths::catalogFile()};
  HandwritingEngine engine{reader.settings()};

  std::mutex mutex;
  std::vector<QueueState> changes;
  std::vector<std::string> events;  // "done <id>" and each new message, in order
  std::function<void(const QueueState&)> extraOnChange;

  void SetUp() override {
    LlamaServer::Timing t;
    t.startTimeout = 20;
    engine.server().setTiming(t);
  }

  void watch(HandwritingQueue& queue) {
    queue.onChange = [this](const QueueState& s) {
      {
        std::lock_guard guard(mutex);
        if (s.lastMessage && (changes.empty() || changes.back().lastMessage != s.lastMessage))
          events.push_back(*s.lastMessage);
        changes.push_back(s);
      }
      if (extraOnChange) extraOnChange(s);
    };
    queue.onItemDone = [this](std::int64_t id) {
      std::lock_guard guard(mutex);
      events.push_back("done " + std::to_string(id));
    };
  }

  std::vector<std::string> eventLog() {
    std::lock_guard guard(mutex);
    return events;
  }

  std::int64_t addItem(const std::string& path, const std::string& title = "") {
    ArchiveItem item;
    item.path = path;
    item.fileName = fs::path(path).filename();
    item.title = title;
    item.sha256 = "sha-" + path;
    std::int64_t id = catalog.addItem(item);
    EXPECT_GT(id, 0);
    return id;
  }

  static std::string workFile() { return testing::readFile(HandwritingQueue::filePath()); }
  // The worker has reported its stop (its last report is the only idle one).
  bool idle(HandwritingQueue& q) {
    std::lock_guard guard(mutex);
    return !changes.empty() && !changes.back().isBusy() && !q.snapshot().isBusy() &&
           !fs::exists(HandwritingQueue::filePath());
  }
};

TEST_F(QueueTest, FirstInFirstOutWithoutDuplicates) {
  // Items whose scan files are missing are done at once, in order.
  std::int64_t a = addItem(scans.file("a.png"), "Alpha");
  std::int64_t b = addItem(scans.file("b.png"));
  HandwritingQueue queue(catalog, engine);
  watch(queue);
  queue.enqueue({a, a, b, 999, a});
  ASSERT_TRUE(eventually([&] { return idle(queue); }));
  EXPECT_EQ(eventLog(), (std::vector<std::string>{"Alpha: the scan file is missing.",
                                                  "b: the scan file is missing.",
                                                  // the last page's word gives way to the count
                                                  "2 pages couldn't be read in full: Alpha and b. You'll find them in Needs Review."}));
  std::lock_guard guard(mutex);
  ASSERT_FALSE(changes.empty());
  // The first report is the enqueue's, or the worker's taking the first item.
  QueueState first = changes.front();
  if (first.currentItemId) first.waiting.insert(first.waiting.begin(), *first.currentItemId);
  EXPECT_EQ(first.waiting, (std::vector<std::int64_t>{a, b, 999}));
}

// The caller's report of its change reaches the views while the worker goes
// on; the worker's newer reports must come after it, never before.
TEST_F(QueueTest, TheLastReportShowsTheStateAsItStands) {
  using namespace std::chrono_literals;
  std::int64_t a = addItem(scans.file("a.png"), "Alpha");
  HandwritingQueue queue(catalog, engine);
  const std::thread::id caller = std::this_thread::get_id();
  queue.onChange = [&](const QueueState& s) {
    if (std::this_thread::get_id() == caller) std::this_thread::sleep_for(200ms);  // a slow view
    std::lock_guard guard(mutex);
    changes.push_back(s);
  };
  queue.enqueue({a});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(mutex);
    return !changes.empty() && !changes.back().isBusy();
  })) << "an older state was reported last";
  std::lock_guard guard(mutex);
  EXPECT_EQ(changes.front().waiting, std::vector<std::int64_t>{a});
  EXPECT_EQ(changes.back().lastMessage, "Alpha: the scan file is missing.");
}

TEST_F(QueueTest, SavesTheListWhileAPageIsRead) {
  std::string page = GeneratedPage({"one line of words to read here"}, 2000, 1000).write(scans.file("p.png"));
  reader.setScenario({{"replies", {{{"content", "one line of words"}, {"delaySeconds", 1.5}}}}});
  std::int64_t a = addItem(page), b = addItem(page + ".missing"), c = addItem(page + ".gone");
  HandwritingQueue queue(catalog, engine);
  watch(queue);
  queue.enqueue({a, b});
  EXPECT_EQ(workFile(), "[" + std::to_string(a) + "," + std::to_string(b) + "]");
  ASSERT_TRUE(eventually([&] { return queue.snapshot().currentItemId == a; }));
  auto changeCount = [&] {
    std::lock_guard guard(mutex);
    return changes.size();
  };
  std::size_t before = changeCount();
  queue.enqueue({a, b, c});  // only c is new; the change is reported all the same
  EXPECT_EQ(queue.snapshot().waiting, (std::vector<std::int64_t>{b, c}));
  EXPECT_EQ(workFile(), "[" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "]");
  EXPECT_GT(changeCount(), before);
  queue.cancel(b);  // a waiting item: reported at once
  {
    std::lock_guard guard(mutex);
    EXPECT_EQ(changes.back().waiting, (std::vector<std::int64_t>{c}));
  }
  ASSERT_TRUE(eventually([&] { return idle(queue); }));
  std::vector<std::string> log = eventLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "done " + std::to_string(a));  // before the message that says so
  EXPECT_EQ(log[1], "p: handwriting read");
}

TEST_F(QueueTest, CancellingTheCurrentItemStopsEverything) {
  std::string page = GeneratedPage({"one line of words to read here"}, 2000, 1000).write(scans.file("p.png"));
  reader.setScenario({{"replies", {{{"content", "slow"}, {"delaySeconds", 30}}}}});
  std::int64_t a = addItem(page), b = addItem(page + ".b");
  HandwritingQueue queue(catalog, engine);
  watch(queue);
  queue.enqueue({a, b});
  ASSERT_TRUE(eventually([&] {
    auto s = queue.snapshot();
    return s.progress && s.progress->message.rfind("Reading piece", 0) == 0;
  }));
  queue.cancel(a);
  ASSERT_TRUE(eventually([&] { return idle(queue); }, 10));
  QueueState s = queue.snapshot();
  EXPECT_EQ(s.lastMessage, "Stopped");
  EXPECT_TRUE(s.waiting.empty());
  EXPECT_FALSE(s.progress);
  EXPECT_FALSE(catalog.getTranscription(a));
}

TEST_F(QueueTest, CancelAllKeepsTheCurrentIdUntilTheWorkerStops) {
  std::string page = GeneratedPage({"one line of words to read here"}, 2000, 1000).write(scans.file("p.png"));
  reader.setScenario({{"replies", {{{"content", "slow"}, {"delaySeconds", 30}}}}});
  std::int64_t a = addItem(page), b = addItem(page + ".b");
  HandwritingQueue queue(catalog, engine);
  // The worker is held inside its first tile report until the file is checked.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  extraOnChange = [&](const QueueState& s) {
    if (s.progress && s.progress->message.rfind("Reading piece 1", 0) == 0 && !held.exchange(true))
      released.wait();
  };
  watch(queue);
  queue.enqueue({a, b});
  ASSERT_TRUE(eventually([&] { return held.load(); }));
  queue.cancelAll();
  EXPECT_EQ(workFile(), "[" + std::to_string(a) + "]");
  release.set_value();
  ASSERT_TRUE(eventually([&] { return idle(queue); }, 10));
  EXPECT_EQ(queue.snapshot().lastMessage, "Stopped");
}

TEST_F(QueueTest, RestoresTheSavedList) {
  std::int64_t a = addItem(scans.file("a.png")), b = addItem(scans.file("b.png"));
  std::string saved = "[" + std::to_string(b) + "," + std::to_string(a) + "]";
  for (const char* bad : {"[]", "{}", "[1,\"x\"]", "[1.5]", "not json"}) {
    testing::writeFile(HandwritingQueue::filePath(), bad);
    HandwritingQueue queue(catalog, engine);
    EXPECT_EQ(queue.restore(), 0) << bad;
  }
  testing::writeFile(HandwritingQueue::filePath(), saved);
  HandwritingQueue queue(catalog, engine);
  watch(queue);
  EXPECT_EQ(queue.restore(), 2);
  ASSERT_TRUE(eventually([&] { return idle(queue); }));
  EXPECT_EQ(eventLog(), (std::vector<std::string>{"b: the scan file is missing.",
                                                  "2 pages couldn't be read in full: b and a. You'll find them in Needs Review."}));
}

// A saved list is read in bounded time and memory whatever it holds: one far
// longer than any the queue writes is no list, and pages no longer in the
// library are left out rather than each told and saved again in turn.
TEST_F(QueueTest, ASavedListIsReadInBoundedTimeAndMemory) {
  // Read slowly, so that the page stays in the queue while it is looked at.
  const std::int64_t a =
      addItem(GeneratedPage({"one line of words to read here"}, 2000, 1000).write(scans.file("a.png")), "a");
  reader.setScenario({{"replies", {{{"content", "slow"}, {"delaySeconds", 30}}}}});
  const auto distinct = [](std::int64_t from, std::int64_t count) {
    std::string text = "[";
    for (std::int64_t id = from; id < from + count; ++id) text += std::to_string(id) + ",";
    return text;
  };
  struct Case {
    const char* name;
    std::string bytes;
    int held;
    std::vector<std::int64_t> queued;
  };
  const std::vector<Case> cases = {
      {"50 MB of one id", "[" + std::string(50 << 20, ' ') + std::to_string(a) + "]", 0, {}},
      {"1,000,000 ids", distinct(1'000'000, 1'000'000) + std::to_string(a) + "]", 0, {}},
      {"ids below 1 and twice", "[0,-5," + std::to_string(a) + "," + std::to_string(a) + "]", 1, {a}},
      {"100,000 gone pages", distinct(1'000'000, 100'000) + std::to_string(a) + "]", 100'001, {a}},
      {"1e300", "[1e300]", 0, {}},
      {"beyond 64 bits", "[18446744073709551615]", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(HandwritingQueue::filePath(), c.bytes);
    HandwritingQueue queue(catalog, engine);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(queue.restore(), c.held);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    QueueState s = queue.snapshot();
    std::vector<std::int64_t> queued = s.waiting;
    if (s.currentItemId) queued.insert(queued.begin(), *s.currentItemId);
    EXPECT_EQ(queued, c.queued);
    queue.cancelAll();
  }
}

TEST_F(QueueTest, StoppingTheProcessKeepsTheList) {
  std::string page = GeneratedPage({"one line of words to read here"}, 2000, 1000).write(scans.file("p.png"));
  reader.setScenario({{"replies", {{{"content", "slow"}, {"delaySeconds", 30}}}}});
  std::int64_t a = addItem(page), b = addItem(page + ".b");
  {
    HandwritingQueue queue(catalog, engine);
    queue.enqueue({a, b});
    ASSERT_TRUE(eventually([&] { return queue.snapshot().currentItemId == a; }));
  }
  EXPECT_EQ(workFile(), "[" + std::to_string(a) + "," + std::to_string(b) + "]");
}

// A page of five lines read end to end: cut, read tile by tile by the
// stand-in (answering each tile with the words in its region), merged,
// stored with its dates; row 2 reads one shared line differently.
TEST_F(QueueTest, ReadsAndStoresAPage) {
  const std::vector<std::string> letter = {
      "Dear Mary we arrived in Boston on June 3, 1921 after a long trip",
      "the weather was kind to all of us and the children slept well",
      "Father found work at the docks within the first week of June",
      "we have two rooms above the bakery near the old market square",
      "write soon and give our love to everyone at home from Anne",
  };
  GeneratedPage page(letter, 2000, 2600);
  std::string path = page.write(scans.file("Letter from Anne.png"));
  json replies = testing::repliesFor(page, path, engine.settings(), scans.file("plan"));
  ASSERT_EQ(replies.size(), 4u);
  // Row 2, column 1 misreads a word of the line it shares with row 1.
  std::string misread = replies[2]["content"];
  ASSERT_NE(misread.find("bakery"), std::string::npos) << misread;
  misread.replace(misread.find("bakery"), 6, "bakers");
  replies[2]["content"] = misread;
  reader.setScenario({{"replies", replies}});

  std::int64_t id = addItem(path);
  HandwritingQueue queue(catalog, engine);
  watch(queue);
  queue.enqueue({id});
  ASSERT_TRUE(eventually([&] { return idle(queue); }));
  EXPECT_EQ(eventLog(), (std::vector<std::string>{"done " + std::to_string(id),
                                                  "Letter from Anne: handwriting read · 1 to check"}));
  std::optional<Transcription> t = catalog.getTranscription(id);
  ASSERT_TRUE(t);
  std::string want;
  for (const std::string& line : letter) want += (want.empty() ? "" : "\n") + line;
  EXPECT_EQ(t->text, want);
  EXPECT_EQ(t->engine, "handwriting-gemma");
  EXPECT_FALSE(t->corrected);
  EXPECT_EQ(decodeUncertainWords(t->uncertainJson), (std::vector<UncertainWord>{{"bakery", "bakers"}}));
  EXPECT_EQ(catalog.getItem(id)->ocrStatus, OcrStatus::done);
  std::vector<std::string> dates;
  for (const ItemDate& d : catalog.datesForItem(id)) dates.push_back(d.value);
  EXPECT_NE(std::find(dates.begin(), dates.end(), "1921-06-03"), dates.end());
  EXPECT_FALSE(fs::exists(HandwritingQueue::filePath()));
}

TEST_F(QueueTest, CorrectedTextIsKeptUnlessBlank) {
  std::string path = GeneratedPage({"one line of words to read here"}, 2000, 1000).write(scans.file("p.png"));
  reader.setScenario({{"replies", {{{"content", "a new reading of it"}}}}});
  fs::copy_file(path, scans.file("q.png"));
  std::int64_t kept = addItem(path, "Kept"), blank = addItem(scans.file("q.png"), "Blank");
  catalog.saveCorrectedText(kept, "my own text");
  catalog.saveCorrectedText(blank, "  \n ");
  HandwritingQueue queue(catalog, engine);
  watch(queue);
  queue.enqueue({kept, blank});
  ASSERT_TRUE(eventually([&] { return idle(queue); }));
  EXPECT_EQ(eventLog(), (std::vector<std::string>{"Kept: kept your corrected text.", "done " + std::to_string(blank),
                                                  "Blank: handwriting read"}));
  EXPECT_EQ(catalog.getTranscription(kept)->text, "my own text");
  std::optional<Transcription> t = catalog.getTranscription(blank);
  EXPECT_EQ(t->text, "a new reading of it");
  EXPECT_FALSE(t->corrected);
}

// Mended fault: a reading the catalog could not store was dropped, and told
// in SQLite's words. On a full disk it now waits, kept, with the plain reason,
// and is stored once there is room again; the page stays first in the list.
TEST_F(QueueTest, AReadingThatCannotBeStoredWaitsForRoom) {
  testing::SmallDisk disk(4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  std::string path = GeneratedPage({"one line of words to read here"}, 2000, 1000).write(scans.file("p.png"));
  reader.setScenario({{"replies", {{{"content", std::string(20000, 'w') + " and the last words"}}}}});
  Catalog small{disk.file("catalog.sqlite")};
  ArchiveItem item;
  item.path = path;
  item.fileName = "p.png";
  item.title = "Page";
  const std::int64_t id = small.addItem(item);
  ASSERT_GT(id, 0);
  HandwritingQueue queue(small, engine);
  queue.setRetryPeriod(std::chrono::milliseconds(100));
  watch(queue);
  disk.fill();
  queue.enqueue({id});
  ASSERT_TRUE(eventually([&] { return queue.snapshot().paused.has_value(); }, 30));
  EXPECT_EQ(*queue.snapshot().paused, "Page: the reading couldn't be stored (the disk that holds " + disk.path() +
                                          " is full). It's kept, and stored as soon as it can be.");
  EXPECT_EQ(workFile(), "[" + std::to_string(id) + "]");
  EXPECT_FALSE(small.getTranscription(id));
  fs::remove(disk.file(".filler"));
  ASSERT_TRUE(eventually([&] { return idle(queue); }, 30));
  EXPECT_EQ(eventLog(), (std::vector<std::string>{"done " + std::to_string(id), "Page: handwriting read"}));
  ASSERT_TRUE(small.getTranscription(id));
  EXPECT_NE(small.getTranscription(id)->text.find("the last words"), std::string::npos);
}

// Mended fault: raw SQL ("FOREIGN KEY constraint failed in: INSERT INTO
// transcriptions ...") was told when a scan was removed while it was read.
TEST_F(QueueTest, AScanRemovedWhileItIsReadIsToldInPlainWords) {
  std::string path = GeneratedPage({"one line of words to read here"}, 2000, 1000).write(scans.file("p.png"));
  reader.setScenario({{"replies", {{{"content", "words"}, {"delaySeconds", 1}}}}});
  const std::int64_t id = addItem(path, "Page");
  std::atomic<bool> removed{false};
  extraOnChange = [&](const QueueState& s) {
    if (s.progress && s.progress->message.rfind("Reading piece 1", 0) == 0 && !removed.exchange(true))
      catalog.removeItems({id});
  };
  HandwritingQueue queue(catalog, engine);
  watch(queue);
  queue.enqueue({id});
  ASSERT_TRUE(eventually([&] { return idle(queue); }, 30));
  EXPECT_TRUE(removed.load());
  EXPECT_EQ(eventLog(), std::vector<std::string>{"Page is no longer in the library."});
}

// Mended fault: a page whose piece timed out was stored as read in full and
// told "handwriting read"; it now says how many pieces are missing and stays
// in Needs Review until it is read whole or the person corrects it.
TEST_F(QueueTest, APageWithPiecesMissingIsToldSoAndNeedsReview) {
  GeneratedPage page({"Dear Mary we arrived in Boston on June 3, 1921 after a long trip",
                      "the weather was kind to all of us and the children slept well",
                      "Father found work at the docks within the first week of June",
                      "we have two rooms above the bakery near the old market square"},
                     2000, 2600);
  std::string path = page.write(scans.file("Letter.png"));
  json replies = testing::repliesFor(page, path, engine.settings(), scans.file("plan"));
  ASSERT_EQ(replies.size(), 4u);
  replies[1] = {{"content", "too late"}, {"delaySeconds", 20}};
  reader.setScenario({{"replies", replies}});
  engine.updateSettings([](HandwritingSettings& s) { s.tileTimeoutSeconds = 1; });
  LlamaServer::Timing t = engine.server().timing();
  t.minRequestTimeout = 1;
  engine.server().setTiming(t);
  const std::int64_t id = addItem(path, "Letter");
  catalog.setOcrStatus(id, OcrStatus::done);  // read for printed text before
  HandwritingQueue queue(catalog, engine);
  watch(queue);
  queue.enqueue({id});
  ASSERT_TRUE(eventually([&] { return idle(queue); }, 30));
  EXPECT_EQ(queue.snapshot().lastMessage,
            "Letter: handwriting read, but 1 of 4 pieces couldn't be read. It's in Needs Review.");
  ASSERT_TRUE(catalog.getTranscription(id));
  EXPECT_EQ(catalog.unreadPieces(id), (std::pair<std::int64_t, std::int64_t>{1, 4}));
  auto needsReview = [&] {
    std::vector<std::int64_t> ids;
    for (const ArchiveItem& item : catalog.itemsNeedingReview()) ids.push_back(item.id);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  EXPECT_TRUE(needsReview());
  catalog.saveCorrectedText(id, "Dear Mary, the whole letter as I read it");
  EXPECT_FALSE(catalog.unreadPieces(id));
  EXPECT_FALSE(needsReview());
}

// Mended fault: only the last page's message was shown once the queue was
// idle, so earlier failures were overwritten by a later success.
TEST_F(QueueTest, EveryFailedPageIsCountedWhenTheQueueEnds) {
  std::string path = GeneratedPage({"one line of words to read here"}, 2000, 1000).write(scans.file("p.png"));
  reader.setScenario({{"replies", {{{"content", "words"}}}}});
  const std::int64_t gone1 = addItem(scans.file("a.png"), "A"), gone2 = addItem(scans.file("b.png"), "B"),
                     read = addItem(path, "C");
  for (std::int64_t id : {gone1, gone2, read}) catalog.setOcrStatus(id, OcrStatus::done);
  HandwritingQueue queue(catalog, engine);
  watch(queue);
  queue.enqueue({gone1, gone2, read});
  ASSERT_TRUE(eventually([&] { return idle(queue); }, 30));
  EXPECT_EQ(queue.snapshot().lastMessage, "2 pages couldn't be read in full: A and B. You'll find them in Needs Review.");
  std::vector<std::int64_t> review;
  for (const ArchiveItem& item : catalog.itemsNeedingReview()) review.push_back(item.id);
  std::sort(review.begin(), review.end());
  EXPECT_EQ(review, (std::vector<std::int64_t>{gone1, gone2}));
}

// Mended fault: with a reader that could not start, every waiting page was
// taken and dropped within seconds. The pages now stay queued, paused with
// the reason once, and are read when the reader's files change.
TEST_F(QueueTest, AReaderThatCannotStartKeepsThePagesQueued) {
  std::string path = GeneratedPage({"one line of words to read here"}, 2000, 1000).write(scans.file("p.png"));
  reader.setScenario({{"rejectArgument", "-ngl"}});
  fs::copy_file(path, scans.file("q.png"));
  fs::copy_file(path, scans.file("r.png"));
  const std::int64_t a = addItem(path, "A"), b = addItem(scans.file("q.png"), "B"),
                     c = addItem(scans.file("r.png"), "C");
  HandwritingQueue queue(catalog, engine);
  queue.setRetryPeriod(std::chrono::milliseconds(100));
  watch(queue);
  queue.enqueue({a, b, c});
  ASSERT_TRUE(eventually([&] { return queue.snapshot().paused.has_value(); }, 30));
  QueueState s = queue.snapshot();
  EXPECT_EQ(s.currentItemId, a);
  EXPECT_EQ(s.waiting, (std::vector<std::int64_t>{b, c}));
  EXPECT_EQ(*s.paused,
            "The handwriting reader stopped while loading (code 1). The pages stay queued and are read once "
            "the reader starts.");
  EXPECT_TRUE(s.pausedForReader);
  const std::string all = "[" + std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) + "]";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(workFile(), all);
  EXPECT_EQ(reader.launches(), 1);  // not started again while nothing changed
  EXPECT_TRUE(eventLog().empty());

  reader.setScenario({{"replies", {{{"content", "words"}}}}});  // a reader that works
  ASSERT_TRUE(eventually([&] { return idle(queue); }, 30));
  EXPECT_EQ(eventLog(), (std::vector<std::string>{"done " + std::to_string(a), "A: handwriting read",
                                                  "done " + std::to_string(b), "B: handwriting read",
                                                  "done " + std::to_string(c), "C: handwriting read"}));
}

// Mended fault: the dates were stored after the reading, in a transaction of
// their own, so a correction saved in between had its dates replaced by the
// reading's. Stored together, a failed date write keeps the reading out too.
TEST_F(QueueTest, AReadingAndItsDatesAreStoredTogetherOrNotAtAll) {
  std::string path =
      GeneratedPage({"one line of words to read here"}, 2000, 1000).write(scans.file("Letter 1931.png"));
  reader.setScenario({{"replies", {{{"content", "a reading of it"}}}}});
  std::int64_t id = addItem(path, "Letter");
  catalog.db().exec(
      "CREATE TRIGGER full BEFORE INSERT ON item_dates BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  HandwritingQueue queue(catalog, engine);
  watch(queue);
  queue.enqueue({id});
  ASSERT_TRUE(eventually([&] { return queue.snapshot().paused.has_value(); }, 30));
  EXPECT_EQ(queue.snapshot().paused->rfind("Letter: the reading couldn't be stored (the disk that holds ", 0), 0u)
      << *queue.snapshot().paused;
  EXPECT_FALSE(catalog.getTranscription(id));
  EXPECT_NE(catalog.getItem(id)->ocrStatus, OcrStatus::done);
  queue.cancelAll();
  ASSERT_TRUE(eventually([&] { return idle(queue); }, 10));
  EXPECT_FALSE(catalog.getTranscription(id));
}

// Mended faults: with a reader that could not start when the program
// started, the saved pages were not restored and a later enqueue wrote the
// list without them; every pause said to download the reader again, also
// where a download would not help; and a mend that changed only a mode was
// not noticed. The pages now wait told, stay in the saved list, and are read
// as soon as the files are mended, by whatever mend fits the cause.
TEST_F(QueueTest, AReaderThatCannotStartAtLaunchHoldsThePagesUntilItIsMended) {
  const std::string path = GeneratedPage({"one line of words to read here"}, 2000, 1000).write(scans.file("p.png"));
  reader.setScenario({{"replies", {{{"content", "words"}}}}});
  const HandwritingSettings settings = engine.settings();
  const std::string model = *settings.modelPath;
  const std::string runtime = fs::path(*settings.serverPath).parent_path().string();
  const std::string installed = QuorvelPaths::modelDir() + "/installed.json";
  const auto record = [&](std::int64_t bytes) {
    testing::writeFile(installed, json{{"modelPath", model}, {"modelBytes", bytes}}.dump());
  };
  const std::string download = " To mend it, download the handwriting reader again in Settings.";
  struct Case {
    const char* name;
    std::function<void()> fault, mend;
    std::string paused;
  };
  const std::vector<Case> cases = {
      {"model missing", [&] { fs::rename(model, model + ".away"); }, [&] { fs::rename(model + ".away", model); },
       "The handwriting model file model.gguf isn't there." + std::string(" The pages stay queued and are read once the reader starts.") + download},
      {"model cut short", [&] { record(static_cast<std::int64_t>(fs::file_size(model)) + 100); },
       [&] { record(static_cast<std::int64_t>(fs::file_size(model))); },
       "The handwriting model file model.gguf is cut short." + std::string(" The pages stay queued and are read once the reader starts.") + download},
      {"program others can change", [&] { ::chmod(runtime.c_str(), 0777); }, [&] { ::chmod(runtime.c_str(), 0755); },
       "The handwriting reader wasn't started, because another user of this computer can change " + runtime +
           ". The pages stay queued and are read once the reader starts. To mend it, make " + runtime +
           " yours and writable by you alone (for example: chmod go-w " + runtime + ")."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard guard(mutex);
      changes.clear();
      events.clear();
    }
    fs::remove(installed);
    engine.server().stopNow();  // as at a launch: no reader runs yet
    std::vector<std::string> pages;
    for (const char* name : {"a", "b", "c"}) {
      pages.push_back(scans.file(std::string(c.name) + " " + name + ".png"));
      fs::copy_file(path, pages.back());
    }
    const std::int64_t a = addItem(pages[0], "A"), b = addItem(pages[1], "B"), later = addItem(pages[2], "C");
    const std::string saved = "[" + std::to_string(a) + "," + std::to_string(b) + "]";
    testing::writeFile(HandwritingQueue::filePath(), saved);
    c.fault();
    HandwritingQueue queue(catalog, engine);
    queue.setRetryPeriod(std::chrono::milliseconds(100));
    watch(queue);
    // A page asked for before the saved ones are restored keeps them in the list.
    queue.enqueue({later});
    EXPECT_EQ(workFile(), "[" + std::to_string(later) + "," + std::to_string(a) + "," + std::to_string(b) + "]");
    EXPECT_EQ(queue.restore(), 3);
    ASSERT_TRUE(eventually([&] { return queue.snapshot().paused.has_value(); }, 30));
    QueueState s = queue.snapshot();
    EXPECT_EQ(s.paused, c.paused);
    EXPECT_TRUE(s.pausedForReader);
    EXPECT_EQ(s.currentItemId, later);
    EXPECT_EQ(s.waiting, (std::vector<std::int64_t>{a, b}));
    EXPECT_EQ(workFile(), "[" + std::to_string(later) + "," + std::to_string(a) + "," + std::to_string(b) + "]");

    c.mend();
    const auto mended = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return !queue.snapshot().paused; }, 30));
    EXPECT_LT(std::chrono::steady_clock::now() - mended, std::chrono::seconds(3));
    ASSERT_TRUE(eventually([&] { return idle(queue); }, 30));
    EXPECT_EQ(eventLog(), (std::vector<std::string>{"done " + std::to_string(later), "C: handwriting read",
                                                    "done " + std::to_string(a), "A: handwriting read",
                                                    "done " + std::to_string(b), "B: handwriting read"}));
  }
}

// Mended fault: on a full disk the list of pages asked for could not be
// saved, without a word, and a quit lost them. The pages the saved list
// lacks are now known with the reason, until the list is saved again.
TEST_F(QueueTest, PagesTheSavedListLacksAreToldUntilItIsSaved) {
  testing::SmallDisk disk(1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  const std::string path = GeneratedPage({"one line of words to read here"}, 2000, 1000).write(scans.file("p.png"));
  reader.setScenario({{"replies", {{{"content", "words"}, {"delaySeconds", 3}}}}});
  const std::int64_t a = addItem(path, "A"), b = addItem(path + ".b", "B");
  QuorvelPaths::useRoot(disk.path());
  struct Back {
    std::string root;
    ~Back() { QuorvelPaths::useRoot(root); }
  } back{reader.root()};
  disk.fill();
  HandwritingQueue queue(catalog, engine);
  watch(queue);
  queue.enqueue({a, b});
  QueueState s = queue.snapshot();
  EXPECT_EQ(s.unsaved, (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(s.unsavedReason, "the disk that holds " + disk.path() + " is full");
  EXPECT_FALSE(fs::exists(HandwritingQueue::filePath()));
  fs::remove(disk.file(".filler"));
  queue.saveAgain();
  s = queue.snapshot();
  EXPECT_TRUE(s.unsaved.empty());
  EXPECT_FALSE(s.unsavedReason);
  EXPECT_EQ(workFile(), "[" + std::to_string(a) + "," + std::to_string(b) + "]");
  queue.cancelAll();
  ASSERT_TRUE(eventually([&] { return idle(queue); }, 30));
}

// Mended fault: a page removed while it waited was told as "That scan is no
// longer in the library.", naming no scan.
TEST_F(QueueTest, APageRemovedWhileItWaitsIsNamed) {
  const std::string path = GeneratedPage({"one line of words to read here"}, 2000, 1000).write(scans.file("p.png"));
  reader.setScenario({{"replies", {{{"content", "words"}, {"delaySeconds", 1}}}}});
  const std::int64_t first = addItem(path, "First"), second = addItem(path + ".2", "Letter to Anna");
  std::atomic<bool> removed{false};
  extraOnChange = [&](const QueueState& s) {
    if (s.progress && s.progress->message.rfind("Reading piece 1", 0) == 0 && !removed.exchange(true))
      catalog.removeItems({second});
  };
  HandwritingQueue queue(catalog, engine);
  watch(queue);
  queue.enqueue({first, second});
  ASSERT_TRUE(eventually([&] { return idle(queue); }, 30));
  EXPECT_EQ(eventLog(), (std::vector<std::string>{"done " + std::to_string(first), "First: handwriting read",
                                                  "Letter to Anna is no longer in the library."}));
}

}  // namespace
}  // namespace quorvel
