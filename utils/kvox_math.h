#pragma once

#include <cstdint>
#include <utility>

namespace kestavox {

// Greatest common divisor; get_gcd(0, b) is b, get_gcd(a, 0) is a.
uint64_t get_gcd(uint64_t a, uint64_t b);

// numerator/denominator in lowest terms, or the best continued-fraction approximation whose
// terms do not exceed `max`. The denominator of the result is never negative. True when exact.
bool reduce_fraction(int64_t& numerator_out, int64_t& denominator_out, int64_t numerator,
                     int64_t denominator, int64_t max);

// x as a fraction with both terms bounded by `max`: {0, 0} for NaN, {+-1, 0} beyond 2^31 - 1.
std::pair<int64_t, int64_t> convert_decimal_to_rational(double x, int64_t max);

} // namespace kestavox
