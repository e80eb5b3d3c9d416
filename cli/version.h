// Build information of the program: the five texts fixed when it was built and the record of
// the toolchain and libraries it was built with.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vozava::cli {

struct BuildInfo {
  std::string version;        // "0.15.6"
  std::string builder;        // "dpkg-buildpackage"
  std::string builder_extra;  // "dist: jammy, vendor: Ubuntu, arch: amd64, source: vozava"
  std::string build_date;     // RFC 2822: "Tue, 30 Jun 2026 19:51:52 +0000"
  std::string compiler;       // "gcc 12.2.0"
};

const BuildInfo& Build();

// The build record printed by `version --buildinfo`: (key, value) pairs, one per line as
// key<TAB>value: the program, compiler, C++ standard, build type and library versions.
std::vector<std::pair<std::string, std::string>> BuildRecord();

}  // namespace vozava::cli
