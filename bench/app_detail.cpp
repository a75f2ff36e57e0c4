// Responsiveness of the item page on a 600-dpi letter: the time from opening
// the page to the first picture on screen and to the sharp picture, with the
// GUI thread's longest stall meanwhile (the worst lateness of a 5 ms timer);
// then typing 2,000 characters into a 10,000-character transcription in bursts
// with pauses in which the autosave and the translation refresh run: the worst
// keystroke (key press and release handled and the editor repainted), the
// slowest autosave and the longest stall.
//
//   build/bench/bench_app_detail [--grab page.png] [opens]     (default 5 opens)
//
// The scan (5100 x 6600 JPEG) and the archive are made afresh in a temporary
// folder and removed at the end. --grab writes a picture of the page.
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/app_model.h"
#include "app/detail_scan_pane.h"
#include "app/detail_view.h"
#include "app/translate_view.h"
#include "core/image_tools.h"
#include "core/ocr.h"
#include "core/paths.h"
#include "bench/support/app_bench.h"

using namespace quorvel;
namespace fs = std::filesystem;

using namespace quorvel::bench;

namespace {

// Cancels every panel and declines every question.
struct NoPanels : BenchPanels {
  NoPanels() { confirmAnswer = false; }
};

// Reads nothing on any page.
struct NoReader : FixedReader {
  NoReader() : FixedReader("") {}
};

// A page of handwriting-like strokes on paper-coloured noise.
void writeLetter(const std::string& path) {
  const int width = 5100, height = 6600;
  vips::VImage paper = vips::VImage::gaussnoise(width, height, vips::VImage::option()->set("mean", 225.0)->set("sigma", 6.0));
  vips::VImage x = vips::VImage::xyz(width, height);
  vips::VImage column = x.extract_band(0), row = x.extract_band(1);
  // Lines of "writing": dark where a sine of the column crosses the middle of each line band.
  vips::VImage inLine = (row % 150) < 60;
  vips::VImage stroke = ((column * 0.07).sin() * 25 + 30 - (row % 150)).abs() < 6;
  vips::VImage ink = (inLine & stroke).ifthenelse(60, paper);
  vips::VImage grey = ink.cast(VIPS_FORMAT_UCHAR);
  vips::VImage colour = grey.bandjoin({grey, (grey * 0.93).cast(VIPS_FORMAT_UCHAR)});
  colour.jpegsave(path.c_str(), vips::VImage::option()->set("Q", 88));
}

std::string letterText(std::size_t size) {
  static const char* words[] = {"Liebe", "Anna", "wir", "sind", "gut", "in", "Hamburg", "angekommen",
                                "das", "Wetter", "war", "schlecht", "aber", "die", "Kinder", "gesund",
                                "Mutter", "grüßt", "dich", "herzlich", "im", "März", "1923"};
  std::mt19937 rng(3);
  std::string text;
  while (text.size() < size) {
    text += words[rng() % std::size(words)];
    text += rng() % 11 == 0 ? ".\n" : " ";
  }
  return text;
}

void key(QWidget* target, int code, const QString& text) {
  QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, text);
  QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, text);
  QApplication::sendEvent(target, &press);
  QApplication::sendEvent(target, &release);
}

}  // namespace

int main(int argc, char** argv) {
  // As the application does: readings run one thread each.
  ensureSingleThreadedRecognition(argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ImageTools::ensureStarted();
  QApplication application(argc, argv);
  std::string grab;
  int opens = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--grab" && i + 1 < argc) {
      grab = argv[++i];
    } else {
      opens = std::max(1, std::atoi(argv[i]));
    }
  }

  const fs::path root = fs::temp_directory_path() / ("quorvel-bench-detail-" + std::to_string(::getpid()));
  fs::create_directories(root / "scans");
  QuorvelPaths::useRoot(root.string());
  const std::string scan = (root / "scans" / "Brief an Anna 1923.jpg").string();
  {
    QElapsedTimer t;
    t.start();
    writeLetter(scan);
    std::printf("wrote the 5100 x 6600 letter (%.1f MB) in %.1f s\n", fs::file_size(scan) / 1e6,
                t.elapsed() / 1000.0);
  }

  NoPanels panels;
  NoDesktop desktop;
  StallMeter meter;
  app::AppModel model(app::AppModel::Options{&panels, &desktop, std::make_shared<NoReader>(), {}});
  spinUntil([&] { return !model.reloadPending(); }, 10000);

  Catalog& catalog = model.catalog();
  for (int i = 0; i < 500; ++i) {
    ArchiveItem filler;
    filler.path = "/archive/scan_" + std::to_string(i) + ".jpg";
    filler.fileName = "scan_" + std::to_string(i) + ".jpg";
    filler.sha256 = std::to_string(i);
    filler.ocrStatus = OcrStatus::done;
    const std::int64_t id = catalog.addItem(filler);
    catalog.saveRecognizedText(id, letterText(1500 + i), "tesseract", 0.9);
  }
  ArchiveItem item;
  item.path = scan;
  item.fileName = fs::path(scan).filename().string();
  item.kind = ItemKind::letter;
  item.width = 5100;
  item.height = 6600;
  item.fileSize = static_cast<std::int64_t>(fs::file_size(scan));
  item.sha256 = "letter";
  item.ocrStatus = OcrStatus::done;
  const std::int64_t id = catalog.addItem(item);
  catalog.saveRecognizedText(id, letterText(10000), "tesseract", 0.9);
  catalog.addDate(id, "1923-03", "März 1923", true);
  catalog.tagPerson(id, catalog.ensurePerson("Anna Weber"));
  catalog.saveUncertain(id, encodeUncertainWords({UncertainWord("Hamburg", "Homburg")}));
  model.bumpChangeTick();
  spin(100);

  // ---- Opening the page ----
  std::vector<double> firsts, finals, stalls, builds, shows;
  for (int i = 0; i < opens; ++i) {
    QElapsedTimer clock;
    bool painted = false;
    meter.start();
    clock.start();
    auto view = std::make_unique<app::DetailView>(model, id);
    const double built = clock.nsecsElapsed() / 1e6;
    QObject::connect(view->scanPane(), &app::ScanPane::picturePainted, [&] {
      if (!painted) firsts.push_back(clock.nsecsElapsed() / 1e6);
      painted = true;
    });
    view->resize(1240, 800);
    view->show();
    QCoreApplication::processEvents();
    const double firstPaint = clock.nsecsElapsed() / 1e6;
    builds.push_back(built);
    shows.push_back(firstPaint);
    const bool shown = spinUntil([&] { return painted && view->scanPane()->finalPicture(); }, 30000);
    finals.push_back(clock.nsecsElapsed() / 1e6);
    spin(50);
    stalls.push_back(meter.stop());
    if (!shown) std::printf("  open %d: the picture did not arrive\n", i + 1);
    if (i == 0 && !grab.empty()) {
      view->grab().save(QString::fromStdString(grab));
      std::printf("page written to %s\n", grab.c_str());
    }
  }
  std::printf("open the page (%d times): first picture median %.0f ms, worst %.0f ms (goal < 400)\n", opens,
              percentile(firsts, 0.5), percentile(firsts, 1.0));
  std::printf("  sharp picture (4200 px) median %.0f ms, worst %.0f ms\n", percentile(finals, 0.5),
              percentile(finals, 1.0));
  std::printf("  page built (catalog reads, widgets) worst %.0f ms; built, laid out and painted worst %.0f ms\n",
              percentile(builds, 1.0), percentile(shows, 1.0));
  std::printf("  worst GUI stall while opening: %.1f ms (goal < 50)\n", percentile(stalls, 1.0));

  // ---- Typing ----
  auto view = std::make_unique<app::DetailView>(model, id);
  view->resize(1240, 800);
  view->show();
  spinUntil([&] { return view->scanPane()->finalPicture(); }, 30000);
  auto* editor = view->findChild<QPlainTextEdit*>("transcriptionEditor");
  editor->setFocus();
  QTextCursor cursor = editor->textCursor();
  cursor.setPosition(5000);
  editor->setTextCursor(cursor);
  spin(50);
  std::vector<double> keystrokes;
  int saves = 0;
  const std::string typed = "und dann schrieb sie noch einen langen Brief an ihre Schwester in Chicago. ";
  meter.start();
  std::size_t next = 0;
  for (int burst = 0; burst < 20; ++burst) {
    for (int k = 0; k < 100; ++k) {
      const char c = typed[next++ % typed.size()];
      QElapsedTimer t;
      t.start();
      key(editor, c == ' ' ? Qt::Key_Space : Qt::Key_A, QString(QChar(c)));
      QCoreApplication::processEvents();  // the repaint
      keystrokes.push_back(t.nsecsElapsed() / 1e6);
      spin(6);
    }
    // The pause: the translation refresh at 0.6 s and the autosave at 0.8 s.
    if (spinUntil([&] { return !view->hasUnsavedText(); }, 3000)) ++saves;
    spin(100);
  }
  const double typingStall = meter.stop();
  // One full save of the 10,000-character text, timed on its own: the GUI
  // thread's part, and until it is written and back.
  key(editor, Qt::Key_A, "a");
  QElapsedTimer save;
  save.start();
  view->saveNow();
  const double askSave = save.nsecsElapsed() / 1e6;
  spinUntil([&] { return !view->hasUnsavedText(); }, 10000);
  const double fullSave = save.nsecsElapsed() / 1e6;
  std::printf("typing %zu characters into %zu: worst keystroke %.1f ms, 99th percentile %.1f ms, median %.2f ms "
              "(goal < 16)\n",
              keystrokes.size(), catalog.getTranscription(id)->text.size(), percentile(keystrokes, 1.0),
              percentile(keystrokes, 0.99), percentile(keystrokes, 0.5));
  std::printf("  %d autosaves; one save of the whole text (text, dates, index) written in %.1f ms, of which "
              "%.2f ms on the GUI thread; worst GUI stall while typing and saving %.1f ms\n",
              saves, fullSave, askSave, typingStall);

  view.reset();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
