/*
 * Implements the benchmark helpers: panel and OCR fakes that return queued or fixed answers, a
 * reproducible archive of dated, tagged typed letters cached in the temporary folder, and timing
 * helpers. cachedArchive calls a build function, buildArchive by default, which makes each item
 * from benchItem. StallMeter, spin and spinUntil only measure or wait while the calling thread
 * keeps processing Qt events.
 */
#include "bench/support/app_bench.h"

#include <fstream>
#include <sys/resource.h>

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <random>

#include "core/catalog.h"
#include "core/paths.h"

namespace quorvel::bench {

namespace fs = std::filesystem;

std::vector<std::string> BenchPanels::open(const OpenRequest&) {
  // With the queue empty, the empty list reads as a cancelled panel.
  if (opens.empty()) return {};
  auto answer = opens.front();
  opens.pop_front();
  return answer;
}

std::optional<std::string> BenchPanels::save(Kind, const std::string&, const std::string&) {
  if (saves.empty()) return std::nullopt;
  auto answer = saves.front();
  saves.pop_front();
  return answer;
}

OcrResult FixedReader::recognize(const std::string&) {
  OcrResult result;
  // An empty text gives a result with no lines and no engine name.
  if (text_.empty()) return result;
  result.lines = {text_};
  result.engine = "tesseract";
  return result;
}

namespace {
const char* kWords[] = {"letter", "harvest", "Chicago", "Hannover", "steamer", "wedding",
                        "brother", "sister", "church", "school", "winter", "garden",
                        "Müller", "O'Brien", "Schmidt", "Weber", "mother", "father"};
}  // namespace

ArchiveItem benchItem(int i) {
  ArchiveItem item;
  // Scans are filed 500 to a box, so item 1234 lands in /archive/box2/scan_1234.jpg.
  item.path = "/archive/box" + std::to_string(i / 500) + "/scan_" + std::to_string(i) + ".jpg";
  item.fileName = "scan_" + std::to_string(i) + ".jpg";
  // The kinds cycle through the values 0 to 6.
  item.kind = static_cast<ItemKind>(i % 7);
  item.fileSize = 2'000'000 + i;
  item.sha256 = std::to_string(i);
  item.ocrStatus = OcrStatus::done;
  item.favorite = i % 50 == 0;
  return item;
}

void buildArchive(const fs::path& root, int count) {
  QuorvelPaths::useRoot(root.string());
  Catalog catalog(QuorvelPaths::catalogFile());
  // The fixed seed makes every build produce the same texts, people and years.
  std::mt19937 rng(7);
  std::vector<std::int64_t> people;
  for (const char* name : {"Anna Weber", "Carl Müller", "Mary O'Brien", "Johann Schmidt"})
    people.push_back(catalog.ensurePerson(name));
  for (int i = 0; i < count; ++i) {
    const ArchiveItem item = benchItem(i);
    const std::int64_t id = catalog.addItem(item);
    std::string text;
    // Words are appended until the text reaches at least 1400 characters; about one word in nine
    // ends a sentence and a line.
    while (text.size() < 1400) {
      text += kWords[rng() % std::size(kWords)];
      text += rng() % 9 == 0 ? ".\n" : " ";
    }
    catalog.saveRecognizedText(id, text, "tesseract", 0.9);
    catalog.tagPerson(id, people[rng() % people.size()]);
    // Years fall between 1880 and 1969.
    catalog.addDate(id, std::to_string(1880 + rng() % 90), "text", false);
    if (i % 5000 == 0) std::fprintf(stderr, "built %d\n", i);
  }
}

fs::path cachedArchive(const std::string& name, int count,
                       const std::function<void(const fs::path&, int)>& build, bool* built) {
  const fs::path root = fs::temp_directory_path() / (name + "-" + std::to_string(count));
  // A run stopped while building leaves an archive without the mark, made again here.
  const fs::path mark = root / "built-whole";
  // The mark is written only after build returns, so an interrupted build is wiped and redone.
  const bool missing = !fs::exists(mark);
  if (missing) {
    fs::remove_all(root);
    QElapsedTimer t;
    t.start();
    build(root, count);
    std::ofstream(mark.string()) << count << "\n";
    std::printf("built %d items in %.1f s\n", count, t.elapsed() / 1000.0);
  }
  if (built) *built = missing;
  // The data folder is set here as well, because a cached archive skips build and its useRoot
  // call.
  QuorvelPaths::useRoot(root.string());
  // A leftover restore-pending folder is removed so it does not carry into this run.
  fs::remove_all(root / "restore-pending");
  return root;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The index is floor(p·n), capped at n−1; for 20 values, p 0.95 and p 1 both give index 19.
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

long peakMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is taken as kilobytes, so dividing by 1024 yields MB.
  return usage.ru_maxrss / 1024;
}

StallMeter::StallMeter() {
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    const double gap = clock_.nsecsElapsed() / 1e6;
    clock_.restart();
    // Lateness is the gap less the 5 ms period; the first tick is measured from start().
    worst_ = std::max(worst_, gap - 5.0);
  });
}

void StallMeter::start() {
  worst_ = 0;
  clock_.start();
  timer_.start(5);
}

double StallMeter::stop() {
  timer_.stop();
  return worst_;
}

void spin(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

bool spinUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    // done() is tested before the clock, so a condition met on the last pass still counts as
    // success.
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

}  // namespace quorvel::bench
