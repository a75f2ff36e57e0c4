/*
 * Tests the offer to download the handwriting reader: the texts and button label built from a
 * Supply, which says what can be fetched (nothing, model files for a llama-server already found,
 * or the whole reader), how supply() is chosen from PATH and QUORVEL_MANIFEST_URL, and what
 * present() does with a model and pending scan ids. Text functions are checked with fixed Supply
 * values. Parts that read the environment point PATH at a temporary folder that either holds a
 * copied fake llama-server or is empty. present() is driven once through the fixture's recorded
 * panels and once through a real Qt message box.
 */
#include "app/reader_download_offer.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <cstdlib>
#include <filesystem>

#include "app/seams.h"
#include "app_test_support.h"

namespace quorvel::testing {
namespace {

using app::ReaderDownloadOffer::Supply;

TEST(ReaderDownloadOfferTest, TextsCarryTheBuiltInSize) {
  EXPECT_EQ(app::ReaderDownloadOffer::sizeText(), "3.1 GB");
  EXPECT_EQ(app::ReaderDownloadOffer::downloadLabel(), "Download (3.1 GB)");
  EXPECT_NE(app::ReaderDownloadOffer::message(Supply{}).find("It's a one-time 3.1 GB download;"),
            std::string::npos);
  EXPECT_NE(app::ReaderDownloadOffer::message(Supply{}).find("runs entirely on this computer"),
            std::string::npos);
}

// With nothing to fetch, the whole message is the install instruction and ends by naming the model
// files' size.
TEST(ReaderDownloadOfferTest, WithoutAServerToGetTheOfferSaysSoFirst) {
  EXPECT_EQ(app::ReaderDownloadOffer::message(Supply{Supply::Kind::nothing, ""}),
            "There's no handwriting reader for this kind of computer yet. To get one, run "
            "scripts/install-reader.sh from Quorvel Ink's source folder: it builds llama-server "
            "and puts it in ~/.local/bin, which is on PATH from your next login. Then its two "
            "model files (3.1 GB) can be downloaded here.");
  // As things are: a llama-server on PATH makes the download possible.
  TempDir without, with;
  const std::string server = with.file("llama-server");
  std::filesystem::copy_file(QUORVEL_TOOLS_DIR "/fake-llama-server", server);
  // The manifest URL is unset so that PATH alone decides. With the URL set, supply() gives
  // Kind::reader even when a server is on PATH.
  ScopedEnv manifest("QUORVEL_MANIFEST_URL", std::nullopt);
  {
    // PATH names an empty folder, so no server is found and message() falls back to the
    // nothing-kind text.
    ScopedEnv path("PATH", without.path());
    EXPECT_EQ(app::ReaderDownloadOffer::message(),
              app::ReaderDownloadOffer::message(Supply{Supply::Kind::nothing, ""}));
  }
  // With the fake server copied in, message() names that server's path, as for Kind::modelFiles.
  ScopedEnv path("PATH", with.path());
  EXPECT_EQ(app::ReaderDownloadOffer::message(),
            app::ReaderDownloadOffer::message(Supply{Supply::Kind::modelFiles, server}));
}

TEST(ReaderDownloadOfferTest, TheOfferAsksOnlyForWhatCanBeFetched) {
  using Kind = Supply::Kind;
  const std::string server = "/home/anna/.local/bin/llama-server";
  struct Case {
    Supply supply;
    std::optional<std::string> label;
    std::string message;
  };
  // For Kind::nothing the label is absent, so no download button is offered, and the message is
  // exactly the supply note.
  const Case cases[] = {
      {{Kind::nothing, ""}, std::nullopt, *app::ReaderDownloadOffer::supplyNote({Kind::nothing, ""})},
      {{Kind::modelFiles, server}, "Download the Model Files (3.1 GB)",
       "Reading handwriting uses a model that runs entirely on this computer, so your letters "
       "never leave it. The download fetches the reader's two model files (3.1 GB) for the "
       "llama-server at /home/anna/.local/bin/llama-server. You can keep working while they "
       "arrive, and this scan will be read as soon as the reader is ready."},
      {{Kind::reader, ""}, "Download (3.1 GB)",
       "Reading handwriting uses a model that runs entirely on this computer, so your letters "
       "never leave it. It's a one-time 3.1 GB download; you can keep working while it arrives, "
       "and this scan will be read as soon as it's ready."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::ReaderDownloadOffer::downloadLabel(c.supply.kind), c.label) << c.message;
    EXPECT_EQ(app::ReaderDownloadOffer::message(c.supply), c.message);
  }
}

TEST(ReaderDownloadOfferTest, WhatTheDownloadCanFetchHere) {
  using app::ReaderDownloadOffer::Supply;
  using Kind = Supply::Kind;
  const std::string noServer = ModelDownloader::noServerSentence();
  const std::string failed = "Couldn't download the handwriting reader (its language model): The server answered 404.";
  struct Case {
    Supply supply;
    std::optional<std::string> error;
    std::optional<std::string> note, shown;
  };
  // shownError drops an error that repeats the no-server sentence when the note already carries
  // it, and shows any other error unchanged. Kind::reader has no note, so even the no-server
  // sentence is shown as the error.
  const Case cases[] = {
      {{Kind::nothing, ""}, std::nullopt,
       noServer + " Then its two model files (3.1 GB) can be downloaded here.", std::nullopt},
      // The note says it already.
      {{Kind::nothing, ""}, noServer,
       noServer + " Then its two model files (3.1 GB) can be downloaded here.", std::nullopt},
      {{Kind::nothing, ""}, failed,
       noServer + " Then its two model files (3.1 GB) can be downloaded here.", failed},
      {{Kind::modelFiles, "/home/anna/.local/bin/llama-server"}, failed,
       "The download fetches the reader's two model files (3.1 GB) for the llama-server at "
       "/home/anna/.local/bin/llama-server.",
       failed},
      {{Kind::reader, ""}, std::nullopt, std::nullopt, std::nullopt},
      {{Kind::reader, ""}, noServer, std::nullopt, noServer},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::ReaderDownloadOffer::supplyNote(c.supply), c.note) << c.note.value_or("-");
    EXPECT_EQ(app::ReaderDownloadOffer::shownError(c.supply, c.error), c.shown)
        << c.error.value_or("-");
  }
  // The no-server sentence must not mention a distribution.
  EXPECT_EQ(noServer.find("distribution"), std::string::npos);

  // As things are: PATH and a chosen manifest decide.
  TempDir without, with;
  const std::string server = with.file("llama-server");
  std::filesystem::copy_file(QUORVEL_TOOLS_DIR "/fake-llama-server", server);
  // PATH is saved here and restored on the last line. This test calls setenv and unsetenv directly
  // instead of using ScopedEnv, so nothing restores PATH for it.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  unsetenv("QUORVEL_MANIFEST_URL");
  setenv("PATH", without.path().c_str(), 1);
  EXPECT_EQ(app::ReaderDownloadOffer::supply(), (Supply{Kind::nothing, ""}));
  setenv("PATH", with.path().c_str(), 1);
  EXPECT_EQ(app::ReaderDownloadOffer::supply(), (Supply{Kind::modelFiles, server}));
  // A chosen manifest wins over the server on PATH and makes the whole reader the supply.
  setenv("QUORVEL_MANIFEST_URL", "https://127.0.0.1:1/manifest.json", 1);
  EXPECT_EQ(app::ReaderDownloadOffer::supply(), (Supply{Kind::reader, ""}));
  unsetenv("QUORVEL_MANIFEST_URL");
  setenv("PATH", path.c_str(), 1);
}

TEST(ReaderDownloadOfferTest, NotNowStartsNothingAndClearsTheIds) {
  TempDir with;
  const std::string server = with.file("llama-server");
  std::filesystem::copy_file(QUORVEL_TOOLS_DIR "/fake-llama-server", server);
  ScopedEnv manifest("QUORVEL_MANIFEST_URL", std::nullopt);
  ScopedEnv path("PATH", with.path());
  ModelFixture fixture;
  app::AppModel& model = fixture.make();
  // One pending scan id, 7. Whatever present() decides, it clears the ids to nullopt.
  std::optional<std::vector<std::int64_t>> ids = std::vector<std::int64_t>{7};
  // The queued false answers the single confirm request as "Not Now".
  fixture.panels.confirmAnswers.push_back(false);
  EXPECT_FALSE(app::ReaderDownloadOffer::present(model, ids));
  EXPECT_FALSE(ids.has_value());
  EXPECT_FALSE(model.downloadRunning());
  ASSERT_EQ(fixture.panels.confirmRequests.size(), 1u);
  EXPECT_EQ(fixture.panels.confirmRequests[0], "Download the handwriting reader?");
  EXPECT_EQ(fixture.panels.confirmMessages[0],
            app::ReaderDownloadOffer::message(Supply{Supply::Kind::modelFiles, server}));
  // The buttons are the modelFiles download label and "Not Now".
  EXPECT_EQ(fixture.panels.confirmButtons[0],
            std::make_pair(std::string("Download the Model Files (3.1 GB)"), std::string("Not Now")));

  // Without ids there is nothing to offer.
  EXPECT_FALSE(app::ReaderDownloadOffer::present(model, ids));
  // Once the ids are cleared, a second present() neither confirms nor informs.
  EXPECT_EQ(fixture.panels.confirmRequests.size(), 1u);
  EXPECT_TRUE(fixture.panels.informRequests.empty());
}

TEST(ReaderDownloadOfferTest, WithoutAServerTheOfferOnlyTellsHowToGetOne) {
  TempDir without;
  ScopedEnv manifest("QUORVEL_MANIFEST_URL", std::nullopt);
  ScopedEnv path("PATH", without.path());
  ModelFixture fixture;
  // Real QtPanels, so present() opens an actual QMessageBox. The fixture's desktop and OCR are
  // reused.
  app::QtPanels panels;  // the real message box
  app::AppModel model(app::AppModel::Options{&panels, &fixture.desktop, fixture.ocr, {}});
  // present() is called only after the model's first reload has finished.
  ASSERT_TRUE(waitUntil([&] { return !model.reloadPending(); }));

  int buttons = 0;
  QMessageBox::StandardButtons standard;
  QString shown;
  bool found = false;
  // present() blocks while the modal box runs its own event loop. This zero-delay timer fires
  // inside that loop, records the box's text and buttons, and closes it. Without it the test would
  // hang.
  QTimer::singleShot(0, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (box) {
      found = true;
      shown = box->text();
      buttons = static_cast<int>(box->buttons().size());
      standard = box->standardButtons();
    }
    if (modal) modal->close();
  });
  std::optional<std::vector<std::int64_t>> ids = std::vector<std::int64_t>{7};
  EXPECT_FALSE(app::ReaderDownloadOffer::present(model, ids));
  ASSERT_TRUE(found);
  EXPECT_EQ(buttons, 1);  // only OK: no download that cannot start
  EXPECT_EQ(standard, QMessageBox::Ok);
  EXPECT_EQ(shown.toStdString(),
            ModelDownloader::noServerSentence() +
                " Then its two model files (3.1 GB) can be downloaded here.");
  EXPECT_NE(shown.indexOf("scripts/install-reader.sh"), -1);
  // The ids are cleared even though the person was only informed and never asked to confirm.
  EXPECT_FALSE(ids.has_value());
  EXPECT_FALSE(model.downloadRunning());
  // No download was started, so no download error is recorded.
  EXPECT_FALSE(model.downloadError().has_value());
}

}  // namespace
}  // namespace quorvel::testing
