/*
 * Euclid's algorithm gives the greatest common divisor, and reduce_fraction uses it to put a
 * fraction in lowest terms. If either reduced term still exceeds the bound, it walks the
 * continued-fraction convergents until the next one would overflow it. convert_decimal_to_rational
 * scales a double onto a power-of-two denominator and hands that fraction to reduce_fraction.
 */
#include "utils/kvox_math.h"

#include <algorithm>
#include <cmath>

namespace kestavox {

uint64_t get_gcd(uint64_t a, uint64_t b) {
    while (b != 0) {
        const uint64_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

namespace {

uint64_t magnitude(int64_t v) {
    // Negating in unsigned arithmetic lets INT64_MIN yield 2^63 without signed overflow.
    return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

} // namespace

bool reduce_fraction(int64_t& numerator_out, int64_t& denominator_out, int64_t numerator,
                     int64_t denominator, int64_t max) {
    const bool negative = (numerator < 0) != (denominator < 0);
    uint64_t p = magnitude(numerator);
    uint64_t q = magnitude(denominator);
    // The gcd is 0 only when both terms are 0, so the divisions are skipped then.
    if (const uint64_t gcd = get_gcd(p, q); gcd != 0) {
        p /= gcd;
        q /= gcd;
    }
    // A bound below 1 admits no fraction at all; the tightest meaningful one is 1.
    const uint64_t bound = static_cast<uint64_t>(std::max<int64_t>(max, 1));

    uint64_t h = p;
    uint64_t k = q;
    bool exact = true;
    if (std::max(p, q) > bound) {
        // Convergents h(n)/k(n) of the continued fraction of p/q, kept while within the bound.
        unsigned __int128 h1 = 1, k1 = 0, h2 = 0, k2 = 1;
        exact = false;
        while (q != 0) {
            const uint64_t a = p / q;
            const unsigned __int128 hn = a * h1 + h2;
            const unsigned __int128 kn = a * k1 + k2;
            // For 355/113 with bound 100, the convergents 3/1 and 22/7 are kept and 355/113 breaks
            // the loop, giving 22/7 inexact.
            if (std::max(hn, kn) > bound)
                break;
            h2 = h1;
            k2 = k1;
            h1 = hn;
            k1 = kn;
            const uint64_t r = p % q;
            p = q;
            q = r;
        }
        exact = (q == 0);
        h = static_cast<uint64_t>(h1);
        k = static_cast<uint64_t>(k1);
    }
    // Only the numerator carries the sign, so the denominator stays non-negative.
    numerator_out = negative ? -static_cast<int64_t>(h) : static_cast<int64_t>(h);
    denominator_out = static_cast<int64_t>(k);
    return exact;
}

std::pair<int64_t, int64_t> convert_decimal_to_rational(double x, int64_t max) {
    if (std::isnan(x))
        return {0, 0};
    if (std::fabs(x) > 2147483647.0)
        return {x > 0 ? 1 : -1, 0};
    int exponent = 0;
    std::frexp(x, &exponent);
    // Keep |x| * scale below 2^62 so the numerator fits in 64 bits with room to round.
    const int shift = 62 - std::max(exponent, 1);
    const double scale = std::ldexp(1.0, shift);
    // Adding 0.5 before floor rounds x * scale to the nearest integer.
    const auto numerator = static_cast<int64_t>(std::floor(std::fma(scale, x, 0.5)));
    std::pair<int64_t, int64_t> result;
    reduce_fraction(result.first, result.second, numerator, int64_t{1} << shift, max);
    return result;
}

} // namespace kestavox
