// Catalog speed: builds catalogs through the real Catalog and times the
// searches (limit 500, as the library asks) against a plain FTS5 table over
// the same texts built in the same run (its row ids alone, and with the excerpt
// the search makes of each hit), saves while searches run and searches
// while saves run, opening warm and cold, adding, the index rebuild, the
// statistics, the backup copy, the least a search that finds nothing can
// take, and saves while an archive written before the side tables is brought
// up to date.
//
//   build/bench/bench_catalog [--keep] [items ...]     (default: 10000 50000)
//
// Each catalog is written to a fresh temporary folder, removed afterwards
// unless --keep is given. The load average is printed with each part, as
// other work on the machine moves the figures, and before and after all of
// it, the stalls the machine itself puts into a plain loop.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <atomic>
#include <optional>
#include <fcntl.h>
#include <unistd.h>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "core/catalog.h"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const std::vector<std::string> kFirstNames = {
    "Anna", "Hedwig", "Carl", "Margarethe", "Johann", "Elisabeth", "Seán", "Mary", "Friedrich",
    "Bridget", "José", "Łucja", "Wilhelm", "Ingrid", "Thomas", "Agnes", "Patrick", "Rosa"};
const std::vector<std::string> kLastNames = {
    "Müller", "O'Brien", "Schmidt", "Kowalski", "García", "Novák", "Fischer", "Walsh", "Becker",
    "Dvořák", "Hoffmann", "Murphy", "Larsen", "Weber", "Jansen", "Zimmermann"};

// Pronounceable made-up words; their ranks follow a Zipf-like law.
std::vector<std::string> makeVocabulary(std::mt19937& rng, int size) {
  const char* onsets[] = {"b", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v",
                          "w", "br", "st", "tr", "sch", "gr", "kl", "pf", "sp"};
  const char* vowels[] = {"a", "e", "i", "o", "u", "ei", "au", "ie", "ä", "ö", "ü"};
  const char* codas[] = {"", "n", "r", "s", "t", "ng", "ch", "l", "m", "nd"};
  std::vector<std::string> words;
  words.reserve(size);
  while (static_cast<int>(words.size()) < size) {
    int syllables = 1 + static_cast<int>(words.size() % 3);
    std::string w;
    for (int s = 0; s < syllables; ++s) {
      w += onsets[rng() % std::size(onsets)];
      w += vowels[rng() % std::size(vowels)];
      w += codas[rng() % std::size(codas)];
    }
    words.push_back(w);
  }
  return words;
}

// A date as people write them: 11/5/1948, 5.11.1948, 1948-11-05, 5 May 1948, May 5th, 1948.
std::string dateText(std::mt19937& rng) {
  static const char* months[] = {"January", "May", "März", "août", "December"};
  int day = 1 + static_cast<int>(rng() % 28), month = 1 + static_cast<int>(rng() % 12);
  std::string year = std::to_string(1880 + rng() % 90);
  switch (rng() % 5) {
    case 0: return std::to_string(day) + "/" + std::to_string(month) + "/" + year;
    case 1: return std::to_string(day) + "." + std::to_string(month) + "." + year;
    case 2: {
      char iso[16];
      std::snprintf(iso, sizeof iso, "%s-%02d-%02d", year.c_str(), month, day);
      return iso;
    }
    case 3: return std::to_string(day) + " " + months[rng() % 5] + " " + year;
    default: return std::string(months[rng() % 5]) + " " + std::to_string(day) + "th, " + year;
  }
}

struct Corpus {
  std::vector<std::string> vocabulary;
  std::discrete_distribution<int> zipf;

  explicit Corpus(std::mt19937& rng) : vocabulary(makeVocabulary(rng, 20000)) {
    std::vector<double> weights(vocabulary.size());
    for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / std::pow(i + 1.0, 1.05);
    zipf = std::discrete_distribution<int>(weights.begin(), weights.end());
  }

  std::string text(std::mt19937& rng, std::size_t chars) {
    std::string out;
    while (out.size() < chars) {
      int r = static_cast<int>(rng() % 100);
      if (!out.empty()) out += ' ';
      if (r < 3) out += kFirstNames[rng() % kFirstNames.size()];
      else if (r < 5) out += kLastNames[rng() % kLastNames.size()];
      else if (r < 6) out += std::to_string(1880 + rng() % 90);
      else if (r < 7) out += dateText(rng);
      else out += vocabulary[zipf(rng)];
      if (r % 17 == 0) out += ',';
      if (r % 29 == 0) out += '.';
    }
    return out;
  }
};

struct Timing {
  double p50, p95, worst;
};

Timing percentiles(std::vector<double> ms) {
  if (ms.empty()) return {0, 0, 0};
  std::sort(ms.begin(), ms.end());
  auto at = [&ms](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  return {at(0.50), at(0.95), ms.back()};
}

std::uintmax_t fileSize(const fs::path& file) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

// Times each run of body; a pause, when given, follows each run untimed.
Timing measure(int runs, const std::function<void(int)>& body,
               std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    body(i);
    ms.push_back(msSince(start));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return percentiles(std::move(ms));
}

std::string load() {
  double avg[3] = {0, 0, 0};
  if (getloadavg(avg, 3) < 0) return "load ?";
  char text[64];
  std::snprintf(text, sizeof text, "load %.1f/%.1f on %u cores", avg[0], avg[1],
                std::thread::hardware_concurrency());
  return text;
}

// Drops the file's pages from the page cache, so the next open reads the disk.
void evict(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// The comparison: one FTS5 table with the catalog's tokenizer and prefix
// indexes, filled with the same rows, asked the straightforward way.
class PlainTable {
 public:
  // Made afresh, or opened as filled before.
  explicit PlainTable(const fs::path& file, bool create = true) {
    sqlite3_open(file.c_str(), &db_);
    if (!create) {
      prepare();
      return;
    }
    exec("PRAGMA journal_mode=WAL");
    exec("CREATE VIRTUAL TABLE plain USING fts5(title, file_name, text, people, notes, "
         "tokenize='unicode61 remove_diacritics 2', prefix='1 2')");
  }
  ~PlainTable() {
    sqlite3_finalize(query_);
    sqlite3_finalize(excerpted_);
    sqlite3_close(db_);
  }
  void fillFrom(const fs::path& catalog) {
    exec("ATTACH '" + catalog.string() + "' AS c");
    exec("INSERT INTO plain (rowid, title, file_name, text, people, notes) SELECT rowid, title, "
         "file_name, text, people, notes FROM c.fts");
    exec("DETACH c");
    prepare();
  }
  std::size_t search(const std::string& match, int limit, bool excerpts = false) {
    sqlite3_stmt* stmt = excerpts ? excerpted_ : query_;
    std::size_t rows = 0;
    sqlite3_bind_text(stmt, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 2, limit);
    while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
    sqlite3_reset(stmt);
    return rows;
  }

 private:
  void prepare() {
    sqlite3_prepare_v2(db_,
                       "SELECT rowid FROM plain WHERE plain MATCH ? ORDER BY bm25(plain, 4.0, 2.0, "
                       "1.0, 3.0, 1.0) LIMIT ?",
                       -1, &query_, nullptr);
    // The same with the excerpt the catalog's search makes of each hit's
    // text, ranked through the rank column so that only the rows returned get one.
    sqlite3_prepare_v2(db_,
                       "SELECT rowid, snippet(plain, 2, '[', ']', '…', 18) FROM plain WHERE plain "
                       "MATCH ? AND rank MATCH 'bm25(4.0, 2.0, 1.0, 3.0, 1.0)' ORDER BY rank LIMIT ?",
                       -1, &excerpted_, nullptr);
  }
  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::fprintf(stderr, "plain table: %s\n", error ? error : "?");
      sqlite3_free(error);
    }
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* query_ = nullptr;
  sqlite3_stmt* excerpted_ = nullptr;
};

bool keepFiles = false;
constexpr int kLimit = 500;
constexpr const char* kUncertainWords = R"([{"Chosen":"Anna","Alternative":"Anne"}])";

// Brings back the state of an archive written before the side tables and
// the index of tags by person; the catalog must be closed.
void makeOlder(const fs::path& file) {
  Database older(file.string());
  older.exec(
      "DROP TABLE item_names; DROP TABLE uncertain_items; DROP INDEX ix_item_people_person; "
      "PRAGMA user_version=1;");
}

void runSize(int count) {
  fs::path folder = fs::temp_directory_path() / ("quorvel-bench-" + std::to_string(count));
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::path file = folder / "catalog.db";
  std::mt19937 rng(42);
  Corpus corpus(rng);
  auto catalogPtr = std::make_unique<Catalog>(file.string());

  double addMs = 0, textMs = 0;
  auto build = Clock::now();
  {
    Catalog& catalog = *catalogPtr;
    std::vector<std::int64_t> people;
    for (const auto& first : kFirstNames)
      for (const auto& last : kLastNames) people.push_back(catalog.ensurePerson(first + " " + last));
    for (int i = 0; i < count; ++i) {
      ArchiveItem item;
      item.path = "/archive/box" + std::to_string(i / 500) + "/scan_" + std::to_string(i) + ".jpg";
      item.fileName = "scan_" + std::to_string(i) + ".jpg";
      item.title = "Letter from " + kFirstNames[rng() % kFirstNames.size()] + " " +
                   corpus.vocabulary[corpus.zipf(rng)];
      item.kind = ItemKind::letter;
      item.fileSize = 2'000'000 + static_cast<std::int64_t>(rng() % 1'000'000);
      item.sha256 = std::to_string(i);
      item.added = 1'700'000'000'000'000 + i * 1'000'000LL;
      auto start = Clock::now();
      std::int64_t id = catalog.addItem(item);
      addMs += msSince(start);
      start = Clock::now();
      // One reading in twenty has words its readers disagreed on.
      catalog.saveRecognizedText(id, corpus.text(rng, 1400), "tesseract", 0.9,
                                 i % 20 == 0 ? kUncertainWords : "");
      textMs += msSince(start);
      for (int p = 0; p < 2; ++p) catalog.tagPerson(id, people[rng() % people.size()]);
      std::string year = std::to_string(1880 + rng() % 90);
      catalog.addDate(id, year, "text", false);
      if (i % 3 == 0) catalog.addDate(id, std::to_string(1880 + rng() % 90) + "-05", "file name", false);
      if (i % 7 == 0) catalog.addDate(id, year + "-11-02", "text", false);
      if (i % 10 == 0)
        catalog.saveTranslation(Translation{id, "de", "German", corpus.text(rng, 800), "m", "h", 0});
    }
  }
  double buildMs = msSince(build);
  if (catalogPtr->lastError()) std::printf("error while building: %s\n", catalogPtr->lastError()->c_str());

  std::printf("\n== %d items (built in %.1f s; %s) ==\n", count, buildMs / 1000, load().c_str());
  std::printf("addItem per item: %.3f ms; saveRecognizedText per item: %.3f ms\n", addMs / count,
              textMs / count);

  auto plainBuild = Clock::now();
  PlainTable plain(folder / "plain.db");
  plain.fillFrom(file);
  std::printf("plain FTS5 table filled in %.1f s\n", msSince(plainBuild) / 1000);

  // Warm and cold open: the catalog is closed first so that the open is a first one.
  catalogPtr.reset();
  Timing warm = measure(10, [&](int) { Catalog again(file.string()); });
  std::vector<double> coldMs;
  for (int i = 0; i < 3; ++i) {
    for (const char* suffix : {"", "-wal", "-shm"}) evict(file.string() + suffix);
    auto start = Clock::now();
    Catalog again(file.string());
    coldMs.push_back(msSince(start));
  }
  Timing cold = percentiles(coldMs);
  std::printf("open: warm p50 %.1f ms p95 %.1f ms; cold (pages dropped) p50 %.1f ms, worst %.1f ms  (%s)\n",
              warm.p50, warm.p95, cold.p50, *std::max_element(coldMs.begin(), coldMs.end()), load().c_str());
  catalogPtr = std::make_unique<Catalog>(file.string());
  Catalog& catalog = *catalogPtr;

  const std::string& common0 = corpus.vocabulary[0];
  const std::string& common1 = corpus.vocabulary[1];
  struct Query {
    const char* name;
    std::vector<std::string> variants;  // each run takes the next
  };
  std::vector<Query> queries = {
      {"common term", {common0, common1, corpus.vocabulary[2]}},
      {"rare term", {corpus.vocabulary[5000], corpus.vocabulary[7001], corpus.vocabulary[9002]}},
      {"two terms", {common0 + " " + corpus.vocabulary[40], common1 + " " + corpus.vocabulary[60]}},
      {"quoted phrase", {"\"" + common0 + " " + common1 + "\"", "\"" + common1 + " " + common0 + "\""}},
      {"year", {"1923", "1901", "1955"}},
      {"name and year", {"Müller 1923", "walsh 1901", "garcia 1955"}},
      {"date with slashes", {"11/5/1948", "3/2/1923", "20.7.1901"}},
      {"accent-folded name", {"muller", "dvorak", "garcia"}},
      {"apostrophe name", {"o'brien", "O\u2019Brien", "o'b"}},
      {"no hit (fallback)", {"zzqx", "qqqy", "xxjw"}},
      {"one-letter prefix", {"m", "s", "a"}},
      {"two-letter prefix", {"mu", "sc", "an"}},
  };
  // The catalog and the plain table take turns run by run, so that a slow
  // moment of the machine falls on both alike; 100 runs give each p95 five
  // runs to rest on.
  const int runs = 100;
  std::printf("limit %d, %d runs a class, taking turns (%s)\n", kLimit, runs, load().c_str());
  std::printf("%-20s %10s %10s %10s %10s %7s %7s %13s %13s %7s\n", "query", "cat p50", "cat p95", "plain p50",
              "plain p95", "p50 x", "p95 x", "searchAny p95", "excerpted p95", "p95 x");
  auto termsOf = [](std::string v) {
    std::vector<std::string> terms;
    v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
    std::size_t at = 0;
    while (at <= v.size()) {
      std::size_t end = std::min(v.find(' ', at), v.size());
      if (end > at) terms.push_back(v.substr(at, end - at));
      at = end + 1;
    }
    return terms;
  };
  for (const Query& query : queries) {
    std::size_t hits = 0, plainHits = 0;
    std::vector<std::string> matches;
    for (const auto& v : query.variants) matches.push_back(Catalog::toFtsQuery(v));
    // One round first so that every class starts from the same warm cache.
    for (std::size_t k = 0; k < query.variants.size(); ++k)
      catalog.search(query.variants[k], kLimit), plain.search(matches[k], kLimit), plain.search(matches[k], kLimit, true);
    std::vector<double> s, p, e, a;
    for (int i = 0; i < runs; ++i) {
      const std::size_t k = static_cast<std::size_t>(i) % query.variants.size();
      // Who goes first changes from run to run.
      for (int turn = 0; turn < 3; ++turn) {
        auto start = Clock::now();
        switch ((turn + i) % 3) {
          case 0: hits = catalog.search(query.variants[k], kLimit).size(); s.push_back(msSince(start)); break;
          case 1: plainHits = plain.search(matches[k], kLimit); p.push_back(msSince(start)); break;
          default: plain.search(matches[k], kLimit, true); e.push_back(msSince(start)); break;
        }
      }
      const std::vector<std::string> terms = termsOf(query.variants[k]);
      auto start = Clock::now();
      catalog.searchAny(terms, 12);
      a.push_back(msSince(start));
    }
    const Timing cs = percentiles(s), ps = percentiles(p), es = percentiles(e), as = percentiles(a);
    std::printf("%-20s %7.2f ms %7.2f ms %7.2f ms %7.2f ms %6.2fx %6.2fx %10.2f ms %10.2f ms %6.2fx  (%zu hits, plain %zu)\n",
                query.name, cs.p50, cs.p95, ps.p50, ps.p95, ps.p50 > 0 ? cs.p50 / ps.p50 : 0,
                ps.p95 > 0 ? cs.p95 / ps.p95 : 0, as.p95, es.p95, es.p95 > 0 ? cs.p95 / es.p95 : 0, hits, plainHits);
  }

  // Where a search's time goes, for the classes with many hits: the ranked
  // full-text query alone, the same with its excerpts, and the translations'.
  // Copies of the search's statements, run on the writer connection, whose
  // ranking does not keep the row lengths between searches as the reader's does.
  std::printf("parts of a search (p50, writer connection): fts ranked only / fts with excerpts / "
              "translations with excerpts\n");
  for (const Query& query : queries) {
    std::string name = query.name;
    if (name != "common term" && name != "two-letter prefix" && name != "year") continue;
    std::vector<std::string> matches;
    for (const auto& v : query.variants) matches.push_back(Catalog::toFtsQuery(v));
    auto part = [&](const std::string& sql) {
      return measure(20, [&](int i) { catalog.db().query(sql, {matches[i % matches.size()], kLimit}); }).p50;
    };
    double ranked = part(
        "SELECT i.id, fts.rank FROM fts JOIN items i ON i.id = fts.rowid WHERE fts MATCH ? AND "
        "fts.rank MATCH 'catalog_bm25(''fts'', 0.0, 4.0, 2.0, 1.0, 3.0, 1.0)' ORDER BY fts.rank LIMIT ?");
    double snipped = part(
        "SELECT i.*, catalog_snippet(fts, 3, '[', ']', '…', 18) AS snip, fts.rank FROM fts JOIN items i ON i.id = "
        "fts.rowid WHERE fts MATCH ? AND fts.rank MATCH 'catalog_bm25(''fts'', 0.0, 4.0, 2.0, 1.0, 3.0, "
        "1.0)' ORDER BY fts.rank LIMIT ?");
    double english = part(
        "SELECT i.*, catalog_snippet(translations_fts, 1, '[', ']', '…', 18) AS snip, translations_fts.rank FROM "
        "translations_fts JOIN items i ON i.id = translations_fts.rowid WHERE translations_fts MATCH ? "
        "AND translations_fts.rank MATCH 'catalog_bm25(''translations_fts'')' ORDER BY "
        "translations_fts.rank LIMIT ?");
    std::printf("%-20s %7.2f ms / %7.2f ms / %7.2f ms\n", query.name, ranked, snipped, english);
  }

  // Saves while searches run back to back, and searches while saves do.
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 400; ++i) ids.push_back(1 + static_cast<std::int64_t>(rng() % count));
  std::vector<std::string> texts;
  for (int i = 0; i < 50; ++i) texts.push_back(corpus.text(rng, 1400));
  auto save = [&](int i) {
    catalog.saveRecognizedText(ids[i % ids.size()], texts[i % texts.size()], "tesseract", 0.9);
  };
  Timing idleSave = measure(100, save);
  std::atomic<bool> stop{false};
  std::atomic<int> background{0};
  Timing busySave;
  {
    std::thread searcher([&] {
      for (int i = 0; !stop; ++i) {
        catalog.search(i % 2 ? common0 : common1, kLimit);
        ++background;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    busySave = measure(200, save, std::chrono::milliseconds(2));
    stop = true;
    searcher.join();
  }
  std::printf("text save: idle p50 %.2f ms p95 %.2f ms; during back-to-back searches p50 %.2f ms "
              "p95 %.2f ms worst %.2f ms (%d searches ran; %s)\n",
              idleSave.p50, idleSave.p95, busySave.p50, busySave.p95, busySave.worst,
              background.load(), load().c_str());

  // The item page's saves (a corrected text every 20 ms for 10 s) while
  // searches run back to back and readings finish at 20 a second, each a
  // reading stored with its dates replaced: the worst save is what the
  // window would stop for. The WAL's largest size shows that checkpoints
  // keep up.
  const fs::path wal = file.string() + "-wal";
  std::uintmax_t largestWal = fileSize(wal);
  {
    stop = false;
    std::atomic<int> searches{0}, readings{0};
    std::thread searcher([&] {
      for (int i = 0; !stop; ++i) {
        catalog.search(i % 3 == 0 ? "1923" : i % 3 == 1 ? common0 : "muller", kLimit);
        ++searches;
      }
    });
    std::thread reader([&] {
      for (int i = 0; !stop; ++i) {
        std::int64_t id = ids[(i * 7) % ids.size()];
        catalog.saveRecognizedText(id, texts[(i * 3) % texts.size()], "tesseract", 0.9);
        catalog.replaceExtractedDates(id, {ItemDate(id, "1923-05-02", "text", false)});
        ++readings;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    std::thread walWatch([&] {
      while (!stop) {
        largestWal = std::max(largestWal, fileSize(wal));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    Timing pageSave = measure(
        500,
        [&](int i) { catalog.saveCorrectedText(ids[(i * 13) % ids.size()], texts[(i * 11) % texts.size()]); },
        std::chrono::milliseconds(20));
    stop = true;
    searcher.join();
    reader.join();
    walWatch.join();
    std::printf("item page saves during searches and readings: p50 %.2f ms p95 %.2f ms worst %.2f ms "
                "(goal < 50; 500 saves, %d searches, %d readings); largest WAL %.1f MB (%s)\n",
                pageSave.p50, pageSave.p95, pageSave.worst, searches.load(), readings.load(),
                largestWal / 1e6, load().c_str());
  }

  auto searchOnce = [&](int i) { catalog.search(i % 2 ? common0 : "muller", kLimit); };
  Timing idleSearch = measure(40, searchOnce);
  stop = false;
  background = 0;
  Timing busySearch;
  {
    std::thread saver([&] {
      for (int i = 0; !stop; ++i) {
        save(i);
        ++background;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    busySearch = measure(40, searchOnce);
    stop = true;
    saver.join();
  }
  std::printf("search: idle p50 %.2f ms p95 %.2f ms; during back-to-back saves p50 %.2f ms p95 %.2f ms "
              "(%.2fx at p95; %d saves ran; %s)\n",
              idleSearch.p50, idleSearch.p95, busySearch.p50, busySearch.p95,
              idleSearch.p95 > 0 ? busySearch.p95 / idleSearch.p95 : 0, background.load(), load().c_str());

  // Counts and lists, as a reload asks for them: idle, and while readings
  // finish at 20 a second.
  struct ListQuery {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<ListQuery> lists = {
      {"stats", [&] { catalog.stats(); }},
      {"listItems(limit 100000)", [&] { catalog.listItems(std::nullopt, std::nullopt, std::nullopt, 100000); }},
      {"listItems(favorites)", [&] { catalog.listItems(std::nullopt, std::nullopt, true, 100000); }},
      {"itemsNeedingReview", [&] { catalog.itemsNeedingReview(); }},
      {"itemsForPerson", [&] { catalog.itemsForPerson(1); }},
      {"itemsForYear", [&] { catalog.itemsForYear(1923); }},
      {"firstDates", [&] { catalog.firstDates(); }},
      {"listPeople", [&] { catalog.listPeople(); }},
      {"years", [&] { catalog.years(); }},
  };
  std::printf("counts and lists (20 runs each; goal p95 < 100 ms):\n");
  for (const ListQuery& list : lists) {
    Timing idle = measure(20, [&](int) { list.run(); });
    stop = false;
    std::thread reader([&] {
      for (int i = 0; !stop; ++i) {
        catalog.saveRecognizedText(ids[(i * 7) % ids.size()], texts[i % texts.size()], "tesseract", 0.9);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    Timing busy = measure(20, [&](int) { list.run(); });
    stop = true;
    reader.join();
    std::printf("  %-24s idle p50 %7.2f ms p95 %7.2f ms; during readings p50 %7.2f ms p95 %7.2f ms\n",
                list.name, idle.p50, idle.p95, busy.p50, busy.p95);
  }
  std::printf("  (%s)\n", load().c_str());

  auto start = Clock::now();
  catalog.rebuildIndex();
  std::printf("rebuildIndex: %.0f ms\n", msSince(start));
  // The rebuild leaves a WAL of the whole index, which the checkpointer then
  // copies and the writer restarts, cutting the file back: the item page's
  // saves every 5 ms until the WAL is back to its usual size (at least 4 s,
  // at most 30 s) show what that costs the writer, apart from the backup below.
  {
    std::vector<double> after;
    const std::uintmax_t usual = 17'000'000;
    start = Clock::now();
    for (int i = 0; msSince(start) < 30'000 && (msSince(start) < 4000 || fileSize(wal) > usual); ++i) {
      auto begin = Clock::now();
      catalog.saveCorrectedText(ids[(i * 19) % ids.size()], texts[(i * 5) % texts.size()]);
      after.push_back(msSince(begin));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const Timing t = percentiles(after);
    std::printf("saves after rebuildIndex, %.1f s until the WAL was %.1f MB: %zu, p50 %.2f ms, p95 %.2f ms, longest %.2f ms (%s)\n",
                msSince(start) / 1000, fileSize(wal) / 1e6, after.size(), t.p50, t.p95, t.worst,
                load().c_str());
  }

  // The backup copy while the item page saves every 5 ms: the longest any
  // save waited is what a backup costs the writer.
  std::string copy = (folder / "copy.db").string();
  {
    std::atomic<bool> copying{true};
    std::vector<std::pair<Clock::time_point, double>> saves;  // start, duration
    std::thread saver([&] {
      for (int i = 0; copying; ++i) {
        auto begin = Clock::now();
        catalog.saveCorrectedText(ids[(i * 17) % ids.size()], texts[i % texts.size()]);
        saves.emplace_back(begin, msSince(begin));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    start = Clock::now();
    catalog.backup(copy);
    double copyMs = msSince(start);
    auto end = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    copying = false;
    saver.join();
    std::vector<double> during;
    for (const auto& [begin, ms] : saves)
      if (begin <= end && begin + std::chrono::duration<double, std::milli>(ms) >= start) during.push_back(ms);
    Timing waits = percentiles(during);
    std::printf("backup(to:): %.0f ms, copy %.1f MB; saves meanwhile: %zu, p50 %.2f ms, longest %.2f ms "
                "(goal < 50; %s)\n",
                copyMs, fs::file_size(copy) / 1e6, during.size(), waits.p50, waits.worst, load().c_str());
  }
  // The least a search that finds nothing can take here: it looks in the
  // text index, in the translations and in the names, where the plain table
  // has one index. The backup copy's three indexes are merged into one part
  // each, the best shape an index can have, and those three lookups alone
  // (ranked where the search ranks, without its excerpts or the join on the
  // items) are timed against the plain table's whole search, taking turns,
  // each on a connection of its own opened for this.
  {
    {
      Database merging(copy);
      for (const std::string table : {"fts", "translations_fts", "item_names"})
        merging.exec("INSERT INTO " + table + "(" + table + ") VALUES('optimize')");
    }
    sqlite3* merged = nullptr;
    sqlite3_open(copy.c_str(), &merged);
    PlainTable fresh(folder / "plain.db", /*create=*/false);
    // Each statement with whether it takes the name pattern rather than the match.
    std::vector<std::pair<sqlite3_stmt*, bool>> lookups;
    const std::pair<const char*, bool> statements[] = {
        {"SELECT rowid FROM fts WHERE fts MATCH ?1 AND rank MATCH 'bm25(0.0, 4.0, 2.0, 1.0, 3.0, 1.0)' "
         "ORDER BY rank LIMIT ?2",
         false},
        {"SELECT rowid FROM translations_fts WHERE translations_fts MATCH ?1 AND rank MATCH 'bm25()' "
         "ORDER BY rank LIMIT ?2",
         false},
        {"SELECT rowid FROM item_names WHERE name LIKE ?1 LIMIT ?2", true}};
    for (const auto& [sql, byName] : statements) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(merged, sql, -1, &stmt, nullptr) != SQLITE_OK)
        std::fprintf(stderr, "merged copy: %s\n", sqlite3_errmsg(merged));
      lookups.emplace_back(stmt, byName);
    }
    const std::vector<std::string> fruitless = {"zzqx", "qqqy", "xxjw"};
    auto lookUp = [&](const std::string& words) {
      const std::string match = Catalog::toFtsQuery(words), pattern = "%" + words + "%";
      for (const auto& [stmt, byName] : lookups) {
        const std::string& text = byName ? pattern : match;
        sqlite3_bind_text(stmt, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(stmt, 2, kLimit);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
        }
        sqlite3_reset(stmt);
      }
    };
    std::vector<double> three, whole;
    for (int i = 0; i < 1000; ++i) {
      const std::string& words = fruitless[static_cast<std::size_t>(i) % fruitless.size()];
      for (int turn = 0; turn < 2; ++turn) {
        auto begin = Clock::now();
        if ((turn + i) % 2 == 0) {
          lookUp(words);
          three.push_back(msSince(begin));
        } else {
          fresh.search(Catalog::toFtsQuery(words), kLimit, true);
          whole.push_back(msSince(begin));
        }
      }
    }
    for (const auto& lookup : lookups) sqlite3_finalize(lookup.first);
    sqlite3_close(merged);
    const Timing t = percentiles(three), w = percentiles(whole);
    std::printf("no hit, least possible: the three lookups in indexes merged into one part each p50 %.3f ms p95 "
                "%.3f ms, the plain table's search with excerpts p50 %.3f ms p95 %.3f ms (%.2fx at p95; %s)\n",
                t.p50, t.p95, w.p50, w.p95, w.p95 > 0 ? t.p95 / w.p95 : 0, load().c_str());
  }
  auto ftsBytes = catalog.db().query("SELECT COALESCE(SUM(length(block)),0) AS b FROM fts_data");
  std::printf("fts index blocks: %.1f MB\n", ftsBytes.front().int64("b") / 1e6);
  catalogPtr.reset();

  // The same archive as written before the side tables, opened again: a few
  // seconds after opening they are filled in steps while the item page saves
  // every 20 ms and readings finish at 20 a second. The worst save is what
  // bringing the archive up to date costs the writer.
  makeOlder(file);
  {
    start = Clock::now();
    Catalog upgraded(file.string());
    const double openMs = msSince(start);
    Database watcher(file.string(), /*readOnly=*/true);
    auto version = [&] { return watcher.query("PRAGMA user_version").front().int64("user_version"); };
    const Timing reviewBefore = measure(3, [&](int) { upgraded.itemsNeedingReview(); });
    const Timing peopleBefore = measure(3, [&](int) { upgraded.listPeople(); });
    std::atomic<bool> done{false};
    std::atomic<int> readings{0};
    std::thread reader([&] {
      for (int i = 0; !done; ++i) {
        std::int64_t id = ids[(i * 7) % ids.size()];
        upgraded.saveRecognizedText(id, texts[(i * 3) % texts.size()], "tesseract", 0.9,
                                    i % 2 ? kUncertainWords : "");
        upgraded.replaceExtractedDates(id, {ItemDate(id, "1923-05-02", "text", false)});
        ++readings;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    std::vector<double> saveMs;
    double filledAt = 0;
    // Until the fill is done and a second more, at most two minutes.
    for (int i = 0; msSince(start) < 120'000; ++i) {
      auto begin = Clock::now();
      upgraded.saveCorrectedText(ids[(i * 13) % ids.size()], texts[(i * 11) % texts.size()]);
      saveMs.push_back(msSince(begin));
      if (filledAt == 0 && version() >= 2) filledAt = msSince(start);
      if (filledAt > 0 && msSince(start) > filledAt + 1000) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    done = true;
    reader.join();
    const Timing saves = percentiles(saveMs);
    const Timing reviewAfter = measure(20, [&](int) { upgraded.itemsNeedingReview(); });
    auto column = [&](const char* sql) {
      std::vector<std::int64_t> values;
      for (const Row& row : watcher.query(sql)) values.push_back(row.int64("id"));
      return values;
    };
    const bool inStep =
        column("SELECT item_id AS id FROM uncertain_items ORDER BY item_id") ==
            column("SELECT item_id AS id FROM transcriptions WHERE uncertain NOT IN ('', '[]') "
                   "ORDER BY item_id") &&
        column("SELECT rowid AS id FROM item_names ORDER BY rowid") ==
            column("SELECT id FROM items ORDER BY id");
    std::printf("older archive: opened in %.0f ms (the index of tags by person made); before the "
                "fill itemsNeedingReview p50 %.0f ms, listPeople p50 %.0f ms; filled %.1f s after "
                "opening; item page saves meanwhile p50 %.2f ms p95 %.2f ms worst %.2f ms (goal < "
                "50; %zu saves, %d readings); after it itemsNeedingReview p95 %.2f ms; side tables "
                "%s (%s)\n",
                openMs, reviewBefore.p50, peopleBefore.p50, filledAt / 1000, saves.p50, saves.p95,
                saves.worst, saveMs.size(), readings.load(), reviewAfter.p95,
                inStep ? "match the items" : "DO NOT MATCH", load().c_str());
  }
  if (keepFiles) std::printf("kept %s\n", folder.c_str());
  else fs::remove_all(folder);
}

// What the machine itself adds to a worst case: 5,000 runs of a loop of
// about a millisecond of arithmetic, no memory and no I/O, a millisecond
// apart. On a shared virtual machine some of them take tens of milliseconds.
void machineNoise() {
  std::vector<double> ms;
  volatile std::uint64_t sink = 0;
  for (int run = 0; run < 5000; ++run) {
    auto start = Clock::now();
    for (std::uint64_t i = 0; i < 500'000; ++i) sink = sink + i * 7;
    ms.push_back(msSince(start));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto over = [&ms](double limit) { return std::count_if(ms.begin(), ms.end(), [limit](double m) { return m > limit; }); };
  const Timing t = percentiles(ms);
  std::printf("machine: a loop of arithmetic, 5000 runs: p50 %.2f ms, worst %.1f ms; over 20 ms %td, over 50 ms %td (%s)\n",
              t.p50, t.worst, over(20), over(50), load().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--keep") keepFiles = true;
    else sizes.push_back(std::atoi(argv[i]));
  }
  if (sizes.empty()) sizes = {10000, 50000};
  machineNoise();
  for (int size : sizes) runSize(size);
  machineNoise();
  return 0;
}
