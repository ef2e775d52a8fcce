// The engines over Winsock: a supernode and an edge on their own threads exchange
// REGISTER_SUPER and its acknowledgement over loopback UDP, and both stop on request.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/edge.h"
#include "engine/engine_control.h"
#include "engine/sn.h"
#include "engine/trace.h"
#include "tests/support/memory_device.h"
#include "tests/support/temp_dir.h"
#include "tests/support/udp_peer.h"

namespace cvpn {
namespace {

template <typename Pred>
bool eventually(Pred pred, int timeout_ms = 10000) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST(WinsockEngines, AnEdgeRegistersWithASupernodeOverLoopbackAndBothStop) {
  test::TempDir dir;
  const std::string log = dir.file("edge.log");
  trace_open(log, true);
  platform::Event sn_stop;
  uint16_t mgmt = test::free_udp_port();
  int sn_rc = -1;
  std::thread supernode([&] { sn_rc = sn_main(0, mgmt, sn_stop); });
  ASSERT_TRUE(eventually([] { return snapshot_running_supernode().has_value(); }));
  uint16_t sn_port = snapshot_running_supernode()->port;

  auto dev = std::make_shared<test::MemoryDevice::Shared>();
  set_adapter_device_factory([dev] { return std::make_unique<test::MemoryDevice>(dev); });
  ClientRunState = kClientRun;
  int edge_rc = -1;
  std::thread edge(
      [&] { edge_rc = RunEdge("127.0.0.1", sn_port, "10.5.0.1", nullptr, "lan", "255.255.255.0", "me"); });

  // The supernode records the edge; the edge takes the supernode's acknowledgement (its trace
  // log, through the Windows log file, says so).
  EXPECT_TRUE(eventually([] {
    auto sn = snapshot_running_supernode();
    return sn && sn->edges.count == 1;
  }));
  EXPECT_TRUE(eventually([&] {
    trace_flush();
    return test::read_file(log).find("Rx REGISTER_SUPER_ACK myMAC=") != std::string::npos;
  }));
  auto sn = snapshot_running_supernode();
  auto e = snapshot_running_edge();
  ASSERT_TRUE(sn && e);
  ASSERT_EQ(sn->edges.count, 1u);
  EXPECT_EQ(sn->edges.peers.front().mac, e->mac);

  ClientRunState = kClientStop;
  ClientStopEvent.set();
  edge.join();
  sn_stop.set();
  supernode.join();
  EXPECT_EQ(edge_rc, 0);
  EXPECT_EQ(sn_rc, 0);
  EXPECT_FALSE(snapshot_running_edge());
  EXPECT_FALSE(snapshot_running_supernode());
  set_adapter_device_factory({});
  trace_flush();
  EXPECT_EQ(test::read_file(log).find("wrong or old cookie"), std::string::npos);
  trace_close();
}

}  // namespace
}  // namespace cvpn
