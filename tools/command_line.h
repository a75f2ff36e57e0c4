#pragma once
// How the tools answer their command line, as other programs do: "--help" (or
// "-h") prints the usage and what the tool does, and ends well; an option the
// tool does not take is refused with the usage (status 2). Either way the tool
// stops before it makes anything.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>

namespace quorvel::tools {

// The exit status when the tool is to stop here; none when it goes on.
// `usage` is the usage line ("usage: NAME ARGUMENTS\n"), `about` what the tool
// does; `options` the options it takes. Arguments from `handedOnFrom` on (when
// not 0) belong to another program and are not looked at.
inline std::optional<int> answerCommandLine(int argc, char** argv, const char* name, const char* usage,
                                            const char* about, std::initializer_list<const char*> options = {},
                                            int handedOnFrom = 0) {
  const int end = handedOnFrom > 0 ? std::min(argc, handedOnFrom) : argc;
  for (int i = 1; i < end; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      std::fputs(about, stdout);
      return 0;
    }
  }
  for (int i = 1; i < end; ++i) {
    if (argv[i][0] != '-') continue;
    if (std::none_of(options.begin(), options.end(), [&](const char* option) { return std::strcmp(argv[i], option) == 0; })) {
      std::fprintf(stderr, "%s: unknown option '%s'\n", name, argv[i]);
      std::fputs(usage, stderr);
      return 2;
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::tools
