// The program: sets up the libraries once, makes the one application model
// and shows the main window on it.
#include <QApplication>
#include <QMessageBox>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "app/app_icon.h"
#include "app/app_model.h"
#include "app/main_window.h"
#include "app/single_instance.h"
#include "core/concurrency.h"
#include "core/curl_support.h"
#include "core/image_tools.h"
#include "core/ocr.h"
#include "core/paths.h"

namespace {

// How long the model may take to close once the window has: its edits are
// written in milliseconds; what is still running then is stopped.
constexpr int kQuitGraceSeconds = 5;

constexpr const char* kUsage = "Usage: quorvel-ink [--help] [--version]\n";

constexpr const char* kHelp =
    "\n"
    "Quorvel Ink keeps a family's scanned papers on this computer: it reads their\n"
    "printed and handwritten text, finds them again by what they say, answers\n"
    "questions about them, translates them and prints them as a keepsake book.\n"
    "Started without options, it opens its window.\n"
    "\n"
    "The archive is kept in $QUORVEL_DATA when that is set, else in\n"
    "$XDG_DATA_HOME/QuorvelInk, else in ~/.local/share/QuorvelInk.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and quit\n"
    "      --version  show the version and quit\n";

// What the command line asks for when it is not the window: the exit status
// after the answer was printed (0 for --help and --version, 2 for anything
// the program does not take). Nothing else is touched: no display, no archive.
std::optional<int> answerCommandLine(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument != "--help" && argument != "-h" && argument != "--version") {
      std::fprintf(stderr, "quorvel-ink: %s '%s'\n",
                   argument.rfind('-', 0) == 0 ? "unknown option" : "unexpected argument", argument.c_str());
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  // Only options it knows: the first is answered, as other programs do.
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("Quorvel Ink %s\n", quorvel::app::AppModel::version().c_str());
    return 0;
  }
  std::fputs(kUsage, stdout);
  std::fputs(kHelp, stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::optional<int> status = answerCommandLine(argc, argv)) return *status;
  // First of all: this may start the program again with the setting it needs,
  // under the umask the person started it with.
  quorvel::ensureSingleThreadedRecognition(argv);
  // The catalog, thumbnails, logs and backups are the family's alone, whatever
  // the umask; what the person saves elsewhere keeps to the umask recorded here.
  quorvel::QuorvelPaths::keepFilesPrivate();
  quorvel::ImageTools::ensureStarted();
  quorvel::curl::initOnce();

  QApplication application(argc, argv);
  QApplication::setOrganizationName("Quorvel");
  QApplication::setApplicationName("Quorvel Ink");
  QApplication::setApplicationVersion(QString::fromStdString(quorvel::app::AppModel::version()));
  QApplication::setDesktopFileName("quorvel-ink");
  quorvel::app::setUpIcons();
  QApplication::setWindowIcon(quorvel::app::appIcon());
  quorvel::app::AppModel::quitOnSignals();

  quorvel::app::QtPanels panels;
  // A data folder another user could change is left alone: the window says why.
  const bool ownFolder = !quorvel::QuorvelPaths::refusedFolder(quorvel::QuorvelPaths::dataRoot());
  // Before anything is made in the data folder: an archive on a disk that is
  // not connected is asked about, never replaced by a new one unasked.
  if (ownFolder && !quorvel::app::AppModel::findArchive(panels)) return 0;
  // One program per data folder: a second launch brings the first forward.
  quorvel::app::SingleInstance instance(QString::fromStdString(quorvel::QuorvelPaths::dataRoot()));
  if (ownFolder && !instance.acquire(&panels)) {
    // Held by another computer: the person was asked and chose to quit.
    if (!instance.activationSent() && instance.otherComputer().isEmpty() &&
        !quorvel::app::AppModel::endingOnSignal()) {
      QMessageBox::information(nullptr, "Quorvel Ink", quorvel::app::SingleInstance::alreadyOpenText());
    }
    return 0;
  }

  quorvel::app::QtDesktop desktop;
  std::unique_ptr<quorvel::app::AppModel> model;
  try {
    model = std::make_unique<quorvel::app::AppModel>(quorvel::app::AppModel::Options{&panels, &desktop, nullptr, {}});
  } catch (const std::exception& error) {
    QMessageBox box(QMessageBox::Critical, "Quorvel Ink",
                    QString::fromStdString(quorvel::app::AppModel::describe(error)), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);  // the message may name a file
    box.exec();
    return 1;
  }
  quorvel::app::MainWindow window(*model);
  QObject::connect(&instance, &quorvel::app::SingleInstance::activationRequested, &window,
                   [&window] { quorvel::app::SingleInstance::bringForward(&window); });
  window.show();
  const int status = application.exec();
  window.saveOpenPage();
  // What the person typed is written first of all as the model closes; a
  // worker that does not stop (a reading stuck in a file that never answers)
  // does not keep the process, and the archive's lock, past a few seconds.
  quorvel::endProcessWithin(std::chrono::seconds(kQuitGraceSeconds), status);
  return status;
}
