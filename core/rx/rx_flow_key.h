#pragma once

#include <cstddef>
#include <cstdint>

#include <kestavox.h>

namespace kestavox {

// A receive flow's identity: destination address and port, sender address and port, flow tag.
struct RxFlowEqual {
    bool operator()(const kvox_in_flow_attr& a, const kvox_in_flow_attr& b) const {
        return a.local_addr.sin_addr.s_addr == b.local_addr.sin_addr.s_addr &&
               a.local_addr.sin_port == b.local_addr.sin_port &&
               a.remote_addr.sin_addr.s_addr == b.remote_addr.sin_addr.s_addr &&
               a.remote_addr.sin_port == b.remote_addr.sin_port && a.flow_id == b.flow_id;
    }
};

// The regular flow table's hash.
struct RxFlowHash {
    size_t operator()(const kvox_in_flow_attr& f) const {
        return static_cast<size_t>(uint64_t{f.local_addr.sin_addr.s_addr} +
                                   f.remote_addr.sin_addr.s_addr + f.remote_addr.sin_port +
                                   f.flow_id);
    }
};

// The RTP header-data split flow table's hash.
struct RxHdsFlowHash {
    size_t operator()(const kvox_in_flow_attr& f) const {
        return f.local_addr.sin_addr.s_addr ^ f.remote_addr.sin_addr.s_addr;
    }
};

} // namespace kestavox
