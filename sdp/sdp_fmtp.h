#pragma once

// Readers of single a=fmtp parameters ("NAME=value"), shared by the SMPTE format modules.
// Every reader takes the whole parameter text; the literal "NAME=" is case-sensitive. Values are
// read without fixed buffers, numbers with range checks, and only blanks may follow a value.

#include "sdp/sdp_internal.h"

#include <cstddef>
#include <cstdint>

namespace kestavox::sdp {

struct fmtp_keyword {
    const char* name;
    uint32_t value;
};

// The text after `prefix` when `param` starts with it, else null.
const char* after_prefix(const char* param, const char* prefix);

// Looks up the keyword at `value` (blanks around it allowed) in the table.
bool find_keyword(const fmtp_keyword* table, size_t count, const char* value, uint32_t& out);

// "<prefix><keyword>": the keyword's value. "parameter format: %s" when the prefix or the value
// is missing, `choices` (a complete message) when the value is not in the table.
int read_keyword(const char* param, const char* prefix, const fmtp_keyword* table, size_t count,
                 uint32_t& out, const char* choices);

template <size_t N>
int read_keyword(const char* param, const char* prefix, const fmtp_keyword (&table)[N],
                 uint32_t& out, const char* choices) {
    return read_keyword(param, prefix, table, N, out, choices);
}

// "<prefix><decimal>" within [min, max]. "parameter format: %s" (or `range_message` when
// given and the number is out of range).
int read_number(const char* param, const char* prefix, uint64_t min, uint64_t max, uint64_t& out,
                const char* range_message = nullptr, bool any_case = false);

// Like read_number, storing into a narrower field.
template <class T>
int read_number_into(const char* param, const char* prefix, uint64_t min, uint64_t max, T& out,
                     const char* range_message = nullptr, bool any_case = false) {
    uint64_t value = 0;
    const int status = read_number(param, prefix, min, max, value, range_message, any_case);
    if (status == SDP_STATUS_OK)
        out = static_cast<T>(value);
    return status;
}

// SSN=<name> or SSN="<name>" (ST 2110-20 7.2, ST 2110-22 7.1, ST 2110-40 6).
int read_ssn(const char* param, uint32_t& ssn);

// exactframerate=<n> or <n>/1001 (ST 2110-20 7.2).
int read_exactframerate(const char* param, uint32_t& numerator, uint32_t& is_integer);

// MAXUDP=1460 or 8960 (ST 2110-10 6.3).
int read_maxudp(const char* param, uint16_t& maxudp);

// TSMODE=NEW, SAMP or PRES (ST 2110-10 7.4).
int read_tsmode(const char* param, uint32_t& tsmode);

// The handlers every record with these fields shares.
template <class R> int fmtp_maxudp(const char* p, void* r) {
    return read_maxudp(p, static_cast<R*>(r)->maxudp);
}
template <class R> int fmtp_tsmode(const char* p, void* r) {
    return read_tsmode(p, static_cast<R*>(r)->tsmode);
}
template <class R> int fmtp_tsdelay(const char* p, void* r) {
    return read_number_into(p, "TSDELAY=", 0, UINT64_MAX, static_cast<R*>(r)->tsdelay);
}
template <class R> int fmtp_troff(const char* p, void* r) {
    // Read back as an int by the transmit session.
    return read_number_into(p, "TROFF=", 0, INT32_MAX, static_cast<R*>(r)->troff);
}
template <class R> int fmtp_ssn(const char* p, void* r) {
    return read_ssn(p, static_cast<R*>(r)->ssn);
}
template <class R> int fmtp_exactframerate(const char* p, void* r) {
    R* rec = static_cast<R*>(r);
    return read_exactframerate(p, rec->exactframerate, rec->exactframerate_is_integer);
}

// Frame rate meant by an a=framerate value: integral values stand; two-decimal values of the
// 1001 family (23.98, 29.97, 59.94, ...) mean n x 1000 / 1001 exactly.
double frame_rate_of(double value);

} // namespace kestavox::sdp
