/*
 * Checks how the ST 2110 and ST 2022 modules validate and store a=fmtp and a=rtpmap parameters.
 * Each description is built as text from the helpers, parsed by parse_sdp, and judged by its exit
 * status and by a substring of what the parser printed to stderr. The parameterised cases start
 * from the valid k_video_fmtp list and change one piece at a time. Each case runs twice, once with
 * LF and once with CRLF line ends. The record tests cast the stored fmtp or rtpmap values to their
 * module structs and compare the fields the parser filled in.
 */
#include "sdp/sdp_test_util.h"

#include <string>

namespace {

using kestavox::test::crlf;
using kestavox::test::k_video_fmtp;
using kestavox::test::one_block;
using kestavox::test::parse_sdp;
using kestavox::test::video_sdp;

// k_video_fmtp with `from` replaced by `to`.
std::string with(const std::string& from, const std::string& to) {
    // Only the first occurrence of `from` is replaced; for example, with("4:2:2", "4:1:1") changes
    // just the sampling value.
    std::string f = k_video_fmtp;
    const size_t at = f.find(from);
    // A `from` that is not in the list is reported under its own text, so a stale case shows which
    // substitution failed.
    EXPECT_NE(at, std::string::npos) << from;
    return f.replace(at, from.size(), to);
}

// Returns the stored parameters of the first media block's a=fmtp, or null when that block has no
// fmtp attribute; the cast assumes the block is ST 2110-20 or -22 video.
const smpte2110_20_attr_fmtp_params* video_params(const kestavox::test::ParsedSdp& p) {
    const sdp_attr* fmtp = sdp_media_attr_get(p.media(0), SDP_ATTR_FMTP);
    return fmtp ? static_cast<const smpte2110_20_attr_fmtp_params*>(fmtp->value.fmtp.params.value)
                : nullptr;
}

// One parameterised case. `status` is the exit value sdp_session_parse must return, and `message`
// must occur somewhere in the captured stderr. An empty `message` matches any output, because
// find("") returns 0.
struct FmtpCase {
    const char* name;
    std::string sdp;
    int status;
    const char* message;
};
// Test output names the case, not its bytes.
void PrintTo(const FmtpCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

// No fixture state; each case builds and parses its own text.
class SmpteFmtp : public testing::TestWithParam<FmtpCase> {};

TEST_P(SmpteFmtp, StatusAndMessage) {
    const FmtpCase& c = GetParam();
    // Both line-end forms must give the same status and message; for example, "a=ptime:1\n"
    // becomes "a=ptime:1\r\n".
    for (const std::string& text : {c.sdp, crlf(c.sdp)}) {
        auto p = parse_sdp(text, smpte2110);
        // The captured diagnostics go with each failure, so a wrong status shows what the parser
        // actually reported.
        EXPECT_EQ(p.status, c.status) << p.messages;
        EXPECT_NE(p.messages.find(c.message), std::string::npos) << p.messages;
    }
}

// Payload type 100 is mapped to smpte291 below, so an m=video block built from this line is parsed
// as ST 2110-40 ancillary data.
const std::string k_anc_block = "m=video 5000 RTP/AVP 100";
std::string anc_sdp(const std::string& fmtp) {
    return one_block(k_anc_block, "a=rtpmap:100 smpte291/90000\na=fmtp:100 " + fmtp + "\n");
}
// By default the block gets an a=ptime:1 line. A test can pass `more` to replace it, for example
// with an a=fmtp line instead.
std::string audio_sdp(const std::string& rtpmap, const std::string& more = "a=ptime:1\n") {
    return one_block("m=audio 5000 RTP/AVP 97", "a=rtpmap:97 " + rtpmap + "\n" + more);
}

// The name generator uses FmtpCase::name as the gtest suffix, so every name must be a unique
// identifier. Statuses 0, 3 and 5 are the values that sdp_session_parse returns for these texts.
INSTANTIATE_TEST_SUITE_P(
    Parameters, SmpteFmtp,
    testing::Values(
        FmtpCase{"AllRequiredWithTrailingSeparator", video_sdp(k_video_fmtp + "; "), 0, ""},
        FmtpCase{"MissingSsn", video_sdp(with("; SSN=ST2110-20:2017", "")), 5,
                 "missing required parameter: ssn"},
        FmtpCase{"UpperCaseWidth", video_sdp(with("width=", "WIDTH=")), 0, ""},
        FmtpCase{"LiteralIsCaseSensitive", video_sdp(with("sampling=", "Sampling=")), 5,
                 "parameter format: 'Sampling=YCbCr-4:2:2'"},
        FmtpCase{"EmptyParameterEndsTheList",
                 video_sdp(with("width=1920; height=1080; exactframerate=50; depth=10",
                                "width=1920; depth=10; ; height=1080; exactframerate=50")),
                 5, "missing required parameter: height"},
        FmtpCase{"SecondWidth", video_sdp(k_video_fmtp + "; width=1280"), 5,
                 "multiple attribute signaling: width (1 allowed)"},
        FmtpCase{"Sampling411", video_sdp(with("4:2:2", "4:1:1")), 5, "parameter format: '"},
        FmtpCase{"DepthWithTrailingBlank", video_sdp(with("depth=10", "depth=10 ")), 5,
                 "supported depth: 8, 10, 12, 16, 16f"},
        FmtpCase{"Depth9", video_sdp(with("depth=10", "depth=9")), 5, "supported depth"},
        FmtpCase{"WidthZero", video_sdp(with("width=1920", "width=0")), 5,
                 "width is in the range of: [1, 32767]"},
        FmtpCase{"WidthOverflow", video_sdp(with("width=1920", "width=18446744073709551617")), 5,
                 "width is in the range of: [1, 32767]"},
        FmtpCase{"HeightTooLarge", video_sdp(with("height=1080", "height=32768")), 5,
                 "height is in the range of: [1, 32767]"},
        FmtpCase{"RateOverOne", video_sdp(with("exactframerate=50", "exactframerate=25/1")), 5,
                 "bad format param value: exactframerate=25/1"},
        FmtpCase{"RateNegative", video_sdp(with("exactframerate=50", "exactframerate=-50")), 5,
                 "parameter format: exactframerate=-50"},
        FmtpCase{"RateZero", video_sdp(with("exactframerate=50", "exactframerate=0")), 5,
                 "bad format param value"},
        FmtpCase{"MaxUdp1500", video_sdp(k_video_fmtp + "; MAXUDP=1500"), 5,
                 "MAXUDP can be: 1460, 8960"},
        FmtpCase{"CmaxAboveSixteenBits", video_sdp(k_video_fmtp + "; CMAX=65536"), 5,
                 "value out of range: CMAX=65536"},
        FmtpCase{"TroffAboveInt", video_sdp(k_video_fmtp + "; TROFF=2147483648"), 5,
                 "value out of range"},
        FmtpCase{"PixelAspectZero", video_sdp(k_video_fmtp + "; PAR=0:1"), 5,
                 "parameter format: PAR=0:1"},
        FmtpCase{"OverlongColorimetry",
                 video_sdp(with("colorimetry=BT709", "colorimetry=" + std::string(300, 'B'))), 5,
                 "colorimetry can be:"},
        FmtpCase{"OverlongTcs", video_sdp(k_video_fmtp + "; TCS=" + std::string(300, 'S')), 5,
                 "TCS can be:"},
        FmtpCase{"TpTrailingText", video_sdp(with("TP=2110TPN", "TP=2110TPN x")), 5,
                 "TP can be: 2110TPN, 2110TPNL, 2110TPW"},
        FmtpCase{"AlphaNeeds2021", video_sdp(with("colorimetry=BT709", "colorimetry=ALPHA")), 5,
                 "ST2110-20:2021 must be signaled only ifthe colorimetry value is ALPHA"},
        FmtpCase{"AlphaWith2021",
                 video_sdp(with("colorimetry=BT709; PM=2110BPM; SSN=ST2110-20:2017",
                                "colorimetry=ALPHA; PM=2110BPM; SSN=ST2110-20:2021")),
                 0, ""},
        FmtpCase{"AlphaWithPublished2022",
                 video_sdp(with("colorimetry=BT709; PM=2110BPM; SSN=ST2110-20:2017",
                                "colorimetry=ALPHA; PM=2110BPM; SSN=ST2110-20:2022")),
                 0, ""},
        FmtpCase{"Bt709With2021", video_sdp(with("2110-20:2017", "2110-20:2021")), 5,
                 "ST2110-20:2021 must be signaled"},
        FmtpCase{"Ssn22On20", video_sdp(with("2110-20:2017", "2110-22:2019")), 5,
                 "ST2110-20: invalid SSN= format parameter"},
        FmtpCase{"SsnUnknownYear", video_sdp(with("2110-20:2017", "2110-20:2099")), 5,
                 "parameter format: SSN=ST2110-20:2099"},
        FmtpCase{"SegmentedWithoutInterlace", video_sdp(k_video_fmtp + "; segmented"), 5,
                 "cannot signal 'segmented' without 'interlace'"},
        FmtpCase{"UnknownParameterOn20", video_sdp(k_video_fmtp + "; foo=bar"), 5,
                 "unknown attribute: foo=bar"},
        FmtpCase{"FmtpBeforeRtpmap",
                 one_block("m=video 5000 RTP/AVP 96",
                           "a=fmtp:96 " + k_video_fmtp + "\na=rtpmap:96 raw/90000\n"),
                 5, "Media sub type unknown when parsing fmtp attributes"},
        FmtpCase{"VideoWithoutFmtp",
                 one_block("m=video 5000 RTP/AVP 96", "a=rtpmap:96 raw/90000\n"), 5,
                 "   (04) fmtp"},
        FmtpCase{"H264IsNotSt2110",
                 one_block("m=video 5000 RTP/AVP 96", "a=rtpmap:96 H264/90000\n"), 3, ""},
        FmtpCase{"FramerateAgrees",
                 video_sdp(with("exactframerate=50", "exactframerate=30000/1001"),
                           "a=framerate:29.97\n"),
                 0, ""},
        FmtpCase{"Framerate2398Agrees",
                 video_sdp(with("exactframerate=50", "exactframerate=24000/1001"),
                           "a=framerate:23.98\n"),
                 0, ""},
        FmtpCase{"FramerateDisagrees", video_sdp(k_video_fmtp, "a=framerate:25\n"), 5,
                 "inconsistent a=framerate and a=fmtp exactframerate= parameter"},
        FmtpCase{"MixedRawAndAncillary",
                 one_block("m=video 5000 RTP/AVP 96 100",
                           "a=rtpmap:96 raw/90000\na=fmtp:96 " + k_video_fmtp +
                               "\na=rtpmap:100 smpte291/90000\na=fmtp:100 TROFF=10; "
                               "SSN=ST2110-40:2018; exactframerate=50\n"),
                 5, "media formats 96 and 100 carry different kinds of essence"},
        FmtpCase{"AncOnlyTm", anc_sdp("TM=CTM"), 5,
                 "ST2110-40: if TM= is signaled SSN value must be ST2110-40:2021"},
        FmtpCase{"AncSsnWithoutRate", anc_sdp("SSN=ST2110-40:2021"), 5,
                 "ST2110-40: exactframerate= is required"},
        FmtpCase{"AncTroffWithoutSsn", anc_sdp("TROFF=10"), 5, "ST2110-40: SSN= is required"},
        FmtpCase{"AncSsnOfVideo", anc_sdp("SSN=ST2110-20:2017"), 5,
                 "ST2110-40: invalid SSN= format parameter"},
        FmtpCase{"AncDidAboveAByte", anc_sdp("DID_SDID={0x161,0x02}"), 5,
                 "parameter format: 'DID_SDID={0x161,0x02}'"},
        FmtpCase{"AncOverlongTm",
                 anc_sdp("SSN=ST2110-40:2021; exactframerate=50; TM=" + std::string(40, 'L')), 5,
                 "TM can be: LLTM, CTM"},
        FmtpCase{"AncEmptyFmtp",
                 one_block(k_anc_block, "a=rtpmap:100 smpte291/90000\na=fmtp:100\n"), 0, ""},
        FmtpCase{"AudioBitDepth20", audio_sdp("L20/48000/2"), 3, ""},
        FmtpCase{"AudioL240", audio_sdp("L240/48000/2"), 5,
                 "invalid bit-depth 'L240': expected L<int>"},
        FmtpCase{"AudioNoChannels", audio_sdp("L24/48000/0"), 5, "invalid num-channels: 0"},
        FmtpCase{"AudioBadChannels", audio_sdp("L24/48000/two"), 5,
                 "invalid num-channels 'two': expected <int>"},
        FmtpCase{"AudioOverlongChannelOrder",
                 audio_sdp("L24/48000/2",
                           "a=fmtp:97 channel-order=SMPTE2110.(" + std::string(300, 'M') + ")\n"),
                 5, "channel-order is longer than 255 characters"}),
    [](const testing::TestParamInfo<FmtpCase>& info) { return std::string(info.param.name); });

// Fills in every optional ST 2110-20 parameter and checks the stored value of each. TSDELAY is
// 18446744073709551615, the largest 64-bit value, and must arrive as UINT64_MAX without wrapping.
TEST(SmpteFmtpRecords, VideoParametersAreStored) {
    auto p = parse_sdp(video_sdp(with("exactframerate=50", "exactframerate=60000/1001") +
                                 "; interlace; segmented; MAXUDP=8960; TROFF=37; CMAX=16; "
                                 "TSMODE=SAMP; TSDELAY=18446744073709551615; PAR=12:11; "
                                 "RANGE=FULL; TCS=PQ"));
    // ASSERT stops here, because the field checks below would read a record that was never filled
    // in.
    ASSERT_EQ(p.status, 0) << p.messages;
    const auto* v = video_params(p);
    ASSERT_NE(v, nullptr);
    // raw/90000 is what selects sub type 20, so the cast in video_params matches this record.
    EXPECT_EQ(p.media(0)->fmt.sub_type, SMPTE2110_SUB_TYPE_20);
    EXPECT_EQ(v->sampling, SMPTE_2110_SAMPLING_YCBCR_422);
    EXPECT_EQ(v->depth, SMPTE_2110_DEPTH_10);
    EXPECT_EQ(v->width, 1920);
    EXPECT_EQ(v->height, 1080);
    // For 60000/1001 only the numerator is kept in `exactframerate`, and exactframerate_is_integer
    // is 0; an integer rate such as 50 would set it.
    EXPECT_EQ(v->exactframerate, 60000u);
    EXPECT_EQ(v->exactframerate_is_integer, 0u);
    EXPECT_EQ(v->pm, SMPTE_2110_PM_BPM);
    EXPECT_EQ(v->tp, SMPTE_2110_TP_TPN);
    // With both `interlace` and `segmented` given, the single `signal` field holds SEGMENTED.
    EXPECT_EQ(v->signal, SMPTE_2110_SIGNAL_SEGMENTED);
    EXPECT_EQ(v->maxudp, 8960);
    EXPECT_EQ(v->troff, 37u);
    EXPECT_EQ(v->cmax, 16);
    EXPECT_EQ(v->tsmode, SMPTE_2110_TSMODE_SAMP);
    EXPECT_EQ(v->tsdelay, UINT64_MAX);
    EXPECT_EQ(v->par_width, 12u);
    EXPECT_EQ(v->par_height, 11u);
    EXPECT_EQ(v->range, SMPTE_2110_RANGE_FULL);
    EXPECT_EQ(v->tcs, SMPTE_2110_TCS_PQ);
}

// Table-driven check of keyword-to-enum mapping. Each row swaps one value in k_video_fmtp and
// names the uint32_t member, through a pointer to member, that must then hold the given number.
// The last row shows that a double-quoted SSN value is accepted and stored like the unquoted one.
TEST(SmpteFmtpRecords, KeywordTables) {
    struct Row {
        std::string from, to;
        uint32_t smpte2110_20_attr_fmtp_params::*field;
        uint32_t value;
    };
    const Row rows[] = {
        {"YCbCr-4:2:2", "CLYCbCr-4:2:0", &smpte2110_20_attr_fmtp_params::sampling, 5},
        {"YCbCr-4:2:2", "ICtCp-4:4:4", &smpte2110_20_attr_fmtp_params::sampling, 6},
        {"YCbCr-4:2:2", "RGB", &smpte2110_20_attr_fmtp_params::sampling, 9},
        {"depth=10", "depth=16f", &smpte2110_20_attr_fmtp_params::depth, 4},
        {"depth=10", "depth=8", &smpte2110_20_attr_fmtp_params::depth, 0},
        {"BT709", "ST2065-1", &smpte2110_20_attr_fmtp_params::colorimetry, 5},
        {"BT709", "ST2065_3", &smpte2110_20_attr_fmtp_params::colorimetry, 6},
        {"2110TPN", "2110TPW", &smpte2110_20_attr_fmtp_params::tp, 3},
        {"2110BPM", "2110GPM", &smpte2110_20_attr_fmtp_params::pm, 1},
        {"SSN=ST2110-20:2017", "SSN=\"ST2110-20:2017\"", &smpte2110_20_attr_fmtp_params::ssn, 1},
    };
    for (const Row& row : rows) {
        auto p = parse_sdp(video_sdp(with(row.from, row.to)));
        // The replaced text is printed with the diagnostics, so a failing row is identified by its
        // keyword.
        ASSERT_EQ(p.status, 0) << row.to << p.messages;
        EXPECT_EQ(video_params(p)->*row.field, row.value) << row.to;
    }
}

// A jxsv rtpmap selects ST 2110-22. There, parameters the module does not know are kept in
// `unrecognized` in order of appearance, not rejected.
TEST(SmpteFmtpRecords, St2110_22KeepsUnknownParameters) {
    auto p = parse_sdp(one_block("m=video 5000 RTP/AVP 112",
                                 "a=rtpmap:112 jxsv/90000\na=fmtp:112 foo=bar; baz; empty=; "
                                 "width=1920; height=1080; TP=2110TPN\n"));
    ASSERT_EQ(p.status, 0) << p.messages;
    EXPECT_EQ(p.media(0)->fmt.sub_type, SMPTE2110_SUB_TYPE_22);
    const auto* v = video_params(p);
    ASSERT_NE(v->unrecognized, nullptr);
    // foo=bar, baz and empty= are three entries. width, height and TP are known and not stored in
    // the vector.
    ASSERT_EQ(vec_size(v->unrecognized), 3u);
    const auto* kv = static_cast<sdp_fmtp_key_value*>(vec_at(v->unrecognized, 0));
    EXPECT_STREQ(kv->key, "foo");
    EXPECT_STREQ(kv->value, "bar");
    kv = static_cast<sdp_fmtp_key_value*>(vec_at(v->unrecognized, 1));
    EXPECT_STREQ(kv->key, "baz");
    // A parameter without '=' stores a null value, while "empty=" at index 2 stores an empty
    // string, so the two forms can be told apart.
    EXPECT_EQ(kv->value, nullptr);
    kv = static_cast<sdp_fmtp_key_value*>(vec_at(v->unrecognized, 2));
    EXPECT_STREQ(kv->value, "");
    // No SSN= was given, and none is required for this sub type.
    EXPECT_EQ(v->ssn, SMPTE_2110_SSN_NONE);

    // An MPA/90000 rtpmap with only width, height and TP parses with status 0.
    auto mpa =
        parse_sdp(one_block("m=video 5000 RTP/AVP 112",
                            "a=rtpmap:112 MPA/90000\na=fmtp:112 width=1; height=1; TP=2110TPN\n"));
    EXPECT_EQ(mpa.status, 0) << mpa.messages;
}

// Two DID_SDID entries must be stored as a singly linked list in the order written. The head holds
// the first pair and the tail the second.
TEST(SmpteFmtpRecords, AncillaryDidSdidKeepTheirOrder) {
    auto p = parse_sdp(anc_sdp("DID_SDID={0x61,0x02}; DID_SDID={0x41,0x05}; VPID_Code=133; "
                               "SSN=ST2110-40:2023; exactframerate=50; TM=CTM"));
    ASSERT_EQ(p.status, 0) << p.messages;
    // The smpte291 rtpmap turns the m=video block into an ANC media type.
    EXPECT_EQ(p.media(0)->type, SDP_MEDIA_TYPE_ANC);
    const auto* a = static_cast<const smpte2110_40_attr_fmtp_params*>(
        sdp_media_attr_get(p.media(0), SDP_ATTR_FMTP)->value.fmtp.params.value);
    ASSERT_NE(a->did_sdid_head, nullptr);
    EXPECT_EQ(a->did_sdid_head->did, 0x61);
    EXPECT_EQ(a->did_sdid_head->sdid, 0x02);
    EXPECT_EQ(a->did_sdid_head->next->did, 0x41);
    // With two entries, the head's next is the tail, so appending went to the end of the list.
    EXPECT_EQ(a->did_sdid_head->next, a->did_sdid_tail);
    EXPECT_EQ(a->vpid_code, 133u);
    // vpid_code_present separates an explicit VPID_Code from a zero default.
    EXPECT_EQ(a->vpid_code_present, 1u);
    // An SSN of ST2110-40:2023 is stored as the ST2110-40:2021 value.
    EXPECT_EQ(a->ssn, SMPTE_2110_SSN_40_2021);
    EXPECT_EQ(a->tm, SMPTE_2110_TM_CTM);
}

// The rtpmap encoding picks the audio sub type: L24 gives 30 and AM824 gives 31. The channel count
// is stored as an integer inside the pointer field encoding_parameters.value.
TEST(SmpteFmtpRecords, AudioEncodings) {
    struct Row {
        const char* rtpmap;
        uint32_t sub_type;
        uintptr_t channels;
    };
    for (const Row& row :
         {Row{"L24/48000/2", SMPTE2110_SUB_TYPE_30, 2}, Row{"L24/48000", SMPTE2110_SUB_TYPE_30, 1},
          Row{"AM824/48000/8", SMPTE2110_SUB_TYPE_31, 8}}) {
        auto p = parse_sdp(audio_sdp(row.rtpmap));
        ASSERT_EQ(p.status, 0) << p.messages;
        EXPECT_EQ(p.media(0)->fmt.sub_type, row.sub_type);
        const sdp_attr* r = sdp_media_attr_get(p.media(0), SDP_ATTR_RTPMAP);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(r->value.rtpmap.encoding_parameters.value),
                  row.channels);
        // Only for sub type 30 does encoding_name.value hold the bit depth as an integer; L24
        // gives 24.
        if (row.sub_type == SMPTE2110_SUB_TYPE_30) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(r->value.rtpmap.encoding_name.value), 24u);
        }
    }
}

// Runs the ST 2022-6 module over three blocks, one valid and two invalid, and then the ST 2110
// module over a 2022-6 block.
TEST(Smpte2022Fmtp, TransmitterProfilesAndOrder) {
    const std::string m = "m=video 5000 RTP/AVP 98";
    auto ok = parse_sdp(one_block(m, "a=rtpmap:98 SMPTE2022-6/27000000\na=fmtp:98 TP=2110TPNL; "
                                     "TROFF=10\n"),
                        smpte2022);
    ASSERT_EQ(ok.status, 0) << ok.messages;
    EXPECT_EQ(ok.media(0)->fmt.sub_type, SMPTE2022_SUB_TYPE_6_PARAMS);
    const auto* rec = static_cast<const smpte2022_6_attr_fmtp_params*>(
        sdp_media_attr_get(ok.media(0), SDP_ATTR_FMTP)->value.fmtp.params.value);
    EXPECT_EQ(rec->tp, SMPTE_2110_TP_TPNL);
    EXPECT_EQ(rec->troff, 10u);

    auto tpn = parse_sdp(one_block(m, "a=rtpmap:98 SMPTE2022-6/27000000\na=fmtp:98 TP=2110TPN\n"),
                         smpte2022);
    // TP=2110TPN is accepted by ST 2110-20, but this module allows only TPNL and TPW. It prints
    // both the allowed list and a summary line.
    EXPECT_EQ(tpn.status, 5);
    EXPECT_NE(tpn.messages.find("TP can be: 2110TPNL, 2110TPW"), std::string::npos);
    EXPECT_NE(tpn.messages.find("failed to parse TP= parameter"), std::string::npos);

    // With no a=rtpmap at all, the fmtp line has no encoding to attach to and is rejected.
    auto early = parse_sdp(one_block(m, "a=fmtp:98 TP=2110TPNL\n"), smpte2022);
    EXPECT_EQ(early.status, 5);
    EXPECT_NE(early.messages.find("a=rtpmap must appear before a=fmtp in the SDP"),
              std::string::npos);

    // The ST 2110 module declines ST 2022-6, so the block is left to another module.
    auto by2110 = parse_sdp(one_block(m, "a=rtpmap:98 SMPTE2022-6/27000000\n"), smpte2110);
    // The block is declined, not reported as an error.
    EXPECT_EQ(by2110.status, SDP_STATUS_NOT_APPLICABLE);
}

} // namespace
