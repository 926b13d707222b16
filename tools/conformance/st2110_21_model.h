// The parameters of the SMPTE ST 2110-21 sender timing models for one video format: the network
// compatibility model (a leaky bucket: Cinst against CMAX) and the virtual receiver buffer model
// (VRX against VRX_FULL, read on the packet read schedule from TPR0 = frame epoch + TRO).
//
// Names follow ST 2110-21 (TFRAME, NPACKETS, RACTIVE, TRS, TRO, TDRAIN, beta); the clause each
// value comes from is named where it is computed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/conformance/exact_time.h"

namespace kestavox::conformance {

// The sender types of ST 2110-21 and the SDP's TP parameter.
enum class SenderType {
    narrow,        // 2110TPN: narrow gapped
    narrow_linear, // 2110TPNL: narrow linear
    wide,          // 2110TPW: wide (gapped read schedule)
};
std::string_view sender_type_name(SenderType type);
bool parse_sender_type(std::string_view text, SenderType& type);
// A linear sender spreads its packets over the whole frame period, a gapped one over the active
// lines only (ST 2110-21, packet read schedule: gapped and linear).
inline bool is_linear(SenderType type) {
    return type == SenderType::narrow_linear;
}

struct VideoFormat {
    int64_t rate_num = 0; // frame rate as the SDP's exactframerate (30000/1001 for 1080i59.94)
    int64_t rate_den = 1;
    uint32_t height = 0; // active lines: 720, 1080 or 2160
    bool interlaced = false;
    uint32_t packets_per_frame = 0; // NPACKETS of a whole frame (both fields)
};

struct Limits {
    uint32_t cmax = 0;
    uint32_t vrx_full = 0;
};

// All durations in nanoseconds. For interlaced video each field is read on its own schedule:
// `period` and `packets` are those of a field, and TRS, TDRAIN and the limits (which depend on
// the packet rate only) are the same as computed per frame.
struct ModelParams {
    bool linear = false;
    Rational tframe;      // frame period
    Rational period;      // period of a frame, or of a field for interlaced video
    uint32_t packets = 0; // packets in one period
    Rational ractive;
    Rational trs;    // spacing of the read schedule
    Rational tro;    // TPR0 - the period's epoch
    Rational tdrain; // drain interval of the network compatibility bucket
    Limits narrow;
    Limits wide;
};

// Empty on success, else why the format cannot be modelled.
std::string model_params(const VideoFormat& format, bool linear, ModelParams& out);

// TRO_DEFAULT of ST 2110-21 for a raster of `height` active lines, as a fraction of TFRAME
// (counted from each field's epoch for interlaced video); nullopt for a raster its table does
// not hold.
std::optional<Rational> tro_default(uint32_t height, bool interlaced);

} // namespace kestavox::conformance
