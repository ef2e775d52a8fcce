// Feeds a run of datagrams to one fresh supernode state. Input: repeated
// [sender port low byte][length byte][datagram bytes...]. Sends go to a closed socket.
#include <cstddef>
#include <cstdint>

#include "engine/sn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cvpn::SupernodeState sss;  // sock stays invalid: every send fails and is counted
  size_t i = 0;
  int64_t now = 1000;
  while (i + 2 <= size) {
    cvpn::PeerSock sender;
    sender.family = cvpn::kAfInet;
    sender.addr[0] = 127;
    sender.addr[3] = 1;
    sender.port = static_cast<uint16_t>(40000 + data[i]);
    size_t len = data[i + 1];
    i += 2;
    if (len > size - i) len = size - i;
    cvpn::process_udp(sss, sender, data + i, len, now++);
    i += len;
  }
  cvpn::purge_edges(sss, now + 5000);
  return 0;
}
