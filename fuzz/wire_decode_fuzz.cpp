// Every decoder over arbitrary bytes, whatever the header says.
#include <cstddef>
#include <cstdint>

#include "engine/wire.h"

// Returns early unless the common header decodes, then gives each message decoder and decode_sock
// its own copy of the reader after the header, so all see the same bytes. Odd input lengths add
// FLAG_SOCKET to vary the flags the decoders get. Peer-list entries are then read until fewer than
// kPeerListEntryBytes remain.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cvpn;
  Reader r{data, size};
  CommonHeader h;
  if (decode_common(h, r) != 0) return 0;
  h.flags |= (size & 1) ? FLAG_SOCKET : 0;
  {
    Reader b = r;
    MsgRegister m;
    decode_REGISTER(m, h, b);
  }
  {
    Reader b = r;
    MsgRegisterAck m;
    decode_REGISTER_ACK(m, h, b);
  }
  {
    Reader b = r;
    MsgPacket m;
    decode_PACKET(m, h, b);
  }
  {
    Reader b = r;
    MsgRegisterSuper m;
    decode_REGISTER_SUPER(m, h, b);
  }
  {
    Reader b = r;
    MsgRegisterSuperAck m;
    decode_REGISTER_SUPER_ACK(m, h, b);
  }
  {
    Reader b = r;
    PeerSock s;
    decode_sock(s, b);
  }
  PeerListEntry e;
  while (decode_peer_list_entry(e, r)) {
  }
  return 0;
}
