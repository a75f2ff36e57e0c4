// One ranged HTTP GET into a local file, on libcurl.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "core/curl_support.h"
#include "core/failure.h"
#include "core/llama_server.h"
#include "core/model_delivery.h"

namespace quorvel {

namespace {

using SteadyClock = std::chrono::steady_clock;

// write() reports progress at most once per 250 ms after the first chunk. fetch() reports the
// final count itself, whatever the timing.
constexpr auto kProgressPeriod = std::chrono::milliseconds(250);
// This is the bound for the whole transfer. A stall is ended much earlier by watch() through
// `idle`.
constexpr long kResourceTimeoutSeconds = 86400;
const char* const kUserAgent = "QuorvelInk/1.0 (+https://quorvel.ink)";
// This message is used in two cases: when the announced length would overflow maxLength, and when
// the bytes actually received would.
const char* const kTooLong = "The server sent more than the file's size, so the download was stopped.";
const char* const kNotSecure =
    "The download was sent to an address that isn't secure (https), so nothing was fetched from it.";


// The state of one request, touched only by the thread running fetch().
struct Transfer {
  std::string path;
  // Bytes already in the file. It starts at resumeAt, grows with each written chunk and drops to 0
  // when the server sends the whole file again.
  std::int64_t have = 0;
  // Set when the body starts at byte 0 instead of resumeAt, so the caller measures the returned
  // length from 0.
  bool restarted = false;
  bool answered = false;  // the response's status has been looked at
  bool refused = false;   // 416: the file was deleted
  // The file is opened only by answer(), after the status is accepted. A rejected response never
  // creates or truncates it.
  int fd = -1;
  std::optional<std::int64_t> maxLength;  // the file never grows beyond it
  // libcurl callbacks must not throw, so errors are parked here and fetch() rethrows them once the
  // transfer has ended.
  std::exception_ptr failure;
  // Points at fetch()'s argument and is only valid while fetch() runs.
  const std::function<void(std::int64_t)>* onProgress = nullptr;
  // min() means nothing has been reported yet, so the first written chunk reports at once.
  SteadyClock::time_point lastReport = SteadyClock::time_point::min();
  CURL* easy = nullptr;
  // This default is replaced by the network settings in fetch().
  std::chrono::duration<double> idle{60};
  SteadyClock::time_point lastActivity = SteadyClock::now();
  curl_off_t lastBytes = 0;
  // Lets fetch() report a stall as a timeout rather than as the generic aborted-by-callback error.
  bool timedOut = false;

  ~Transfer() { closeFile(); }

  void closeFile() {
    // fd becomes -1 before the close, so the destructor and later calls never close it twice.
    if (fd >= 0) ::close(std::exchange(fd, -1));  // a close error changes nothing now
  }

  void report() {
    // The callback is called only when the std::function is non-empty.
    if (*onProgress) (*onProgress)(have);
  }

  // Looks at the status once, before the first body byte is kept. False: stop the transfer.
  bool answer() {
    answered = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Accepted statuses are 200 (whole body), 206 (the requested range) and 416 (range not
    // satisfiable). Any other status fails the fetch.
    if (status != 200 && status != 206 && status != 416) {
      failure = std::make_exception_ptr(
          Failure("The server answered " + std::to_string(status) + "."));
      return false;
    }
    if (status == 416) {
      ::unlink(path.c_str());  // gone or not, the next request starts at 0
      // refused makes fetch() return {0, true}, so the caller can fetch again from 0.
      have = 0;
      restarted = true;
      refused = true;
      return false;
    }
    // Example: resumeAt is 1000 but the server answers 200. The body is the whole file, so have
    // goes to 0 and the open below truncates the file.
    if (status == 200 && have > 0) {
      have = 0;
      restarted = true;
    }
    // A body announced longer than the file may be is refused before a byte of it is kept.
    curl_off_t announced = -1;
    // Example: maxLength 5000, have 3000 and announced 2500 gives 5500 > 5000, so the body is
    // refused. An unknown (-1) or zero length skips this check, and write() still enforces the
    // limit.
    if (maxLength && curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && have + announced > *maxLength) {
      failure = std::make_exception_ptr(Failure(kTooLong));
      return false;
    }
    // A fresh start creates or truncates the file. A resume opens the existing file, and fails
    // here if it is gone.
    int flags = O_WRONLY | O_CLOEXEC | (have == 0 ? O_CREAT | O_TRUNC : 0);
    fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) {
      failure = std::make_exception_ptr(Failure("Couldn't write to the download folder."));
      return false;
    }
    // Seeking to the end makes the resumed bytes follow the ones already kept.
    if (have >= 1 && ::lseek(fd, 0, SEEK_END) < 0) {
      failure = std::make_exception_ptr(std::system_error(errno, std::system_category(), path));
      return false;
    }
    return true;
  }

  bool write(const char* data, std::size_t n) {
    // n is compared with the room left rather than added to have. Example: maxLength 100, have 90
    // and n 20 gives 20 > 10, so the transfer stops before anything is written.
    if (maxLength && static_cast<std::int64_t>(n) > *maxLength - have) {
      failure = std::make_exception_ptr(Failure(kTooLong));
      return false;
    }
    std::size_t written = 0;
    // ::write may store fewer bytes than asked, so the loop continues from `written`. EINTR
    // retries the same call.
    while (written < n) {
      ssize_t w = ::write(fd, data + written, n - written);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = std::make_exception_ptr(std::system_error(errno, std::system_category(), path));
        return false;
      }
      written += static_cast<std::size_t>(w);
    }
    // have advances only once all n bytes are in the file.
    have += static_cast<std::int64_t>(n);
    SteadyClock::time_point now = SteadyClock::now();
    if (lastReport == SteadyClock::time_point::min() || now - lastReport > kProgressPeriod) {
      lastReport = now;
      report();
    }
    return true;
  }
};

// Never throws: libcurl is C.
std::size_t receive(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  try {
    if (!t->answered && !t->answer()) return 0;
    // With no open file, body bytes are accepted and dropped.
    if (t->fd < 0) return n;
    // Returning fewer bytes than n makes libcurl end the transfer with a write error. fetch() then
    // rethrows `failure` ahead of that error.
    return t->write(data, n) ? n : 0;
  } catch (...) {
    // This catches anything else, including exceptions thrown by the caller's progress function.
    t->failure = std::current_exception();
    return 0;
  }
}

// Ends the request when no byte has come or gone for `idle`.
int watch(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  auto* t = static_cast<Transfer*>(user);
  SteadyClock::time_point now = SteadyClock::now();
  // Any change in the combined count of bytes received and sent counts as activity.
  if (received + sent != t->lastBytes) {
    t->lastBytes = received + sent;
    t->lastActivity = now;
  }
  if (now - t->lastActivity <= t->idle) return 0;
  t->timedOut = true;
  // A nonzero return makes libcurl abort the transfer.
  return 1;
}

}  // namespace

// Returns the bytes now in the file and whether they count from 0. On 416 it deletes the file and
// returns {0, true}. Otherwise it throws Failure, Cancelled or a system_error.
ChunkedDownload::Result ChunkedDownload::fetch(const std::string& url, const std::string& to,
                                               std::int64_t resumeAt,
                                               const std::function<void(std::int64_t)>& onProgress,
                                               std::stop_token stop,
                                               std::optional<std::int64_t> maxLength) {
  curl::initOnce();
  {
    curl::Url parsed(curl_url());
    // The address is checked before any handle exists, so a malformed one never reaches the
    // network.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
      throw Failure("Bad download address.");
  }
  if (stop.stop_requested()) throw Cancelled();

  DeliveryNetwork::Settings settings = DeliveryNetwork::settings();
  curl::Easy easy(curl_easy_init());
  curl::Multi multi(curl_multi_init());
  if (!easy || !multi) throw std::bad_alloc();

  Transfer transfer;
  transfer.path = to;
  transfer.have = resumeAt;
  transfer.maxLength = maxLength;
  transfer.onProgress = &onProgress;
  transfer.easy = easy.get();

  // libcurl writes its own error text here. It goes into transportError() when the transfer fails.
  char errorText[CURL_ERROR_SIZE] = "";
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl::setWebDefaults(c, settings.extraCaBundle);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  transfer.idle = std::chrono::duration<double>(settings.downloadIdleSeconds);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, watch);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  // Progress must be enabled, or libcurl never calls watch().
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kResourceTimeoutSeconds);
  // Example: resumeAt 1000 gives "1000-", which asks for byte 1000 to the end. At 0 no range is
  // sent.
  std::string range = std::to_string(resumeAt) + "-";
  if (resumeAt > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receive);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) throw std::bad_alloc();
  CURLcode outcome = CURLE_OK;
  bool finished = false;
  {
    // Declared after the handles, so it is gone before they are.
    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    while (!stop.stop_requested()) {
      int running = 0;
      curl_multi_perform(multi.get(), &running);
      int queued = 0;
      // All queued messages are drained. Only CURLMSG_DONE sets the outcome.
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE) {
          outcome = message->data.result;
          finished = true;
        }
      }
      // If nothing is running but no DONE message came, finished stays false and the fetch ends as
      // Cancelled below.
      if (finished || running == 0) break;
      curl_multi_poll(multi.get(), nullptr, 0, 500, nullptr);
    }
  }
  // The handle is detached before the file closes, so no callback can write after the close.
  curl_multi_remove_handle(multi.get(), c);
  transfer.closeFile();

  // Errors are checked in order: a callback failure, then 416, then cancellation, then transport
  // errors.
  if (transfer.failure) std::rethrow_exception(transfer.failure);
  if (transfer.refused) return {0, true};
  if (!finished) throw Cancelled();
  if (outcome != CURLE_OK) {
    if (stop.stop_requested()) throw Cancelled();
    // watch() aborts with a callback error, which is rewritten here as a timeout.
    if (transfer.timedOut) outcome = CURLE_OPERATION_TIMEDOUT;
    // An unsupported-protocol result is reported with the insecure-address message.
    if (outcome == CURLE_UNSUPPORTED_PROTOCOL) throw Failure(kNotSecure);
    throw curl::transportError(outcome, errorText);
  }
  // No body at all: the status is only known now.
  if (!transfer.answered) {
    // An empty body never calls receive(), so the status is judged here. On success this opens the
    // file, creating an empty one when have is 0.
    transfer.answer();
    transfer.closeFile();
    if (transfer.failure) std::rethrow_exception(transfer.failure);
    if (transfer.refused) return {0, true};
  }
  // This final report ignores the 250 ms throttle, so the caller always sees the last count.
  transfer.report();
  return {transfer.have, transfer.restarted};
}

}  // namespace quorvel
