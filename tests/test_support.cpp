/*
 * Holds the fixtures the tests share: temporary folders removed with their contents, a data root
 * pointed at one, a group-shared folder, and helpers that read modes, write and read files, build
 * trees deeper than a path may reach, and run code under a descriptor limit. Running as uid 65534
 * goes through setpriv. programForOrdinaryUser() finds a copy of the program that user can
 * execute. runAsOrdinaryUser() runs the current test there and reads its result from the output.
 * isolateFromTheRunner() must come before any test, since it sets the environment the rest of the
 * run reads.
 */
#include "test_support.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <utility>
#include <sstream>

#include "core/model_delivery.h"
#include "core/paths.h"

// Leak reports from libraries' one-time set-up, not from our code: the font
// cache fontconfig builds for pango's first text layout, and a global of the
// HEVC encoder behind libheif's saver. LeakSanitizer reads this at exit.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libx265.so\n";
}

namespace quorvel::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the writable buffer in place and makes the folder with mode
  // 0700.
  char* made = ::mkdtemp(pattern.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ignored);
}

ScopedDataRoot::ScopedDataRoot() { QuorvelPaths::useRoot(dir_.path()); }

std::optional<unsigned> groupWith(bool othersInIt) {
  std::vector<gid_t> groups;
  // Root may give files any group, so every group in the database is a candidate. Otherwise only
  // the supplementary groups and the effective group are.
  if (::geteuid() == 0) {
    ::setgrent();
    while (const struct group* entry = ::getgrent()) groups.push_back(entry->gr_gid);
    ::endgrent();
  } else {
    // The first call only counts the groups; max turns a -1 error into an empty list. The second
    // call fills them in and trims the list to the count it returns.
    groups.resize(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    groups.push_back(::getegid());
  }
  for (const gid_t gid : groups) {
    const struct group* entry = ::getgrgid(gid);
    if (!entry || (gid == 0 && groups.size() > 1)) continue;  // root's own group is no family's
    bool others = false;
    // A member name with no passwd entry counts as someone else.
    for (char** member = entry->gr_mem; *member; ++member) {
      const struct passwd* user = ::getpwnam(*member);
      others = others || !user || user->pw_uid != ::geteuid();
    }
    ::setpwent();
    while (const struct passwd* user = ::getpwent()) others = others || (user->pw_gid == gid && user->pw_uid != ::geteuid());
    ::endpwent();
    // The first group in list order whose answer matches wins. For othersInIt = false, that is a
    // group where no listed member and no primary-group user is anyone but this user.
    if (others == othersInIt) return gid;
  }
  return std::nullopt;
}

SharedFolder::SharedFolder() : path_(dir_.file("shared")) {
  ::chmod(dir_.path().c_str(), 0755);  // others may reach the shared folder
  std::filesystem::create_directory(path_);
  // As root the folder goes to owner 0 and group 65534. A failed chown is recorded, but set-up
  // goes on.
  if (::geteuid() == 0 && ::chown(path_.c_str(), 0, 65534) != 0) ADD_FAILURE() << "chown " << path_;
  ::chmod(path_.c_str(), 02775);
}

void SharedFolder::plantLink(const std::string& name, const std::string& target) const {
  const std::string link = file(name);
  if (::geteuid() != 0) {
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
    return;
  }
  // As root the link is made by uid 65534 with no extra groups. That works because the folder's
  // group is 65534 and the mode 02775 lets the group write.
  Shell::run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/ln", "-s", target, link});
  struct stat info {};
  ASSERT_EQ(::lstat(link.c_str(), &info), 0) << link;
  // Checks that the link is owned by the other user, which is the point of planting it this way.
  EXPECT_EQ(info.st_uid, 65534u) << "planted by the other user";
}

std::vector<std::string> SharedFolder::names() const {
  std::vector<std::string> names;
  // directory_iterator gives no fixed order, hence the sort.
  for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned modeOf(const std::string& path) {
  struct stat info {};
  // A missing path gives 0.
  if (::lstat(path.c_str(), &info) != 0) return 0;
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type; a
  // SharedFolder folder reads as 02775.
  return info.st_mode & 07777;
}

std::string programForOrdinaryUser() {
  // In /tmp itself: a test may have pointed TMPDIR at a folder of its own.
  struct Copies {
    std::string folder;
    ~Copies() {
      std::error_code ignored;
      if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
  };
  // The answer is worked out once and then reused; the mutex serialises the first call.
  static std::mutex lock;
  static std::optional<std::string> found;
  static Copies copies;  // removed when the process ends
  std::lock_guard guard(lock);
  if (found) return *found;
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  try {
    // Asks whether uid 65534 may execute the program where it is. If that run throws, a copy is
    // made instead.
    Shell::run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/test", "-x", program});
    found = program;
  } catch (const std::exception&) {
    std::string pattern = "/tmp/quorvel-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    copies.folder = pattern;
    // 0755 on both the folder and the copy lets the other user enter and run it.
    std::filesystem::permissions(pattern, std::filesystem::perms(0755));
    const std::string copy = pattern + "/" + std::filesystem::path(program).filename().string();
    std::filesystem::copy_file(program, copy);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    found = copy;
  }
  return *found;
}

bool runAsOrdinaryUser(const std::string& subject) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string program = programForOrdinaryUser();
  // A filter such as "Suite.Name" limits the second run to this one test.
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  try {
    // Through a shell that ends well whatever the run's status, so that the
    // whole of a failed run's output is at hand.
    const std::string output = Shell::run(
        "/bin/sh", {"-c", "\"$@\"; exit 0", "sh", "/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                    "--clear-groups", "/usr/bin/env", "QUORVEL_TEST_SUBJECT=" + subject,
                    // a temporary folder that user may write
                    "TMPDIR=/tmp", program, "--gtest_filter=" + filter});
    // The shell always exits 0, so success is read from Google Test's summary line instead of the
    // exit status.
    if (output.find("[  PASSED  ] 1 test") != std::string::npos) return true;
    ADD_FAILURE() << output;
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  return false;
}

std::string isolateFromTheRunner() {
  std::string run = (std::filesystem::temp_directory_path() / "quorvel-tests-XXXXXX").string();
  if (!::mkdtemp(run.data())) throw std::runtime_error("mkdtemp failed");
  // Others may pass through it (not list or write it), so that a test run as
  // another user reaches the folders a test opens to that user.
  std::filesystem::permissions(run, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                        std::filesystem::perms::others_exec);
  // Settings and caches that Qt and the libraries keep go there too.
  for (const auto& [name, folder] : {std::pair{"XDG_DATA_HOME", "/data"}, std::pair{"XDG_CONFIG_HOME", "/config"},
                                     std::pair{"XDG_CACHE_HOME", "/cache"}}) {
    // For a run folder "/tmp/quorvel-tests-Ab12Cd", XDG_DATA_HOME becomes
    // "/tmp/quorvel-tests-Ab12Cd/data".
    const std::string path = run + folder;
    std::filesystem::create_directory(path);
    ::setenv(name, path.c_str(), 1);
  }
  ::unsetenv("QUORVEL_DATA");
  ::setenv("PATH", "/usr/bin:/bin", 1);
  ::unsetenv("QUORVEL_MANIFEST_URL");
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"})
    ::setenv(name, "http://127.0.0.1:9", 1);
  // Loopback addresses skip the proxy, so servers a test starts on this machine are still reached.
  for (const char* name : {"no_proxy", "NO_PROXY"}) ::setenv(name, "localhost,127.0.0.1,::1", 1);
  return run;
}

// Null outside a runAsOrdinaryUser() run.
const char* testSubject() { return std::getenv("QUORVEL_TEST_SUBJECT"); }

void writeFile(const std::string& path, const std::string& contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out << contents;
  // The ofstream truncates an existing file. A failed open or write makes good() false and fails
  // the test.
  ASSERT_TRUE(out.good()) << path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // For a missing file the stream never opened, so nothing is copied and "" is returned.
  s << in.rdbuf();
  return s.str();
}

void makeDeepTree(const std::string& top, int levels) {
  std::filesystem::create_directories(top);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << top;
  // Each level works relative to one descriptor. For levels = 2 this makes top/beside,
  // top/a/beside and top/a/a/bottom.
  for (int i = 0; i < levels; ++i) {
    ::close(::openat(fd, "beside", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // mkdirat fails when "a" already exists, so `top` must not hold one yet.
    ASSERT_EQ(::mkdirat(fd, "a", 0700), 0) << i;
    const int child = ::openat(fd, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(child, 0) << i;
    fd = child;
  }
  ::close(::openat(fd, "bottom", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ::close(fd);
}

int exitStatusUnderFileLimit(int files, const std::function<int()>& child) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The soft and hard limits are both set to `files`, so the child cannot raise its limit again.
    const rlimit limit{static_cast<rlim_t>(files), static_cast<rlim_t>(files)};
    // 125 marks a failed setrlimit. _exit skips the parent's exit handlers and static destructors
    // in the copy.
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
    ::_exit(child());
  }
  int status = 0;
  // The wait is retried when a signal interrupts it.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal gives -1. Exit codes are only the low 8 bits of what `child`
  // returned.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quorvel::testing
