/*
 * Pins the sizes and some field offsets of the parser's C records to fixed LP64 numbers. Each row
 * pairs a measured sizeof or offsetof with the number it must keep, and one loop checks every row.
 * Any change to a public struct's layout therefore fails here, and the failure names the record.
 */
#include <kestavox_sdp.h>

#include <gtest/gtest.h>

#include <cstddef>

namespace {

// The parser's records are part of the C interface: their layouts on LP64 must not drift.
TEST(SdpRecords, SizesAndOffsetsAreFixed) {
    // One row per check: a label for the failure message, the value the compiler measured, and the
    // value the layout must keep.
    struct Row {
        const char* name;
        size_t actual, expected;
    };
    // To pin another record or field, add a row; for example, a new offset check needs only its
    // offsetof expression and the expected byte count.
    const Row rows[] = {
        {"sdp_text_cursor", sizeof(sdp_text_cursor), 16},
        {"sdp_stream", sizeof(sdp_stream), 16},
        {"sdp_field", sizeof(sdp_field), 16},
        {"sdp_connection_information", sizeof(sdp_connection_information), 272},
        {"sdp_connection_information.ttl", offsetof(sdp_connection_information, ttl), 264},
        {"sdp_bandwidth", sizeof(sdp_bandwidth), 8},
        {"sdp_media_fmt", sizeof(sdp_media_fmt), 16},
        {"sdp_attr_source_filter", sizeof(sdp_attr_source_filter), 544},
        {"sdp_attr", sizeof(sdp_attr), 560},
        {"sdp_attr.value", offsetof(sdp_attr, value), 8},
        {"sdp_media", sizeof(sdp_media), 392},
        {"sdp_media.ci", offsetof(sdp_media, ci), 32},
        {"sdp_media.attributes", offsetof(sdp_media, attributes), 352},
        {"sdp_media.group", offsetof(sdp_media, group), 376},
        {"sdp_session", sizeof(sdp_session), 360},
        {"sdp_session.media", offsetof(sdp_session, media), 352},
        {"sdp_module", sizeof(sdp_module), 40},
        {"sdp_fmtp_param", sizeof(sdp_fmtp_param), 32},
        {"smpte2110_20_attr_fmtp_params", sizeof(smpte2110_20_attr_fmtp_params), 88},
        {"smpte2110_20.width", offsetof(smpte2110_20_attr_fmtp_params, width), 24},
        {"smpte2110_20.cmax", offsetof(smpte2110_20_attr_fmtp_params, cmax), 76},
        {"smpte2110_30_attr_fmtp_params", sizeof(smpte2110_30_attr_fmtp_params), 272},
        {"smpte2110_40_attr_fmtp_params", sizeof(smpte2110_40_attr_fmtp_params), 64},
        {"smpte2110_40.did_sdid_head", offsetof(smpte2110_40_attr_fmtp_params, did_sdid_head), 40},
        {"smpte2022_6_attr_fmtp_params", sizeof(smpte2022_6_attr_fmtp_params), 8},
        {"vec", sizeof(vec), 24},
    };
    // EXPECT rather than ASSERT, so one run reports every drifted record, not just the first.
    for (const Row& row : rows)
        EXPECT_EQ(row.actual, row.expected) << row.name;
}

} // namespace
