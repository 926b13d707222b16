#include <cstdlib>

#include <gtest/gtest.h>

#include "core/kestavox_envs.h"

using namespace kestavox;

namespace {

constexpr const char* k_var = "KVOX_TEST_SETTING";

template <typename T> struct Case {
    const char* text; // nullptr: unset
    T want;
    bool ok;
};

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

TEST(TypedReader, Unsigned64) {
    run_cases<uint64_t>({{"18446744073709551615", UINT64_MAX, true},
                         {"18446744073709551616", 2000, false},
                         {"-1", 2000, false},
                         {"30001", 30001, true}},
                        2000u);
}

TEST(TypedReader, Bool) {
    run_cases<bool>({{"1", true, true},
                     {"0", false, true},
                     {"yes", false, false},
                     {"2", false, false},
                     {"true", false, false},
                     {nullptr, false, true}},
                    false);
}

TEST(TypedReader, SignedAndDouble) {
    run_cases<int64_t>({{"-1000", -1000, true}, {"x", 1'000'000, false}}, 1'000'000);
    run_cases<int>({{"-3", -3, true}, {"99999999999", 64, false}}, 64);
    run_cases<double>({{"0.5", 0.5, true}, {"1e-3", 0.001, true}, {"nan", 0.999, false}}, 0.999);
}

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
