// Exact arithmetic on durations. ST 2110-21 periods are not whole nanoseconds (TFRAME of
// 59.94 Hz video is 50050000/3 ns, TRS of 1080p59.94 is 100100/27 ns), and a packet that leaves
// exactly at its read time must not be judged late through a rounding error. Durations are
// rational numbers of nanoseconds; an analysis then counts time in integer ticks of one common
// fraction of a nanosecond, in 128 bits.
#pragma once

#include <cstdint>

namespace kestavox::conformance {

using int128 = __int128;

// num/den nanoseconds in lowest terms, den > 0. The model keeps its inputs small enough
// (rates and packet counts below 10^7) that every value it derives fits in 64 bits.
struct Rational {
    int64_t num = 0;
    int64_t den = 1;
};

Rational make_rational(int128 num, int128 den);
Rational operator*(Rational a, Rational b);
Rational operator/(Rational a, Rational b);
inline bool operator==(Rational a, Rational b) {
    return a.num == b.num && a.den == b.den;
}
inline double to_double(Rational r) {
    return static_cast<double>(r.num) / static_cast<double>(r.den);
}
// The largest integer not above r.
int64_t floor_of(Rational r);

int128 lcm128(int128 a, int128 b);

// Time in ticks of 1/per_ns nanosecond.
class Timebase {
public:
    explicit Timebase(int64_t per_ns) : m_per_ns(per_ns) {}
    int128 ticks(uint64_t ns) const { return static_cast<int128>(ns) * m_per_ns; }
    // Exact when per_ns is a multiple of r.den, which the analysis makes sure of.
    int128 ticks(Rational r) const { return static_cast<int128>(r.num) * (m_per_ns / r.den); }
    double ns(int128 ticks) const {
        return static_cast<double>(ticks) / static_cast<double>(m_per_ns);
    }
    int64_t per_ns() const { return m_per_ns; }

private:
    int64_t m_per_ns;
};

// floor(a / b) for b > 0, rounding towards minus infinity also for negative a.
inline int128 floor_div(int128 a, int128 b) {
    int128 q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

} // namespace kestavox::conformance
