/*
 * Sets up libcurl once per process and for each web transfer, and turns a failed transfer's
 * CURLcode into a sentence for the user. initOnce must run before any handle is made, and
 * setWebDefaults is applied to each easy handle before it runs. transportError gives timeouts,
 * name lookups, connects, lost connections and certificate failures fixed sentences and kinds, and
 * any other code libcurl's own words.
 */
#include "core/curl_support.h"

#include <cctype>
#include <mutex>

namespace quorvel::curl {

void initOnce() {
  static std::once_flag once;
  // Concurrent first callers wait until the single init finishes; its result is not checked.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

TransportError transportError(CURLcode code, const char* detail) {
  using Kind = TransportError::Kind;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return {Kind::timedOut, "The request timed out."};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      // No name is found when there is no network at all, the usual reason by far.
      return {Kind::cannotConnect, "This computer seems not to be connected to the internet."};
    case CURLE_COULDNT_CONNECT:
      return {Kind::cannotConnect, "Could not connect to the server."};
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return {Kind::connectionLost, "The network connection was lost."};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return {Kind::other,
              "An SSL error has occurred and a secure connection to the server cannot be made."};
    default: {
      std::string text;
      if (detail && *detail) {
        text = detail;
      } else {
        text = curl_easy_strerror(code);
        // Capitalises libcurl's text, so "bad thing" would become "Bad thing".
        if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
      }
      // Adds the full stop that detail or libcurl text may lack: "Bad thing" becomes "Bad thing.".
      if (!text.empty() && text.back() != '.') text += '.';
      return {Kind::other, text};
    }
  }
}

void setWebDefaults(CURL* c, const std::optional<std::string>& extraCaBundle) {
  // What comes from the web is run or read by the program: nobody on the way may change it.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for timeouts, which matters when transfers run off the main
  // thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Without a bundle, libcurl's default certificate store is used.
  if (extraCaBundle) curl_easy_setopt(c, CURLOPT_CAINFO, extraCaBundle->c_str());
}

}  // namespace quorvel::curl
