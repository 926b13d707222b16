#pragma once

// Helpers shared by the SDP parser's sources; not exported.

#include <kestavox_sdp.h>

#include <cstdint>

namespace kestavox::sdp {

// Reads the unsigned decimal number at `text` (digits only, no sign or blanks) into `out`.
// False when there is no digit or the value exceeds `max`; `end` (when given) receives the
// first character after the digits either way.
bool read_decimal(const char* text, uint64_t max, uint64_t& out, const char** end = nullptr);

// read_decimal over the whole text: only blanks may follow the digits.
bool whole_decimal(const char* text, uint64_t max, uint64_t& out);

// Reads a finite decimal number (strtod syntax, no nan or inf) at `text`; `end` as above.
bool read_finite(const char* text, double& out, const char** end);

bool is_blank(char c);
const char* skip_blanks(const char* text);
// True when only blanks remain.
bool rest_is_blank(const char* text);

// Copies an address of at most SDP_ADDRESS_SIZE - 1 characters; false when it is longer.
bool copy_address(char (&dst)[SDP_ADDRESS_SIZE], const char* src);

// Codes of the nettype and addrtype tokens of c= lines and source filters.
uint32_t nettype_of(const char* token);
uint32_t addrtype_of(const char* token);

// Cuts the next token out of `*cursor`: leading spaces are skipped, the token ends at any
// character of `delims` (overwritten with NUL; `ended_by` receives it, or NUL at the end of the
// text). Null when no token remains.
char* next_token(char** cursor, const char* delims, char* ended_by = nullptr);

// Parses the attribute line text after "a=" of a media block and appends the attribute at
// `*tail`, the link after the media's last attribute, which it moves on. SDP_STATUS_NOT_HANDLED
// when the module declines the attribute: the block ends there.
int parse_media_attribute(sdp_media* media, sdp_attr**& tail, const sdp_module* module, char* text);
// Parses a session-level attribute line text after "a="; only a=group is kept, appended at
// `*tail` as above.
int parse_session_attribute(sdp_attr**& tail, char* text);
// Unlinks and frees a group attribute; its medias leave the group and lose their mid. `link`
// is the link that points at it (found from the session's list when null).
void remove_group_attr(sdp_session* session, sdp_attr* group, sdp_attr** link = nullptr);

// Releases a list of attributes with everything they own.
void free_attr_list(sdp_attr* list);
void free_attr(sdp_attr* attr);

// Bit set of the required-attribute mask, printed one line per missing attribute.
void print_missing_attributes(int missing);

} // namespace kestavox::sdp
