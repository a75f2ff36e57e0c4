// The real file panels, driven as a person would: where they start, files and
// folders chosen together, several folders at once.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <set>

#include "app/seams.h"
#include "app_test_support.h"

namespace quorvel::testing {
namespace {

using app::Panels;
using app::QtPanels;

Panels::OpenRequest addScans() {
  return {"Add scans to your archive", "Choose scans or whole folders.", "Add", true, true, true};
}
Panels::OpenRequest watchFolders() {
  return {"Watch a folder", "New scans saved in this folder are added.", "Watch", false, true, true};
}

QPushButton* acceptButton(QFileDialog& dialog) {
  auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
  return buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
}

// The names the panel lists in its folder, once it has read it.
std::set<std::string> listed(QFileDialog& dialog, std::size_t atLeast) {
  auto* list = dialog.findChild<QListView*>("listView");
  std::set<std::string> names;
  waitUntil([&] {
    names.clear();
    const QModelIndex root = list->rootIndex();
    for (int row = 0; row < list->model()->rowCount(root); ++row) {
      names.insert(list->model()->index(row, 0, root).data().toString().toStdString());
    }
    return names.size() >= atLeast;
  });
  return names;
}

// Chooses the named entries of the panel's folder: a click on the first,
// Ctrl and a click on each of the others.
void choose(QFileDialog& dialog, const std::vector<std::string>& names) {
  auto* list = dialog.findChild<QListView*>("listView");
  auto* model = qobject_cast<QFileSystemModel*>(list->model());
  ASSERT_NE(model, nullptr);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const QModelIndex index = model->index(dialog.directory().filePath(QString::fromStdString(names[i])));
    ASSERT_TRUE(index.isValid()) << names[i];
    list->scrollTo(index);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, i == 0 ? Qt::NoModifier : Qt::ControlModifier,
                      list->visualRect(index).center());
  }
  pump(50);
}

std::set<std::string> chosen(QFileDialog& dialog) {
  std::set<std::string> paths;
  for (const QString& path : dialog.selectedFiles()) paths.insert(path.toStdString());
  return paths;
}

class RealPanels : public ::testing::Test {
 protected:
  RealPanels() {
    std::filesystem::create_directories(dir.file("box"));
    std::filesystem::create_directories(dir.file("drawer"));
    writeScan(dir.file("box/inside.png"));
    writeScan(dir.file("drawer/inside.png"), 61);
    writeScan(dir.file("loose.png"), 62);
    writeFile(dir.file("notes.txt"), "not a scan");
  }
  TempDir dir;
  QtPanels panels;
};

TEST_F(RealPanels, AddTakesFilesAndFoldersTogetherAndKeepsItsName) {
  auto dialog = panels.openDialog(addScans(), nullptr);
  dialog->setDirectory(QString::fromStdString(dir.path()));
  dialog->open();
  EXPECT_EQ(listed(*dialog, 4), (std::set<std::string>{"box", "drawer", "loose.png", "notes.txt"}));
  choose(*dialog, {"box", "loose.png"});
  QPushButton* add = acceptButton(*dialog);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->text().toStdString(), "Add") << "not \"Open\" with a folder chosen";
  EXPECT_TRUE(add->isEnabled());
  add->click();
  EXPECT_EQ(dialog->result(), QDialog::Accepted) << "the folder was opened instead of added";
  EXPECT_EQ(chosen(*dialog), (std::set<std::string>{dir.file("box"), dir.file("loose.png")}));
}

TEST_F(RealPanels, WatchTakesSeveralFoldersAndListsNoFiles) {
  auto dialog = panels.openDialog(watchFolders(), nullptr);
  dialog->setDirectory(QString::fromStdString(dir.path()));
  dialog->open();
  pump(300);
  EXPECT_EQ(listed(*dialog, 2), (std::set<std::string>{"box", "drawer"}));
  choose(*dialog, {"box", "drawer"});
  QPushButton* watch = acceptButton(*dialog);
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(watch->text().toStdString(), "Watch");
  watch->click();
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(chosen(*dialog), (std::set<std::string>{dir.file("box"), dir.file("drawer")}));
}

// Answers the modal panel open() or save() is about to show: goes to the
// folder and chooses the entry there (for a save, types its name).
void answerNextPanel(const std::string& folder, const std::string& entry, bool typed) {
  QTimer::singleShot(0, [=] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    dialog->setDirectory(QString::fromStdString(folder));
    if (typed) {
      dialog->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(entry));
      QMetaObject::invokeMethod(dialog, "accept");
      return;
    }
    listed(*dialog, 1);
    choose(*dialog, {entry});
    acceptButton(*dialog)->click();
  });
}

// Return gives the answer the question makes the default: the confirming
// button, or the cancel button of a question whose confirming answer loses work.
TEST(RealQuestion, ReturnGivesTheDefaultAnswer) {
  for (const Panels::Default byDefault : {Panels::Default::button, Panels::Default::cancel}) {
    QtPanels panels;
    QString defaultText;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      if (box->defaultButton()) defaultText = box->defaultButton()->text();
      QTest::keyClick(box, Qt::Key_Return);
    });
    const bool confirmed = panels.confirm("Your changes aren't saved", "What you typed is lost.", "Discard",
                                          "Keep Editing", byDefault);
    EXPECT_EQ(confirmed, byDefault == Panels::Default::button);
    EXPECT_EQ(defaultText.toStdString(), byDefault == Panels::Default::button ? "Discard" : "Keep Editing");
  }
}

TEST_F(RealPanels, EachKindOfPanelStartsAtHomeThenWhereItsLastChoiceWasMade) {
  using Kind = Panels::Kind;
  const std::vector<Kind> kinds{Kind::scans, Kind::watched, Kind::backups, Kind::books, Kind::exports};
  // Started from another folder, as from a terminal.
  const std::filesystem::path started = std::filesystem::current_path();
  std::filesystem::current_path(dir.file("box"));
  const std::string home = QDir::homePath().toStdString();
  auto openAt = [&](Panels::OpenRequest request, Kind kind) {
    request.kind = kind;
    return panels.openDialog(request, nullptr)->directory().absolutePath().toStdString();
  };
  auto saveAt = [&](Kind kind) {
    return panels.saveDialog(kind, "Back up your archive", "Quorvel Ink.quorvel-backup", nullptr)
        ->directory()
        .absolutePath()
        .toStdString();
  };
  for (Kind kind : kinds) {
    EXPECT_EQ(panels.startFolder(kind).toStdString(), home);
    EXPECT_EQ(openAt(addScans(), kind), home);
    EXPECT_EQ(saveAt(kind), home);
  }
  std::filesystem::current_path(started);

  // Scans added from the drawer: the next scans panel starts there, and no
  // other kind does.
  answerNextPanel(dir.file("drawer"), "inside.png", false);
  EXPECT_EQ(panels.open(addScans()), std::vector<std::string>{dir.file("drawer/inside.png")});
  EXPECT_EQ(openAt(addScans(), Kind::scans), dir.file("drawer"));
  EXPECT_EQ(openAt(watchFolders(), Kind::watched), home);
  EXPECT_EQ(saveAt(Kind::backups), home);
  EXPECT_EQ(saveAt(Kind::books), home);
  EXPECT_EQ(saveAt(Kind::exports), home);

  // A backup saved in the box: backups start there, scans still in the drawer.
  answerNextPanel(dir.file("box"), "archive.quorvel-backup", true);
  EXPECT_EQ(panels.save(Kind::backups, "Back up your archive", "Quorvel Ink.quorvel-backup"),
            dir.file("box/archive.quorvel-backup"));
  EXPECT_EQ(saveAt(Kind::backups), dir.file("box"));
  EXPECT_EQ(openAt(addScans(), Kind::backups), dir.file("box"));
  EXPECT_EQ(openAt(addScans(), Kind::scans), dir.file("drawer"));
  EXPECT_EQ(saveAt(Kind::exports), home);

  // A save panel holds the proposed name in its field.
  auto save = panels.saveDialog(Kind::books, "Save the keepsake book", "Our Family Letters.pdf", nullptr);
  save->open();
  EXPECT_EQ(save->findChild<QLineEdit*>("fileNameEdit")->text().toStdString(), "Our Family Letters.pdf");
}

// The explanation is shown inside the panel, above the files, as plain text;
// the window's title is the panel's name alone.
TEST_F(RealPanels, TheMessageIsShownInsideThePanel) {
  for (Panels::OpenRequest request :
       {addScans(), watchFolders(),
        Panels::OpenRequest{"Restore from a backup", "Choose a <b>backup</b>.", "Restore", true, false, false}}) {
    auto dialog = panels.openDialog(request, nullptr);
    EXPECT_EQ(dialog->windowTitle().toStdString(), request.title);
    dialog->resize(700, 450);
    dialog->open();
    pump(50);
    auto* message = dialog->findChild<QLabel*>("panelMessage");
    ASSERT_NE(message, nullptr) << request.title;
    EXPECT_EQ(message->text().toStdString(), request.message);
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    EXPECT_TRUE(message->isVisible());
    auto* list = dialog->findChild<QListView*>("listView");
    EXPECT_LT(message->mapTo(dialog.get(), QPoint(0, message->height())).y(),
              list->mapTo(dialog.get(), QPoint(0, 0)).y())
        << "above the files";
    dialog->close();
  }
}

// A question with several answers shows them in order with the preferred one
// the default, answers the index of the button pressed, and Escape the first.
TEST(RealQuestion, ChooseAnswersTheButtonPressed) {
  QtPanels panels;
  const std::vector<std::string> buttons{"Quit", "Try Again", "Make a New Archive"};
  std::vector<std::string> shown;
  std::string message;
  bool preferredIsDefault = false;
  auto answerWith = [&](const std::function<void(QMessageBox&)>& answer) {
    QTimer::singleShot(50, [&, answer] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      shown.clear();
      for (QAbstractButton* button : box->buttons()) shown.push_back(button->text().toStdString());
      message = box->text().toStdString();
      preferredIsDefault = box->defaultButton() && box->defaultButton()->text() == "Try Again";
      answer(*box);
    });
  };
  answerWith([](QMessageBox& box) {
    for (QAbstractButton* button : box.buttons())
      if (button->text() == "Make a New Archive") button->click();
  });
  EXPECT_EQ(panels.choose("Your archive isn't there", "Your archive at /media/a isn't there.", buttons, 1), 2);
  EXPECT_EQ(std::set<std::string>(shown.begin(), shown.end()), std::set<std::string>(buttons.begin(), buttons.end()));
  EXPECT_EQ(message, "Your archive at /media/a isn't there.");
  EXPECT_TRUE(preferredIsDefault);
  answerWith([](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); });
  EXPECT_EQ(panels.choose("Your archive isn't there", "Your archive at /media/a isn't there.", buttons, 1), 0);
}

}  // namespace
}  // namespace quorvel::testing
