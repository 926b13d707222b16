// The ST 2110-21 model parameters of each format, against values worked out by hand.
#include <gtest/gtest.h>

#include "tools/conformance/st2110_21_model.h"

namespace kestavox::conformance::test {
namespace {

// One row of the table: a format, whether the narrow limits take RACTIVE as 1 (linear), and the
// CMAX and VRX_FULL expected for the narrow and wide sender types.
struct FormatCase {
    const char* name;
    VideoFormat format;
    bool linear;
    Limits narrow;
    Limits wide;
};

// An empty fixture that carries the table below; each FormatCase runs as its own test, named by
// its name field.
class Limits2110 : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Limits2110, MatchTheHandComputedValues) {
    const FormatCase& c = GetParam();
    ModelParams m;
    // model_params answers with an error message, empty on success; ASSERT stops the case before
    // limits are compared from an m it never filled.
    ASSERT_EQ(model_params(c.format, c.linear, m), "");
    EXPECT_EQ(m.narrow.cmax, c.narrow.cmax);
    EXPECT_EQ(m.narrow.vrx_full, c.narrow.vrx_full);
    EXPECT_EQ(m.wide.cmax, c.wide.cmax);
    EXPECT_EQ(m.wide.vrx_full, c.wide.vrx_full);
}

// Packet rate r = NPACKETS / TFRAME; narrow CMAX = max(4, floor(r / (43200 x RACTIVE))),
// wide CMAX = max(16, floor(r / 21600)), narrow VRX_FULL = max(8, floor(r / 27000)),
// wide VRX_FULL = max(720, floor(r / 300)).
INSTANTIATE_TEST_SUITE_P(
    , Limits2110,
    ::testing::Values(
        // r = 4320 x 60000 / 1001 = 258941.06: 258941.06 / (43200 x 0.96) = 6.24 -> 6;
        // / 21600 = 11.99 -> 16; / 27000 = 9.59 -> 9; / 300 = 863.1 -> 863.
        FormatCase{"P1080_5994", {60000, 1001, 1080, false, 4320}, false, {6, 9}, {16, 863}},
        // Linear: RACTIVE 1, 258941.06 / 43200 = 5.99 -> 5.
        FormatCase{"P1080_5994Linear", {60000, 1001, 1080, false, 4320}, true, {5, 9}, {16, 863}},
        // r = 4320 x 30000 / 1001 = 129470.53: / 41472 = 3.12 -> 4; / 21600 = 5.99 -> 16;
        // / 27000 = 4.80 -> 8; / 300 = 431.6 -> 720.
        FormatCase{"I1080_5994", {30000, 1001, 1080, true, 4320}, false, {4, 8}, {16, 720}},
        // r = 17280 x 60000 / 1001 = 1035764.24: / 41472 = 24.97 -> 24; / 21600 = 47.95 -> 47;
        // / 27000 = 38.36 -> 38; / 300 = 3452.5 -> 3452.
        FormatCase{"P2160_5994", {60000, 1001, 2160, false, 17280}, false, {24, 38}, {47, 3452}},
        // r = 1920 x 50 = 96000: / 41472 = 2.31 -> 4; / 21600 = 4.44 -> 16; / 27000 = 3.56 -> 8;
        // / 300 = 320 -> 720.
        FormatCase{"P720_50", {50, 1, 720, false, 1920}, false, {4, 8}, {16, 720}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Model2110, DurationsOf1080p5994AreExact) {
    ModelParams m;
    ASSERT_EQ(model_params({60000, 1001, 1080, false, 4320}, false, m), "");
    // Durations are exact fractions of a nanosecond: 1001/60000 s is 50050000/3 ns, about 16.68
    // ms, so the hand values match with no rounding.
    EXPECT_EQ(m.tframe, (Rational{50050000, 3})); // 1001/60000 s
    // Progressive video is read frame by frame, so the period read is TFRAME itself.
    EXPECT_EQ(m.period, m.tframe);
    EXPECT_EQ(m.packets, 4320u);
    EXPECT_EQ(m.ractive, (Rational{24, 25}));    // 1080 / 1125
    EXPECT_EQ(m.trs, (Rational{100100, 27}));    // TFRAME x 0.96 / 4320
    EXPECT_EQ(m.tro, (Rational{17217200, 27}));  // 43 x TFRAME / 1125
    EXPECT_EQ(m.tdrain, (Rational{284375, 81})); // TFRAME / 4320 / 1.1

    // The same m is filled again with linear set: only RACTIVE and TRS change, and TRO stays as in
    // the gapped case.
    ASSERT_EQ(model_params({60000, 1001, 1080, false, 4320}, true, m), "");
    EXPECT_EQ(m.ractive, (Rational{1, 1}));
    EXPECT_EQ(m.trs, (Rational{625625, 162})); // TFRAME / 4320
    EXPECT_EQ(m.tro, (Rational{17217200, 27}));
}

TEST(Model2110, InterlacedVideoIsReadFieldByField) {
    ModelParams m;
    ASSERT_EQ(model_params({30000, 1001, 1080, true, 4320}, false, m), "");
    // The interlaced rate 30000/1001 is the frame rate, so TFRAME is 1001/30000 s, while the
    // period (a field) is half of it and equals the 1080p59.94 frame.
    EXPECT_EQ(m.tframe, (Rational{100100000, 3}));
    EXPECT_EQ(m.period, (Rational{50050000, 3}));
    // The 4320 packets of a frame split into two fields of 2160.
    EXPECT_EQ(m.packets, 2160u);
    EXPECT_EQ(m.trs, (Rational{200200, 27}));   // TFRAME x 0.96 / 4320
    EXPECT_EQ(m.tro, (Rational{17617600, 27})); // 22 x TFRAME / 1125
}

TEST(Model2110, OtherFormats) {
    ModelParams m;
    ASSERT_EQ(model_params({50, 1, 720, false, 1920}, false, m), "");
    EXPECT_EQ(m.trs, (Rational{10000, 1}));   // 20 ms x 0.96 / 1920
    EXPECT_EQ(m.tro, (Rational{2240000, 3})); // 28 x 20 ms / 750
    ASSERT_EQ(model_params({60000, 1001, 2160, false, 17280}, false, m), "");
    // 17280 packets is four times 4320, so TRS is a quarter of the 1080p value 100100/27; TRO
    // matches 1080p because 86/2250 equals 43/1125.
    EXPECT_EQ(m.trs, (Rational{25025, 27}));
    EXPECT_EQ(m.tro, (Rational{17217200, 27})); // 86 x TFRAME / 2250
}

// Each error is checked only as a substring of the returned message, so an entry gives just the
// part that names the cause.
TEST(Model2110, FormatsWithoutADefaultTroAndNonsenseAreRefused) {
    ModelParams m;
    struct Bad {
        VideoFormat f;
        const char* error;
    };
    // The cases cover formats with no tabled TRO (576i, 2160i), zero packets, a zero numerator or
    // denominator in the rate, and an odd packet count that cannot split into two fields.
    for (const Bad& b : {Bad{{25, 1, 576, true, 1000}, "no ST 2110-21 default TRO for 576i"},
                         Bad{{60, 1, 2160, true, 1000}, "2160i"},
                         Bad{{60, 1, 1080, false, 0}, "packets per frame 0"},
                         Bad{{0, 1, 1080, false, 4320}, "frame rate 0/1"},
                         Bad{{60, 0, 1080, false, 4320}, "out of range"},
                         Bad{{30, 1, 1080, true, 4321}, "even number of packets"}})
        EXPECT_NE(model_params(b.f, false, m).find(b.error), std::string::npos) << b.error;
}

TEST(SenderType, NamesAreThoseOfTheSdp) {
    for (SenderType t : {SenderType::narrow, SenderType::narrow_linear, SenderType::wide}) {
        // back starts as wide, so for the narrow values the check shows that parse_sender_type
        // wrote the result.
        SenderType back = SenderType::wide;
        ASSERT_TRUE(parse_sender_type(sender_type_name(t), back));
        EXPECT_EQ(back, t);
    }
    SenderType t;
    // A name outside the three is refused with false.
    EXPECT_FALSE(parse_sender_type("2110TPX", t));
    EXPECT_TRUE(is_linear(SenderType::narrow_linear));
    EXPECT_FALSE(is_linear(SenderType::wide));
}

} // namespace
} // namespace kestavox::conformance::test
