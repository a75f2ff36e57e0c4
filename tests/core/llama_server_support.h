#pragma once
// Helpers of the model-server tests, stand-in and real alike: a server held by
// another program (llama-server-holder), for tests that kill that program; a
// request made around LlamaServer; whether a process still runs; what another
// user can reach of a server.
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/handwriting_engine.h"
#include "test_support.h"

extern char** environ;

namespace quorvel::testing {

// Alive and not a zombie waiting to be reaped.
inline bool alive(int pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The HTTP status of a request made without LlamaServer to the server's
// socket file (0 when none came): POST with `body` unless it is empty, with
// `header` when not empty.
inline long httpStatus(const std::string& socket, const std::string& url,
                       const std::string& body = {}, const std::string& header = {}) {
  CURL* curl = curl_easy_init();
  if (!curl) return 0;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!header.empty()) headers = curl_slist_append(headers, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                   +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
  if (!body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return status;
}

// Whether a program of another user (uid and gid 65534, no groups) can
// connect to the socket file; none when this process cannot act as that user
// (it is not root).
inline std::optional<bool> otherUserConnects(const std::string& socket) {
  if (::geteuid() != 0) return std::nullopt;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {  // only system calls here: the parent has threads
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::_exit(fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
    return std::nullopt;
  return WEXITSTATUS(status) == 0;
}

// The TCP ports the process listens on, IPv4 and IPv6.
inline std::set<int> listeningPorts(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> sockets;  // the inodes of its open sockets
  std::error_code ignored;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ignored)) {
    std::string target = std::filesystem::read_symlink(fd.path(), ignored).string();
    if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::istringstream lines(readFile(proc + table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && sockets.count(inode))  // 0A: listening
        ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

struct HeldServer {
  pid_t holder = -1;  // the holding program, a child of this process
  int server = 0;     // the server it started; 0 when it didn't
  std::string output; // what the holder wrote (its failure, when it has one)
};

// Points the temporary folder at a fresh one of the test's own and keeps
// $XDG_RUNTIME_DIR out of the way for the life of the object, so that the
// servers started meanwhile (and programs started with this environment) make
// their socket folders there and leave nothing in the machine's folders.
class PrivateTempFolder {
 public:
  PrivateTempFolder() {
    if (const char* v = std::getenv("TMPDIR")) tmpdir_ = v;
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) runtime_ = v;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ~PrivateTempFolder() {
    tmpdir_ ? ::setenv("TMPDIR", tmpdir_->c_str(), 1) : ::unsetenv("TMPDIR");
    runtime_ ? ::setenv("XDG_RUNTIME_DIR", runtime_->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
  }
  PrivateTempFolder(const PrivateTempFolder&) = delete;
  PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<std::string> tmpdir_, runtime_;
};

// Starts the holder with the settings' paths and waits up to `seconds` for
// its server to be ready.
inline HeldServer holdServer(const HandwritingSettings& settings,
                             const std::vector<std::string>& extra = {}, int seconds = 120) {
  HeldServer held;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return held;
  std::vector<std::string> args = {std::string(QUORVEL_TOOLS_DIR) + "/llama-server-holder",
                                   *settings.serverPath, *settings.modelPath, *settings.mmprojPath};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  int error = ::posix_spawn(&held.holder, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (error != 0) {
    ::close(fds[0]);
    held.holder = -1;
    return held;
  }
  pollfd wait{fds[0], POLLIN, 0};
  char buffer[4096];
  while (held.output.find('\n') == std::string::npos && ::poll(&wait, 1, seconds * 1000) > 0) {
    ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    held.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  held.server = std::atoi(held.output.c_str());
  return held;
}

// Kills the holder as kill -9 would and reaps it; true when its server is
// gone within `seconds` too.
inline bool killHolderAndItsServerEnds(const HeldServer& held, double seconds = 10) {
  if (held.holder <= 0 || ::kill(held.holder, SIGKILL) != 0) return false;
  ::waitpid(held.holder, nullptr, 0);
  for (int waited = 0; waited < seconds * 100; ++waited) {
    if (!alive(held.server)) return true;
    ::usleep(10000);
  }
  return !alive(held.server);
}

}  // namespace quorvel::testing
