#pragma once
// The offer of the handwriting reader download, shown when a person asks for
// a handwriting reading before the reader is installed. Its owner keeps the
// ids to read afterwards (its `offerDownloadFor`) and calls present() while it
// holds them; whatever the answer, the owner's ids are nothing afterwards.
// GUI thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::app {

class AppModel;

namespace ReaderDownloadOffer {

// The download size of the built-in manifest, such as "3.1 GB"; the same
// text in the button and the message even when a newer manifest is fetched.
std::string sizeText();

// What a download of the reader can fetch on this computer: nothing without
// a server to get; only the model files, for the llama-server on PATH, when
// no manifest brings a program for this platform; else the whole reader.
struct Supply {
  enum class Kind { nothing, modelFiles, reader };
  Kind kind = Kind::reader;
  std::string server;  // modelFiles: the llama-server they are for
  bool operator==(const Supply&) const = default;
};
// As things are: the built-in manifest, $QUORVEL_MANIFEST_URL and PATH, read anew.
Supply supply();
// What the views say beside their download button: how to get a server
// first (nothing), what the download fetches (modelFiles); none for the
// whole reader, whose offer says it already.
std::optional<std::string> supplyNote(const Supply& supply);
// The download's failure as the views show it; none when there is none, or
// when it is the missing server that supplyNote() already explains.
std::optional<std::string> shownError(const Supply& supply, const std::optional<std::string>& error);
// "Download the handwriting reader?"
std::string title();
// "Download (3.1 GB)"
std::string downloadLabel();
// The button that starts what the download can fetch: "Download the Model
// Files (3.1 GB)" for the model files, "Download (3.1 GB)" for the whole
// reader; none when there is nothing to fetch.
std::optional<std::string> downloadLabel(Supply::Kind kind);
// "Not Now"
std::string notNowLabel();
// The title of the offer when there is nothing to download yet.
std::string noDownloadTitle();
// The message of the offer, with the size: how to get a server first
// (nothing to fetch), or what the download brings and what it fetches.
std::string message(const Supply& supply);
// message() as things are: supply().
std::string message();

// Before a download is started for something else the reader does
// (translating, asking): with nothing to fetch here, tells through the
// model's panels how to get a server first, under `title`, with `lead` (what
// needs the reader) before it, and answers false; else answers true.
bool mayDownload(AppModel& model, const std::string& title, const std::string& lead);

// Asks through the model's panels; the download button starts the download
// with the ids to read afterwards (none when `ids` is nothing). With nothing
// to fetch here it only tells how to get a server, with an OK and no
// download. Clears `ids` in every case. True when the download was started.
bool present(AppModel& model, std::optional<std::vector<std::int64_t>>& ids);

}  // namespace ReaderDownloadOffer
}  // namespace quorvel::app
