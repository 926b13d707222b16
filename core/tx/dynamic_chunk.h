#pragma once

#include <sys/socket.h>

#include <kestavox.h>

#include "core/tx/chunk.h"

namespace kestavox {

// A generic stream's chunk: header entries point at its header strides, payload entries are
// written at every commit from the application's packets.
class DynamicChunk : public Chunk {
public:
    DynamicChunk(uint64_t chunk_size, const chunk_data* rings, int ring_count, uint32_t index);

    // Writes the entries and header lengths of `chunk` for `ring`; with `to`, also points the
    // headers at that IPv4 multicast group. False when the commit cannot be sent as given.
    bool update_chunk_sges(const kvox_chunk* chunk, const sockaddr* to, int ring);
};

} // namespace kestavox
