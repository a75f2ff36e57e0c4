#pragma once
// Fixtures shared by the test programs.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Points the data root at a fresh temporary folder for the life of the object.
class ScopedDataRoot {
 public:
  ScopedDataRoot();
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// A folder a family shares, as people share one: writable by its group and
// keeping that group for what is made in it (2775). When the tests run as
// root, the group is uid 65534's, and plantLink() makes the link as that user
// (through setpriv), as another member of the family would; otherwise both
// are this user's.
class SharedFolder {
 public:
  SharedFolder();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // A symbolic link `name` in the folder, pointing at `target`.
  void plantLink(const std::string& name, const std::string& target) const;
  // The names in the folder, sorted.
  std::vector<std::string> names() const;

 private:
  TempDir dir_;
  std::string path_;
};

// A group this process may give its files (its own, or any as root) in which
// someone but this user is (`othersInIt`), or no one is; none when it has
// none of that kind.
std::optional<unsigned> groupWith(bool othersInIt);

// The permission bits of a file or folder (not followed through a link).
unsigned modeOf(const std::string& path);

// Root may write any file, so what an ordinary user cannot do is tried as
// one. runAsOrdinaryUser() runs the current test again, in this test program,
// as uid 65534 (files it reads must be reachable by that user), with
// testSubject() answering `subject` there, and answers true when that run
// passed; a failed run's output is added to the test's failures. Only for
// root. testSubject() is null outside such a run.
bool runAsOrdinaryUser(const std::string& subject);
const char* testSubject();
// This test program as uid 65534 may start it: the program itself, or, when
// that user cannot reach the folder it lies in, a copy of it in a temporary
// folder of this process's own that everyone may enter.
std::string programForOrdinaryUser();

// Keeps a test program away from what the runner's account holds and from the
// network, for the whole run: called first by every test program's main.
// The data folder defaults to a folder of the run's own (XDG_DATA_HOME there,
// QUORVEL_DATA unset, and XDG_CONFIG_HOME and XDG_CACHE_HOME beside it), so
// that logs, data and settings never land in the runner's home;
// PATH holds only the system's own folders, so that a llama-server the runner
// installed (~/.local/bin) is not found; no manifest address is chosen; and
// every web address other than this computer's own goes to a closed local
// port through the proxy variables, so that a download a test did not mean to
// reach the built-in manifest's addresses fails at once, without a look-up.
// Returns the run's folder, which the caller removes at the end.
std::string isolateFromTheRunner();

// Makes `levels` folders named "a", each in the one before, below `top`, with a
// file beside each and one at the bottom; one descriptor at a time, since the
// deepest path is longer than a path may be. Fails the test on error.
void makeDeepTree(const std::string& top, int levels);

// Runs `child` in a forked copy of this process under a limit of `files` open
// descriptors, and answers its exit status (-1 when it did not exit).
int exitStatusUnderFileLimit(int files, const std::function<int()>& child);

// Writes text to a file (creating parent folders); fails the test on error.
void writeFile(const std::string& path, const std::string& contents);
// The whole file ("" when missing).
std::string readFile(const std::string& path);

}  // namespace quorvel::testing
