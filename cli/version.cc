// Build information from the compile definitions that CMake sets for this library, and the
// versions of the toolchain and libraries as their headers declare them.
#include "cli/version.h"

#include <cctype>

#include <fmt/format.h>
#include <toml++/toml.h>
#include <CLI/Version.hpp>
#include <nlohmann/json.hpp>

#if __has_include(<grpcpp/version_info.h>)
#include <grpcpp/version_info.h>
#endif
#if __has_include(<google/protobuf/stubs/common.h>)
#include <google/protobuf/stubs/common.h>
#endif

#ifndef VOZAVA_VERSION
// Turns compile definitions and library header macros into text. Build() keeps the build texts in
// one object made on first use, and BuildRecord() takes the version and compiler from it and
// appends the versions the headers declare. The empty or zero fallbacks let the code compile
// without the CMake definitions, while an undefined macro of an optional library just drops its
// pair from the record.
#define VOZAVA_VERSION "0.0.0"
#endif
#ifndef VOZAVA_BUILDER
#define VOZAVA_BUILDER ""
#endif
#ifndef VOZAVA_BUILDER_EXTRA
#define VOZAVA_BUILDER_EXTRA ""
#endif
#ifndef VOZAVA_BUILD_DATE
#define VOZAVA_BUILD_DATE ""
#endif
#ifndef VOZAVA_COMPILER
#define VOZAVA_COMPILER ""
#endif
#ifndef VOZAVA_BUILD_TYPE
#define VOZAVA_BUILD_TYPE ""
#endif

namespace vozava::cli {
namespace {

// CMake's "GNU 12.2.0" as "gcc 12.2.0"; other compiler ids in lower case.
std::string CompilerText(std::string_view id_and_version) {
  // Without a space the whole text is the id and rest stays empty. Otherwise rest keeps its
  // leading space, so "AppleClang 15.0.0" splits into "AppleClang" and " 15.0.0" and comes out as
  // "clang 15.0.0".
  const size_t sp = id_and_version.find(' ');
  std::string id(id_and_version.substr(0, sp));
  const std::string rest(sp == std::string_view::npos ? "" : id_and_version.substr(sp));
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (id == "gnu") id = "gcc";
  if (id == "appleclang") id = "clang";
  return id + rest;
}

}  // namespace

const BuildInfo& Build() {
  // Initialised once, even with concurrent first callers, and alive until the program exits, so
  // callers may keep the reference.
  static const BuildInfo kInfo{VOZAVA_VERSION, VOZAVA_BUILDER, VOZAVA_BUILDER_EXTRA,
                               VOZAVA_BUILD_DATE, CompilerText(VOZAVA_COMPILER)};
  return kInfo;
}

std::vector<std::pair<std::string, std::string>> BuildRecord() {
  std::vector<std::pair<std::string, std::string>> r;
  r.emplace_back("vozava", Build().version);
  r.emplace_back("compiler", Build().compiler);
  r.emplace_back("cplusplus", std::to_string(__cplusplus));
  r.emplace_back("build-type", VOZAVA_BUILD_TYPE);
#ifdef _GLIBCXX_RELEASE
  r.emplace_back("libstdc++", fmt::format("{} ({})", _GLIBCXX_RELEASE, __GLIBCXX__));
#endif
#ifdef __GLIBC__
  r.emplace_back("glibc", fmt::format("{}.{}", __GLIBC__, __GLIBC_MINOR__));
#endif
#ifdef GRPC_CPP_VERSION_STRING
  r.emplace_back("grpc++", GRPC_CPP_VERSION_STRING);
#endif
#ifdef GOOGLE_PROTOBUF_VERSION
  // The macro packs three decimal digits per part: 3021012 gives 3, 3021 % 1000 = 21 and 12, so
  // "3.21.12".
  r.emplace_back("protobuf", fmt::format("{}.{}.{}", GOOGLE_PROTOBUF_VERSION / 1000000,
                                         GOOGLE_PROTOBUF_VERSION / 1000 % 1000,
                                         GOOGLE_PROTOBUF_VERSION % 1000));
#endif
  // Here each lower part has two digits: 90100 gives 9, 901 % 100 = 1 and 0, so "9.1.0".
  r.emplace_back("fmt", fmt::format("{}.{}.{}", FMT_VERSION / 10000, FMT_VERSION / 100 % 100,
                                    FMT_VERSION % 100));
  r.emplace_back("nlohmann-json",
                 fmt::format("{}.{}.{}", NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR,
                             NLOHMANN_JSON_VERSION_PATCH));
#ifdef VOZAVA_YAML_CPP_VERSION
  r.emplace_back("yaml-cpp", VOZAVA_YAML_CPP_VERSION);
#endif
  r.emplace_back("tomlplusplus",
                 fmt::format("{}.{}.{}", TOML_LIB_MAJOR, TOML_LIB_MINOR, TOML_LIB_PATCH));
  r.emplace_back("cli11", CLI11_VERSION);
  return r;
}

}  // namespace vozava::cli
