// A ConfigMap volume as kubelet's atomic writer keeps it, in the writer's order: the keys go
// into a new dated directory, "..data" is swapped onto it, visible links are added for new
// keys and removed for dropped ones, and the old directory goes. (Unlike the integration
// tests' AtomicVolume it drops keys, and it can take over a directory a writer left.)
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

namespace vozava::testing {

class KubeletVolume {
 public:
  explicit KubeletVolume(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
  }

  void Write(const std::map<std::string, std::string>& keys) {
    namespace fs = std::filesystem;
    const std::string dated = fmt::format("..2026_01_02_03_04_05.{:09}", ++generation_);
    fs::create_directory(dir_ / dated);
    for (const auto& [key, value] : keys) std::ofstream(dir_ / dated / key) << value;
    fs::create_directory_symlink(dated, dir_ / "..data_tmp");
    fs::rename(dir_ / "..data_tmp", dir_ / "..data");
    for (const auto& [key, value] : keys) {
      if (!fs::exists(fs::symlink_status(dir_ / key))) {
        fs::create_symlink(fs::path("..data") / key, dir_ / key);
      }
    }
    for (const auto& [key, value] : current_keys_) {
      if (!keys.contains(key)) fs::remove(dir_ / key);
    }
    if (!current_.empty()) fs::remove_all(dir_ / current_);
    current_ = dated;
    current_keys_ = keys;
  }

 private:
  std::filesystem::path dir_;
  std::string current_;
  std::map<std::string, std::string> current_keys_;
  int generation_ = 0;
};

}  // namespace vozava::testing
