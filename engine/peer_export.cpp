/*
 * Turns peer records into "peer" XML elements. export_peers fills records through
 * collect_peer_records, then uses the returned count to tell listed peers, which get every
 * attribute, from learned-only ones, which get just LAN address and MAC. mac_attribute renders a
 * MAC as base64 text.
 */
#include "engine/peer_export.h"

namespace cvpn {

std::string mac_attribute(const MacAddress& mac) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each 3-byte group is read as 24 bits and split into four 6-bit alphabet indices, so a MAC
  // becomes 8 characters before the CR LF.
  for (size_t i = 0; i < mac.size(); i += 3) {  // 6 bytes: two whole groups, no padding
    uint32_t v = uint32_t(mac[i]) << 16 | uint32_t(mac[i + 1]) << 8 | mac[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  return out + "\r\n";
}

void export_peers(XML3::XMLElement& parent, std::vector<PeerRecord>& records, const PeerList& peers) {
  size_t first = records.size();
  size_t listed = collect_peer_records(records, peers);
  for (size_t i = first; i < records.size(); ++i) {
    const PeerRecord& r = records[i];
    XML3::XMLElement peer("<peer />");
    // Records from first to first + listed came from the supernode list. Later ones came from the
    // learned table.
    if (i < first + listed) {
      peer.AddVariable("c", r.community);
      peer.AddVariable("rip", r.remote_address);
      peer.AddVariable("lip", r.lan_address);
      peer.AddVariable("mac", mac_attribute(r.mac));
      peer.AddVariable("ls", "")->SetValueUInt(static_cast<unsigned>(r.last_seen));
    } else {
      peer.AddVariable("lip", r.lan_address);
      peer.AddVariable("mac", mac_attribute(r.mac));
    }
    parent.AddElement(std::move(peer));
  }
}

}  // namespace cvpn
