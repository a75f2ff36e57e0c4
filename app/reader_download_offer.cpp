/*
 * Works out what a download of the handwriting reader could fetch on this computer, and builds the
 * offer's texts and its dialog from that. supply() makes the one judgement, read anew on each
 * call. supplyNote(), downloadLabel(Kind) and message(Supply) each switch on its kind; present()
 * and mayDownload() call supply() once and pass that same Supply on, so the texts of one dialog
 * agree.
 */
#include "app/reader_download_offer.h"

#include <cstdlib>

#include "app/app_model.h"
#include "core/model_delivery.h"

namespace quorvel::app::ReaderDownloadOffer {

std::string sizeText() { return ModelDownloader::gb(ManifestClient::builtIn().totalBytes()); }

Supply supply() {
  const char* chosen = std::getenv("QUORVEL_MANIFEST_URL");
  // A manifest with a program for this platform, or any non-empty QUORVEL_MANIFEST_URL, means the
  // whole reader can come: the empty braces give the default kind, reader, with no server.
  if (ManifestClient::builtIn().runtimeForThisPlatform() || (chosen && *chosen)) return {};
  // Otherwise a llama-server the system finds lets the download fetch only the model files for it;
  // with none there is nothing to fetch.
  if (std::optional<std::string> server = ModelDownloader::systemServer())
    return {Supply::Kind::modelFiles, *server};
  return {Supply::Kind::nothing, {}};
}

std::optional<std::string> supplyNote(const Supply& supply) {
  switch (supply.kind) {
    case Supply::Kind::nothing:
      return ModelDownloader::noServerSentence() + " Then its two model files (" + sizeText() +
             ") can be downloaded here.";
    case Supply::Kind::modelFiles:
      return "The download fetches the reader's two model files (" + sizeText() +
             ") for the llama-server at " + supply.server + ".";
    case Supply::Kind::reader:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> shownError(const Supply& supply, const std::optional<std::string>& error) {
  // With nothing to fetch, the missing-server failure would repeat the sentence supplyNote() opens
  // with, so it is dropped; any other failure, or none, passes through unchanged.
  if (supply.kind == Supply::Kind::nothing && error == ModelDownloader::noServerSentence())
    return std::nullopt;
  return error;
}

std::string title() { return "Download the handwriting reader?"; }

std::string downloadLabel() { return "Download (" + sizeText() + ")"; }

std::optional<std::string> downloadLabel(Supply::Kind kind) {
  switch (kind) {
    case Supply::Kind::nothing:
      return std::nullopt;
    case Supply::Kind::modelFiles:
      return "Download the Model Files (" + sizeText() + ")";
    case Supply::Kind::reader:
      break;
  }
  return downloadLabel();
}

std::string notNowLabel() { return "Not Now"; }

std::string noDownloadTitle() { return "Handwriting can't be read yet"; }

std::string message() { return message(supply()); }

std::string message(const Supply& supply) {
  static const std::string kPrivate =
      "Reading handwriting uses a model that runs entirely on this computer, so your letters "
      "never leave it.";
  switch (supply.kind) {
    case Supply::Kind::nothing:
      // With nothing to fetch the message is the note alone, without the sentence on privacy;
      // supplyNote() always has text for the nothing and modelFiles kinds, which the dereferences
      // here and below rely on.
      return *supplyNote(supply);
    case Supply::Kind::modelFiles:
      return kPrivate + " " + *supplyNote(supply) +
             " You can keep working while they arrive, and this scan will be read as soon as the "
             "reader is ready.";
    case Supply::Kind::reader:
      break;
  }
  return kPrivate + " It's a one-time " + sizeText() +
         " download; you can keep working while it arrives, and this scan will be read as soon "
         "as it's ready.";
}

bool mayDownload(AppModel& model, const std::string& title, const std::string& lead) {
  const Supply here = supply();
  if (here.kind != Supply::Kind::nothing) return true;
  model.panels().inform(title, lead + " " + *supplyNote(here));
  return false;
}

bool present(AppModel& model, std::optional<std::vector<std::int64_t>>& ids) {
  // An owner holding no ids gets no dialog, and false.
  if (!ids) return false;
  const Supply here = supply();
  const std::optional<std::string> label = downloadLabel(here.kind);
  bool agreed = false;
  if (label)
    agreed = model.panels().confirm(title(), message(here), *label, notNowLabel());
  else
    model.panels().inform(noDownloadTitle(), message(here));
  // The ids as they are now: the owner may have let go of them meanwhile.
  std::vector<std::int64_t> thenRead = ids ? *ids : std::vector<std::int64_t>{};
  // Cleared after the dialog whatever was answered, so the offer is not shown twice for the same
  // ids.
  ids.reset();
  if (!agreed) return false;
  model.startDownload(thenRead);
  return true;
}

}  // namespace quorvel::app::ReaderDownloadOffer
