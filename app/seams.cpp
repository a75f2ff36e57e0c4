/*
 * Implements the panel and desktop interfaces with Qt. QtPanels builds Qt file dialogs and message
 * boxes and runs each one modally over the active window. It turns the result into std::string
 * paths or a button index. It also keeps one start folder per panel kind, updated only after a
 * choice is accepted. openDialog and saveDialog build a dialog without showing it, and open and
 * save then run it. QtDesktop hands work to QDesktopServices, except that reveal first tries the
 * FileManager1 ShowItems call over the session bus.
 */
#include "app/seams.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include <algorithm>
#include <vector>

namespace quorvel::app {

// Converts a UTF-8 std::string to a QString; every string passed to Qt here goes through it.
static QString q(const std::string& text) { return QString::fromStdString(text); }

namespace {

// Qt's own file panel made to take several folders, or files and folders
// together: its confirming button takes a chosen folder instead of opening
// it, and keeps its own label for one. A double click still opens a folder.
class FilesAndFoldersDialog : public QFileDialog {
 public:
  FilesAndFoldersDialog(QWidget* parent, const QString& title, const QString& prompt, bool files)
      : QFileDialog(parent, title), files_(files) {
    // The child widgets looked up below, and the grid layout showMessage rearranges, exist only in
    // Qt's own panel.
    setOption(QFileDialog::DontUseNativeDialog, true);
    setFileMode(QFileDialog::ExistingFiles);
    // With ExistingFiles, several entries can be selected; ShowDirsOnly hides files when only
    // folders may be chosen.
    setOption(QFileDialog::ShowDirsOnly, !files);
    setLabelText(QFileDialog::Accept, prompt);
    // Qt names the button "Open" while a folder is chosen; the label comes
    // back once its own update has run.
    auto* buttons = findChild<QDialogButtonBox*>("buttonBox");
    // Without the button box or its Open button, the prompt set above still applies, but nothing
    // restores it after Qt renames the button.
    QPushButton* accept = buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
    if (!accept) return;
    // The lambda holds the raw button pointer, and the button is also the connection's context, so
    // both connections end when the button is destroyed.
    auto relabel = [accept, prompt] { accept->setText(prompt); };
    if (auto* name = findChild<QLineEdit*>("fileNameEdit"))
      connect(name, &QLineEdit::textChanged, accept, relabel, Qt::QueuedConnection);
    if (auto* list = findChild<QListView*>("listView"); list && list->selectionModel())
      connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, accept, relabel,
              Qt::QueuedConnection);
  }

  // Accepts the selection as it stands instead of entering a selected folder. It leaves the panel
  // open when nothing is selected, when any path does not exist, or, in folders-only mode, when
  // any path is not a directory. For example, folders A and B with files_ false both pass the
  // check, so the panel closes with both.
  void accept() override {
    const QStringList chosen = selectedFiles();
    if (chosen.isEmpty()) return;
    for (const QString& path : chosen) {
      const QFileInfo info(path);
      if (!info.exists() || (!files_ && !info.isDir())) return;
    }
    // Calls QDialog::accept directly, skipping QFileDialog::accept, which would navigate into a
    // chosen folder instead of closing.
    QDialog::accept();
  }

 private:
  // True lets files and folders be chosen together; false requires every chosen path to be a
  // directory.
  bool files_;
};

// Puts the explanation above everything else in Qt's own panel: a window
// manager cuts a long title, so the title keeps only the panel's name.
void showMessage(QFileDialog& dialog, const QString& message) {
  // The grid layout rearranged below belongs to Qt's own panel, so the native dialog is turned off
  // even for a plain dialog.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
  // Any other layout leaves the panel without the message.
  if (!grid) return;
  struct Placed {
    QLayoutItem* item;
    int row, column, rows, columns;
  };
  // Each item's cell and span are recorded before removal, because takeAt drops a layout's
  // positions.
  std::vector<Placed> placed;
  for (int i = 0; i < grid->count(); ++i) {
    Placed p{grid->itemAt(i), 0, 0, 1, 1};
    grid->getItemPosition(i, &p.row, &p.column, &p.rows, &p.columns);
    placed.push_back(p);
  }
  while (grid->count() > 0) grid->takeAt(grid->count() - 1);
  // Moves each row's stretch one row down, working from the bottom up so no value is overwritten
  // before it is copied; for example, row 2 moves to row 3 before row 1 moves to row 2.
  for (int row = grid->rowCount() - 1; row >= 0; --row) grid->setRowStretch(row + 1, grid->rowStretch(row));
  // The new top row holds the message and gets no stretch.
  grid->setRowStretch(0, 0);
  // Every item returns one row lower, with its original column and span.
  for (const Placed& p : placed) grid->addItem(p.item, p.row + 1, p.column, p.rows, p.columns);
  auto* label = new QLabel(message, &dialog);
  label->setObjectName("panelMessage");
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  // The label spans every column the grid has, or at least one.
  grid->addWidget(label, 0, 0, 1, std::max(1, grid->columnCount()));
}

}  // namespace

// Every kind starts in the home folder until a choice in that kind is made.
QtPanels::QtPanels() { startFolders_.fill(QDir::homePath()); }

// Uses the custom panel whenever folders are allowed together with files or with several choices.
// A single folder uses Directory mode, and files alone use ExistingFile or ExistingFiles. For
// example, folders=true, files=false, multiple=false gives a plain Directory panel. The caller
// owns the returned dialog.
std::unique_ptr<QFileDialog> QtPanels::openDialog(const OpenRequest& request, QWidget* parent) const {
  std::unique_ptr<QFileDialog> dialog;
  if (request.folders && (request.files || request.multiple)) {
    dialog = std::make_unique<FilesAndFoldersDialog>(parent, q(request.title), q(request.prompt), request.files);
  } else {
    dialog = std::make_unique<QFileDialog>(parent, q(request.title));
    dialog->setLabelText(QFileDialog::Accept, q(request.prompt));
    if (request.folders) {
      dialog->setFileMode(QFileDialog::Directory);
      dialog->setOption(QFileDialog::ShowDirsOnly, true);
    } else {
      dialog->setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    }
  }
  // An empty message adds nothing; a non-empty one also switches the panel to Qt's own.
  if (!request.message.empty()) showMessage(*dialog, q(request.message));
  dialog->setDirectory(startFolder(request.kind));
  return dialog;
}

std::vector<std::string> QtPanels::open(const OpenRequest& request) {
  // The active window may be null, in which case the panel has no parent.
  const std::unique_ptr<QFileDialog> dialog = openDialog(request, QApplication::activeWindow());
  std::vector<std::string> paths;
  // A cancelled panel returns an empty list and leaves the start folder as it was.
  if (dialog->exec() != QDialog::Accepted) return paths;
  for (const QString& file : dialog->selectedFiles()) paths.push_back(file.toStdString());
  // The custom panel allows several selections even when the request is not multiple (files and
  // folders together, multiple false), so the list is cut to the first path.
  if (!request.multiple && paths.size() > 1) paths.resize(1);
  // Remembers the folder the panel was showing, not the folder of the chosen path, and only when
  // something was chosen.
  if (!paths.empty()) startFolders_[static_cast<std::size_t>(request.kind)] = dialog->directory().absolutePath();
  return paths;
}

std::unique_ptr<QFileDialog> QtPanels::saveDialog(Kind kind, const std::string& title, const std::string& name,
                                                  QWidget* parent) const {
  auto dialog = std::make_unique<QFileDialog>(parent, q(title));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  // AnyFile accepts names that do not exist yet, which a new save needs.
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setDirectory(startFolder(kind));
  // The proposed name is pre-filled relative to the start folder set just above.
  dialog->selectFile(q(name));
  return dialog;
}

std::optional<std::string> QtPanels::save(Kind kind, const std::string& title, const std::string& name) {
  const std::unique_ptr<QFileDialog> dialog = saveDialog(kind, title, name, QApplication::activeWindow());
  // Returns none when the panel is cancelled or its selection is empty.
  if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return std::nullopt;
  const QString path = dialog->selectedFiles().front();
  if (path.isEmpty()) return std::nullopt;
  // Unlike open, remembers the folder that contains the chosen file.
  startFolders_[static_cast<std::size_t>(kind)] = QFileInfo(path).absolutePath();
  return path.toStdString();
}

bool QtPanels::confirm(const std::string& title, const std::string& message, const std::string& button,
                       const std::string& cancel, Default byDefault) {
  QMessageBox box(QMessageBox::Question, q(title), q(message), QMessageBox::NoButton,
                  QApplication::activeWindow());
  box.setTextFormat(Qt::PlainText);  // the message may name a file
  QPushButton* yes = box.addButton(q(button), QMessageBox::AcceptRole);
  QPushButton* no = box.addButton(cancel.empty() ? QObject::tr("Cancel") : q(cancel),
                                  QMessageBox::RejectRole);
  // Default::cancel makes Return answer with the cancel button.
  box.setDefaultButton(byDefault == Default::cancel ? no : yes);
  // Escape always gives the cancel button, whatever the default is.
  box.setEscapeButton(no);
  box.exec();
  // Only a click on the confirming button returns true; every other way of closing returns false.
  return box.clickedButton() == static_cast<QAbstractButton*>(yes);
}

void QtPanels::inform(const std::string& title, const std::string& message) {
  QMessageBox box(QMessageBox::Information, q(title), q(message), QMessageBox::Ok,
                  QApplication::activeWindow());
  // Blocks until the box is dismissed; there is no result to return.
  box.exec();
}

int QtPanels::choose(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                     int preferred) {
  QMessageBox box(QMessageBox::Question, q(title), q(message), QMessageBox::NoButton,
                  QApplication::activeWindow());
  box.setTextFormat(Qt::PlainText);  // the message may name a file
  std::vector<QPushButton*> made;
  for (std::size_t i = 0; i < buttons.size(); ++i)
    made.push_back(box.addButton(q(buttons[i]), i == 0 ? QMessageBox::RejectRole : QMessageBox::AcceptRole));
  // An empty button list returns -1 without showing anything.
  if (made.empty()) return -1;
  // A preferred index outside the list leaves the default button to Qt.
  if (preferred >= 0 && static_cast<std::size_t>(preferred) < made.size())
    box.setDefaultButton(made[static_cast<std::size_t>(preferred)]);
  // Escape answers with index 0. For example, with buttons {"Cancel", "Keep", "Replace"} and
  // preferred 2, Return gives 2 and Escape gives 0.
  box.setEscapeButton(made.front());
  box.exec();
  for (std::size_t i = 0; i < made.size(); ++i)
    if (box.clickedButton() == static_cast<QAbstractButton*>(made[i])) return static_cast<int>(i);
  // Reached when no made button matches the clicked button; treated like the first answer.
  return 0;
}

bool QtDesktop::openFile(const std::string& path) {
  // The path becomes a file URL, and the result is whatever QDesktopServices reports.
  return QDesktopServices::openUrl(QUrl::fromLocalFile(q(path)));
}

bool QtDesktop::reveal(const std::string& path) {
  // The freedesktop file manager interface shows the file selected; without
  // it the folder holding the file is opened.
  QDBusMessage call = QDBusMessage::createMethodCall(
      "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems");
  // ShowItems takes a list of file URIs and a startup id, which is passed empty here.
  call << QStringList{QUrl::fromLocalFile(q(path)).toString()} << QString();
  // Blocks the GUI thread for at most 2000 ms when the service is missing or slow.
  QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 2000);
  // Only a real method reply counts as shown; an error or a timeout falls back to the folder.
  if (reply.type() == QDBusMessage::ReplyMessage) return true;
  // The fallback opens the folder that contains the path, not the path itself.
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(q(path)).absolutePath()));
}

bool QtDesktop::openFolder(const std::string& path) {
  return QDesktopServices::openUrl(QUrl::fromLocalFile(q(path)));
}

// The string is parsed as a URL as given, not converted from a local path.
bool QtDesktop::openUrl(const std::string& url) { return QDesktopServices::openUrl(QUrl(q(url))); }

// Asks the application's event loop to exit.
void QtDesktop::quit() { QApplication::quit(); }

}  // namespace quorvel::app
