#include "tests/support/temp_dir.h"

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

namespace cvpn::test {

TempDir::TempDir() {
  // A name of this process (a random tag, as test processes run side by side) and a count.
  static const std::string tag = std::to_string(std::random_device()());
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() / ("cvpn-test-" + tag + "-" + std::to_string(counter++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace cvpn::test
