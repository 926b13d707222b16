// Settings of the software adapter, read from KVOX_SWA_ environment variables.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/qfab/qfab.h"

namespace kestavox::swa {

enum class Wire { automatic, inproc, packet };
enum class Pacing { realtime, fast };

struct SwaSettings {
    std::vector<std::string> interfaces{"lo"};
    bool allow_external = false;
    Wire wire = Wire::automatic;
    Pacing pacing = Pacing::realtime;
    uint32_t vendor_id;
    uint32_t device_id;
    uint32_t clock_khz = 1'000'000;
    uint32_t cqe_size = 64;
    uint32_t sq_wqes = 16384;
    // Link rate of every port, in Mbit/s: the pace of a send queue without a rate limit.
    uint32_t link_mbps = 100'000;
    // Folder for the engine's per-queue timing logs; empty: no logs.
    std::string timing_log_dir;
    bool sysfs_view = true;
    // The packet wire receives through a memory-mapped ring; false: one system call a frame.
    bool rx_ring = true;
    // The packet wire on the loopback sends runs of a flow's equal datagrams as one segmented
    // send; false: every datagram on its own, so a capture on the interface sees each as a frame.
    bool udp_segment = true;
    bool debug = false;
    // Capability fields to override, by field path ("dpp", "flow_table_caps.receive...").
    std::vector<std::pair<std::string, uint64_t>> caps;
    // Settings whose value did not parse (the default was kept).
    std::vector<std::string> rejected;

    SwaSettings();
    static SwaSettings from_env();
};

// The capability record of a model with every feature the library can ask for.
qfab::adapter_hca_capabilities default_hca_caps(uint32_t clock_khz);
// Sets one field by its path; false for an unknown field or a value that does not fit.
bool set_hca_cap(qfab::adapter_hca_capabilities& caps, const std::string& field, uint64_t value);

} // namespace kestavox::swa
