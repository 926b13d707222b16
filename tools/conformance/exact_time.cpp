/*
 * Exact rational arithmetic for durations: every product or quotient is formed in 128 bits, then
 * reduced to lowest terms with a positive denominator before narrowing back to 64 bits.
 */
#include "tools/conformance/exact_time.h"

namespace kestavox::conformance {

namespace {
int128 gcd128(int128 a, int128 b) {
    if (a < 0)
        a = -a;
    if (b < 0)
        b = -b;
    while (b != 0) {
        int128 t = a % b;
        a = b;
        b = t;
    }
    return a;
}
} // namespace

// For example, (6, -4) becomes (-6, 4), then gcd 2 gives -3/2; a zero numerator reduces to 0/1.
Rational make_rational(int128 num, int128 den) {
    if (den < 0) {
        num = -num;
        den = -den;
    }
    int128 g = gcd128(num, den);
    if (g > 1) {
        num /= g;
        den /= g;
    }
    return {static_cast<int64_t>(num), static_cast<int64_t>(den)};
}

Rational operator*(Rational a, Rational b) {
    return make_rational(static_cast<int128>(a.num) * b.num, static_cast<int128>(a.den) * b.den);
}

Rational operator/(Rational a, Rational b) {
    return make_rational(static_cast<int128>(a.num) * b.den, static_cast<int128>(a.den) * b.num);
}

int64_t floor_of(Rational r) {
    return static_cast<int64_t>(floor_div(r.num, r.den));
}

int128 lcm128(int128 a, int128 b) {
    // Dividing before multiplying keeps the intermediate no larger than the result.
    return a / gcd128(a, b) * b;
}

} // namespace kestavox::conformance
