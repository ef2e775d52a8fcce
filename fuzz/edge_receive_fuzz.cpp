// Drives the edge's datagram dispatch with a run of datagrams on a fresh edge with a password,
// an in-memory adapter and no socket. Input: repeated [flags byte][length byte][datagram...];
// bit 0 of the flags says whether the datagram appears to come from the supernode's address.
#include <cstddef>
#include <cstdint>

#include "engine/edge.h"
#include "tests/support/memory_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cvpn;
  EdgeState eee;
  edge_init(eee);
  eee.community_name = make_community("lan");
  static const uint8_t key[] = "fuzz";
  init_twofish_transform(&eee.transop[TRANSFORM_INDEX_TWOFISH], key, 4);
  auto shared = std::make_shared<test::MemoryDevice::Shared>();
  eee.device.handle = std::make_unique<test::MemoryDevice>(shared);
  eee.device.handle->open("mem");
  eee.device.handle->read_mac(eee.device.mac);
  eee.supernode.family = kAfInet;
  eee.supernode.port = 7654;
  eee.supernode.addr[0] = 10;
  eee.sn_wait = 1;

  int64_t now = 1000;
  size_t i = 0;
  while (i + 2 <= size) {
    PeerSock sender = eee.supernode;
    if (!(data[i] & 1)) sender.port = static_cast<uint16_t>(40000 + data[i]);
    size_t len = data[i + 1];
    i += 2;
    if (len > size - i) len = size - i;
    process_datagram(eee, data + i, len, sender, now);
    if (data[i - 2] & 2) tick_transforms(eee, now);
    now += 7;
    i += len;
  }
  purge_edge_peers(eee, now + 5000);
  close_adapter_device(eee.device);
  edge_term(eee);
  return 0;
}
