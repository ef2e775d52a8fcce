// Peers as "peer" elements of a status reply.
#pragma once

#include <string>
#include <vector>

#include "engine/peer_records.h"
#include "xml/xml.h"

namespace cvpn {

// Collects the records of the list (and the learned-only peers) and appends one "peer" element
// per record to parent: c, rip, lip, mac, ls for listed peers; lip and mac for learned-only ones.
// The caller empties records beforehand.
void export_peers(XML3::XMLElement& parent, std::vector<PeerRecord>& records, const PeerList& peers);

// Base64 (RFC 4648) of the 6 MAC bytes followed by CR LF, as the "mac" attribute carries it.
std::string mac_attribute(const MacAddress& mac);

}  // namespace cvpn
