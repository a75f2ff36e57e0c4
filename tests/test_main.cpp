// The main of every core test program: the run is kept away from the runner's
// home, installed programs and the network (isolateFromTheRunner()).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::string run = quorvel::testing::isolateFromTheRunner();
  const int status = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(run, ignored);
  return status;
}
