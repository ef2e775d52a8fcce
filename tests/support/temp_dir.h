// A fresh folder under the build tree, removed when the test ends.
#pragma once

#include <filesystem>
#include <string>

namespace cvpn::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::string& path);

}  // namespace cvpn::test
