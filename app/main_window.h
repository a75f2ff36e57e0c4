#pragma once
// The main window: the sidebar, the library or the page of one scan (driven
// by the model's path), the question panel on the right (driven by showAsk),
// the search field and the "Ask" button in the toolbar, the menus, the
// start-up alert, the keepsake sheet and the one settings window. Local
// files and folders dropped anywhere on the window are added to the archive.
// GUI thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QPointer>
#include <QUrl>

#include "app/ask_view.h"
#include "app/detail_view.h"
#include "app/keepsake_view.h"

class QAction;
class QLineEdit;
class QMessageBox;
class QMimeData;
class QSplitter;
class QStackedWidget;

namespace quorvel::app {

class AppModel;
class LibraryView;
class SettingsView;
class SidebarView;

// Makes sure the freedesktop icon themes are found (some platforms, such as
// the offscreen one, search none) and that Adwaita fills in for a missing
// theme or for icons the desktop's theme lacks, so the window looks the same
// everywhere. Call once after the QApplication exists.
void setUpIcons();

// The local paths a drag carries, in its order; remote addresses and
// non-file data give nothing, so such a drag is not accepted.
std::vector<std::string> droppedPaths(const QMimeData* data);

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(AppModel& model, QWidget* parent = nullptr);
  ~MainWindow() override;

  // The window's size at start and its least size on a screen whose free
  // area (what its panels leave) is `available`: 1240 by 800 and 940 by 600,
  // each cut down to the room there (roomOnScreen), so that a laptop's screen
  // or a screen at twice the scale holds the whole window.
  struct Sizes {
    QSize start;
    QSize least;
  };
  static Sizes sizesFor(const QSize& available);

  // Shows the settings window, made on first use.
  void openSettings();
  SettingsView* settingsWindow() const { return settings_; }
  LibraryView* library() const { return library_; }
  SidebarView* sidebar() const { return sidebar_; }
  // The page of the open scan, or nothing while the library shows.
  DetailView* detail() const { return detail_; }
  AskPanel* askPanel() const { return ask_; }
  KeepsakeView* keepsakeSheet() const { return book_; }
  bool dropOverlayShown() const;
  // Stores the open scan page's unsaved edits (before quitting).
  void saveOpenPage();
  // Stores the open page's edits and runs then once they are written (at
  // once when nothing waits), unless something typed could not be saved and
  // the person chose to keep editing. The window goes on meanwhile.
  void whenSaved(std::function<void()> then);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void buildMenus();
  void buildToolbar();
  void followPath();
  void followAsk();
  void followBook();
  void followStartupError();
  void followSearchText();
  void showOverlay(bool shown);
  // True when the program may quit: the person agreed to lose what was added
  // to the temporary archive, or nothing was.
  bool mayQuit();
  // Asks before a quit that would leave pages asked to be read unread.
  bool mayLeaveQueue();

  AppModel& model_;
  SidebarView* sidebar_;
  QStackedWidget* pages_;
  QWidget* temporaryBar_;
  LibraryView* library_;
  QPointer<DetailView> detail_;
  QWidget* askColumn_;
  QPointer<AskPanel> ask_;
  QSplitter* split_;
  QLineEdit* search_;
  QAction* askButton_;
  QAction* back_;
  QAction* undoRemove_;
  QWidget* overlay_;
  QPointer<QMessageBox> alert_;
  QPointer<KeepsakeView> book_;
  SettingsView* settings_ = nullptr;  // top-level, made once
  bool shownOnce_ = false;
  bool closeAgreed_ = false;  // the close asked waited for the saves and may go on
  bool queueLeft_ = false;    // the person agreed to leave unsaved pages unread
  bool quitAgreed_ = false;   // the person agreed to lose the temporary archive's work
  GuiLinkPtr link_;
  std::vector<QAction*> libraryActions_;
};

}  // namespace quorvel::app
