#pragma once

// Pieces of the ST 2110 format module shared between its sources; not exported.

#include <kestavox_sdp.h>

namespace kestavox::sdp {

// Builds the ST 2110-20 (or, with `st2110_22`, ST 2110-22) parameter record of an a=fmtp line
// into `field`. A failure after the record was stored leaves it in the field.
int parse_video_fmtp(sdp_field* field, const char* text, bool st2110_22);

} // namespace kestavox::sdp
