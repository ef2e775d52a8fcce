// The server thread: its socket on the adapter in use, the receive loop, start and stop.
#include <cstring>
#include <mutex>
#include <thread>

#include "engine/device.h"
#include "engine/dhcp.h"
#include "engine/dhcp_trace.h"
#include "engine/edge.h"
#include "engine/lan_state.h"
#include "engine/text.h"
#include "platform/ping.h"
#include "platform/socket.h"
#include "platform/tap_admin.h"

namespace cvpn {

std::atomic<uint64_t> DhcpSocket{0};

namespace {

using platform::SocketHandle;
using Network = std::array<uint8_t, 4>;

struct ServerControl {
  std::mutex mu;  // one start or stop at a time
  std::thread thread;
  std::atomic<bool> active{false};
  platform::Event stop{platform::Event::Reset::Manual};
  std::mutex warning_mu;
  std::string address_warning;  // see dhcp_address_warning
};

// Never destroyed, so a server thread still running while the process exits touches no
// destroyed object (callers stop it first; see StopDhcpServer).
ServerControl& control() {
  static ServerControl* c = new ServerControl;
  return *c;
}

// The interface the server serves: the running edge's, else the adapter named for the process.
std::string adapter_in_use() {
  if (auto edge = snapshot_running_edge(); edge && !edge->connection_name.empty())
    return edge->connection_name;
  return connection_name_text();
}

// Port 67 on any address, tied to ifname: it hears and broadcasts on the virtual LAN only.
// (A socket bound to a.b.c.1 would never see the clients' broadcasts here.) Up to
// kDhcpBindAttempts tries a second apart; a stop ends the retries.
SocketHandle open_server_socket(const std::string& ifname, platform::Event& stop) {
  std::error_code err;
  for (unsigned attempt = 1;; ++attempt) {
    SocketHandle s = platform::udp_open(kDhcpServerPort, 0, err);
    if (s != platform::kInvalidSocket) {
      err = platform::bind_to_device(s, ifname);
      if (!err) err = platform::enable_broadcast(s);
      if (!err) return s;
      platform::close_socket(s);
    }
    if (attempt == kDhcpBindAttempts || stop.wait(kDhcpBindRetryMs)) break;
  }
  dhcpTrace(TRACE_WARNING, "DHCP cannot use port %u on %s [%s]", unsigned(kDhcpServerPort), ifname.c_str(),
            platform::error_text(err).c_str());
  return platform::kInvalidSocket;
}

// The IPv4 addresses ifname holds now.
std::vector<platform::IpAddress> adapter_addresses(const std::string& ifname) {
  std::error_code err;
  std::vector<platform::IpAddress> out;
  for (auto& i : platform::list_interface_addresses(err))
    if (i.name == ifname)
      for (auto& a : i.addresses)
        if (a.family == 4) out.push_back(a);
  return out;
}

// Every reply names a.b.c.1 as router and server: says so when the adapter does not hold it.
void check_server_address(const std::string& ifname, const Network& network) {
  std::string held;
  for (const auto& a : adapter_addresses(ifname)) {
    if (std::memcmp(a.bytes.data(), network.data(), 3) == 0 && a.bytes[3] == 1) return;
    held += (held.empty() ? "" : ", ") + a.text;
  }
  const uint8_t server[4] = {network[0], network[1], network[2], 1};
  std::string warning = "adapter " + ifname + " holds " + (held.empty() ? std::string("no address") : held) +
                        ", not " + format_ipv4(server) + ", the router and server address the clients get";
  dhcpTrace(TRACE_WARNING, "DHCP %s", warning.c_str());
  std::lock_guard lock(control().warning_mu);
  control().address_warning = std::move(warning);
}

// The probe before an offer: this machine's own addresses on the adapter are taken; any other
// host is pinged from a.b.c.1, at most kDhcpProbesPerSecond times a second (beyond that the
// offer goes out unprobed rather than late).
class LanProbe {
 public:
  LanProbe(const std::string& ifname, const Network& network, platform::Event& stop)
      : ifname_(ifname), network_(network), stop_(stop) {
    const uint8_t server[4] = {network[0], network[1], network[2], 1};
    if (auto err = echo_.open(server, ifname))
      dhcpTrace(TRACE_WARNING, "DHCP offers go out unprobed: no ICMP echo [%s]",
                platform::error_text(err).c_str());
  }
  bool operator()(uint8_t host) {
    for (const auto& a : adapter_addresses(ifname_))
      if (std::memcmp(a.bytes.data(), network_.data(), 3) == 0 && a.bytes[3] == host) return true;
    if (!echo_.is_open()) return false;
    const uint32_t now = dhcp_tick_ms();
    if (now - window_start_ >= 1000) window_start_ = now, used_ = 0;
    if (used_ >= kDhcpProbesPerSecond) return false;
    ++used_;
    const uint8_t target[4] = {network_[0], network_[1], network_[2], host};
    uint8_t data[32] = "Data Buffer";
    return !echo_.echo(target, data, sizeof data, kDhcpProbeTimeoutMs, &stop_);
  }

 private:
  const std::string ifname_;
  const Network network_;
  platform::Event& stop_;
  platform::IcmpEcho echo_;
  uint32_t window_start_ = 0;
  unsigned used_ = 0;
};

// Drops what arrived from other interfaces before the socket was tied to the adapter.
void drop_queued(SocketHandle s) {
  uint8_t byte;
  platform::NetAddress from;
  std::error_code err;
  while (platform::udp_recv_from(s, &byte, 1, from, err) >= 0) {
  }
}

void serve(SocketHandle s, const std::string& ifname, const Network& network, platform::Event& stop) {
  LanProbe lan_probe(ifname, network, stop);
  const DhcpProbe probe = [&](uint8_t host) { return lan_probe(host); };
  platform::NetAddress to;
  to.port = kDhcpClientPort;
  std::memset(to.addr, 0xFF, 4);
  const DhcpSend send = [&](const uint8_t* data, size_t len) {
    std::error_code ignored;  // a lost reply is repeated by the client
    platform::udp_send_to(s, data, len, to, ignored);
  };
  const platform::Waitable items[2] = {platform::Waitable::of(stop), platform::Waitable::socket(s)};
  uint8_t buf[kDhcpMessageBytes];
  for (;;) {
    if (platform::wait_any(items) != 1) return;  // stopped, or the wait failed
    std::memset(buf, 0, sizeof buf);
    platform::NetAddress from;
    std::error_code err;
    long n = platform::udp_recv_from(s, buf, sizeof buf, from, err);
    if (n < 0) {
      if (err == std::errc::operation_would_block || err == std::errc::connection_reset) continue;
      dhcpTrace(TRACE_WARNING, "DHCP receive failed [%s]", platform::error_text(err).c_str());
      return;
    }
    if (n > 0) dhcp_handle_message(buf, static_cast<size_t>(n), network, dhcp_tick_ms(), send, probe);
  }
}

}  // namespace

void DhcpServerMain() {
  ServerControl& c = control();
  const std::string ifname = adapter_in_use();
  if (ifname.empty()) {
    dhcpTrace(TRACE_WARNING, "DHCP not started: no virtual adapter in use");
    return;
  }
  const Network network = DhcpNetwork.get();
  SocketHandle s = open_server_socket(ifname, c.stop);
  if (s == platform::kInvalidSocket) return;
  DhcpSocket = s != 0 ? static_cast<uint64_t>(s) : UINT64_MAX;  // non-zero while serving
  drop_queued(s);
  dhcp_reset_conflicts();
  dhcpTrace(TRACE_INFO, "DHCP Started");
  check_server_address(ifname, network);

  platform::Event checker_stop{platform::Event::Reset::Manual};
  std::thread checker([&] { DhcpLeaseChecker(network, ifname, checker_stop); });
  serve(s, ifname, network, c.stop);
  platform::close_socket(s);
  DhcpSocket = 0;
  {
    std::lock_guard lock(c.warning_mu);
    c.address_warning.clear();
  }
  checker_stop.set();
  checker.join();
  dhcpTrace(TRACE_INFO, "DHCP Ends");
}

bool StartDhcpServer() {
  ServerControl& c = control();
  std::lock_guard lock(c.mu);
  if (c.active) return false;
  if (c.thread.joinable()) c.thread.join();  // a run that ended by itself
  c.stop.reset();
  c.active = true;
  c.thread = std::thread([&c] {
    DhcpServerMain();
    c.active = false;
  });
  return true;
}

bool StopDhcpServer() {
  ServerControl& c = control();
  std::lock_guard lock(c.mu);
  if (!c.thread.joinable()) return false;
  bool was_active = c.active;
  c.stop.set();
  c.thread.join();
  return was_active;
}

bool DhcpServerActive() { return control().active; }

std::string dhcp_address_warning() {
  std::lock_guard lock(control().warning_mu);
  return control().address_warning;
}

}  // namespace cvpn
