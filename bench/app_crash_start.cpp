// The start after a crash on a large archive: the catalog left with a WAL
// of about `frames` pages (4,000 by default, the most the writer lets it
// grow to in ordinary use) and its shared-memory file, as a program killed
// while open leaves them. Times opening the catalog alone, and the
// application model's construction and first reload, beside the same on the
// archive closed as it should be, with the GUI thread's worst stall.
//
//   build/bench/bench_app_crash_start [items] [frames]   (default 50000 4000)
//
// The archive is the one bench_app_model builds and keeps in the system's
// temporary folder ("quorvel-bench-app-<items>"); the crashed copies are made
// beside it and removed at the end.
#include <QApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app_model.h"
#include "bench/support/app_bench.h"
#include "core/catalog.h"
#include "core/image_tools.h"
#include "core/paths.h"
#include "core/sqlite.h"

using namespace quorvel;
using namespace quorvel::bench;
namespace fs = std::filesystem;

namespace {

// A copy of the archive's data folder at `to`, holding only the catalog;
// with frames > 0 the catalog as a crash leaves it, with that many pages
// of commits in its WAL.
void copyArchive(const fs::path& from, const fs::path& to, int frames) {
  fs::remove_all(to);
  fs::create_directories(to);
  fs::copy_file(from / "catalog.db", to / "catalog.db");
  if (frames <= 0) return;
  const fs::path live = to / "live";
  fs::create_directories(live);
  fs::rename(to / "catalog.db", live / "catalog.db");
  Database db((live / "catalog.db").string());
  db.exec("PRAGMA wal_autocheckpoint=0");
  // Commits of a hundred notes each, each touching pages all over the items.
  for (int round = 0; frames > 0 && round < 100000; ++round) {
    db.exec("UPDATE items SET notes = notes || 'x' WHERE id % 500 = " + std::to_string(round % 500));
    frames -= 100;
  }
  for (const char* ending : {"", "-wal", "-shm"})
    fs::copy_file(live.string() + "/catalog.db" + ending, (to / "catalog.db").string() + ending);
  std::printf("  WAL left: %.1f MB\n", fs::file_size((to / "catalog.db").string() + "-wal") / 1e6);
}

struct Start {
  double constructMs = 0, firstReloadMs = 0, stallMs = 0;
  std::size_t items = 0;
  bool readOnly = false;
};

Start startModel(const fs::path& root) {
  QuorvelPaths::useRoot(root.string());
  BenchPanels panels;
  NoDesktop desktop;
  StallMeter meter;
  Start start;
  QElapsedTimer clock;
  clock.start();
  app::AppModel model(app::AppModel::Options{&panels, &desktop, std::make_shared<FixedReader>(), {}});
  start.constructMs = clock.nsecsElapsed() / 1e6;
  bool reloaded = false;
  QObject::connect(&model, &app::AppModel::reloaded, [&] { reloaded = true; });
  meter.start();
  spinUntil([&] { return reloaded; }, 60000);
  start.firstReloadMs = clock.nsecsElapsed() / 1e6;
  start.stallMs = meter.stop();
  start.items = model.items().size();
  start.readOnly = model.readOnly().has_value();
  return start;
}

}  // namespace

int main(int argc, char** argv) {
  ensureSingleThreadedRecognition(argv);
  const int count = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int frames = argc > 2 ? std::atoi(argv[2]) : 4000;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ImageTools::ensureStarted();
  QApplication application(argc, argv);

  const fs::path archive = cachedArchive("quorvel-bench-app", count);
  const fs::path copy = fs::temp_directory_path() / ("quorvel-bench-crash-" + std::to_string(count));

  for (const int walFrames : {0, frames}) {
    std::printf("%s:\n", walFrames > 0 ? "after a crash" : "after a clean quit");
    copyArchive(archive, copy, walFrames);
    QElapsedTimer clock;
    clock.start();
    {
      Catalog catalog((copy / "catalog.db").string());
      const double openMs = clock.nsecsElapsed() / 1e6;
      std::printf("  catalog opened: %.0f ms (%zu items, %s)\n", openMs, catalog.stats().items > 0
                                                                              ? static_cast<std::size_t>(catalog.stats().items)
                                                                              : 0u,
                  catalog.readOnlyReason() ? catalog.readOnlyReason()->c_str() : "writable");
    }
    copyArchive(archive, copy, walFrames);
    const Start start = startModel(copy);
    std::printf("  model constructed: %.0f ms; first reload applied: %.0f ms; worst stall %.1f ms; %zu items%s\n",
                start.constructMs, start.firstReloadMs, start.stallMs, start.items,
                start.readOnly ? " (read-only)" : "");
  }
  fs::remove_all(copy);
  return 0;
}
