#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include "utils/logger/kesta_logger.h"
#include "utils/os_helpers.h"

namespace kestavox {

class statistics;

// The values a numeric setting can mean, both ends included. A value outside is treated as
// one that does not parse: the warning, and the default.
template <typename T> struct SettingRange {
    T min = std::numeric_limits<T>::lowest();
    T max = std::numeric_limits<T>::max();
    constexpr bool contains(T value) const { return value >= min && value <= max; }
};

// The configuration vocabulary: every setting's variable name and the defaults that are not
// written next to their readers.
class KestaVoxEnvs {
public:
    KestaVoxEnvs();
    virtual ~KestaVoxEnvs();

    static inline const std::string session_map_size{"KESTAVOX_SESSION_MAP_SIZE"};
    static inline const std::string log_level{"KESTAVOX_LOG_LEVEL"};
    static inline const std::string disable_stdout_log{"KESTAVOX_DISABLE_STDOUT_LOG"};
    static inline const std::string accuracy_change{"KESTAVOX_ACC_CHANGE"};
    static inline const std::string bursts{"KESTAVOX_BURSTS"};
    static inline const std::string event_loop_wakeup_to_frame_string{"KESTAVOX_WAKEUP_TO_FRAME"};
    static inline const std::string hw_timer_ns{"KESTAVOX_HW_TIMER"};
    static inline const std::string audio_pace_interval{"KESTAVOX_AUDIO_PACE_INTERVAL"};
    static inline const std::string video_pace_interval{"KESTAVOX_VIDEO_PACE_INTERVAL"};
    static inline const std::string dash_6_adj{"KESTAVOX_6_ADJ"};
    static inline const std::string cq_moderation_rx_packet_count{
        "KESTAVOX_CQ_MODERATION_RX_COUNT"};
    static inline const std::string cq_moderation_rx_period_usec{
        "KESTAVOX_CQ_MODERATION_RX_PERIOD"};
    static inline const std::string cq_moderation_tx_packet_count{
        "KESTAVOX_CQ_MODERATION_TX_COUNT"};
    static inline const std::string cq_moderation_tx_period_usec{
        "KESTAVOX_CQ_MODERATION_TX_PERIOD"};
    static inline const std::string linux_neigh_retrys{"KESTAVOX_NEIGH_RETRYS"};
    static inline const std::string disable_video_grouping{"KESTAVOX_DISABLE_VIDEO_GROUPING"};
    static inline const std::string generic_out_stream_size_in_pkts_string{
        "KESTAVOX_OUT_STREAM_SIZE_IN_PKTS"};
    static inline const std::string generic_out_header_size_string{"KESTAVOX_HEADER_STRIDE_SIZE"};
    static inline const std::string disable_flow_id_string{"KESTAVOX_DISABLE_FLOW_ID"};
    static inline const std::string reduce_qsa_memory_consumption_string{
        "KESTAVOX_REDUCE_QSA_MEMORY_CONSUMPTION"};
    static inline const std::string sdp_parser_enable_logging_string{
        "KESTAVOX_SDP_PARSER_ENABLE_LOGGING"};
    static inline const std::string enable_ptp_hw_rt_clock{"KESTAVOX_ENABLE_PTP_HW_RT_CLOCK"};
    static inline const std::string rtc_clock_timer_interval_string{
        "KESTAVOX_RTC_CLOCK_TIMER_INTERVAL"};
    static inline const std::string enable_mp_wqe_str{"KESTAVOX_ENABLE_MP_WQE"};
    static inline const std::string enable_gpu_init{"KESTAVOX_ENABLE_GPU"};
    static inline const std::string kestavox_log_file{"KESTAVOX_LOG_FILE"};
    static inline const std::string enable_stat_str{"KESTAVOX_ENABLE_STATISTICS"};
    static inline const std::string enable_api_verification{"KESTAVOX_ENABLE_API_VERIFICATION"};
    static inline const std::string disable_audio_buffering{"KESTAVOX_DISABLE_AUDIO_BUFFERING"};

    // What each numeric setting can mean.
    // Above 30000 the registry would be larger than any stream id reaches; 0 opens no stream.
    static constexpr SettingRange<uint64_t> session_map_size_range{1, 30000};
    // spdlog's levels; anything above 5 means no log at all.
    static constexpr SettingRange<int> log_level_range{0, std::numeric_limits<int>::max()};
    // Packets; no burst has fewer than one.
    static constexpr SettingRange<int> bursts_range{1, std::numeric_limits<int>::max()};
    // Microseconds, kept as 32-bit nanoseconds.
    static constexpr SettingRange<int> wakeup_to_frame_range{
        0, static_cast<int>(std::numeric_limits<uint32_t>::max() / 1000)};
    // Microseconds, used as nanoseconds and added to clock readings: the product must fit a
    // signed 64-bit count (some 292 years), which also leaves room for any time of day.
    static constexpr SettingRange<uint64_t> pace_interval_range{
        1, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1000};
    // The share of a frame period that an ST 2022-6 stream's packets are spread over: above
    // 1 a frame would take longer than its period to send, and the stream would fall behind.
    static constexpr SettingRange<double> dash_6_adj_range{
        std::numeric_limits<double>::denorm_min(), 1.0};
    // The adapter's moderation fields are 16 bits; 0 turns moderation off.
    static constexpr SettingRange<uint16_t> cq_moderation_range{};
    // Attempts; with none a send ring never gets its network header.
    static constexpr SettingRange<int> neigh_retrys_range{1, std::numeric_limits<int>::max()};
    // Packets of a generic stream's buffer; 0 makes no stream.
    static constexpr SettingRange<uint32_t> out_stream_size_in_pkts_range{
        1, std::numeric_limits<uint32_t>::max()};
    // Bytes of a generic stream's header stride, which a send work request gives in 16 bits.
    static constexpr SettingRange<uint32_t> header_stride_size_range{
        1, std::numeric_limits<uint16_t>::max()};
    // Milliseconds; 0 would recalibrate on every pass of the event loop.
    static constexpr SettingRange<int> rtc_clock_timer_interval_range{
        1, std::numeric_limits<int>::max()};

    static constexpr int def_log_verbose = 1;
    static constexpr uint64_t def_audio_pace_interval_us = 1'000'000;
    static constexpr double def_dash_6_adj = 0.999;
    static constexpr int def_neigh_retrys = 64;
    static constexpr int64_t rtc_clock_timer_interval = 125'000'000; // ns
    static constexpr int event_loop_wakeup_to_frame = 2'000'000;     // ns

    // Overwritten by start-up from the environment.
    static inline uint32_t generic_out_header_size = 64;
    static inline uint64_t video_pace_interval_default = 1'000'000;
    static inline uint32_t generic_out_stream_size_in_pkts = 32768;
    static inline int32_t process_id = 0;

    // Reads every setting that start-up keeps in a global (the static values above and the
    // g_ flags below) from the environment as it is now.
    void read_startup_settings();

    // Settings read from the environment as it is when a stream is made.
    static uint64_t read_audio_pace_interval_ns();
    static double read_dash_6_adj();
    static int read_neigh_retrys();

    bool enable_stat = false;
    // The statistics publisher, created by start-up while `enable_stat` is set and kept across
    // shut-down until the next start-up replaces it or the library is unloaded.
    std::unique_ptr<statistics> p_stat;
};

extern KestaVoxEnvs g_kestavox_lib;

extern bool g_disable_video_grouping;
extern bool g_disable_audio_buffering;
extern bool g_is_disable_flow_id;
extern bool g_reduce_qsa_memory_consumption;
extern bool g_is_sdp_parser_enable_logging;
extern bool g_is_enable_ptp_hw_rt_clock;
// Read by entry points on any thread while a start-up may be setting it.
extern std::atomic<bool> g_is_api_verification_enabled;
extern bool g_is_gpu_enabled;

// Parses one setting into `value`, falling back to `def` with a warning when the text is no
// number of T (bool takes only 0 and 1, unsigned types refuse a sign) or a number outside
// `range`. Unset or empty: `def`. Text after the number is ignored.
template <typename T>
bool kestavox_get_user_env(std::string name, T& value, T def, bool log_default,
                           SettingRange<T> range = {}) {
    const std::string text = kestavox_getenv(name);
    if (text.empty()) {
        value = def;
        if (log_default)
            KLOG_DEBUG("parsed env {} to the value {}", name, value);
        return true;
    }
    std::istringstream in(text);
    T parsed{};
    bool ok = false;
    if constexpr (std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
        // The stream reads "-1" as the largest value of an unsigned type.
        in >> std::ws;
        ok = in.peek() != '-' && static_cast<bool>(in >> parsed);
    } else {
        ok = static_cast<bool>(in >> parsed);
    }
    if constexpr (!std::is_same_v<T, bool>)
        ok = ok && range.contains(parsed);
    if (!ok) {
        KLOG_WARN("failed parsing option {}, found invalid value {}, using {}", name, text, def);
        value = def;
        return false;
    }
    value = parsed;
    KLOG_DEBUG("parsed env {} to the value {}", name, value);
    return true;
}

// The settings read as a plain decimal int (leading blanks and a sign allowed, trailing text
// ignored). Text that holds no such number, does not fit in 32 bits or lies outside `range`
// gives `def` with the typed reader's warning.
bool kestavox_get_env_int(const std::string& name, int& value, int def,
                          SettingRange<int> range = {});

} // namespace kestavox
