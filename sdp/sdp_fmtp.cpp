// The generic a=fmtp parameter reader and the single-parameter readers the modules share.
#include "sdp/sdp_fmtp.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace kestavox::sdp {

// Case-sensitive prefix match: returns the text after the prefix, or null when param does not
// start with it.
const char* after_prefix(const char* param, const char* prefix) {
    const size_t len = strlen(prefix);
    return strncmp(param, prefix, len) == 0 ? param + len : nullptr;
}

// The value must be a single token, with blanks allowed around it, that equals a table name in
// full. For TSMODE, "SAMP " matches, while "SAMPLE" and "SAMP X" do not.
bool find_keyword(const fmtp_keyword* table, size_t count, const char* value, uint32_t& out) {
    value = skip_blanks(value);
    const size_t len = strcspn(value, " \t\r\n");
    if (len == 0 || !rest_is_blank(value + len))
        return false;
    for (size_t i = 0; i < count; ++i) {
        if (strlen(table[i].name) == len && strncmp(value, table[i].name, len) == 0) {
            out = table[i].value;
            return true;
        }
    }
    return false;
}

// A missing prefix or a blank value is a format error; an unknown word reports the caller's list
// of choices.
int read_keyword(const char* param, const char* prefix, const fmtp_keyword* table, size_t count,
                 uint32_t& out, const char* choices) {
    const char* value = after_prefix(param, prefix);
    if (!value || rest_is_blank(value))
        return sdperr("parameter format: %s", param);
    if (!find_keyword(table, count, value, out))
        return sdperr("%s", choices);
    return SDP_STATUS_OK;
}

// The value must start with a digit, so signs and leading blanks fail, and only blanks may follow
// it. A read_decimal failure or a value below min reports range_message when one is given.
// any_case lets the prefix match regardless of case.
int read_number(const char* param, const char* prefix, uint64_t min, uint64_t max, uint64_t& out,
                const char* range_message, bool any_case) {
    const size_t len = strlen(prefix);
    const char* value = any_case ? (strncasecmp(param, prefix, len) == 0 ? param + len : nullptr)
                                 : after_prefix(param, prefix);
    const char* end = nullptr;
    if (!value || !(*value >= '0' && *value <= '9'))
        return sdperr("parameter format: %s", param);
    const bool read = read_decimal(value, max, out, &end);
    if (!rest_is_blank(end))
        return sdperr("parameter format: %s", param);
    if (!read || out < min) {
        if (range_message)
            return sdperr("%s", range_message);
        return sdperr("value out of range: %s", param);
    }
    return SDP_STATUS_OK;
}

// An optional pair of quotes is accepted, but an opening quote needs its closing one. Several
// revisions share one value, so ST2110-20:2022 reads as SMPTE_2110_SSN_20_2021; ssn stays NONE on
// any failure.
int read_ssn(const char* param, uint32_t& ssn) {
    // The first name of each value is the table's; the others are the published revisions.
    static const fmtp_keyword names[] = {
        {"ST2110-20:2017", SMPTE_2110_SSN_20_2017}, {"ST2110-20:2021", SMPTE_2110_SSN_20_2021},
        {"ST2110-20:2022", SMPTE_2110_SSN_20_2021}, {"ST2110-22:2019", SMPTE_2110_SSN_22_2019},
        {"ST2110-22:2022", SMPTE_2110_SSN_22_2022}, {"ST2110-40:2018", SMPTE_2110_SSN_40_2018},
        {"ST2110-40:2021", SMPTE_2110_SSN_40_2021}, {"ST2110-40:2023", SMPTE_2110_SSN_40_2021}};
    const char* value = after_prefix(param, "SSN=");
    ssn = SMPTE_2110_SSN_NONE;
    if (value) {
        const bool quoted = *value == '"';
        value += quoted;
        for (const auto& row : names) {
            const size_t len = strlen(row.name);
            const char* rest = value + len;
            if (strncmp(value, row.name, len) != 0 || (quoted && *rest++ != '"'))
                continue;
            if (rest_is_blank(rest)) {
                ssn = row.value;
                return SDP_STATUS_OK;
            }
        }
    }
    return sdperr("parameter format: %s", param);
}

// "50" gives 50 with integer 1, and "60000/1001" gives 60000 with 0. "30/1", "0" and "60000/1001x"
// are rejected.
int read_exactframerate(const char* param, uint32_t& numerator, uint32_t& is_integer) {
    const char* value = after_prefix(param, "exactframerate=");
    if (!value || !(*value >= '0' && *value <= '9'))
        return sdperr("parameter format: %s", param);
    const char* end = nullptr;
    uint64_t n = 0;
    uint64_t denominator = 0;
    const bool n_read = read_decimal(value, UINT32_MAX, n, &end);
    const bool ratio = *end == '/';
    if (ratio) {
        const char* d = end + 1;
        if (!(*d >= '0' && *d <= '9'))
            return sdperr("parameter format: %s", param);
        if (!read_decimal(d, UINT32_MAX, denominator, &end))
            denominator = 0;
    }
    if (!rest_is_blank(end))
        return sdperr("parameter format: %s", param);
    // ST 2110-20 7.2: a positive integer, or a ratio with the denominator 1001.
    if (!n_read || n == 0 || (ratio && denominator != 1001))
        return sdperr("bad format param value: %s", param);
    numerator = static_cast<uint32_t>(n);
    is_integer = ratio ? 0 : 1;
    return SDP_STATUS_OK;
}

// Range-checked as a 16-bit number first, then limited to the two sizes.
int read_maxudp(const char* param, uint16_t& maxudp) {
    uint64_t value = 0;
    const int status =
        read_number(param, "MAXUDP=", 0, UINT16_MAX, value, "MAXUDP can be: 1460, 8960");
    if (status != SDP_STATUS_OK)
        return status;
    // ST 2110-10 6.3: the standard UDP size limit, or the extended one.
    if (value != 1460 && value != 8960)
        return sdperr("MAXUDP can be: 1460, 8960");
    maxudp = static_cast<uint16_t>(value);
    return SDP_STATUS_OK;
}

int read_tsmode(const char* param, uint32_t& tsmode) {
    static const fmtp_keyword modes[] = {{"NEW", SMPTE_2110_TSMODE_NEW},
                                         {"SAMP", SMPTE_2110_TSMODE_SAMP},
                                         {"PRES", SMPTE_2110_TSMODE_PRES}};
    return read_keyword(param, "TSMODE=", modes, tsmode, "TSMODE can be: NEW, SAMP, PRES");
}

double frame_rate_of(double value) {
    if (value == std::trunc(value))
        return value;
    const double family = std::round(value * 1.001) * 1000 / 1001;
    // 23.98 is 0.004 above 24000/1001, the largest gap of the two-decimal spellings.
    return std::fabs(family - value) < 0.005 ? family : value;
}

} // namespace kestavox::sdp

using namespace kestavox::sdp;

// The text is copied because strtok_r writes into it. Each ';' piece, with leading blanks removed,
// goes to the first row whose name it starts with case-insensitively, so a row whose name prefixes
// another row's must come after that row. Unmatched pieces go to unknown, or fail when it is null.
// Each row counts its uses up to max_count, and after the loop every required row must have been
// seen.
extern "C" int sdp_parse_fmtp_params(void* record, const char* text, sdp_fmtp_param* params,
                                     uint64_t param_count, sdp_fmtp_param_parser unknown) {
    char* copy = strdup(text ? text : "");
    if (!copy)
        return sdperr("memory allocation");
    int status = SDP_STATUS_OK;
    char* save = nullptr;
    for (char* piece = strtok_r(copy, ";", &save); piece; piece = strtok_r(nullptr, ";", &save)) {
        while (*piece == ' ' || *piece == '\t')
            ++piece;
        // strtok_r already skips empty pieces between separators, so this ends the list only at a
        // piece made of blanks.
        if (*piece == '\0')
            break; // an empty parameter ends the list
        sdp_fmtp_param* row = nullptr;
        for (uint64_t i = 0; i < param_count && !row; ++i) {
            if (strncasecmp(piece, params[i].name, strlen(params[i].name)) == 0)
                row = &params[i];
        }
        if (!row) {
            status = unknown ? unknown(piece, record) : sdperr("unknown attribute: %s", piece);
            if (status != SDP_STATUS_OK)
                break;
            continue;
        }
        if (row->count == row->max_count) {
            status =
                sdperr("multiple attribute signaling: %s (%u allowed)", row->name, row->max_count);
            break;
        }
        if (row->parse(piece, record) != SDP_STATUS_OK) {
            status = sdperr("failed to parse parameter %s", row->name);
            break;
        }
        ++row->count;
    }
    free(copy);
    if (status != SDP_STATUS_OK)
        return status;
    for (uint64_t i = 0; i < param_count; ++i) {
        if (params[i].required && params[i].count == 0)
            return sdperr("missing required parameter: %s", params[i].name);
    }
    return SDP_STATUS_OK;
}
