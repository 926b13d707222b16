/*
 * Tests the C parsing layer piece by piece: line reading from text and files, the checked number
 * and field parsers, lookups over the parsed media and attribute lists, required-attribute
 * validation, attribute names, and the logging switch. The `captured` helper turns logging on,
 * runs one parser callback and returns what it wrote to stderr, so a case can check the stored
 * value, the status and the diagnostic together. Parsers that fail are expected to leave the
 * output untouched or partly written, and each parameterised case states which.
 */
#include "sdp/sdp_test_util.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

using kestavox::test::parse_sdp;

// Clears the variable that the logging test sets to silence output, then calls sdp_set_logging
// again, so diagnostics reach stderr whatever test ran before. The status goes back through the
// reference, and the captured text is the return value.
std::string captured(int (*fn)(void*, const char*), void* out, const char* text, int& status) {
    unsetenv("SDP_PARSER_DISABLE_LOGGING");
    sdp_set_logging();
    testing::internal::CaptureStderr();
    status = fn(out, text);
    return testing::internal::GetCapturedStderr();
}

// A CRLF line comes back with both end bytes, so the length is 5. The unterminated last line has
// length 3, and every later read returns -1. A null capacity pointer also gives -1.
TEST(SdpStream, TextLinesKeepTheirLineFeedAndTheLastMayLackOne) {
    const char text[] = "v=0\r\ns=x";
    sdp_stream* s = sdp_stream_open(SDP_STREAM_TYPE_CHAR, text);
    ASSERT_NE(s, nullptr);
    char* line = nullptr;
    size_t cap = 0;
    EXPECT_EQ(sdp_stream_getline(&line, &cap, s), 5);
    EXPECT_STREQ(line, "v=0\r\n");
    EXPECT_EQ(sdp_stream_getline(&line, &cap, s), 3);
    EXPECT_STREQ(line, "s=x");
    EXPECT_EQ(sdp_stream_getline(&line, &cap, s), -1);
    EXPECT_EQ(sdp_stream_getline(&line, nullptr, s), -1);
    free(line);
    EXPECT_EQ(sdp_stream_close(s), 0);

    // Empty text yields no line at all, and opening it still succeeds. Stream type 2 and a missing
    // file path are both refused with null.
    sdp_stream* empty = sdp_stream_open(SDP_STREAM_TYPE_CHAR, "");
    line = nullptr;
    EXPECT_EQ(sdp_stream_getline(&line, &cap, empty), -1);
    EXPECT_EQ(sdp_stream_close(empty), 0);
    EXPECT_EQ(sdp_stream_open(2, "x"), nullptr);
    EXPECT_EQ(sdp_stream_open(SDP_STREAM_TYPE_FILE, "/nonexistent/sdp"), nullptr);
}

TEST(SdpStream, ParsesAFile) {
    // mkstemp replaces the six X's in place, so `path` then names the file that parse_sdp opens
    // and unlink removes.
    char path[] = "/tmp/kvox_sdp_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "v=0\ns=file\nt=0 0\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    sdp_session* s = sdp_parser_init(SDP_STREAM_TYPE_FILE, path);
    ASSERT_NE(s, nullptr);
    // A null profile means the parse checks only the generic grammar.
    EXPECT_EQ(sdp_session_parse(s, nullptr), SDP_STATUS_OK);
    EXPECT_STREQ(s->name, "file");
    sdp_parser_uninit(s);
    unlink(path);
}

// One parse_int case. The expected value is 7, the sentinel that out starts at, whenever the
// parser must leave the output alone.
struct IntCase {
    const char* text;
    int status;
    uint32_t value; // stored value when a number was read
    const char* message;
};
// Test output names the case, not its bytes.
void PrintTo(const IntCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class SdpParseInt : public testing::TestWithParam<IntCase> {};

TEST_P(SdpParseInt, StoresCheckedValues) {
    const IntCase& c = GetParam();
    // The 7 sentinel shows whether a failing parse wrote anything. "12x" stores 12 and still
    // fails, while overflow, a sign or null text leave 7.
    uint32_t out = 7;
    int status = 0;
    const std::string msg =
        captured([](void* o, const char* t) { return sdp_parse_int(static_cast<uint32_t*>(o), t); },
                 &out, c.text, status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, c.value);
    // An empty expected message matches any output, because find("") is always 0.
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
}

INSTANTIATE_TEST_SUITE_P(
    Values, SdpParseInt,
    testing::Values(IntCase{"42", 0, 42, ""}, IntCase{"4294967295", 0, 4294967295u, ""},
                    IntCase{"12x", 5, 12, "invalid value '12x'. Integer is expected"},
                    IntCase{nullptr, 5, 7, "SDP parse error - no value specified"},
                    IntCase{"4294967296", 5, 7, "value out of range"},
                    IntCase{"-1", 5, 7, "invalid value '-1'. Integer is expected"},
                    IntCase{"99999999999999999999999", 5, 7, "value out of range"}));

struct RealCase {
    const char* text;
    int status;
    double value;
};
// Test output names the case, not its bytes.
void PrintTo(const RealCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class SdpParseDouble : public testing::TestWithParam<RealCase> {};

TEST_P(SdpParseDouble, AcceptsOnlyFiniteDecimals) {
    const RealCase& c = GetParam();
    // The -7 sentinel, as in the integer test. "1.5ms" stores 1.5 before it fails and "0x10"
    // stores 0, while NaN, infinities, 1e999 and empty text leave -7.
    double d = -7;
    float f = -7;
    int status = 0;
    captured([](void* o, const char* t) { return sdp_parse_double(static_cast<double*>(o), t); },
             &d, c.text, status);
    EXPECT_EQ(status, c.status);
    EXPECT_DOUBLE_EQ(d, c.value);
    // The float parser runs on the same text and must give the same status and the same value
    // narrowed to float, so the shared status variable is overwritten here.
    captured([](void* o, const char* t) { return sdp_parse_float(static_cast<float*>(o), t); }, &f,
             c.text, status);
    EXPECT_EQ(status, c.status);
    EXPECT_FLOAT_EQ(f, static_cast<float>(c.value));
}

INSTANTIATE_TEST_SUITE_P(Values, SdpParseDouble,
                         testing::Values(RealCase{"29.97", 0, 29.97}, RealCase{"-2.5", 0, -2.5},
                                         RealCase{"0.125", 0, 0.125}, RealCase{"1.5ms", 5, 1.5},
                                         RealCase{"nan", 5, -7}, RealCase{"inf", 5, -7},
                                         RealCase{"-infinity", 5, -7}, RealCase{"1e999", 5, -7},
                                         RealCase{"0x10", 5, 0}, RealCase{"", 5, -7}));

// INT64_MIN is accepted and INT64_MAX + 1 fails with status 5. The long-long field parser puts the
// number itself into the pointer-sized value and sets no release function.
TEST(SdpParseLong, ReadsSignedSixtyFourBitValues) {
    int64_t v = 0;
    EXPECT_EQ(sdp_parse_long(&v, "-9223372036854775808"), 0);
    EXPECT_EQ(v, INT64_MIN);
    EXPECT_EQ(sdp_parse_long(&v, "9223372036854775808"), 5);
    sdp_field f{};
    EXPECT_EQ(sdp_parse_long_long(&f, "-3"), 0);
    EXPECT_EQ(reinterpret_cast<intptr_t>(f.value), -3);
    EXPECT_EQ(f.release, nullptr);
}

// Without text the field points at an empty string and has no release function, so freeing it does
// nothing. After "raw" has been freed, value is expected to be null.
TEST(SdpField, DefaultOfNoTextIsTheStaticEmptyText) {
    sdp_field f{};
    EXPECT_EQ(sdp_parse_field_default(&f, nullptr), 0);
    EXPECT_STREQ(static_cast<char*>(f.value), "");
    EXPECT_EQ(f.release, nullptr);
    sdp_free_field(&f); // releases nothing
    EXPECT_EQ(sdp_parse_field_default(&f, "raw"), 0);
    EXPECT_STREQ(static_cast<char*>(f.value), "raw");
    sdp_free_field(&f);
    EXPECT_EQ(f.value, nullptr);
}

// SDP_MEDIA_TYPE_NONE returns the first media of any type. get_next from the first audio skips the
// video and reaches the next audio. id is the zero-based position in the whole list, so the third
// media has id 2.
TEST(SdpLookups, FindMediaAndAttributesByKind) {
    auto p = parse_sdp("v=0\ns=x\nt=0 0\n"
                       "m=audio 1 RTP/AVP 96\na=ptime:1\na=ptime:2\n"
                       "m=video 2 RTP/AVP 96\n"
                       "m=audio 3 RTP/AVP 96\n",
                       no_specific);
    ASSERT_EQ(p.status, 0) << p.messages;
    sdp_media* first = sdp_media_get(p.session.get(), SDP_MEDIA_TYPE_NONE);
    EXPECT_EQ(first->port, 1u);
    EXPECT_EQ(sdp_media_get(p.session.get(), SDP_MEDIA_TYPE_VIDEO)->port, 2u);
    sdp_media* next_audio = sdp_media_get_next(first);
    ASSERT_NE(next_audio, nullptr);
    EXPECT_EQ(next_audio->port, 3u);
    EXPECT_EQ(next_audio->id, 2u);
    EXPECT_EQ(sdp_media_get_next(next_audio), nullptr);
    EXPECT_EQ(sdp_media_get_type(next_audio), SDP_MEDIA_TYPE_AUDIO);
    // Repeated attributes of one kind are chained: get_next moves from ptime 1 to ptime 2 and then
    // to null.
    sdp_attr* ptime = sdp_media_attr_get(first, SDP_ATTR_PTIME);
    ASSERT_NE(ptime, nullptr);
    EXPECT_FLOAT_EQ(ptime->value.ptime, 1.0f);
    EXPECT_FLOAT_EQ(sdp_attr_get_next(ptime)->value.ptime, 2.0f);
    EXPECT_EQ(sdp_attr_get_next(sdp_attr_get_next(ptime)), nullptr);
    EXPECT_EQ(sdp_session_attr_get(p.session.get(), SDP_ATTR_GROUP), nullptr);
    EXPECT_EQ(sdp_media_attr_get(nullptr, SDP_ATTR_PTIME), nullptr);
}

// Formats 96 and 97 are listed, but only 96 has an fmtp line.
TEST(SdpValidate, ReportsTheFormatThatLacksARequiredAttribute) {
    auto p = parse_sdp("v=0\ns=x\nt=0 0\nm=video 1 RTP/AVP 96 97\na=fmtp:96 x=1\n", no_specific);
    ASSERT_EQ(p.status, 0) << p.messages;
    sdp_media* m = p.media(0);
    EXPECT_EQ(sdp_validate_sub_types(m), 0);
    testing::internal::CaptureStderr();
    // The callback gives each format a mask of required attributes. 16 has only bit 4 set, and the
    // message names that bit as "(04) fmtp". It returns 0 when some format lacks one and 1 when
    // nothing is required.
    EXPECT_EQ(sdp_validate_required_attributes(m, [](uint32_t) { return 16; }), 0);
    const std::string msg = testing::internal::GetCapturedStderr();
    EXPECT_NE(msg.find("media format 97 is missing required attributes:"), std::string::npos);
    EXPECT_NE(msg.find("   (04) fmtp"), std::string::npos) << msg;
    EXPECT_EQ(sdp_validate_required_attributes(m, [](uint32_t) { return 0; }), 1);
}

// Number 9 has a name but is reported as not supported, and 10 is past the named kinds.
TEST(SdpAttrNames, NamesEveryKind) {
    EXPECT_STREQ(sdp_get_attr_type_name(SDP_ATTR_SOURCE_FILTER), "source-filter");
    EXPECT_STREQ(sdp_get_attr_type_name(9), "NOT-SUPPORTED");
    EXPECT_STREQ(sdp_get_attr_type_name(10), "unknown");
}

// With the variable set before init, parsing still fails and sdperr and sdpwarn still return their
// statuses, but nothing reaches stderr. The end clears the variable and re-applies it so later
// tests log again.
TEST(SdpLogging, DisabledLoggingPrintsNothingAndKeepsStatuses) {
    setenv("SDP_PARSER_DISABLE_LOGGING", "1", 1);
    sdp_session* s = sdp_parser_init(SDP_STREAM_TYPE_CHAR, "v=0x\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(sdp_session_parse(s, nullptr), SDP_STATUS_ERROR);
    EXPECT_EQ(sdperr("x"), SDP_STATUS_ERROR);
    EXPECT_EQ(sdpwarn("x"), SDP_STATUS_WARNING);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    sdp_parser_uninit(s);
    unsetenv("SDP_PARSER_DISABLE_LOGGING");
    sdp_set_logging();
}

} // namespace
