// A volume as kubelet's atomic writer keeps it (ConfigMap, Secret, projected volumes), for
// tests and the demonstration that play kubelet's part.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fmt/format.h>

namespace vozava::testing {

// Kubelet's atomic writer: the keys go into a new dated directory, a temporary link to it is
// renamed onto "..data", visible links are added for new keys, and the old directory goes.
// A nested key ("tls/cert.pem") is visible through a link to its first path element.
class AtomicVolume {
 public:
  explicit AtomicVolume(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
  }

  void Write(const std::map<std::string, std::string>& keys) {
    const std::string dated = fmt::format("..2026_01_02_03_04_05.{:09}", ++generation_);
    std::filesystem::create_directory(dir_ / dated);
    for (const auto& [key, value] : keys) {
      std::filesystem::create_directories((dir_ / dated / key).parent_path());
      std::ofstream(dir_ / dated / key) << value;
    }
    std::filesystem::create_directory_symlink(dated, dir_ / "..data_tmp");
    std::filesystem::rename(dir_ / "..data_tmp", dir_ / "..data");
    for (const auto& [key, value] : keys) {
      const std::string visible = key.substr(0, key.find('/'));
      if (!std::filesystem::exists(std::filesystem::symlink_status(dir_ / visible))) {
        std::filesystem::create_symlink(std::filesystem::path("..data") / visible, dir_ / visible);
      }
    }
    if (!current_.empty()) std::filesystem::remove_all(dir_ / current_);
    current_ = dated;
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string current_;
  int generation_ = 0;
};

}  // namespace vozava::testing
