// The main of every application test program: one QApplication on the
// offscreen platform for the whole run.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/image_tools.h"
#include "test_support.h"

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Every temporary folder of the run, the program's own included, lies in
  // one of the run's own, so that nothing in the machine's shared one is
  // touched or left behind.
  std::string run = (std::filesystem::temp_directory_path() / "quorvel-app-tests-XXXXXX").string();
  if (!::mkdtemp(run.data())) return 1;
  // Others may pass through it (not list or write it), so that a test run
  // as another user reaches the folders a test opens to that user.
  std::filesystem::permissions(run, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                        std::filesystem::perms::others_exec);
  ::setenv("TMPDIR", run.c_str(), 1);
  // Then the data folder, PATH, manifest and network of the run's own, in it,
  // before Qt reads the environment.
  quorvel::testing::isolateFromTheRunner();
  quorvel::ImageTools::ensureStarted();
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(run, ignored);
  return status;
}
