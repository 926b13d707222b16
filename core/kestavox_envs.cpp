/*
 * Defines the global settings object and flags, and the readers that fill them from environment
 * variables. read_startup_settings overwrites the static values and g_ flags in one pass at
 * start-up. The read_ methods instead parse their variable again on each call and return the
 * result. Every reader falls back to the default when the text is bad.
 */
#include "core/kestavox_envs.h"

#include <cerrno>
#include <cstdlib>

#include "utils/stat/statistics.h"

namespace kestavox {

KestaVoxEnvs g_kestavox_lib;

KestaVoxEnvs::KestaVoxEnvs() = default;
KestaVoxEnvs::~KestaVoxEnvs() = default;

// These values hold until read_startup_settings runs; an unset variable there sets
// reduce_qsa_memory_consumption and SDP parser logging to true.
bool g_disable_video_grouping = true;
bool g_disable_audio_buffering = false;
bool g_is_disable_flow_id = false;
bool g_reduce_qsa_memory_consumption = false;
bool g_is_sdp_parser_enable_logging = false;
bool g_is_enable_ptp_hw_rt_clock = false;
std::atomic<bool> g_is_api_verification_enabled{false};
bool g_is_gpu_enabled = false;

// Uses strtol rather than the stream reader, so the long result can be checked against int's
// bounds before it is narrowed.
bool kestavox_get_env_int(const std::string& name, int& value, int def, SettingRange<int> range) {
    const std::string text = kestavox_getenv(name);
    if (text.empty()) {
        value = def;
        return true;
    }
    // Cleared so that ERANGE can come only from this strtol call.
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // An end pointer equal to the start means no digits were read, as in "abc"; "12abc" parses as
    // 12.
    if (end == text.c_str() || errno == ERANGE || parsed < std::numeric_limits<int>::min() ||
        parsed > std::numeric_limits<int>::max() || !range.contains(static_cast<int>(parsed))) {
        // The log site carries the typed reader's name, so both readers' warnings look alike.
        KLOG_AT((log_site{"kestavox_get_user_env", __LINE__}), spdlog::level::warn,
                "failed parsing option {}, found invalid value {}, using {}", name, text, def);
        value = def;
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

uint64_t KestaVoxEnvs::read_audio_pace_interval_ns() {
    uint64_t us = def_audio_pace_interval_us;
    kestavox_get_user_env(audio_pace_interval, us, def_audio_pace_interval_us, false,
                          pace_interval_range);
    // Converts microseconds to nanoseconds; the range caps the value at INT64_MAX / 1000 so the
    // product fits, e.g. the default 1000000 us gives 1000000000 ns.
    return us * 1000;
}

double KestaVoxEnvs::read_dash_6_adj() {
    double ratio = def_dash_6_adj;
    // The return value is not needed: on bad text, `ratio` already holds the default.
    kestavox_get_user_env(dash_6_adj, ratio, def_dash_6_adj, false, dash_6_adj_range);
    return ratio;
}

int KestaVoxEnvs::read_neigh_retrys() {
    int attempts = def_neigh_retrys;
    kestavox_get_user_env(linux_neigh_retrys, attempts, def_neigh_retrys, false,
                          neigh_retrys_range);
    return attempts;
}

void KestaVoxEnvs::read_startup_settings() {
    // Each start-up setting passes true, so its value is logged at debug level even when the
    // default is taken.
    kestavox_get_user_env(video_pace_interval, video_pace_interval_default, uint64_t{1'000'000},
                          true, pace_interval_range);
    kestavox_get_user_env(generic_out_stream_size_in_pkts_string, generic_out_stream_size_in_pkts,
                          uint32_t{32768}, true, out_stream_size_in_pkts_range);
    kestavox_get_user_env(generic_out_header_size_string, generic_out_header_size, uint32_t{64},
                          true, header_stride_size_range);
    kestavox_get_user_env(disable_video_grouping, g_disable_video_grouping, true, true);
    kestavox_get_user_env(disable_flow_id_string, g_is_disable_flow_id, false, true);
    kestavox_get_user_env(reduce_qsa_memory_consumption_string, g_reduce_qsa_memory_consumption,
                          true, true);
    kestavox_get_user_env(sdp_parser_enable_logging_string, g_is_sdp_parser_enable_logging, true,
                          true);
    kestavox_get_user_env(enable_ptp_hw_rt_clock, g_is_enable_ptp_hw_rt_clock, false, true);
    kestavox_get_user_env(enable_gpu_init, g_is_gpu_enabled, false, true);
    kestavox_get_user_env(enable_stat_str, enable_stat, false, true);
    // Parsed into a local and stored once, because the flag is atomic and entry points on other
    // threads read it.
    bool verify = false;
    kestavox_get_user_env(enable_api_verification, verify, false, true);
    g_is_api_verification_enabled.store(verify);
    kestavox_get_user_env(disable_audio_buffering, g_disable_audio_buffering, false, true);
}

} // namespace kestavox
