#pragma once

#include <sys/socket.h>

#include <kestavox.h>

#include "core/tx/chunk.h"

namespace kestavox {

// Whether the packets of a generic commit can be sent as given: 1 to `max_packets` packets of
// one or two entries (an application header that fits the header stride behind the network
// header, then the payload), each a datagram IPv4 can carry in a frame the adapter sends; `to`,
// when given, an IPv4 multicast group. Logs why not.
bool generic_commit_is_valid(const kvox_chunk* chunk, const sockaddr* to, uint64_t max_packets,
                             uint16_t net_hdr_len, uint64_t hdr_stride);

// A generic stream's chunk: header entries point at its header strides, payload entries are
// written at every commit from the application's packets.
class DynamicChunk : public Chunk {
public:
    DynamicChunk(uint64_t chunk_size, const chunk_data* rings, int ring_count, uint32_t index);

    // Writes the entries and header lengths of `chunk` for `ring`; with `to`, also points the
    // headers at that IPv4 multicast group, and without it at the stream's own destination
    // again. False when the commit cannot be sent as given; the chunk is then left as the
    // last good commit left it.
    bool update_chunk_sges(const kvox_chunk* chunk, const sockaddr* to, int ring);
    // The same for a commit generic_commit_is_valid has accepted with this chunk's limits.
    void write_chunk_sges(const kvox_chunk& chunk, const sockaddr* to, int ring);

private:
    const uint8_t* m_hdr_template[k_max_rings] = {};
    // Header strides, from the first, that a redirected commit pointed elsewhere.
    uint64_t m_redirected[k_max_rings] = {};
};

} // namespace kestavox
