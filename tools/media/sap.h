// Announcing a stream's description with SAP (RFC 2974), as a sender that wants analysers
// (tshark, a network's monitoring) to know its streams does: an analyser learns from it how to
// read the stream, a dynamic payload type's encoding and clock rate among it.
#pragma once

#include <string>

namespace kestavox::media {

// Sends one announcement of `sdp` to SAP's administratively scoped group (239.255.255.255,
// port 9875) from `source`, the stream's source address, on its interface. False with the
// reason when it cannot be sent.
bool announce_sdp(const std::string& sdp, const std::string& source, std::string& error);

} // namespace kestavox::media
