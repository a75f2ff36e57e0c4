/*
 * Builds the main window and keeps it in step with the AppModel. A horizontal splitter holds the
 * sidebar, a middle column with the temporary-archive bar above a stack of pages, and an ask
 * column. The follow* methods react to the model's signals by creating, swapping or deleting the
 * detail page, the ask panel, the keepsake sheet and the startup alert; the constructor calls most
 * of them once so the first view matches the model. An application-wide event filter takes drags
 * of local files for this window. Quitting and closing go through whenSaved, mayQuit and
 * closeEvent, which save the open page first and ask at most once per question by remembering the
 * answer in flags.
 */
#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/app_model.h"
#include "app/ask_view.h"
#include "app/components.h"
#include "app/detail_view.h"
#include "app/keepsake_view.h"
#include "app/library_view.h"
#include "app/screenshot_mode.h"
#include "app/settings_view.h"
#include "app/sidebar.h"
#include "app/window_list.h"

namespace quorvel::app {

// Lists every existing "icons" folder under the XDG data folders as a theme search path.
// XDG_DATA_HOME, or ~/.local/share, goes first; XDG_DATA_DIRS follows, or /usr/local/share and
// /usr/share when it is unset. With neither variable set, ~/.local/share/icons,
// /usr/local/share/icons and /usr/share/icons are checked in that order.
void setUpIcons() {
  QStringList paths = QIcon::themeSearchPaths();
  QStringList dataDirs = qEnvironmentVariable("XDG_DATA_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
  if (dataDirs.isEmpty()) dataDirs = {"/usr/local/share", "/usr/share"};
  QString home = qEnvironmentVariable("XDG_DATA_HOME");
  if (home.isEmpty()) home = QDir::homePath() + "/.local/share";
  dataDirs.prepend(home);
  for (const QString& dir : dataDirs) {
    const QString icons = dir + "/icons";
    // Folders already on the list or absent on disk are skipped, so no path is added twice.
    if (!paths.contains(icons) && QDir(icons).exists()) paths << icons;
  }
  QIcon::setThemeSearchPaths(paths);
  // Adwaita replaces no theme or the bare hicolor theme, and is the fallback for icons the chosen
  // theme lacks.
  if (QIcon::themeName().isEmpty() || QIcon::themeName() == "hicolor") QIcon::setThemeName("Adwaita");
  QIcon::setFallbackThemeName("Adwaita");
}

// Keeps only local file URLs, in the order dropped and with duplicates kept. Null data, data
// without URLs or only remote URLs give an empty list, which the event filter treats as "not a
// file drag".
std::vector<std::string> droppedPaths(const QMimeData* data) {
  std::vector<std::string> paths;
  if (!data || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls()) {
    if (!url.isLocalFile()) continue;
    const QString path = url.toLocalFile();
    if (!path.isEmpty()) paths.push_back(path.toStdString());
  }
  return paths;
}

namespace {

// The dashed frame over the window while files are dragged over it; it lets
// every mouse event through to the window beneath.
class DropOverlay : public QWidget {
 public:
  explicit DropOverlay(QWidget* parent) : QWidget(parent) {
    setObjectName("dropOverlay");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    hide();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by half the 3-pixel pen width so the stroke is not clipped at the widget's edge.
    const QRectF frame = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
    QColor fill = Palette::airBlue();
    fill.setAlphaF(0.08f);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(frame, 16, 16);
    QPen pen(Palette::airBlue(), 3, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setDashPattern({10.0 / 3.0, 6.0 / 3.0});  // in pen widths: 10 on, 6 off
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(frame, 16, 16);

    QFont font = this->font();
    font.setPointSizeF(font.pointSizeF() * 1.35);
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    const QString text = QStringLiteral("Drop to add to your archive");
    const QFontMetrics metrics(font);
    const int icon = metrics.height();
    // The icon is one line high, with an 8-pixel gap before the text. The icon and text are
    // centred together as one block, not the text alone.
    const int width = icon + 8 + metrics.horizontalAdvance(text);
    const QPoint start(rect().center().x() - width / 2, rect().center().y() - icon / 2);
    QIcon::fromTheme("folder-download-symbolic").paint(&painter, QRect(start, QSize(icon, icon)));
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QRect(start.x() + icon + 8, start.y(), width, icon), Qt::AlignLeft | Qt::AlignVCenter, text);
  }
};

// Sets the highlight and link colours to the accent blue on the widget's palette; its child
// widgets take the colours from it.
void tint(QWidget* widget) {
  QPalette colours = widget->palette();
  colours.setColor(QPalette::Highlight, Palette::airBlue());
  colours.setColor(QPalette::Link, Palette::airBlue());
  widget->setPalette(colours);
}

}  // namespace

// Starts at 1240x800 and allows shrinking to 940x600, each clipped to the room roomOnScreen gives.
// For a room of 1100x700 this gives a start of 1100x700 and a least of 940x600.
MainWindow::Sizes MainWindow::sizesFor(const QSize& available) {
  const QSize room = roomOnScreen(available);
  return {QSize(1240, 800).boundedTo(room), QSize(940, 600).boundedTo(room)};
}

MainWindow::MainWindow(AppModel& model, QWidget* parent)
    : QMainWindow(parent), model_(model), link_(std::make_shared<GuiLink>(this)) {
  WindowList::add(this);
  setObjectName("mainWindow");
  setWindowTitle("Quorvel Ink");
  // Fitted to the screen the window opens on: the whole window, its bars at
  // the bottom included, stays on it.
  const QScreen* shownOn = screen() ? screen() : QGuiApplication::primaryScreen();
  // Without any screen, a 1920x1080 screen is assumed.
  const Sizes sizes = sizesFor(shownOn ? shownOn->availableGeometry().size() : QSize(1920, 1080));
  resize(sizes.start);
  setMinimumSize(sizes.least);
  tint(this);
  setAcceptDrops(true);

  split_ = new QSplitter(Qt::Horizontal, this);
  split_->setObjectName("mainSplit");
  split_->setChildrenCollapsible(false);
  sidebar_ = new SidebarView(model_, split_);
  sidebar_->setMinimumWidth(190);
  sidebar_->setMaximumWidth(300);
  // The library and the pages, under the bar that says, for as long as it
  // is so, that the archive shown is not the person's own.
  auto* middle = new QWidget(split_);
  middle->setObjectName("middleColumn");
  auto* middleLayout = new QVBoxLayout(middle);
  middleLayout->setContentsMargins(0, 0, 0, 0);
  middleLayout->setSpacing(0);
  temporaryBar_ = new QWidget(middle);
  temporaryBar_->setObjectName("temporaryArchiveBar");
  temporaryBar_->setAutoFillBackground(true);
  {
    QPalette colours = temporaryBar_->palette();
    colours.setColor(QPalette::Window, colours.color(QPalette::AlternateBase));
    temporaryBar_->setPalette(colours);
    auto* row = new QHBoxLayout(temporaryBar_);
    row->setContentsMargins(16, 10, 16, 10);
    auto* icon = new QLabel(temporaryBar_);
    icon->setPixmap(QIcon::fromTheme("dialog-warning-symbolic").pixmap(16, 16));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* text = new QLabel(QString::fromStdString(model_.temporaryText()), temporaryBar_);
    text->setObjectName("temporaryArchiveText");
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText);
    row->addWidget(text, 1);
    // "empty" no longer, once something was added there.
    if (model_.temporary()) {
      // Connected only for a temporary archive, the only case in which the bar is shown.
      connect(&model_, &AppModel::listsChanged, text,
              [this, text] { text->setText(QString::fromStdString(model_.temporaryText())); });
    }
  }
  temporaryBar_->setVisible(model_.temporary());
  middleLayout->addWidget(temporaryBar_);
  pages_ = new QStackedWidget(middle);
  pages_->setObjectName("pages");
  middleLayout->addWidget(pages_, 1);
  library_ = new LibraryView(model_, pages_);
  pages_->addWidget(library_);
  askColumn_ = new QWidget(split_);
  askColumn_->setObjectName("askColumn");
  askColumn_->setMinimumWidth(320);
  askColumn_->setMaximumWidth(520);
  auto* askLayout = new QVBoxLayout(askColumn_);
  askLayout->setContentsMargins(0, 0, 0, 0);
  askColumn_->hide();
  split_->addWidget(sidebar_);
  split_->addWidget(middle);
  split_->addWidget(askColumn_);
  split_->setStretchFactor(0, 0);
  split_->setStretchFactor(1, 1);
  split_->setStretchFactor(2, 0);
  // The ask column starts at zero width; followAsk widens it when the panel opens.
  split_->setSizes({220, 1020, 0});
  setCentralWidget(split_);

  // A child of the window itself, not of the splitter, so it can be raised over everything and
  // laid out by showOverlay.
  overlay_ = new DropOverlay(this);

  buildToolbar();
  buildMenus();

  connect(&model_, &AppModel::pathChanged, this, &MainWindow::followPath);
  connect(&model_, &AppModel::showAskChanged, this, &MainWindow::followAsk);
  connect(&model_, &AppModel::showBookChanged, this, &MainWindow::followBook);
  connect(&model_, &AppModel::startupErrorChanged, this, &MainWindow::followStartupError);
  connect(&model_, &AppModel::searchTextChanged, this, &MainWindow::followSearchText);
  connect(&model_, &AppModel::lastRemovedChanged, this,
          [this] { undoRemove_->setEnabled(!model_.lastRemoved().empty()); });
  // Saves the open page when the application is about to quit, even if the window is not closed
  // through closeEvent.
  connect(qApp, &QCoreApplication::aboutToQuit, this, &MainWindow::saveOpenPage);
  // Installed on the application, so drags over any widget are seen; eventFilter keeps to widgets
  // of this window.
  qApp->installEventFilter(this);

  // Brings the page, the ask panel, the sheet and the search field in line with the model. The
  // startup error waits for showEvent, because followStartupError does nothing while the window is
  // hidden.
  followPath();
  followAsk();
  followBook();
  followSearchText();
}

MainWindow::~MainWindow() {
  link_->detach();
  qApp->removeEventFilter(this);
  saveOpenPage();
  // The settings window has no parent, so nothing else deletes it.
  delete settings_;
}

void MainWindow::buildToolbar() {
  QToolBar* bar = addToolBar("Toolbar");
  bar->setObjectName("mainToolbar");
  bar->setMovable(false);
  bar->setFloatable(false);
  bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  bar->setIconSize(QSize(16, 16));
  bar->toggleViewAction()->setVisible(false);

  back_ = bar->addAction(QIcon::fromTheme("go-previous-symbolic"), "Back");
  back_->setObjectName("backAction");
  back_->setToolTip("Back to the library");
  connect(back_, &QAction::triggered, this, [this] {
    std::vector<std::int64_t> path = model_.path();
    // The path is a stack of item ids; Back drops the last one. setPath then emits pathChanged,
    // and followPath swaps the page.
    if (!path.empty()) path.pop_back();
    model_.setPath(path);
  });
  auto* spacer = new QWidget(bar);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // The expanding spacer pushes the library actions, search field and Ask button to the right.
  bar->addWidget(spacer);
  libraryActions_ = {library_->makeBookAction(), library_->addScansAction()};
  for (QAction* action : libraryActions_) bar->addAction(action);
  bar->addSeparator();

  search_ = new QLineEdit(bar);
  search_->setObjectName("searchField");
  search_->setPlaceholderText("Names, places, words in a letter, or a year");
  search_->setClearButtonEnabled(true);
  search_->addAction(QIcon::fromTheme("system-search-symbolic"), QLineEdit::LeadingPosition);
  search_->setMinimumWidth(300);
  search_->setMaximumWidth(360);
  bar->addWidget(search_);
  connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
    // The comparison stops the echo when followSearchText sets the field from the model, since
    // that fires textChanged again.
    if (text.toStdString() != model_.searchText()) model_.setSearchText(text.toStdString());
  });

  askButton_ = bar->addAction(QIcon::fromTheme("dialog-question-symbolic"), "Ask");
  askButton_->setObjectName("askButton");
  askButton_->setToolTip("Ask your letters a question (Ctrl+Shift+A)");
  askButton_->setCheckable(true);
  connect(askButton_, &QAction::triggered, this, [this] { model_.setShowAsk(!model_.showAsk()); });
  // The buttons behind the actions carry the same names, for tests and accessibility.
  for (QAction* action : {back_, askButton_, library_->makeBookAction(), library_->addScansAction()}) {
    // widgetForAction gives null for an action with no button, which is skipped.
    if (QWidget* button = bar->widgetForAction(action)) button->setObjectName(action->objectName() + "Button");
  }
}

void MainWindow::buildMenus() {
  QMenu* file = menuBar()->addMenu("&File");
  auto add = [this](QMenu* menu, const QString& name, const QString& title, const QKeySequence& keys,
                    std::function<void()> action) {
    QAction* item = menu->addAction(title);
    item->setObjectName(name);
    if (!keys.isEmpty()) item->setShortcut(keys);
    connect(item, &QAction::triggered, this, [action = std::move(action)] { action(); });
    return item;
  };
  add(file, "addScansCommand", "Add Scans\u2026", QKeySequence("Ctrl+O"), [this] { model_.pickAndImport(); });
  file->addSeparator();
  add(file, "makeBookCommand", "Make Keepsake Book\u2026", QKeySequence("Ctrl+Shift+B"),
      [this] { model_.makeBook(); });
  add(file, "askCommand", "Ask Your Letters\u2026", QKeySequence("Ctrl+Shift+A"), [this] { model_.setShowAsk(true); });
  add(file, "exportGedcomCommand", "Export for Family Tree Programs (GEDCOM)\u2026", QKeySequence(),
      [this] { model_.exportGedcom(); });
  add(file, "backUpCommand", "Back Up Archive\u2026", QKeySequence(), [this] { model_.backUpNow(); });
  add(file, "restoreCommand", "Restore from Backup\u2026", QKeySequence(), [this] { model_.restoreFromBackup(); });
  file->addSeparator();
  QAction* quit = add(file, "quitCommand", "Quit", QKeySequence("Ctrl+Q"), [this] {
    // Saves first, then asks mayQuit, and quits only if both allow it.
    whenSaved([this] {
      if (mayQuit()) model_.desktop().quit();
    });
  });
  // An application shortcut, so Ctrl+Q also works while the settings window has focus; the same
  // holds for Ctrl+, below.
  quit->setShortcutContext(Qt::ApplicationShortcut);

  QMenu* edit = menuBar()->addMenu("&Edit");
  undoRemove_ = add(edit, "undoRemoveCommand", "Undo Remove from Library", QKeySequence(),
                    [this] { model_.undoRemove(); });
  // Starts in the model's current state; the lastRemovedChanged connection keeps it current.
  undoRemove_->setEnabled(!model_.lastRemoved().empty());
  edit->addSeparator();
  QAction* settings = add(edit, "settingsCommand", "Settings\u2026", QKeySequence("Ctrl+,"), [this] { openSettings(); });
  settings->setShortcutContext(Qt::ApplicationShortcut);
}

void MainWindow::openSettings() {
  // Made once and kept; later calls show, raise and focus the same window.
  if (!settings_) {
    settings_ = new SettingsView(model_, nullptr);  // a window of its own, named and sized
    tint(settings_);
    WindowList::add(settings_);
  }
  settings_->show();
  settings_->raise();
  settings_->activateWindow();
}

void MainWindow::saveOpenPage() {
  // The detail page is the only page with unsaved edits to store.
  if (detail_) detail_->saveNow();
}

void MainWindow::whenSaved(std::function<void()> then) {
  saveOpenPage();
  // Runs then only if the open page, asked with true, does not stop the close; with no detail
  // page, then runs at once.
  auto ask = [this, then = std::move(then)] {
    if (detail_ && !detail_->mayClose(true)) return;
    then();
  };
  // With no edits in flight, the question comes now. Otherwise it waits until the model has
  // written them, through link_.
  if (!model_.editing()) {
    ask();
    return;
  }
  // A save that does not land comes back first: its page then asks.
  model_.afterEdits(link_, std::move(ask));
}

bool MainWindow::dropOverlayShown() const { return overlay_->isVisible(); }

void MainWindow::showOverlay(bool shown) {
  if (shown) {
    // Covers the window less a 24-pixel margin on each side; resizeEvent keeps the same margin.
    overlay_->setGeometry(rect().adjusted(24, 24, -24, -24));
    overlay_->raise();
    overlay_->show();
  } else {
    overlay_->hide();
  }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::DragLeave && type != QEvent::Drop)
    return QMainWindow::eventFilter(watched, event);
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget || widget->window() != this) return QMainWindow::eventFilter(watched, event);
  if (type == QEvent::DragLeave) {
    // Leaving hides the frame and passes the event on, so the widget under the pointer also sees
    // the leave.
    showOverlay(false);
    return QMainWindow::eventFilter(watched, event);
  }
  // Drags of local files belong to the window, whichever control is under
  // the pointer (a text field would take the file's address as text).
  auto* drag = static_cast<QDropEvent*>(event);
  const std::vector<std::string> paths = droppedPaths(drag->mimeData());
  // Drags without local files, such as dragged text, go on to the widget as usual.
  if (paths.empty()) return QMainWindow::eventFilter(watched, event);
  drag->setDropAction(Qt::CopyAction);
  drag->accept();
  if (type == QEvent::Drop) {
    showOverlay(false);
    model_.importPaths(paths);
  } else {
    showOverlay(true);
  }
  // Returning true keeps the event from the widget under the pointer.
  return true;
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Runs only on the first show; later shows after a minimise skip it.
  if (shownOnce_) return;
  shownOnce_ = true;
  followStartupError();
  Snapshotter::runIfAsked(model_, [this] { openSettings(); });
}

bool MainWindow::mayLeaveQueue() {
  // Once the person agreed to leave unread pages, later calls return true without asking again.
  if (queueLeft_) return true;
  const std::optional<std::string> unread = model_.unreadAtQuit();
  if (!unread) return true;
  // Cancel is the default button, so pressing Enter keeps the program open.
  queueLeft_ = model_.panels().confirm("Quit and leave pages unread?", *unread, "Quit", "Keep Open",
                                       Panels::Default::cancel);
  return queueLeft_;
}

bool MainWindow::mayQuit() {
  if (!mayLeaveQueue()) return false;
  // Asks about the temporary archive only when it holds work and no earlier call got a yes.
  if (quitAgreed_ || !model_.temporaryHoldsWork()) return true;
  quitAgreed_ = model_.panels().confirm(
      "Quit and delete the temporary archive?",
      "What you added or typed since Quorvel Ink started is in a temporary archive, not in yours, and it is "
      "deleted when Quorvel Ink quits. Your own archive at " +
          model_.ownRoot() + " is left as it was.",
      "Quit", "Keep Open", Panels::Default::cancel);
  return quitAgreed_;
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Quits without questions: the open page keeps what could not be stored, and mayQuit is skipped
  // below.
  if (AppModel::endingOnSignal()) {
    // Ended by the system (a logout, a shutdown): a question would wait for an
    // answer nobody gives. What may not be stored is kept for the next start.
    if (detail_) detail_->keepForNextStart();
  } else if (!closeAgreed_) {
    saveOpenPage();
    // With nothing still being written but a failed save on the page, the page asks now and may
    // stop the close.
    if (!model_.editing() && detail_ && detail_->saveFailure()) {
      // Nothing on its way: the page asks now, and the close goes on or stops
      // here (a close() from within this one would be dropped, and with it a quit).
      if (!detail_->mayClose(true)) {
        event->ignore();
        return;
      }
    } else if (model_.editing()) {
      // Closed once the saves are written, or once the person lets go of what could not be.
      event->ignore();
      whenSaved([this] {
        closeAgreed_ = true;
        close();
        closeAgreed_ = false;
      });
      return;
    }
  }
  // Ended by the system, there is nobody to ask.
  if (!AppModel::endingOnSignal() && !mayQuit()) {
    event->ignore();
    return;
  }
  saveOpenPage();
  if (settings_) settings_->close();
  QMainWindow::closeEvent(event);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (overlay_->isVisible()) overlay_->setGeometry(rect().adjusted(24, 24, -24, -24));
}

void MainWindow::followPath() {
  const std::vector<std::int64_t>& path = model_.path();
  // The last id of the path is the scan to show; an empty path means the library.
  const std::optional<std::int64_t> last = path.empty() ? std::nullopt : std::optional(path.back());
  if (detail_ && (!last || detail_->itemId() != *last)) {
    // The page may refuse to be left. For example, on path [5] with page 5 open, Back sets [], the
    // page refuses, and the path becomes [5] again. That set re-enters here with an id that
    // matches, so nothing more changes.
    if (!detail_->mayClose()) {
      // The person keeps editing: the page stays where the path left it.
      std::vector<std::int64_t> back = path;
      back.push_back(detail_->itemId());
      model_.setPath(back);
      return;
    }
    // A different scan gets a fresh page; the old one stores its edits first.
    detail_->leave();
    pages_->removeWidget(detail_);
    detail_->hide();
    // Deleted later, since this may run from a signal the page itself started.
    detail_->deleteLater();
    detail_ = nullptr;
  }
  if (last && !detail_) {
    detail_ = new DetailView(model_, *last, pages_);
    detail_->setObjectName("detailView");
    pages_->addWidget(detail_);
  }
  pages_->setCurrentWidget(detail_ ? static_cast<QWidget*>(detail_) : library_);
  // Back shows only on a detail page, and the library's toolbar actions only on the library.
  back_->setVisible(last.has_value());
  for (QAction* action : libraryActions_) action->setVisible(!last.has_value());
}

void MainWindow::followAsk() {
  const bool show = model_.showAsk();
  askButton_->setChecked(show);
  if (show && !ask_) {
    // A fresh panel each time it opens, with an empty question.
    ask_ = new AskPanel(model_, askColumn_);
    ask_->setObjectName("askPanel");
    askColumn_->layout()->addWidget(ask_);
    askColumn_->show();
    QList<int> sizes = split_->sizes();
    const int total = sizes[0] + sizes[1] + sizes[2];
    // The ask column gets 380 pixels taken from the middle, and the sidebar keeps its width. From
    // {220, 1020, 0} the sizes become {220, 640, 380}; the middle never drops below 1.
    split_->setSizes({sizes[0], std::max(1, total - sizes[0] - 380), 380});
  } else if (!show && ask_) {
    // Deleted on hide, so the next open starts with an empty question.
    ask_->hide();
    ask_->deleteLater();
    ask_ = nullptr;
    askColumn_->hide();
  }
}

void MainWindow::followBook() {
  if (model_.showBook() && !book_) {
    book_ = new KeepsakeView(model_, this);
    book_->setObjectName("keepsakeSheet");
    book_->setWindowModality(Qt::WindowModal);
    book_->setAttribute(Qt::WA_DeleteOnClose);
    // Closing the sheet in any way tells the model it is no longer shown.
    connect(book_, &QDialog::finished, this, [this] { model_.setShowBook(false); });
    WindowList::add(book_);
    book_->open();
  } else if (!model_.showBook() && book_) {
    book_->close();
  }
}

void MainWindow::followStartupError() {
  // The constructor runs before show, so showEvent calls this once the window is visible.
  if (!isVisible()) return;  // the alert comes up over the shown window
  const std::optional<std::string>& error = model_.startupError();
  if (alert_) {
    // An open alert follows the model's message, shown as empty text once the error is cleared.
    alert_->setText(QString::fromStdString(error.value_or(std::string())));
    return;
  }
  if (!error) return;
  alert_ = new QMessageBox(QMessageBox::Warning, "Couldn't open your archive", QString::fromStdString(*error),
                           QMessageBox::Ok, this);
  alert_->setObjectName("startupAlert");
  alert_->setTextFormat(Qt::PlainText);  // the message may name a file
  alert_->setWindowModality(Qt::WindowModal);
  alert_->setAttribute(Qt::WA_DeleteOnClose);
  // Dismissing the alert clears the error in the model, so it is not shown again.
  connect(alert_, &QMessageBox::finished, this, [this] { model_.clearStartupError(); });
  alert_->open();
}

void MainWindow::followSearchText() {
  const QString text = QString::fromStdString(model_.searchText());
  // Set only when the text differs, so typing in the field is not reset by its own echo from the
  // model.
  if (search_->text() != text) search_->setText(text);
}

}  // namespace quorvel::app
