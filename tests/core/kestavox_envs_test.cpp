/*
 * Tests how environment text becomes settings: the typed readers, the int reader, the start-up
 * read into KestaVoxEnvs and other globals, and each numeric setting's range check. Every case
 * sets a variable, triggers a read and compares the value, the success flag and, for ranged
 * settings, the warnings in a LogCapture. Tests unset what they set, and the last two end with
 * read_startup_settings so later tests start from the defaults.
 */
#include <cstdlib>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/kestavox_envs.h"
#include "core/session_collection.h"
#include "core/time/event_handler_manager.h"
#include "core/time/rtc_clock.h"
#include "memory/log_capture.h"
#include "utils/logger/log_notes.h"

using namespace kestavox;

namespace {

constexpr const char* k_var = "KVOX_TEST_SETTING";

// One table row: the variable text, the value the reader must leave and whether it must report
// success.
template <typename T> struct Case {
    const char* text; // nullptr: unset
    T want;
    bool ok;
};

// value starts at T{} on each row, so a row expecting 64 shows that the reader writes the default
// itself on unset or bad text and does not just leave value untouched.
template <typename T> void run_cases(std::initializer_list<Case<T>> cases, T def) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        if (c.text)
            setenv(k_var, c.text, 1);
        else
            unsetenv(k_var);
        T value{};
        EXPECT_EQ(kestavox_get_user_env(k_var, value, def, true), c.ok);
        EXPECT_EQ(value, c.want);
    }
    unsetenv(k_var);
}

} // namespace

// Unset and empty text both succeed with the default. Leading spaces and trailing letters are
// accepted ("128abc" reads 128). A minus sign, even after spaces, or anything past 4294967295
// fails with 64.
TEST(TypedReader, Unsigned32) {
    run_cases<uint32_t>({{nullptr, 64, true},
                         {"", 64, true},
                         {"128", 128, true},
                         {"128abc", 128, true},
                         {"  256", 256, true},
                         {"4294967295", 4294967295u, true},
                         {"4294967296", 64, false},
                         {"-1", 64, false},
                         {" -5", 64, false},
                         {"abc", 64, false}},
                        64u);
}

// UINT64_MAX is accepted, one more fails, and "-1" is not wrapped to a large value.
TEST(TypedReader, Unsigned64) {
    run_cases<uint64_t>({{"18446744073709551615", UINT64_MAX, true},
                         {"18446744073709551616", 2000, false},
                         {"-1", 2000, false},
                         {"30001", 30001, true}},
                        2000u);
}

// Only "1" and "0" are accepted; "yes", "true" and "2" fail with the default.
TEST(TypedReader, Bool) {
    run_cases<bool>({{"1", true, true},
                     {"0", false, true},
                     {"yes", false, false},
                     {"2", false, false},
                     {"true", false, false},
                     {nullptr, false, true}},
                    false);
}

// 99999999999 is past the int range and fails rather than being cut down, and the double reader
// takes "1e-3" as 0.001 but rejects "nan".
TEST(TypedReader, SignedAndDouble) {
    run_cases<int64_t>({{"-1000", -1000, true}, {"x", 1'000'000, false}}, 1'000'000);
    run_cases<int>({{"-3", -3, true}, {"99999999999", 64, false}}, 64);
    run_cases<double>({{"0.5", 0.5, true}, {"1e-3", 0.001, true}, {"nan", 0.999, false}}, 0.999);
}

// Unlike the unsigned reader, " -7" is read as -7. Text one past either end of the 32-bit int
// range fails with 2000.
TEST(IntReader, Table) {
    struct IntCase {
        const char* text;
        int want;
        bool ok;
    };
    const IntCase cases[] = {
        {"", 2000, true},
        {"5", 5, true},
        {" -7", -7, true},
        {"12abc", 12, true},
        {"abc", 2000, false},
        {"2147483648", 2000, false},
        {"-2147483649", 2000, false},
    };
    for (const auto& c : cases) {
        setenv(k_var, c.text, 1);
        int value = 0;
        EXPECT_EQ(kestavox_get_env_int(k_var, value, 2000), c.ok) << c.text;
        EXPECT_EQ(value, c.want) << c.text;
    }
    unsetenv(k_var);
}

// Bad text falls back: "-1" leaves the stream size at 32768 and "yes" leaves statistics off. "0"
// turns grouping off, and the second read, with everything unset, restores the default of on.
TEST(StartupSettings, ReadIntoTheGlobals) {
    setenv("KESTAVOX_OUT_STREAM_SIZE_IN_PKTS", "-1", 1);
    setenv("KESTAVOX_HEADER_STRIDE_SIZE", "128", 1);
    setenv("KESTAVOX_ENABLE_STATISTICS", "yes", 1);
    setenv("KESTAVOX_DISABLE_VIDEO_GROUPING", "0", 1);
    setenv("KESTAVOX_CQ_MODERATION_TX_COUNT", "5", 1); // never read
    g_kestavox_lib.read_startup_settings();
    EXPECT_EQ(KestaVoxEnvs::generic_out_stream_size_in_pkts, 32768u);
    EXPECT_EQ(KestaVoxEnvs::generic_out_header_size, 128u);
    EXPECT_FALSE(g_kestavox_lib.enable_stat);
    EXPECT_FALSE(g_disable_video_grouping);
    EXPECT_TRUE(g_reduce_qsa_memory_consumption);
    for (const char* v : {"KESTAVOX_OUT_STREAM_SIZE_IN_PKTS", "KESTAVOX_HEADER_STRIDE_SIZE",
                          "KESTAVOX_ENABLE_STATISTICS", "KESTAVOX_DISABLE_VIDEO_GROUPING",
                          "KESTAVOX_CQ_MODERATION_TX_COUNT"})
        unsetenv(v);
    g_kestavox_lib.read_startup_settings();
    EXPECT_TRUE(g_disable_video_grouping);
}

// Every numeric setting at the edges of what it can mean, read as the library reads it: a value
// outside is a bad value (one warning, and the default), also when its text parses, and text
// after the number is ignored ("0x10" is 0).
TEST(SettingRanges, EdgesOfEveryNumericSetting) {
    using Read = std::function<std::string()>;
    // The collection's capacity comes from KESTAVOX_SESSION_MAP_SIZE. "0x10" reads as 0 and is
    // rejected, giving 2000.
    const Read session_map = [] {
        return fmt::format("{}", SessionCollection<SessionTX>().capacity());
    };
    // Each row sets one variable, so the other two fields show their defaults of 1000000, 32768 or
    // 64.
    const Read startup = [] {
        g_kestavox_lib.read_startup_settings();
        return fmt::format("{} {} {}", KestaVoxEnvs::video_pace_interval_default,
                           KestaVoxEnvs::generic_out_stream_size_in_pkts,
                           KestaVoxEnvs::generic_out_header_size);
    };
    const Read log_level = [] {
        const int level =
            read_log_setting(KestaVoxEnvs::log_level, 1, false, KestaVoxEnvs::log_level_range);
        write_log_notes(); // what start-up does once its logger is there
        return fmt::format("{}", level);
    };
    // The margin is scaled by 1000. 4294967000 fits in 32 bits, but 4294968000 does not, so
    // "4294968" gives 2000000.
    const Read wakeup = [] { return fmt::format("{}", EventHandlerManager::read_wakeup_margin()); };
    // "1" becomes 1000000, and 0 is out of range, giving 125000000.
    const Read rtc = [] { return fmt::format("{}", RTCClock::read_interval()); };
    // The interval is scaled by 1000 into a signed 64-bit count. 9223372036854775000 fits under
    // 9223372036854775807, but one more unit would not.
    const Read audio = [] {
        return fmt::format("{}", KestaVoxEnvs::read_audio_pace_interval_ns());
    };
    const Read dash6 = [] { return fmt::format("{}", KestaVoxEnvs::read_dash_6_adj()); };
    const Read retries = [] { return fmt::format("{}", KestaVoxEnvs::read_neigh_retrys()); };
    // One row: the variable, the Read that uses it, the text to set, the expected rendered result
    // and whether exactly one warning naming the variable must appear.
    struct Case {
        const char* name;
        const Read* read;
        const char* text;
        std::string want;
        bool warns;
    };
    const Case cases[] = {
        {"KESTAVOX_SESSION_MAP_SIZE", &session_map, "1", "1", false},
        {"KESTAVOX_SESSION_MAP_SIZE", &session_map, "16abc", "16", false},
        {"KESTAVOX_SESSION_MAP_SIZE", &session_map, "0", "2000", true},
        {"KESTAVOX_SESSION_MAP_SIZE", &session_map, "0x10", "2000", true},
        {"KESTAVOX_SESSION_MAP_SIZE", &session_map, "30001", "2000", true},
        {"KESTAVOX_LOG_LEVEL", &log_level, "0", "0", false},
        {"KESTAVOX_LOG_LEVEL", &log_level, "7", "7", false}, // no log at all
        {"KESTAVOX_LOG_LEVEL", &log_level, "-1", "1", true},
        {"KESTAVOX_WAKEUP_TO_FRAME", &wakeup, "0", "0", false},
        {"KESTAVOX_WAKEUP_TO_FRAME", &wakeup, "4294967", "4294967000", false},
        {"KESTAVOX_WAKEUP_TO_FRAME", &wakeup, "4294968", "2000000", true},
        {"KESTAVOX_WAKEUP_TO_FRAME", &wakeup, "-1", "2000000", true},
        {"KESTAVOX_RTC_CLOCK_TIMER_INTERVAL", &rtc, "1", "1000000", false},
        {"KESTAVOX_RTC_CLOCK_TIMER_INTERVAL", &rtc, "0", "125000000", true},
        {"KESTAVOX_AUDIO_PACE_INTERVAL", &audio, "1", "1000", false},
        {"KESTAVOX_AUDIO_PACE_INTERVAL", &audio, "9223372036854775", "9223372036854775000", false},
        {"KESTAVOX_AUDIO_PACE_INTERVAL", &audio, "9223372036854776", "1000000000", true},
        {"KESTAVOX_AUDIO_PACE_INTERVAL", &audio, "18446744073709552", "1000000000", true},
        {"KESTAVOX_AUDIO_PACE_INTERVAL", &audio, "0", "1000000000", true},
        {"KESTAVOX_VIDEO_PACE_INTERVAL", &startup, "1", "1 32768 64", false},
        {"KESTAVOX_VIDEO_PACE_INTERVAL", &startup, "0", "1000000 32768 64", true},
        {"KESTAVOX_VIDEO_PACE_INTERVAL", &startup, "18446744073709552", "1000000 32768 64", true},
        {"KESTAVOX_OUT_STREAM_SIZE_IN_PKTS", &startup, "1", "1000000 1 64", false},
        {"KESTAVOX_OUT_STREAM_SIZE_IN_PKTS", &startup, "0", "1000000 32768 64", true},
        {"KESTAVOX_HEADER_STRIDE_SIZE", &startup, "65535", "1000000 32768 65535", false},
        {"KESTAVOX_HEADER_STRIDE_SIZE", &startup, "65536", "1000000 32768 64", true},
        {"KESTAVOX_HEADER_STRIDE_SIZE", &startup, "0", "1000000 32768 64", true},
        {"KESTAVOX_6_ADJ", &dash6, "1", "1", false},
        {"KESTAVOX_6_ADJ", &dash6, "0.5", "0.5", false},
        {"KESTAVOX_6_ADJ", &dash6, "1.0001", "0.999", true},
        {"KESTAVOX_6_ADJ", &dash6, "1e308", "0.999", true},
        {"KESTAVOX_6_ADJ", &dash6, "0", "0.999", true},
        {"KESTAVOX_6_ADJ", &dash6, "-0.5", "0.999", true},
        {"KESTAVOX_NEIGH_RETRYS", &retries, "1", "1", false},
        {"KESTAVOX_NEIGH_RETRYS", &retries, "0", "64", true},
        {"KESTAVOX_NEIGH_RETRYS", &retries, "-1", "64", true},
    };
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.text);
        setenv(c.name, c.text, 1);
        // Clearing before the read limits the warning count to this row.
        log.clear();
        EXPECT_EQ((*c.read)(), c.want);
        // Unset before the next row, which may share the same Read.
        unsetenv(c.name);
        const std::string said = log.text();
        EXPECT_EQ(log.count("warning "), c.warns ? 1u : 0u) << said;
        if (c.warns) {
            EXPECT_NE(said.find(c.name), std::string::npos) << said;
        }
    }
    // Every variable is now unset, so this read puts the start-up globals back to their defaults.
    g_kestavox_lib.read_startup_settings();
}
