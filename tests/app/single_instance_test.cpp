// One running program per data folder: the lock, the activation request of a
// later launch, and a lock left by a crashed program.
#include "app/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QSignalSpy>
#include <QTest>
#include <QSysInfo>
#include <QWidget>
#include <QCoreApplication>

#include "app_test_support.h"

namespace quorvel::testing {
namespace {

using app::SingleInstance;

QString folder(const TempDir& dir, const char* name) { return QString::fromStdString(dir.file(name)); }

// $XDG_RUNTIME_DIR set to `value` (unset for none) for the life of the object.
class RuntimeFolder {
 public:
  explicit RuntimeFolder(const std::optional<std::string>& value) {
    if (const char* now = std::getenv("XDG_RUNTIME_DIR")) before_ = now;
    value ? ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
  }
  ~RuntimeFolder() { before_ ? ::setenv("XDG_RUNTIME_DIR", before_->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR"); }

 private:
  std::optional<std::string> before_;
};

// The file a local socket name stands for.
std::string socketPath(const QString& name) {
  return (name.startsWith('/') ? name : QDir::tempPath() + "/" + name).toStdString();
}

// A process of uid 65534, made by fork(): `work` runs there (system calls
// only) and its status is the exit status.
pid_t asOtherUser(const std::function<int()>& work) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  const gid_t none = 65534;
  if (::setgroups(1, &none) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
    ::_exit(100);
  ::_exit(work());
}

sockaddr_un addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

TEST(SingleInstance, ALaterLaunchOnTheSameFolderAsksTheFirstForItsWindow) {
  TempDir dir;
  SingleInstance first(folder(dir, "data"));
  ASSERT_TRUE(first.acquire());
  EXPECT_TRUE(QFile::exists(first.lockPath()));
  QSignalSpy activations(&first, &SingleInstance::activationRequested);

  SingleInstance second(folder(dir, "data"));
  EXPECT_FALSE(second.acquire());
  EXPECT_TRUE(second.activationSent());
  EXPECT_TRUE(waitUntil([&] { return activations.count() == 1; }));

  // Another data folder is another archive: both run.
  SingleInstance other(folder(dir, "other"));
  EXPECT_TRUE(other.acquire());
  EXPECT_NE(SingleInstance::serverName(folder(dir, "data")), SingleInstance::serverName(folder(dir, "other")));
  // Paths are compared exactly.
  EXPECT_NE(SingleInstance::serverName(folder(dir, "data")), SingleInstance::serverName(folder(dir, "data") + "/"));
}

TEST(SingleInstance, BringingTheWindowForwardKeepsItsState) {
  struct Case {
    Qt::WindowStates before, after;
  };
  for (const Case& c : std::vector<Case>{
           {Qt::WindowMaximized, Qt::WindowMaximized},
           {Qt::WindowMaximized | Qt::WindowMinimized, Qt::WindowMaximized},
           {Qt::WindowMinimized, Qt::WindowNoState},
           {Qt::WindowFullScreen | Qt::WindowMinimized, Qt::WindowFullScreen},
           {Qt::WindowNoState, Qt::WindowNoState},
       }) {
    QWidget window;
    window.resize(300, 200);
    window.show();
    window.setWindowState(c.before);
    SingleInstance::bringForward(&window);
    EXPECT_EQ(window.windowState() & ~Qt::WindowActive, c.after) << c.before.toInt();
    EXPECT_TRUE(window.isVisible());
  }
}

TEST(SingleInstance, TheFolderIsFreeAgainOnceTheFirstIsGone) {
  TempDir dir;
  {
    SingleInstance first(folder(dir, "data"));
    ASSERT_TRUE(first.acquire());
  }
  SingleInstance next(folder(dir, "data"));
  EXPECT_TRUE(next.acquire());
  // And it listens in its turn.
  QSignalSpy activations(&next, &SingleInstance::activationRequested);
  SingleInstance third(folder(dir, "data"));
  EXPECT_FALSE(third.acquire());
  EXPECT_TRUE(waitUntil([&] { return activations.count() == 1; }));
}

TEST(SingleInstance, ALockLeftByACrashedProgramDoesNotBlock) {
  TempDir dir;
  const QString data = folder(dir, "data");
  // A lock whose process is gone, as a crash leaves it.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  writeFile((data + "/quorvel-ink.lock").toStdString(),
            std::to_string(child) + "\n" + QCoreApplication::applicationName().toStdString() + "\n" +
                QSysInfo::machineHostName().toStdString() + "\n");
  SingleInstance next(data);
  EXPECT_TRUE(next.acquire());
}

TEST(SingleInstance, ALockFromAnotherComputerCanBeOpenedAnywayOnThePersonsWord) {
  for (const bool openAnyway : {false, true}) {
    TempDir dir;
    const QString data = folder(dir, "data");
    // As a program that stopped on another computer leaves it on a shared disk.
    const std::string left = std::to_string(::getpid()) + "\n" +
                             QCoreApplication::applicationName().toStdString() + "\nanna-laptop\n";
    writeFile((data + "/quorvel-ink.lock").toStdString(), left);

    SingleInstance withoutAsking(data);
    EXPECT_FALSE(withoutAsking.acquire());
    EXPECT_EQ(withoutAsking.otherComputer(), "anna-laptop");

    FakePanels panels;
    panels.confirmAnswers.push_back(openAnyway);
    SingleInstance next(data);
    EXPECT_EQ(next.acquire(&panels), openAnyway);
    ASSERT_EQ(panels.confirmRequests, std::vector<std::string>{"This archive is open on another computer"});
    EXPECT_NE(panels.confirmMessages.front().find("on the computer “anna-laptop”"), std::string::npos)
        << panels.confirmMessages.front();
    EXPECT_EQ(panels.confirmButtons.front(), (std::pair<std::string, std::string>{"Open Anyway", "Quit"}));
    EXPECT_EQ(panels.confirmDefaults.front(), app::Panels::Default::cancel) << "Return quits";
    if (!openAnyway) {
      EXPECT_EQ(next.otherComputer(), "anna-laptop");
      EXPECT_EQ(readFile((data + "/quorvel-ink.lock").toStdString()), left) << "the lock stays as it was";
      continue;
    }
    EXPECT_TRUE(next.otherComputer().isEmpty());
    // The lock is this program's now, and a later launch here finds it.
    EXPECT_EQ(readFile((data + "/quorvel-ink.lock").toStdString()).rfind(std::to_string(::getpid()) + "\n", 0), 0u);
    QSignalSpy activations(&next, &SingleInstance::activationRequested);
    SingleInstance third(data);
    EXPECT_FALSE(third.acquire(&panels));
    EXPECT_TRUE(waitUntil([&] { return activations.count() == 1; }));
    EXPECT_EQ(panels.confirmRequests.size(), 1u) << "this computer's own lock is not questioned";
  }
}

TEST(SingleInstance, WithoutAListenerTheSecondLaunchSaysTheArchiveIsOpen) {
  TempDir dir;
  const QString data = folder(dir, "data");
  // A live holder of the lock that answers no activation requests.
  QLockFile holder(data + "/quorvel-ink.lock");
  ASSERT_TRUE(QDir().mkpath(data));
  ASSERT_TRUE(holder.tryLock(0));
  SingleInstance second(data);
  EXPECT_FALSE(second.acquire());
  EXPECT_FALSE(second.activationSent());
  EXPECT_FALSE(SingleInstance::alreadyOpenText().isEmpty());
}

// The socket lies in a folder no one else may enter: the session's runtime
// folder when it is this user's and closed to others, else the data folder.
TEST(SingleInstance, TheSocketLiesInAFolderNoOneElseMayEnter) {
  TempDir dir;
  const QString data = folder(dir, "data");
  SingleInstance first(data);  // makes the data folder, closed to others
  ASSERT_TRUE(first.acquire());
  const std::string open = dir.file("open");
  const std::string closed = dir.file("closed");
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(closed.c_str(), dir.file("link").c_str()), 0);
  // Closed itself, but in a folder from which anyone could rename it away and put theirs in its place.
  const std::string exposed = dir.file("everyone/session");
  ASSERT_EQ(::mkdir(dir.file("everyone").c_str(), 0777), 0);
  ::chmod(dir.file("everyone").c_str(), 0777);
  ASSERT_EQ(::mkdir(exposed.c_str(), 0700), 0);
  struct Case {
    std::optional<std::string> runtime;
    std::string folder;
  };
  for (const Case& c : std::vector<Case>{{closed, closed},
                                         {closed + "/", closed},
                                         {open, data.toStdString()},
                                         {dir.file("link"), data.toStdString()},
                                         {exposed, data.toStdString()},
                                         {"relative", data.toStdString()},
                                         {std::nullopt, data.toStdString()}}) {
    RuntimeFolder runtime(c.runtime);
    const QString name = SingleInstance::serverName(data);
    EXPECT_EQ(name.toStdString().rfind(c.folder + "/quorvel-ink-", 0), 0u) << c.runtime.value_or("(unset)") << ": " << name.toStdString();
  }
  // A data folder others may enter gives no name: the program then does not listen.
  RuntimeFolder none(std::nullopt);
  EXPECT_TRUE(SingleInstance::serverName(QString::fromStdString(open)).isEmpty());
}

// Another user's listener where the program listens is not taken for the
// running window: it hears nothing, and the launch says the archive is open.
TEST(SingleInstance, AListenerOfAnotherUserGetsNoActivation) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's listener needs root to be made";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string runtime = dir.file("runtime");
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  RuntimeFolder session(runtime);
  const QString data = folder(dir, "data");
  ASSERT_TRUE(QDir().mkpath(data));
  QLockFile holder(data + "/quorvel-ink.lock");
  ASSERT_TRUE(holder.tryLock(0));
  const std::string where = socketPath(SingleInstance::serverName(data));
  const std::string open = dir.file("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ::chmod(open.c_str(), 0777);

  int ready[2], heard[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(heard), 0);
  const std::string bound = open + "/listener";
  const pid_t child = asOtherUser([&] {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = addressOf(bound);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0)
      return 101;
    if (::write(ready[1], "L", 1) != 1) return 102;
    pollfd waiting{listener, POLLIN, 0};
    char buffer[64] = {};
    ssize_t got = 0;
    if (::poll(&waiting, 1, 4000) == 1) {
      const int caller = ::accept(listener, nullptr, nullptr);
      pollfd reading{caller, POLLIN, 0};
      if (caller >= 0 && ::poll(&reading, 1, 1500) == 1) got = ::read(caller, buffer, sizeof buffer);
    }
    if (got > 0 && ::write(heard[1], buffer, static_cast<std::size_t>(got)) != got) return 103;
    return 0;
  });
  ASSERT_GT(child, 0);
  ::close(ready[1]);
  ::close(heard[1]);
  char mark = 0;
  ASSERT_EQ(::read(ready[0], &mark, 1), 1);
  // The listener's socket put where the program looks for its own.
  ::unlink(where.c_str());
  ASSERT_EQ(::rename(bound.c_str(), where.c_str()), 0) << where;

  SingleInstance second(data);
  EXPECT_FALSE(second.acquire());
  EXPECT_FALSE(second.activationSent());
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  char buffer[64] = {};
  EXPECT_EQ(::read(heard[0], buffer, sizeof buffer), 0) << "the other user's listener heard: " << buffer;
  ::close(ready[0]);
  ::close(heard[0]);
  ::unlink(where.c_str());
}

// A caller of another user that reaches the running program (its socket
// opened to everyone and linked into a folder anyone may enter) is not
// answered: its "activate" brings nothing forward.
TEST(SingleInstance, ACallerOfAnotherUserIsNotAnswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's caller needs root to be made";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string runtime = dir.file("runtime");
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  RuntimeFolder session(runtime);
  const QString data = folder(dir, "data");
  SingleInstance first(data);
  ASSERT_TRUE(first.acquire());
  QSignalSpy activations(&first, &SingleInstance::activationRequested);
  const std::string where = socketPath(SingleInstance::serverName(data));
  const std::string open = dir.file("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ::chmod(open.c_str(), 0777);
  ::chmod(where.c_str(), 0777);
  const std::string door = open + "/door";
  ASSERT_EQ(::link(where.c_str(), door.c_str()), 0) << where;

  const pid_t child = asOtherUser([&] {
    const int caller = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = addressOf(door);
    if (caller < 0 || ::connect(caller, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 101;
    if (::write(caller, "activate\n", 9) != 9) return 102;
    char answer = 0;
    pollfd reading{caller, POLLIN, 0};
    ::poll(&reading, 1, 3000);  // until the program hangs up, or a while
    (void)::read(caller, &answer, 1);
    return 0;
  });
  ASSERT_GT(child, 0);
  int status = 0;
  EXPECT_TRUE(waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the caller reached the program";
  QTest::qWait(300);
  EXPECT_EQ(activations.count(), 0);

  // This user's own launch is still answered.
  SingleInstance second(data);
  EXPECT_FALSE(second.acquire());
  EXPECT_TRUE(waitUntil([&] { return activations.count() == 1; }));
}

}  // namespace
}  // namespace quorvel::testing
