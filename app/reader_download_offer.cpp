#include "app/reader_download_offer.h"

#include <cstdlib>

#include "app/app_model.h"
#include "core/model_delivery.h"

namespace quorvel::app::ReaderDownloadOffer {

std::string sizeText() { return ModelDownloader::gb(ManifestClient::builtIn().totalBytes()); }

Supply supply() {
  const char* chosen = std::getenv("QUORVEL_MANIFEST_URL");
  if (ManifestClient::builtIn().runtimeForThisPlatform() || (chosen && *chosen)) return {};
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
  if (supply.kind == Supply::Kind::nothing && error == ModelDownloader::noServerSentence())
    return std::nullopt;
  return error;
}

std::string title() { return "Download the handwriting reader?"; }

std::string downloadLabel() { return "Download (" + sizeText() + ")"; }

std::string notNowLabel() { return "Not Now"; }

std::string message() { return message(ModelDownloader::canGetServer()); }

std::string message(bool canGetServer) {
  if (!canGetServer)
    return ModelDownloader::noServerSentence() +
           " Until then the download can't start; once it is there, the download fetches the " +
           sizeText() + " model that runs entirely on this computer.";
  return "Reading handwriting uses a model that runs entirely on this computer, so your letters "
         "never leave it. It's a one-time " +
         sizeText() +
         " download; you can keep working while it arrives, and this scan will be read as soon "
         "as it's ready.";
}

bool present(AppModel& model, std::optional<std::vector<std::int64_t>>& ids) {
  if (!ids) return false;
  bool agreed = model.panels().confirm(title(), message(), downloadLabel(), notNowLabel());
  // The ids as they are now: the owner may have let go of them meanwhile.
  std::vector<std::int64_t> thenRead = ids ? *ids : std::vector<std::int64_t>{};
  ids.reset();
  if (!agreed) return false;
  model.startDownload(thenRead);
  return true;
}

}  // namespace quorvel::app::ReaderDownloadOffer
