/*
 * Checks the integer helpers for greatest common divisor, bounded fraction reduction and
 * decimal-to-rational conversion against tables of inputs and expected results, covering signs,
 * zeros, non-finite values and results that hit the bound.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "utils/kvox_math.h"

using namespace kestavox;

// Zero acts as the identity, and 48000 and 90000 share 6000 because 48000 = 8 × 6000 and 90000 =
// 15 × 6000, with 8 and 15 coprime.
TEST(Gcd, ZeroIsTheIdentity) {
    EXPECT_EQ(get_gcd(0, 12), 12u);
    EXPECT_EQ(get_gcd(12, 0), 12u);
    EXPECT_EQ(get_gcd(0, 0), 0u);
    EXPECT_EQ(get_gcd(1001, 1000), 1u);
    EXPECT_EQ(get_gcd(60000, 1001), 1u);
    EXPECT_EQ(get_gcd(48000, 90000), 6000u);
}

TEST(ReduceFraction, Table) {
    struct Case {
        int64_t num, den, max, want_num, want_den;
        bool exact;
    };
    // The sign ends on the numerator, so -6/-4 gives 3/2 and 6/-4 gives -3/2; 0/0 stays 0/0 while
    // 0/-5 becomes 0/1.
    const Case cases[] = {
        {-6, -4, 1000, 3, 2, true},
        {6, -4, 1000, -3, 2, true},
        {-6, 4, 1000, -3, 2, true},
        {0, 0, 1000, 0, 0, true},
        {0, -5, 1000, 0, 1, true},
        {60000, 1001, 1'000'000'000, 60000, 1001, true},
        // 355/113 is the best approximation of pi with terms below 1000.
        {3141592653589793, 1000000000000000, 1000, 355, 113, false},
        // A first partial quotient above the bound leaves 1/0.
        {5000, 1, 1000, 1, 0, false},
        {-5000, 1, 1000, -1, 0, false},
        {std::numeric_limits<int64_t>::max(), 1, std::numeric_limits<int64_t>::max(),
         std::numeric_limits<int64_t>::max(), 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.num << "/" << c.den << " max " << c.max);
        // Both outputs start at -99, so a case that leaves them unwritten fails.
        int64_t n = -99, d = -99;
        EXPECT_EQ(reduce_fraction(n, d, c.num, c.den, c.max), c.exact);
        EXPECT_EQ(n, c.want_num);
        EXPECT_EQ(d, c.want_den);
    }
}

TEST(ReduceFraction, ResultStaysWithinTheBound) {
    for (int64_t max : {1, 2, 7, 100, 1001, 65535}) {
        int64_t n = 0, d = 0;
        reduce_fraction(n, d, 123456789, 987654321, max);
        // The numerator's magnitude and the denominator both stay within max, and a gcd of 1 shows
        // the result is in lowest terms.
        EXPECT_LE(std::max<int64_t>(std::abs(n), d), max);
        EXPECT_EQ(get_gcd(std::abs(n), d), 1u);
    }
}

TEST(DecimalToRational, Table) {
    struct Case {
        double x;
        int64_t max, num, den;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN gives 0/0, infinities and values beyond the bound give ±1/0 (2147483647 exceeds 1e9),
    // and 1e-12 falls to 0/1.
    const Case cases[] = {
        {0.5, 1'000'000'000, 1, 2},
        {1.0 / 3.0, 1000, 1, 3},
        {nan, 1000, 0, 0},
        {3e9, 1000, 1, 0},
        {-3e9, 1000, -1, 0},
        {inf, 1000, 1, 0},
        {-inf, 1000, -1, 0},
        {0.0, 1000, 0, 1},
        {-0.25, 1000, -1, 4},
        {60000.0 / 1001.0, 1'000'000'000, 60000, 1001},
        {2147483647.0, 1'000'000'000, 1, 0},
        {1e-12, 1'000'000'000, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " max " << c.max);
        const auto [n, d] = convert_decimal_to_rational(c.x, c.max);
        EXPECT_EQ(n, c.num);
        EXPECT_EQ(d, c.den);
    }
}
