// The cost of the person's saves being on the disk when they return: a page's
// text saved again and again into a catalog in the folder given (put it on
// the disk to measure: a USB stick, a loop device), each save plain (the sync
// left to the checkpoints) and synced (Catalog::SyncedWrites), with the
// median, the 95th percentile and the slowest of each.
//   bench_synced_saves <folder> [saves] [items]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/catalog.h"

using namespace quorvel;

namespace {

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double share) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(share * ms.size()))]; };
  std::printf("%-7s saves: %zu, median %.2f ms, p95 %.2f ms, slowest %.2f ms\n", what, ms.size(), at(0.5), at(0.95),
              ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [saves] [items]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const int saves = argc > 2 ? std::atoi(argv[2]) : 200;
  const int items = argc > 3 ? std::atoi(argv[3]) : 2000;
  const std::string path = folder + "/bench-synced-saves.db";
  std::error_code ignored;
  for (const char* ending : {"", "-wal", "-shm"}) std::filesystem::remove(path + ending, ignored);
  std::vector<std::int64_t> ids;
  {
    Catalog catalog(path);
    for (int i = 0; i < items; ++i) {
      ArchiveItem item;
      item.path = "/scans/letter-" + std::to_string(i) + ".png";
      item.fileName = "letter-" + std::to_string(i) + ".png";
      item.fileModified = 1'600'000'000'000'000;
      item.added = 1'700'000'000'000'000 + i;
      item.sha256 = "sha-" + std::to_string(i);
      ids.push_back(catalog.addItem(item));
    }
    std::vector<double> plain, synced;
    const std::string text =
        "Dear Anna, greetings from Chicago. The winter was long and the letters from home were few; "
        "write soon and tell us how the children are.";
    for (int i = 0; i < saves; ++i) {
      const std::int64_t id = ids[static_cast<std::size_t>(i) % ids.size()];
      for (const bool sync : {false, true}) {
        const auto began = std::chrono::steady_clock::now();
        if (sync) {
          const Catalog::SyncedWrites durable;
          catalog.saveCorrectedText(id, text + " " + std::to_string(i));
        } else {
          catalog.saveCorrectedText(id, text + " " + std::to_string(i));
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        (sync ? synced : plain).push_back(ms);
      }
    }
    report("plain", plain);
    report("synced", synced);
  }
  for (const char* ending : {"", "-wal", "-shm"}) std::filesystem::remove(path + ending, ignored);
  return 0;
}
