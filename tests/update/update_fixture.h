// A release folder served by the real update server on loopback, an "installed" executable in
// a folder of its own, and the tests' release key, trusted in place of the built-in one.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include "tests/support/temp_dir.h"
#include "tools/publish/publish.h"
#include "tools/update-server/update_server.h"
#include "update/block_signature.h"
#include "update/release_signature.h"
#include "update/update_session.h"

namespace cvpn::update::test {

using cvpn::test::read_file;
using tools::Delivery;

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Changes n bytes at each of the given offsets.
inline std::string Edited(std::string s, std::initializer_list<size_t> offsets, size_t n) {
  for (size_t off : offsets)
    for (size_t i = off; i < off + n && i < s.size(); ++i) s[i] = static_cast<char>(~s[i]);
  return s;
}

// One key pair per test program: generating is cheap, but one is enough.
inline const KeyPair& TestKey() {
  static const KeyPair key = *GenerateKeyPair();
  return key;
}
inline const KeyPair& ForeignKey() {
  static const KeyPair key = *GenerateKeyPair();
  return key;
}

class UpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    OverrideTrustedKey(TestKey().public_key);
    std::filesystem::create_directories(dir_.path() / "bin");
    std::filesystem::create_directories(dir_.path() / "release");
    tools::ServerOptions options;
    options.release_dir = release_dir();
    server_ = std::make_unique<tools::UpdateServer>(options);
    port_ = server_->Bind("127.0.0.1", 0);
    ASSERT_GT(port_, 0);
    server_->Start();
  }
  void TearDown() override { server_->Stop(); }

  std::string release_dir() const { return dir_.file("release"); }
  std::string installed() const { return dir_.file("bin/cvpn"); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/update/u.php"; }

  void Install(const std::string& content) { WriteFile(installed(), content); }
  // Publishes content signed with key (the tests' key by default) as the program's release.
  void Publish(const std::string& content, const KeyPair& key = TestKey()) {
    WriteFile(dir_.file("unsigned"), content);
    ASSERT_EQ(tools::PublishRelease(dir_.file("unsigned"), key.private_pem, release_dir(), kRemoteName), "");
    std::filesystem::remove(dir_.file("unsigned"));
  }
  // Puts bytes in the release folder as they are, with a block signature of them.
  void PublishRaw(const std::string& bytes) {
    WriteFile(release_dir() + "/" + kRemoteName, bytes);
    WriteFile(release_dir() + "/" + kSignatureName, MakeBlockSignature(bytes, ChooseBlockSize(bytes.size())));
  }

  // The files in the executable's folder.
  std::set<std::string> BinFiles() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "bin"))
      names.insert(e.path().filename().string());
    return names;
  }
  std::vector<std::string> RequestKinds() const {
    std::vector<std::string> kinds;
    for (const auto& r : server_->Requests()) kinds.push_back(r.kind);
    return kinds;
  }
  void Prepare(UpdateSession& session) {
    session.endpoint = endpoint();
    session.files.push_back(ProgramEntry(installed()));
    session.limits.connect_timeout_seconds = 2;
    session.limits.stall_timeout_seconds = 1;
  }

  cvpn::test::TempDir dir_;
  std::unique_ptr<tools::UpdateServer> server_;
  int port_ = -1;
};

}  // namespace cvpn::update::test
