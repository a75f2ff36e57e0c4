#include "app/single_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSysInfo>
#include <QWidget>

#include "core/paths.h"

namespace quorvel::app {

namespace {
constexpr char kActivate[] = "activate\n";
constexpr int kConnectMs = 1500;

// True when the other end of the connected local socket is a program of this
// user: a listener or a caller of anyone else is never answered.
bool peerIsThisUser(qintptr descriptor) {
  struct ucred peer {};
  socklen_t size = sizeof peer;
  return descriptor >= 0 && ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         peer.uid == ::geteuid();
}

// The data folder, made when missing, open to this user alone (as the archive
// keeps it).
void makePrivateFolder(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  if (::mkdir(name.constData(), 0700) == 0) return;
  QDir().mkpath(path);
  struct stat info {};
  if (::lstat(name.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & 077) != 0)
    ::chmod(name.constData(), info.st_mode & 0700);  // a folder the person made read-only stays so
}
// The program a process of this computer runs, by its /proc link; empty when
// it cannot be told (gone, or another user's).
std::string programOf(const std::string& pid) {
  char target[PATH_MAX];
  const ssize_t length = ::readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// True when the holder the lock file names is provably gone: written on this
// computer by a process that is no longer running, or whose process id now
// belongs to another program. A lock that names no holder at all (cut short
// by a full disk) counts as gone only for a caller that holds the folder's
// own lock, which no program of this computer could hold meanwhile.
bool holderGone(const QLockFile& lock, bool folderHeld) {
  qint64 pid = 0;
  QString host;
  QString application;
  if (!lock.getLockInfo(&pid, &host, &application)) return folderHeld;
  if (!host.isEmpty() && host != QSysInfo::machineHostName()) return false;
  if (pid <= 0 || pid > INT_MAX) return folderHeld;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  const std::string running = programOf(std::to_string(pid));
  return !running.empty() && running != programOf("self");
}
}  // namespace

SingleInstance::SingleInstance(const QString& dataRoot, QObject* parent)
    : QObject(parent), dataRoot_(dataRoot) {}

SingleInstance::~SingleInstance() {
  lock_.reset();
  if (folderLock_ >= 0) ::close(folderLock_);  // lets go of the folder's lock
}

SingleInstance::FolderLock SingleInstance::lockFolder() {
  if (folderLock_ >= 0) return FolderLock::held;
  const QByteArray name = QFile::encodeName(dataRoot_);
  const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return FolderLock::unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    folderLock_ = fd;
    return FolderLock::held;
  }
  const bool taken = errno == EWOULDBLOCK;
  ::close(fd);
  return taken ? FolderLock::takenByAnother : FolderLock::unavailable;
}

QString SingleInstance::lockPath() const { return dataRoot_ + "/quorvel-ink.lock"; }

QString SingleInstance::serverName(const QString& dataRoot) {
  // A folder no one else may enter, so that no one else can listen in the
  // program's place: the session's runtime folder, else the data folder.
  std::string folder = QuorvelPaths::privateRuntimeFolder();
  if (folder.empty() && QuorvelPaths::isPrivateFolder(dataRoot.toStdString())) folder = dataRoot.toStdString();
  if (folder.empty()) return {};
  const QByteArray digest = QCryptographicHash::hash(dataRoot.toUtf8(), QCryptographicHash::Sha256);
  return QString::fromStdString(folder) + "/quorvel-ink-" + QString::fromLatin1(digest.toHex().left(24));
}

QString SingleInstance::alreadyOpenText() {
  return "This archive is already open in Quorvel Ink. Switch to its window to go on.";
}

void SingleInstance::bringForward(QWidget* window) {
  if (!window) return;
  // Only the minimised flag goes: a maximised or full-screen window stays so.
  if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->activateWindow();
}

std::string SingleInstance::openAnywayTitle() { return "This archive is open on another computer"; }

std::string SingleInstance::openAnywayText(const QString& computer) {
  return "The archive is marked as open in Quorvel Ink on the computer “" + computer.toStdString() +
         "”. If Quorvel Ink is still running there, quit it there first: two computers changing one "
         "archive at once can damage it. If that computer stopped without closing it, you can open the "
         "archive here.";
}

bool SingleInstance::acquire(Panels* panels) {
  activationSent_ = false;
  otherComputer_.clear();
  makePrivateFolder(dataRoot_);
  // The folder's own lock needs no file made, so it is taken on a full disk, in
  // a write-protected folder and on a read-only disk alike, and the system lets
  // go of it however the program ends. Held by another program, the archive is
  // open here; the lock file is for the programs that cannot see it (another
  // computer's, earlier versions).
  const FolderLock folder = lockFolder();
  lock_ = std::make_unique<QLockFile>(lockPath());
  // Never stale by age: a lock is stale only when its process is gone, which
  // tryLock() finds out from the process id written in the file.
  lock_->setStaleLockTime(0);
  if (folder != FolderLock::takenByAnother && lock_->tryLock(0)) {
    listen();
    return true;
  }
  bool heldByAnother = folder == FolderLock::takenByAnother || lock_->error() == QLockFile::LockFailedError;
  // A stale lock that tryLock() could not replace, having no room or no right
  // to make its own file beside it: removed here when the folder lets it be,
  // and left otherwise, the folder's lock keeping any other program out.
  if (heldByAnother && folder == FolderLock::held && holderGone(*lock_, /*folderHeld=*/true)) {
    if (lock_->removeStaleLockFile() && lock_->tryLock(0)) {
      listen();
      return true;
    }
    heldByAnother = false;
  }
  // A folder where no lock file can be written (permissions, a full disk,
  // a read-only disk) does not stop the program: the catalog then reports
  // what is wrong with the folder.
  if (!heldByAnother) {
    lock_.reset();
    if (folder == FolderLock::held) listen();  // no other program here can be listening
    return true;
  }
  QLocalSocket socket;
  const QString name = serverName(dataRoot_);
  if (!name.isEmpty()) socket.connectToServer(name);
  if (!name.isEmpty() && socket.waitForConnected(kConnectMs)) {
    if (peerIsThisUser(socket.socketDescriptor())) {
      socket.write(kActivate);
      activationSent_ = socket.waitForBytesWritten(kConnectMs);
      socket.disconnectFromServer();
    } else {
      socket.abort();  // someone else's listener: it hears nothing
    }
  }
  if (!activationSent_) {
    // The process id of another computer's lock says nothing here, so such a
    // lock is never found stale: only the person can tell whether it is.
    qint64 pid = 0;
    QString host;
    QString application;
    if (lock_->getLockInfo(&pid, &host, &application) && !host.isEmpty() && host != QSysInfo::machineHostName()) {
      otherComputer_ = host;
      if (panels && panels->confirm(openAnywayTitle(), openAnywayText(host), "Open Anyway", "Quit",
                                     Panels::Default::cancel)) {
        otherComputer_.clear();
        // The person's word is enough: a lock that cannot be taken over then
        // does not stop the program either.
        if (lock_->removeStaleLockFile() && lock_->tryLock(0)) {
          listen();
        } else {
          lock_.reset();
        }
        return true;
      }
    }
  }
  lock_.reset();
  if (folderLock_ >= 0) ::close(std::exchange(folderLock_, -1));
  return false;
}

void SingleInstance::listen() {
  const QString name = serverName(dataRoot_);
  if (name.isEmpty()) return;  // no private folder to listen in: later launches say the archive is open
  // We hold the lock: a socket file of that name is left from a crash.
  QLocalServer::removeServer(name);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name)) return;  // later launches then say the archive is open
  // Once quitting, a later launch is not answered by a process on its way out:
  // it is told the archive is open, or finds the lock free.
  if (QCoreApplication* application = QCoreApplication::instance())
    connect(application, &QCoreApplication::aboutToQuit, server_, &QLocalServer::close);
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      if (!peerIsThisUser(socket->socketDescriptor())) {
        socket->abort();
        socket->deleteLater();
        continue;
      }
      connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        while (socket->canReadLine()) {
          if (socket->readLine() == kActivate) emit activationRequested();
        }
        // A peer that sends junk gets no more than a line's worth of buffer.
        if (socket->bytesAvailable() > 64) socket->abort();
      });
    }
  });
}

}  // namespace quorvel::app
