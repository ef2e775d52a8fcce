// The Status window's pings for real: from a network namespace of its own, over a veth pair, to
// a peer that answers, a LAN address nobody holds and a WAN address without a route.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "tests/support/netns.h"
#include "tests/ui/desktop_fixture.h"
#include "ui/program_system.h"
#include "ui/status_window.h"

namespace cvpn::ui::test {
namespace {

using StatusPingNetns = DesktopTest;

TEST_F(StatusPingNetns, LanPingAnswersWanPingToNowhereFails) {
  CVPN_REQUIRE_ROOT();
  cvpn::test::NetnsLab lab;
  const std::string here = lab.add_namespace("ui");
  const std::string peer = lab.add_namespace("peer");
  lab.connect(here, "10.99.0.11/24");
  lab.connect(peer, "10.99.0.12/24");

  std::unique_ptr<System> real = MakeProgramSystem();
  system.ping = [&](const std::string& source, const std::string& target) {
    return real->Ping(source, target);
  };
  system.status.tap_address = L"10.99.0.11";
  system.status.peers = {{"VirtualLan", "10.99.0.12:7654", "10.99.0.12", "AAECAwQF", "0"},
                         {"VirtualLan", "10.98.0.5:7654", "10.99.0.77", "AAECAwQG", "0"}};
  StatusWindow window(desktop);
  window.Refresh();
  // The pings leave from the namespace: this thread's sockets are made there.
  std::thread([&] {
    int fd = ::open(("/var/run/netns/" + here).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    window.Ping({0, 1}, true);
    window.Ping({1}, false);
  }).join();
  const std::wstring answered = window.rows()[0][6];
  EXPECT_TRUE(answered.size() >= 3 && answered.substr(answered.size() - 2) == L"ms")
      << control::WideToUtf8(answered);
  EXPECT_EQ(window.rows()[1][6], L"Failed");  // the WAN ping ran last
  EXPECT_EQ(system.pings,
            (std::vector<std::pair<std::string, std::string>>{
                {"10.99.0.11", "10.99.0.12"}, {"10.99.0.11", "10.99.0.77"}, {"", "10.98.0.5"}}));
}

}  // namespace
}  // namespace cvpn::ui::test
