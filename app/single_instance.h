#pragma once
// One running program per data folder. The first launch takes the lock file
// <data folder>/quorvel-ink.lock and listens on a local socket named after
// the data folder, in a folder no one else may enter; a later launch on the
// same folder finds the lock held, asks the running program over the socket
// to bring its window forward, and ends. Both ends talk only to a program of
// the same user. Beside the lock file, the program holds a lock on the data
// folder itself, which needs no file and so holds where no lock file can be
// made (a full disk, a write-protected folder, a read-only disk). A lock file
// left by a program that crashed (its process is gone) is taken over, or,
// where it cannot be replaced, opens the archive all the same under the
// folder's lock. A lock written by another computer (a data folder on an external or
// shared disk) cannot be tested that way: the person is told which computer
// holds it and may open the archive anyway. GUI thread only.
#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>
#include <string>

#include "app/seams.h"

class QLocalServer;
class QWidget;

namespace quorvel::app {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  explicit SingleInstance(const QString& dataRoot, QObject* parent = nullptr);
  ~SingleInstance() override;

  // True when this process now owns the data folder (lock taken, listening
  // for activation requests); the lock is held until this object is gone.
  // False when another program holds it: an activation request has then been
  // sent when activationSent() is true. When no program here answers and the
  // lock names another computer, `panels` (when given) asks the person whether
  // to open the archive anyway; yes takes the lock over.
  bool acquire(Panels* panels = nullptr);
  // After a false acquire(): whether the running program got the request.
  bool activationSent() const { return activationSent_; }
  // After a false acquire(): the computer named in the lock when it is not
  // this one; empty otherwise. The person has been asked then, when panels
  // were given.
  const QString& otherComputer() const { return otherComputer_; }

  // The lock file of the data folder.
  QString lockPath() const;
  // The local socket's path for a data folder: the same folder (compared
  // exactly) gives the same path, in $XDG_RUNTIME_DIR when that is this
  // user's private folder, else in the data folder when that is. Empty when
  // neither is: the program then does not listen.
  static QString serverName(const QString& dataRoot);
  // What a second launch says when the running program could not be reached.
  static QString alreadyOpenText();
  // The question when the lock names another computer.
  static std::string openAnywayTitle();
  static std::string openAnywayText(const QString& computer);
  // Shows the window, un-minimised but otherwise in the state it had (maximised
  // stays maximised), above the others, with the focus.
  static void bringForward(QWidget* window);

 signals:
  // A later launch on the same data folder asked for the window.
  void activationRequested();

 private:
  enum class FolderLock { held, takenByAnother, unavailable };
  // Takes the lock of the data folder itself (flock on its descriptor):
  // unavailable where the system has none (some network disks).
  FolderLock lockFolder();
  void listen();

  QString dataRoot_;
  std::unique_ptr<QLockFile> lock_;
  int folderLock_ = -1;  // the data folder, locked while it is open here
  QLocalServer* server_ = nullptr;  // owned by this object
  bool activationSent_ = false;
  QString otherComputer_;
};

}  // namespace quorvel::app
