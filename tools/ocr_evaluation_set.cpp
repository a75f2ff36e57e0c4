// Writes the generated evaluation pages of printed-text reading into a
// folder, each image with its text beside it (<name>.txt), and lists them:
//
//   build/tools/ocr-evaluation-set FOLDER [--small]
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/image_tools.h"
#include "tools/command_line.h"
#include "tools/ocr_evaluation.h"

int main(int argc, char** argv) {
  constexpr const char* kUsage = "usage: ocr-evaluation-set FOLDER [--small]\n";
  if (const auto status = quorvel::tools::answerCommandLine(
          argc, argv, "ocr-evaluation-set", kUsage,
          "\nWrites the generated pages of the printed-text evaluation into FOLDER, each image\n"
          "with its text beside it, and lists them (--small: a few small pages).\n",
          {"--small"}))
    return *status;
  if (argc < 2 || (argc == 3 && std::strcmp(argv[2], "--small") != 0) || argc > 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (!quorvel::ImageTools::ensureStarted()) return 1;
  std::error_code error;
  // The error_code form keeps a failure to make the folder from throwing here.
  std::filesystem::create_directories(argv[1], error);
  // After the check above, argc is 3 only when the second argument is exactly "--small", so this
  // asks for the small set.
  const auto pages = quorvel::OcrEvaluation::writePages(argv[1], argc == 3);
  for (const auto& page : pages) {
    // Each page's true text goes beside its image as FOLDER/<name>.txt, ended with a newline.
    std::ofstream(std::string(argv[1]) + "/" + page.name + ".txt") << page.truth << "\n";
    // One tab-separated line per page: image path, kind, format, then resolution and density.
    std::printf("%s\t%s\t%s\t%d dpi, density %s\n", page.path.c_str(), page.kind.c_str(),
                page.format.c_str(), page.dpi, page.density.c_str());
  }
  // No pages written counts as failure, exit status 1.
  return pages.empty() ? 1 : 0;
}
