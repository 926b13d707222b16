#include "tools/conformance/st2110_21_model.h"

#include <algorithm>
#include <array>

namespace kestavox::conformance {

namespace {

// Lines of the raster (SMPTE ST 274 for 1080 lines, ST 296 for 720, ST 2036-1 for 2160) and the
// default read offset TRO_DEFAULT, in lines of TFRAME / total lines, of ST 2110-21's table of
// TRO_DEFAULT for common formats. For interlaced video the offset is counted from each field's
// epoch; TFRAME is still the frame period.
struct Raster {
    uint32_t active_lines;
    bool interlaced;
    uint32_t total_lines;
    uint32_t tro_lines;
};
constexpr std::array<Raster, 4> k_rasters{{
    {1080, false, 1125, 43},
    {1080, true, 1125, 22},
    {720, false, 750, 28},
    {2160, false, 2250, 86},
}};

const Raster* find_raster(uint32_t height, bool interlaced) {
    for (const Raster& r : k_rasters)
        if (r.active_lines == height && r.interlaced == interlaced)
            return &r;
    return nullptr;
}

// ST 2110-21, network compatibility model: beta = 1.1, the factor by which the bucket drains
// faster than the average packet rate.
constexpr Rational k_beta{11, 10};

// ST 2110-21, sender type parameters: CMAX and VRX_FULL of narrow and wide senders, as
// max(minimum, floor(NPACKETS / (divisor x TFRAME))) with TFRAME in seconds (narrow CMAX also
// divides by RACTIVE).
struct LimitRule {
    uint32_t minimum;
    int64_t divisor;
};
constexpr LimitRule k_cmax_narrow{4, 43200};
constexpr LimitRule k_cmax_wide{16, 21600};
constexpr LimitRule k_vrx_full_narrow{8, 27000};
constexpr LimitRule k_vrx_full_wide{720, 300};

// Rates and packet counts beyond these are no video format; keeping them bounded keeps every
// derived fraction within 64 bits.
constexpr int64_t k_max_term = 10'000'000;

// max(minimum, floor(packets / (divisor x ractive x tframe_s))), with tframe_s = den / num.
uint32_t limit(LimitRule rule, const VideoFormat& f, Rational ractive) {
    const int128 n = int128{f.packets_per_frame} * f.rate_num * ractive.den;
    const int128 d = int128{rule.divisor} * f.rate_den * ractive.num;
    return static_cast<uint32_t>(std::clamp<int128>(n / d, rule.minimum, UINT32_MAX));
}

} // namespace

std::string_view sender_type_name(SenderType type) {
    switch (type) {
    case SenderType::narrow:
        return "2110TPN";
    case SenderType::narrow_linear:
        return "2110TPNL";
    case SenderType::wide:
        return "2110TPW";
    }
    return "?";
}

bool parse_sender_type(std::string_view text, SenderType& type) {
    for (SenderType t : {SenderType::narrow, SenderType::narrow_linear, SenderType::wide})
        if (text == sender_type_name(t)) {
            type = t;
            return true;
        }
    return false;
}

std::string model_params(const VideoFormat& f, bool linear, ModelParams& out) {
    if (f.rate_num <= 0 || f.rate_den <= 0 || f.rate_num > k_max_term || f.rate_den > k_max_term)
        return "frame rate " + std::to_string(f.rate_num) + "/" + std::to_string(f.rate_den) +
               " out of range";
    if (f.packets_per_frame == 0 || f.packets_per_frame > k_max_term)
        return "packets per frame " + std::to_string(f.packets_per_frame) + " out of range";
    if (f.interlaced && f.packets_per_frame % 2 != 0)
        return "interlaced video needs an even number of packets per frame";
    const Raster* raster = find_raster(f.height, f.interlaced);
    if (!raster)
        return "no ST 2110-21 default TRO for " + std::to_string(f.height) +
               (f.interlaced ? "i" : "p") + " (known: 1080p, 1080i, 720p, 2160p)";

    ModelParams p;
    p.linear = linear;
    p.tframe = make_rational(int128{1'000'000'000} * f.rate_den, f.rate_num);
    const int64_t fields = f.interlaced ? 2 : 1;
    p.period = p.tframe * Rational{1, fields};
    p.packets = static_cast<uint32_t>(f.packets_per_frame / fields);
    // ST 2110-21, packet read schedule: RACTIVE is active lines / total lines for gapped senders
    // and 1 for linear ones; TRS = TFRAME x RACTIVE / NPACKETS.
    p.ractive = linear ? Rational{1, 1} : make_rational(raster->active_lines, raster->total_lines);
    p.trs = p.tframe * p.ractive * Rational{1, f.packets_per_frame};
    p.tro = p.tframe * *tro_default(f.height, f.interlaced);
    // ST 2110-21, network compatibility model: TDRAIN = TFRAME / NPACKETS / beta.
    p.tdrain = p.tframe * Rational{1, f.packets_per_frame} / k_beta;
    p.narrow = {limit(k_cmax_narrow, f, p.ractive), limit(k_vrx_full_narrow, f, {1, 1})};
    p.wide = {limit(k_cmax_wide, f, {1, 1}), limit(k_vrx_full_wide, f, {1, 1})};
    out = p;
    return {};
}

std::optional<Rational> tro_default(uint32_t height, bool interlaced) {
    const Raster* raster = find_raster(height, interlaced);
    if (!raster)
        return std::nullopt;
    return make_rational(raster->tro_lines, raster->total_lines);
}

} // namespace kestavox::conformance
