// The installed program itself (a copy of the update harness, which is this product's process
// entry with the tests' release key): "checkupdate" exit codes, and a start without words (or
// "update") that replaces the program and ends with 0.
#include <gtest/gtest.h>

#include <filesystem>

#include "control/run_mode.h"
#include "platform/named_objects.h"
#include "tests/support/forked.h"
#include "tests/update/update_fixture.h"

namespace cvpn::update::test {
namespace {

namespace fs = std::filesystem;

class UpdateProcess : public UpdateFixture {
 protected:
  void SetUp() override {
    UpdateFixture::SetUp();
    fs::copy_file(CVPN_BINARY_DIR "/tests/cvpn_update_harness", installed());
    fs::permissions(installed(), fs::perms(0755));
  }
  // Runs the installed program with words and the endpoint (none when empty); its exit code.
  int Run(const std::vector<std::string>& words, const std::string& url) {
    cvpn::test::Forked child([&](cvpn::test::Forked&) {
      std::vector<std::string> args{installed()};
      args.insert(args.end(), words.begin(), words.end());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::setenv("CVPN_ROOT", dir_.file("state").c_str(), 1);
      ::setenv("CVPN_TEST_RELEASE_KEY", PublicKeyHex(TestKey().public_key).c_str(), 1);
      ::setenv("CVPN_TEST_OBJECT_GUID", guid_.c_str(), 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      if (url.empty())
        ::unsetenv("CVPN_UPDATE_URL");
      else
        ::setenv("CVPN_UPDATE_URL", url.c_str(), 1);
      ::execv(argv[0], argv.data());
      return 127;
    });
    return child.wait();
  }
  const std::string guid_ = control::NewObjectNameGuid();  // no service but the test's own
};

TEST_F(UpdateProcess, CheckUpdateExitCodes) {
  const std::string program = cvpn::test::read_file(installed());
  PublishRaw(program);
  EXPECT_EQ(Run({"checkupdate"}, endpoint()), 0) << "the same file is published";
  Publish(Edited(program, {program.size() / 2}, 100));
  EXPECT_EQ(Run({"checkupdate"}, endpoint()), 30);
  EXPECT_EQ(Run({"checkupdate"}, ""), 1) << "no endpoint configured";
  EXPECT_EQ(Run({"checkupdate"}, "http://127.0.0.1:1/update/u.php"), 1) << "no server";
  EXPECT_EQ(cvpn::test::read_file(installed()), program);
}

// A release that still runs: the program with bytes after its end (flipping bytes inside it
// would run a damaged program, which works or not depending on where the bytes land).
std::string Lengthened(const std::string& program, char fill) { return program + std::string(4096, fill); }

TEST_F(UpdateProcess, StartWithoutWordsReplacesTheProgramAndEnds) {
  const std::string program = cvpn::test::read_file(installed());
  Publish(Lengthened(program, 'a'));
  const std::string release = cvpn::test::read_file(release_dir() + "/" + kRemoteName);
  EXPECT_EQ(Run({}, endpoint()), 0);
  EXPECT_EQ(cvpn::test::read_file(installed()), release);
  EXPECT_EQ(cvpn::test::read_file(installed() + kMovedAsideSuffix), program);
  // Differential: the signatures and a few ranges, not the whole program.
  std::vector<std::string> kinds;
  for (const auto& r : server_->Requests()) kinds.push_back(r.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"hash", "files", "ranges"}));

  // The "update" verb does the same, and the next start finds nothing to do.
  Publish(Lengthened(program, 'b'));
  EXPECT_EQ(Run({"update"}, endpoint()), 0);
  EXPECT_EQ(cvpn::test::read_file(installed()), cvpn::test::read_file(release_dir() + "/" + kRemoteName));
  EXPECT_EQ(cvpn::test::read_file(installed() + kMovedAsideSuffix), release);
  EXPECT_EQ(Run({"checkupdate"}, endpoint()), 0);
}

TEST_F(UpdateProcess, NothingIsReplacedWhileTheServiceRuns) {
  const std::string program = cvpn::test::read_file(installed());
  Publish(Edited(program, {program.size() / 2}, 100));
  // The service's request event under the harness's names: what a running service holds.
  control::SetObjectNameGuid(guid_);
  platform::NamedEvent request;
  ASSERT_FALSE(
      request.create(control::BuildExchangeNames().request_event, platform::NamedEvent::Mode::manual_reset));
  control::SetObjectNameGuid(control::kServiceObjectNameGuid);
  EXPECT_EQ(Run({}, endpoint()), 0) << "the start goes on to the window";
  EXPECT_EQ(Run({"update"}, endpoint()), 1);
  EXPECT_EQ(cvpn::test::read_file(installed()), program);
  EXPECT_EQ(BinFiles(), (std::set<std::string>{"cvpn"}));
  std::vector<std::string> kinds;
  for (const auto& r : server_->Requests()) kinds.push_back(r.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"hash", "hash"}));
}

}  // namespace
}  // namespace cvpn::update::test
