/*
 * Tests the trace log writer, the text forms of MAC and socket addresses, ageing and purging of
 * peer lists, and the collection of peer records. Those records draw on the peer list, DHCP
 * leases, the local adapter address and learned peers. TraceTest opens a trace file in a temporary
 * directory for each test and flushes before reading it back. PeerRecordsTest restores the shared
 * tables and settings it changes, so the tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "engine/lan_state.h"
#include "engine/peer_records.h"
#include "engine/peers.h"
#include "engine/text.h"
#include "engine/trace.h"
#include "tests/support/temp_dir.h"

namespace cvpn {
namespace {

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(trace_open(log_, true)); }
  void TearDown() override { trace_close(); }
  std::string contents() {
    // Buffered lines are written out before the file is read.
    trace_flush();
    return test::read_file(log_);
  }
  test::TempDir dir_;
  std::string log_ = dir_.file("trace.log");
};

TEST_F(TraceTest, LineFormat) {
  write_trace(TRACE_ERROR, "engine\\ovl_keyfile.c", 7, "bad %d", 5);
  write_trace(TRACE_WARNING, "sn.cpp", 1234, "two line feeds\n\n");
  write_trace(TRACE_NORMAL, "/src/engine/averyverylongname.cpp", 12, "%s", "100% literal %d");
  write_trace(TRACE_DEBUG, "x.c", 1, "never");
  std::string text = contents();
  std::regex time_re(R"(\d\d/[A-Z][a-z]{2}/\d{4} \d\d:\d\d:\d\d )");
  // Timestamps vary from run to run, so each one is replaced by T before comparing.
  std::string no_time = std::regex_replace(text, time_re, "T ");
  // Expected: the directory is stripped at either kind of slash, the file name right-aligned to 11
  // characters and the line number to 4; the NORMAL level has no label, trailing line feeds become
  // one CRLF, argument text is not expanded again, and the DEBUG line is not written.
  EXPECT_EQ(no_time,
            "T [ovl_keyfile.c:   7] ERROR: bad 5\r\n"
            "T [     sn.cpp:1234] WARNING: two line feeds\r\n"
            "T [averyverylongname.cpp:  12] 100% literal %d\r\n");
}

TEST_F(TraceTest, LongMessageIsCutButKeepsLineEnd) {
  std::string big(5000, 'x');
  write_trace(TRACE_INFO, "a.c", 1, "%s", big.c_str());
  std::string text = contents();
  // The 5000-byte message is cut so that the whole line, timestamp and CRLF included, is 639
  // bytes.
  EXPECT_EQ(text.size(), 639u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST_F(TraceTest, RotatesPastLimitAndRecreatesDeletedFile) {
  // Reopens with a 4096-byte size limit; 200 lines overrun it, so the file rotates into the .1
  // file.
  ASSERT_TRUE(trace_open(log_, true, 4096));
  for (int i = 0; i < 200; ++i) traceEvent(TRACE_INFO, "line %d", i);
  trace_flush();
  EXPECT_LE(std::filesystem::file_size(log_), 4096u);
  EXPECT_TRUE(std::filesystem::exists(log_ + ".1"));
  EXPECT_LE(std::filesystem::file_size(log_ + ".1"), 4096u);

  std::filesystem::remove(log_);
  // The path is re-checked once a second, so a line written two seconds later lands in a new file.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  traceEvent(TRACE_INFO, "after delete");
  EXPECT_NE(contents().find("after delete"), std::string::npos);
}

TEST_F(TraceTest, InfoLinesReachTheFileWithinASecondWithoutAFlush) {
  traceEvent(TRACE_INFO, "buffered");
  // An INFO line is held in a buffer at first.
  EXPECT_EQ(test::read_file(log_).find("buffered"), std::string::npos);
  traceEvent(TRACE_WARNING, "urgent");
  // A WARNING forces a write, and it takes the earlier buffered lines with it ahead of its own.
  EXPECT_NE(test::read_file(log_).find("buffered\r\n"), std::string::npos);  // written in order
  traceEvent(TRACE_INFO, "later");
  // Polls up to 40 times at 100 ms for a buffered line to reach the file without a flush.
  for (int i = 0; i < 40 && test::read_file(log_).find("later") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(test::read_file(log_).find("later"), std::string::npos);
}

TEST_F(TraceTest, ThreadsNeverInterleaveWithinALine) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i)
        traceEvent(TRACE_INFO, "thread %d line %d %s", t, i, "payload-payload-payload");
    });
  for (auto& th : threads) th.join();
  std::string text = contents();
  // Every line must be whole, from timestamp and padded file and line to message and CR, since the
  // text is split only at LF.
  std::regex line_re(
      R"(^\S+ \S+ \[\s*runtime_test.cpp:\s*\d+\] thread \d line \d+ payload-payload-payload\r$)");
  size_t lines = 0, start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(line, line_re)) << line;
    ++lines;
    start = end + 1;
  }
  // 4 threads times 500 lines each.
  EXPECT_EQ(lines, 2000u);
}

TEST(TextForms, MacAndSock) {
  char buf[64];
  EXPECT_STREQ(format_mac({0x0A, 0xBC, 0, 1, 0xFF, 0x10}, buf), "0A:BC:00:01:FF:10");
  PeerSock s;
  s.family = kAfInet;
  s.port = 7654;
  uint8_t ip[4] = {10, 20, 30, 1};
  std::memcpy(s.addr, ip, 4);
  EXPECT_STREQ(format_sock(s, buf), "10.20.30.1:7654");
  s.family = kAfInet6;
  s.port = 80;
  EXPECT_STREQ(format_sock(s, buf), "XXXX:80");
  // Without a buffer nothing is formatted and null is returned.
  EXPECT_EQ(format_sock(s, nullptr), nullptr);
}

PeerInfo peer(uint8_t id, int64_t seen, const char* community = "net") {
  PeerInfo p;
  p.mac = {2, 0, 0, 0, 0, id};
  p.community = make_community(community);
  p.last_seen = seen;
  p.sock.family = kAfInet;
  p.sock.addr[0] = 203;
  p.sock.addr[3] = id;
  return p;
}

TEST(PeerLists, DropKeepsOrderAndCutoffIsStrict) {
  PeerList list;
  // push_front reverses the order, so the list runs from 5 down to 1, with last_seen from 105 down
  // to 101.
  for (uint8_t i = 1; i <= 5; ++i) list.push_front(peer(i, 100 + i));
  EXPECT_EQ(drop_peers_older_than(list, 103), 2u);  // 101, 102 go; 103 stays
  std::vector<uint8_t> left;
  for (auto& p : list.peers) left.push_back(p.mac[5]);
  // Survivors keep their list order, and count drops along with them.
  EXPECT_EQ(left, (std::vector<uint8_t>{5, 4, 3}));
  EXPECT_EQ(list.count, 3u);
}

TEST(PeerLists, PurgeAtMostOncePerMinutePerList) {
  PeerList a, b;
  a.push_front(peer(1, 0));
  b.push_front(peer(2, 0));
  const int64_t now = 10'000;
  EXPECT_EQ(purge_stale_peers(a, now), 1u);  // never purged: purges at once
  EXPECT_EQ(purge_stale_peers(b, now), 1u);  // other list, same second
  a.push_front(peer(3, 0));
  EXPECT_EQ(purge_stale_peers(a, now + 59), 0u);
  EXPECT_EQ(purge_stale_peers(a, now + 60), 1u);
  // The purge at now+60 restarted the minute, so now+120 may purge again.
  a.push_front(peer(4, now + 120 - 1200));
  EXPECT_EQ(purge_stale_peers(a, now + 120), 0u);  // silent exactly 1200 s: kept
}

class PeerRecordsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    DhcpLeaseTable.clear();
    LearnedPeerTable.clear();
    LocalAdapterAddress.set({});
    // Puts the DHCP network back to the value the other tests expect.
    DhcpNetwork.set({10, 20, 30, 0});
  }
  // Marks lease slot host with the given state and MAC.
  static void lease(size_t host, const MacAddress& mac, uint32_t state = kLeaseBound) {
    DhcpLeaseTable.update([&](DhcpLeases::Table& t) {
      t[host].state = state;
      std::memcpy(t[host].chaddr, mac.data(), 6);
    });
  }
  static void learn(const char* lan, uint8_t id, const char* community = "net") {
    uint8_t a[4];
    ASSERT_TRUE(parse_ipv4(lan, a));
    PeerRecord r;
    r.mac = {2, 0, 0, 0, 0, id};
    r.community = community;
    r.remote_address = "198.51.100.1";
    r.lan_address = lan;
    LearnedPeerTable.insert(ipv4_key(a), r);
  }
};

TEST_F(PeerRecordsTest, LanAddressSourcesInOrder) {
  PeerList list;
  list.push_front(peer(4, 40));  // nothing known
  list.push_front(peer(3, 30));  // learned only
  list.push_front(peer(2, 20));  // this machine's adapter
  list.push_front(peer(1, 10));  // DHCP lease wins over learned
  // Lease slot 7 for peer 1 gives it the address with host 7 in the DHCP network.
  lease(7, peer(1, 0).mac);
  learn("10.9.9.1", 1);
  learn("10.9.9.3", 3);
  LocalAdapterAddress.set({{2, 0, 0, 0, 0, 2}, "10.20.30.99"});

  std::vector<PeerRecord> records;
  // Records follow list order, peers 1 to 4, because push_front put peer 1 at the front.
  EXPECT_EQ(collect_peer_records(records, list), 4u);
  ASSERT_EQ(records.size(), 4u);  // both learned peers are also listed: no extra records
  EXPECT_EQ(records[0].lan_address, "10.20.30.7");
  EXPECT_EQ(records[0].community, "net");
  EXPECT_EQ(records[0].remote_address, "203.0.0.1");
  EXPECT_EQ(records[1].lan_address, "10.20.30.99");
  EXPECT_EQ(records[2].lan_address, "10.9.9.3");
  EXPECT_EQ(records[3].lan_address, "");
}

TEST_F(PeerRecordsTest, LearnedOnlyPeersFollowAndCommunityFilterApplies) {
  PeerList list;
  list.push_front(peer(1, 10, "net"));
  list.push_front(peer(2, 10, "other"));
  learn("10.1.1.5", 5, "net");
  learn("10.1.1.6", 6, "other");
  DhcpNetwork.set({192, 168, 7, 0});
  // An offered lease also supplies an address, in whatever network DhcpNetwork holds at the time.
  lease(9, peer(1, 0).mac, kLeaseOffered);
  std::vector<PeerRecord> records;
  // The count covers listed peers only; records also take both learned-only peers, giving 4.
  EXPECT_EQ(collect_peer_records(records, list), 2u);
  EXPECT_EQ(records.size(), 4u);
  CommunityName net = make_community("net");
  records.clear();
  // With the community filter only listed peer 1 and learned peer 5 remain.
  EXPECT_EQ(collect_peer_records(records, list, &net), 1u);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].lan_address, "192.168.7.9");
  EXPECT_EQ(records[1].mac[5], 5);

  records.clear();
  PeerList empty;
  LearnedPeerTable.clear();
  EXPECT_EQ(collect_peer_records(records, empty), 0u);
  EXPECT_TRUE(records.empty());
}

}  // namespace
}  // namespace cvpn
