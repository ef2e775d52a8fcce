// The edge's entry, start-up, main loop and stop.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "engine/edge.h"
#include "engine/edge_batch.h"
#include "engine/edge_resolve.h"
#include "engine/engine_control.h"
#include "engine/text.h"
#include "engine/trace.h"

namespace cvpn {

namespace {
// Guards g_current: set_current_edge and snapshot_running_edge both take it, so once
// set_current_edge(nullptr) returns, no snapshot is still reading the edge.
std::mutex g_current_mu;
EdgeState* g_current = nullptr;

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Host text to dotted IPv4 text; the text unchanged when it cannot be resolved. stopped is set
// when the edge was asked to stop while the name was being looked up.
std::string resolve_host(const char* host, bool& stopped) {
  uint8_t a[4];
  // Dotted IPv4 text is returned as given, without a lookup.
  if (parse_ipv4(host, a)) return host;
  EdgeLookup got = resolve_for_edge(host, a);
  stopped = got == EdgeLookup::stopped;
  // A failed lookup returns the text unchanged; RunEdge later parses it as dotted IPv4.
  return got == EdgeLookup::resolved ? format_ipv4(a) : std::string(host);
}

std::string copy15(const char* text) { return std::string(text).substr(0, 15); }

void close_edge_resources(EdgeState& eee) {
  close_adapter_device(eee.device);
  platform::close_socket(eee.udp_sock);
  eee.udp_sock = kInvalidSocket;
}
}  // namespace

void set_current_edge(EdgeState* eee) {
  std::lock_guard lock(g_current_mu);
  g_current = eee;
}

std::optional<EdgeSnapshot> snapshot_running_edge() {
  std::lock_guard lock(g_current_mu);
  // Nothing is returned while no edge is published: before RunEdge finishes start-up and once
  // run_loop begins its stop.
  if (!g_current) return std::nullopt;
  EdgeSnapshot s;
  {
    // peers_mu is taken inside g_current_mu, so the lock order is the current-edge lock first,
    // then the edge's peers.
    std::lock_guard peers(g_current->peers_mu);
    s.known_peers = g_current->known_peers;
  }
  std::memcpy(s.mac.data(), g_current->device.mac, 6);
  s.connection_name = g_current->device.connection_name;
  s.adapter_name = g_current->device.adapter_name;
  s.ip_addr = g_current->device.ip_addr;
  // Each counter is loaded on its own, so the four are not read as one consistent set.
  s.tx_p2p = g_current->stats.tx_p2p;
  s.rx_p2p = g_current->stats.rx_p2p;
  s.tx_sup = g_current->stats.tx_sup;
  s.rx_sup = g_current->stats.rx_sup;
  return s;
}

int edge_init(EdgeState& eee) {
  start_sockets();
  eee.start_time = now_seconds();
  // Only the null, Twofish and AES slots are set up here; RunEdge applies a key afterwards.
  setup_null_transform(&eee.transop[TRANSFORM_INDEX_NULL]);
  setup_twofish_transform(&eee.transop[TRANSFORM_INDEX_TWOFISH]);
  setup_aes_transform(&eee.transop[TRANSFORM_INDEX_AESCBC]);
  eee.udp_sock = kInvalidSocket;
  eee.drop_multicast = 1;
  eee.register_lifetime = kInitialLifetime;
  eee.sup_attempts = kRegisterAttempts;
  // Publishes an initial view so the reader thread finds one carrying the starting transmit index.
  publish_tx_view(eee);
  return 0;
}

void parse_supernode_address(PeerSock& sock, const char* text) {
  std::string s(text ? text : "");
  size_t colon = s.find(':');
  std::string host = s.substr(0, colon);
  // An empty host leaves sock unchanged. Without a colon the port stays as it was; text after the
  // colon that is not a number gives port 0.
  if (host.empty()) {
    traceEvent(TRACE_WARNING, "Wrong supernode parameter (-l <host:port>)");
    return;
  }
  if (colon != std::string::npos)
    sock.port = static_cast<uint16_t>(std::strtoul(s.c_str() + colon + 1, nullptr, 10));
  else
    traceEvent(TRACE_WARNING, "Bad supernode parameter (-l <host:port>) %s %s:%s", s.c_str(), host.c_str(),
               "(null)");
  uint8_t a[4];
  // A name that neither resolves nor parses as dotted IPv4 leaves sock unchanged.
  if (resolve_for_edge(host, a) != EdgeLookup::resolved) {
    traceEvent(TRACE_WARNING, "Failed to resolve supernode host %s, assuming numeric", host.c_str());
    if (!parse_ipv4(host.c_str(), a)) return;
  }
  sock.family = kAfInet;
  // Clears the whole address field before the four IPv4 bytes, so no bytes of a longer earlier
  // address remain.
  std::memset(sock.addr, 0, sizeof sock.addr);
  std::memcpy(sock.addr, a, 4);
}

void tick_transforms(EdgeState& eee, int64_t now) {
  unsigned idx = eee.tx_transop_idx;
  // The null slot is ticked but never chosen here.
  eee.transop[TRANSFORM_INDEX_NULL].tick(&eee.transop[TRANSFORM_INDEX_NULL], now);
  if (eee.transop[TRANSFORM_INDEX_AESCBC].tick(&eee.transop[TRANSFORM_INDEX_AESCBC], now).can_transmit) {
    traceEvent(TRACE_DEBUG, "can_tx AESCBC (idx=%u)", static_cast<unsigned>(TRANSFORM_INDEX_AESCBC));
    idx = TRANSFORM_INDEX_AESCBC;
  }
  // Twofish is checked after AES, so when both can transmit Twofish wins and idx ends as
  // TRANSFORM_INDEX_TWOFISH; a slot that cannot transmit leaves the previous choice.
  if (eee.transop[TRANSFORM_INDEX_TWOFISH].tick(&eee.transop[TRANSFORM_INDEX_TWOFISH], now).can_transmit) {
    traceEvent(TRACE_DEBUG, "can_tx TF (idx=%u)", static_cast<unsigned>(TRANSFORM_INDEX_TWOFISH));
    idx = TRANSFORM_INDEX_TWOFISH;
  }
  // The view is published only on a change, so the transmit workers take a new copy only then.
  if (idx != eee.tx_transop_idx) {
    eee.tx_transop_idx = idx;
    traceEvent(TRACE_NORMAL, "Chose new tx_transop_idx=%u", idx);
    publish_tx_view(eee);
  }
}

int run_loop(EdgeState& eee) {
  ClientStopEvent.reset();
  // Choose the transmit transform before the first frame can be read, so that an edge with a
  // password never sends a frame in the clear.
  tick_transforms(eee, now_seconds());
  std::thread reader([&eee] { tunReadThread(eee); });

  platform::Waitable items[3] = {platform::Waitable::socket(eee.udp_sock),
                                 platform::Waitable::of(PeerListEvent),
                                 platform::Waitable::of(ClientStopEvent)};
  int64_t last_tick = 0, last_ip_check = 0;
  bool first = true;
  while (ClientRunState.load() == kClientRun) {
    int which = platform::wait_any(items, kLoopWaitMs);
    // Index 2 is the stop event, and a failed wait also ends the loop; a timeout after kLoopWaitMs
    // falls through so the timers still run.
    if (which == 2 || which == platform::kWaitFailed) break;
    int64_t now = now_seconds();
    // Transforms are ticked on the first pass and then at most once every kTransformTickSeconds.
    if (first || now - last_tick > kTransformTickSeconds) {
      tick_transforms(eee, now);
      last_tick = now;
    }
    bool force = false;
    // A PeerListEvent forces a supernode registration instead of waiting for the lifetime to run
    // out.
    if (which == 1) force = true;
    // Under load several datagrams wait: they are taken in batches, a system call for many.
    if (which == 0) receive_ready_datagrams(eee, now);
    update_supernode_reg(eee, now, force);
    purge_edge_peers(eee, now);
    if (eee.dyn_ip_mode && (first || now - last_ip_check > kDynamicIpCheckSeconds)) {
      traceEvent(TRACE_NORMAL, "Re-checking dynamic IP address.");
      last_ip_check = now;
    }
    first = false;
  }

  // The transmit workers end when told to and their pending reads are woken by the adapter's
  // close; they are joined before the socket they send on is closed and anything else they
  // use goes away.
  set_current_edge(nullptr);
  // The edge is unpublished first, then the workers are told to stop and the adapter close wakes
  // their reads; only after the join are the socket and the transforms released.
  eee.reader_stop = true;
  close_adapter_device(eee.device);
  reader.join();
  close_edge_resources(eee);
  edge_term(eee);
  traceEvent(TRACE_NORMAL, "Edge exiting");
  return 0;
}

void edge_term(EdgeState& eee) {
  {
    std::lock_guard lock(eee.peers_mu);
    // Taken under peers_mu because known_peers is guarded by it.
    eee.known_peers.clear();
  }
  eee.pending_peers.clear();
  for (auto& t : eee.transop) release_transform(&t);
}

int RunEdge(const char* supernode_host, uint16_t supernode_port, const char* static_address, const char* key,
            const char* community, const char* netmask, const char* client_name) {
  std::string mode = static_address ? "static" : "dhcp";
  std::string address = copy15(static_address ? static_address : "0.0.0.0");
  std::string mask = copy15(netmask ? netmask : "255.255.255.0");
  bool stopped = false;
  // The supernode name is looked up before anything is opened, so a stop during the lookup leaves
  // nothing to close.
  std::string host = resolve_host(supernode_host ? supernode_host : "", stopped);
  if (stopped) {
    traceEvent(TRACE_NORMAL, "Edge stopped while looking up %s", supernode_host);
    return -1;
  }
  bool have_key = key && *key;

  // eee lives until RunEdge returns; run_loop or fail has torn it down by then.
  auto eee = std::make_unique<EdgeState>();
  edge_init(*eee);

  eee->supernode = PeerSock{};
  eee->supernode.family = kAfInet;
  traceEvent(TRACE_NORMAL, "Starting overlay edge");
  for (unsigned i = 0; i < 2; ++i) traceEvent(TRACE_NORMAL, "supernode %u => %s\n", i, eee->sn_ip_array[i]);
  parse_supernode_address(eee->supernode, eee->sn_ip_array[eee->sn_idx]);
  // Whatever parse_supernode_address set, the family, port and address are then taken from the
  // arguments and the resolved host.
  eee->supernode.family = kAfInet;
  eee->supernode.port = supernode_port;
  uint8_t sn_addr[4] = {};
  parse_ipv4(host.c_str(), sn_addr);
  std::memcpy(eee->supernode.addr, sn_addr, 4);

  eee->community_name = make_community(community && *community ? community : kDefaultCommunity);
  eee->allow_routing = 1;
  // Without a key the null transform carries every frame.
  if (!have_key && eee->keyschedule[0] == 0) {
    traceEvent(TRACE_WARNING, "Encryption is disabled in edge.");
    eee->null_transop = 1;
  }
  if (mode == "dhcp") {
    traceEvent(TRACE_NORMAL, "Dynamic IP address assignment enabled.");
    eee->dyn_ip_mode = 1;
  } else {
    traceEvent(TRACE_NORMAL, "ip_mode='%s'", mode.c_str());
  }

  // Every failure from the adapter open on goes through here, closing what was opened and
  // releasing the transforms.
  auto fail = [&] {
    close_edge_resources(*eee);
    edge_term(*eee);
    return -1;
  };
  // The adapter may grant fewer queues than edge_queue_count asks for; tx_queues takes the granted
  // count.
  if (open_adapter_device(eee->device, mode, address, mask, edge_queue_count()) < 0) return fail();
  traceEvent(TRACE_NORMAL, "Adapter offloads %s", adapter_offloads_active(eee->device) ? "on" : "off");
  eee->tx_queues = adapter_queue_count(eee->device);
  traceEvent(TRACE_NORMAL, "Adapter queues %u", eee->tx_queues);
  if (have_key && init_twofish_transform(&eee->transop[TRANSFORM_INDEX_TWOFISH],
                                         reinterpret_cast<const uint8_t*>(key), std::strlen(key)) != 0) {
    std::fprintf(stderr, "Error: twofish setup failed.\n");
    return fail();
  }
  eee->udp_sock = open_udp_socket(0, 0);
  if (eee->udp_sock == kInvalidSocket) {
    traceEvent(TRACE_ERROR, "Failed to bind main UDP port %u", 0u);
    return fail();
  }
  // Room for bursts: a full tunnel otherwise drops datagrams the peers' TCP must resend.
  platform::set_buffer_sizes(eee->udp_sock, kEdgeSocketBufferBytes);
  // Published once start-up is complete, so status never sees a half-opened edge.
  set_current_edge(eee.get());
  traceEvent(TRACE_NORMAL, "edge started");
  // The first registration attempt is made before the loop starts waiting, without forcing.
  update_supernode_reg(*eee, now_seconds(), false);
  return run_loop(*eee);
}

}  // namespace cvpn
