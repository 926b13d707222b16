/*
 * Checks how the parser handles line grammar, the records it builds, and a=group/a=mid binding,
 * always with no specific profile. A named table of texts gives the expected status and a
 * diagnostic substring for each, and every text also runs with CRLF line ends. Record tests then
 * read session and media fields, source filters and blank-line handling. Grouping tests cover tags
 * binding media in tag order, and a group being dropped, together with its mids, when a tag has no
 * media. They also cover a missing mid dropping every group, a group line inside a media block,
 * and tags that are reused.
 */
#include "sdp/sdp_test_util.h"

#include <string>

namespace {

using kestavox::test::crlf;
using kestavox::test::parse_sdp;

// The shortest header the table treats as valid. Cases add their media lines after it.
const std::string k_head = "v=0\ns=x\nt=0 0\n";

// An empty message matches any output, because find("") is 0.
struct GrammarCase {
    const char* name;
    std::string text;
    int status;
    const char* message; // expected in the diagnostics ("" for none in particular)
};
// Test output names the case, not its bytes.
void PrintTo(const GrammarCase& c, std::ostream* os) {
    *os << '"' << c.name << '"';
}

class SdpGrammar : public testing::TestWithParam<GrammarCase> {};

// Each text is parsed with LF and with CRLF line ends.
TEST_P(SdpGrammar, StatusAndMessage) {
    const GrammarCase& c = GetParam();
    // The same status and message are expected for both line-end styles.
    for (const std::string& text : {c.text, crlf(c.text)}) {
        auto p = parse_sdp(text, no_specific);
        EXPECT_EQ(p.status, c.status) << p.messages;
        EXPECT_NE(p.messages.find(c.message), std::string::npos) << p.messages;
    }
}

// The name field becomes the gtest name, so it may hold only letters, digits and underscores.
// Unsupported protocols and media types give status 0 with a warning, and most other bad lines
// give status 5.
INSTANTIATE_TEST_SUITE_P(
    Lines, SdpGrammar,
    testing::Values(
        GrammarCase{"Minimal", k_head, 0, ""},
        GrammarCase{"EmptyInput", "", 5, "missing required sdp version"},
        GrammarCase{"LoneVersion", "v=0\n", 5, "no more sdp fields after version"},
        GrammarCase{"BadVersion", "v=0x\ns=x\n", 5, "bad version - v=0x"},
        GrammarCase{"NameThenBlankLine", "v=0\ns=x\n\n", 5,
                    "no more sdp fields after session name"},
        GrammarCase{"OriginsOnly", "v=0\no=a\no=b\n", 5, "missing required sdp session name"},
        GrammarCase{"EmptySessionName", "v=0\ns=\nt=0 0\n", 5, "'x=<token>' format not found"},
        GrammarCase{"NoEquals", "v=0\nsxy\n", 5, "'x=' format not found"},
        GrammarCase{"UnknownLetter", "v=0\ns=x\nq=1\n", 5, "unsupported session descriptor: 'q='"},
        GrammarCase{"RepeatLine", k_head + "r=7d 1h 0 25h\n", 5, "unexpected line: 'r=7d"},
        GrammarCase{"SecondSessionConnection",
                    "v=0\ns=x\nc=IN IP4 10.0.0.1\nc=IN IP4 10.0.0.2\nt=0 0\n", 5,
                    "unexpected line"},
        GrammarCase{"MulticastWithoutTtl", "v=0\ns=x\nc=IN IP4 239.1.1.1\nt=0 0\n", 5,
                    "connection information with an IP4  multicast address requires a TTL value"},
        GrammarCase{"MulticastTtlZero", "v=0\ns=x\nc=IN IP4 239.1.1.1/0\nt=0 0\n", 5,
                    "requires a TTL value"},
        GrammarCase{"TtlWithCount", "v=0\ns=x\nc=IN IP4 239.1.1.1/64/3\nt=0 0\n", 5,
                    "bad connection information ttl"},
        GrammarCase{"TtlAboveAByte", "v=0\ns=x\nc=IN IP4 239.1.1.1/256\nt=0 0\n", 5,
                    "bad connection information ttl"},
        GrammarCase{"ConnectionWithoutAddress", "v=0\ns=x\nc=IN IP4\nt=0 0\n", 5,
                    "bad connection information address"},
        GrammarCase{"OverlongAddress", "v=0\ns=x\nc=IN IP4 " + std::string(300, '1') + "\nt=0 0\n",
                    5, "bad connection information address"},
        GrammarCase{"TwoAsBandwidths", "v=0\ns=x\nb=AS:1\nb=AS:2\nt=0 0\n", 5,
                    "multiple use of bandwidth type: AS"},
        GrammarCase{"TwoUnknownBandwidths", "v=0\ns=x\nb=X-A:1\nb=X-B:2\nt=0 0\n", 5,
                    "multiple use of bandwidth type: X-B"},
        GrammarCase{"BandwidthWithoutValue", "v=0\ns=x\nb=AS:\nt=0 0\n", 5,
                    "bad bandwidth information: bandwidth"},
        GrammarCase{"BandwidthOverflow", "v=0\ns=x\nb=TIAS:4294967296\nt=0 0\n", 5,
                    "bad bandwidth information: bandwidth"},
        GrammarCase{"PortAboveSixteenBits", k_head + "m=video 65536 RTP/AVP 96\n", 5,
                    "bad media descriptor - port"},
        GrammarCase{"BadNumberOfPorts", k_head + "m=video 5000/x RTP/AVP 96\n", 5,
                    "bad media descriptor - num_ports"},
        GrammarCase{"NoFormat", k_head + "m=video 5000 RTP/AVP\n", 5, "bad media descriptor - fmt"},
        GrammarCase{"PayloadTypeAboveSevenBits", k_head + "m=video 5000 RTP/AVP 128\n", 5,
                    "bad media descriptor - fmt"},
        GrammarCase{"UnsupportedProtocolIsSkipped",
                    k_head + "m=video 5000 UDP 96\na=rtpmap:96 raw/90000\n", 0,
                    "media protocol not supported: UDP"},
        GrammarCase{"UnsupportedMediaIsSkipped", k_head + "m=text 5000 RTP/AVP 96\na=x\n", 0,
                    "media type not supported: text"},
        GrammarCase{"RtpmapForUnlistedFormat",
                    k_head + "m=video 5000 RTP/AVP 96\na=rtpmap:98 raw/90000\n", 5,
                    "media format not found: 98"},
        GrammarCase{"RtpmapWithoutClockRate", k_head + "m=video 5000 RTP/AVP 96\na=rtpmap:96 raw\n",
                    5, "missing required field - clock-rate"},
        GrammarCase{"RtpmapClockRateZero", k_head + "m=video 5000 RTP/AVP 96\na=rtpmap:96 raw/0\n",
                    5, "invalid clock-rate: 0"},
        GrammarCase{"PtimeZero", k_head + "m=audio 5000 RTP/AVP 96\na=ptime:0\n", 5,
                    "invalid packet-time: 0"},
        GrammarCase{"PtimeNegative", k_head + "m=audio 5000 RTP/AVP 96\na=ptime:-1\n", 5,
                    "invalid packet-time: -1"},
        GrammarCase{"PtimeNan", k_head + "m=audio 5000 RTP/AVP 96\na=ptime:nan\n", 5,
                    "parsing attribute: ptime"},
        GrammarCase{"FramerateInfinite", k_head + "m=video 5000 RTP/AVP 96\na=framerate:inf\n", 5,
                    "parsing field: frame_rate"},
        GrammarCase{"OnlyColons", k_head + "m=video 5000 RTP/AVP 96\na=::\n", 5,
                    "missing attribute value"},
        GrammarCase{"TwoMids", k_head + "m=video 5000 RTP/AVP 96\na=mid:a\na=mid:b\n", 5,
                    "media cannot have more than one mid field. Previous was: 'a'. Current: 'b'"},
        GrammarCase{"SourceFilterWithoutSource",
                    k_head + "m=video 5000 RTP/AVP 96\na=source-filter: incl IN IP4 239.0.0.1\n", 5,
                    "bad source-filter src-addr"},
        GrammarCase{"SourceFilterBadMode",
                    k_head + "m=video 5000 RTP/AVP 96\na=source-filter: keep IN IP4 a b\n", 5,
                    "bad source-filter mode type"},
        GrammarCase{"GroupWithoutTags", "v=0\ns=x\nt=0 0\na=group:DUP\n", 5,
                    "a group must have at least one id tag"},
        GrammarCase{"GroupRepeatsATag", "v=0\ns=x\nt=0 0\na=group:DUP a a\n", 5,
                    "non unique group identification tag: a"},
        GrammarCase{"LineAfterAttributes", k_head + "m=video 5000 RTP/AVP 96\na=mid:a\nt=0 0\n", 5,
                    "unexpected line: 't=0 0'"}),
    [](const testing::TestParamInfo<GrammarCase>& info) { return std::string(info.param.name); });

// The session connection is unicast, so its TTL stays 0. An unknown bandwidth type goes to the
// OTHER slot. At session level only group attributes are kept, so a=recvonly leaves the list null.
// "5000/2" sets two ports, and the formats 96 and 97 form a linked list.
TEST(SdpGrammarRecords, SessionAndMediaFields) {
    auto p = parse_sdp("v=0\no=- 1 1 IN IP4 10.0.0.1\ns=Session name\ni=info\n"
                       "c=IN IP4 10.0.0.1\nb=AS:100\nb=X-Y:7\nt=0 0\na=recvonly\n"
                       "m=video 5000/2 RTP/AVP 96 97\nc=IN IP6 ff02::1\nb=TIAS:4294967295\n"
                       "a=rtpmap:96 raw/90000\na=framerate:25\na=unknown:1\n",
                       no_specific);
    ASSERT_EQ(p.status, 0) << p.messages;
    const sdp_session* s = p.session.get();
    EXPECT_STREQ(s->name, "Session name");
    EXPECT_EQ(s->ci.present, 1u);
    EXPECT_EQ(s->ci.ttl, 0u);
    EXPECT_EQ(s->ci.addrtype, SDP_CI_ADDRTYPE_IPV4);
    EXPECT_EQ(s->bw[SDP_BWTYPE_AS].value, 100u);
    EXPECT_EQ(s->bw[SDP_BWTYPE_OTHER].value, 7u);
    EXPECT_EQ(s->attributes, nullptr); // only a=group is kept at session level
    const sdp_media* m = s->media;
    EXPECT_EQ(m->type, SDP_MEDIA_TYPE_VIDEO);
    EXPECT_EQ(m->port, 5000u);
    EXPECT_EQ(m->num_ports, 2u);
    EXPECT_EQ(m->fmt.id, 96u);
    ASSERT_NE(m->fmt.next, nullptr);
    EXPECT_EQ(m->fmt.next->id, 97u);
    EXPECT_EQ(m->ci.addrtype, SDP_CI_ADDRTYPE_IPV6);
    EXPECT_STREQ(m->ci.address, "ff02::1");
    EXPECT_EQ(m->bw[SDP_BWTYPE_TIAS].value, 4294967295u);
    const sdp_attr* rtpmap = sdp_media_attr_get(const_cast<sdp_media*>(m), SDP_ATTR_RTPMAP);
    ASSERT_NE(rtpmap, nullptr);
    // The rtpmap points at the media's own first format node, not a copy of its number.
    EXPECT_EQ(rtpmap->value.rtpmap.fmt, &m->fmt);
    EXPECT_STREQ(static_cast<char*>(rtpmap->value.rtpmap.encoding_name.value), "raw");
    EXPECT_EQ(rtpmap->value.rtpmap.clock_rate, 90000u);
}

// The blank after "source-filter:" is optional. Both spellings give the same mode, destination and
// first source.
TEST(SdpGrammarRecords, SourceFilterWithOrWithoutBlankAfterTheColon) {
    for (const char* line : {"a=source-filter: incl IN IP4 239.0.0.1 10.0.0.1 10.0.0.2",
                             "a=source-filter:incl IN IP4 239.0.0.1 10.0.0.1"}) {
        auto p = parse_sdp(k_head + "m=video 5000 RTP/AVP 96\n" + line + "\n", no_specific);
        ASSERT_EQ(p.status, 0) << p.messages;
        const sdp_attr* sf = sdp_media_attr_get(p.media(0), SDP_ATTR_SOURCE_FILTER);
        ASSERT_NE(sf, nullptr);
        EXPECT_EQ(sf->value.source_filter.mode, SDP_SOURCE_FILTER_INCL);
        EXPECT_STREQ(sf->value.source_filter.dst_addr, "239.0.0.1");
        EXPECT_STREQ(sf->value.source_filter.src.address, "10.0.0.1");
        EXPECT_EQ(sf->value.source_filter.src_count, 1u);
    }
}

// The input has a blank line right after the header and a whitespace-only line between the two
// media.
TEST(SdpGrammarRecords, BlankLinesAreSkipped) {
    // A stray blank line between the legs of a pair must not drop the second leg.
    auto p = parse_sdp(crlf(k_head + "\nm=video 1 RTP/AVP 96\n\n   \nm=video 2 RTP/AVP 96\n"),
                       no_specific);
    ASSERT_EQ(p.status, 0) << p.messages;
    ASSERT_NE(p.media(1), nullptr);
    EXPECT_EQ(p.media(1)->port, 2u);
}

// The tags list p before s, but the media come in the order s then p, so binding has to follow the
// tags and not the media order.
const std::string k_pair = "v=0\ns=x\nt=0 0\na=group:DUP p s\n"
                           "m=video 1 RTP/AVP 96\na=mid:s\n"
                           "m=video 2 RTP/AVP 96\na=mid:p\n";

TEST(SdpGrouping, DupTagsBindTheirMediaInTagOrder) {
    auto p = parse_sdp(k_pair, no_specific);
    ASSERT_EQ(p.status, 0) << p.messages;
    const sdp_attr* g = sdp_session_attr_get(p.session.get(), SDP_ATTR_GROUP);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(g->value.group.semantics, "DUP");
    EXPECT_EQ(g->value.group.num_tags, 2);
    // The first tag is p, which is the second media.
    EXPECT_EQ(g->value.group.tags->media, p.media(1));
    EXPECT_EQ(g->value.group.tags->next->media, p.media(0));
    EXPECT_EQ(p.media(0)->group, g);
    EXPECT_STREQ(p.media(0)->mid, "s");
}

// A third media that reuses mid p makes the whole parse fail.
TEST(SdpGrouping, AThirdMediaWithATakenTagFails) {
    auto p = parse_sdp(k_pair + "m=video 3 RTP/AVP 96\na=mid:p\n", no_specific);
    EXPECT_EQ(p.status, 5);
    EXPECT_NE(p.messages.find("identification tag 'p' is used by more than one stream"),
              std::string::npos);
}

// Tag b has no media, so the group is dropped with a warning and status 0. Media a then loses its
// group, its mid field and its a=mid attribute.
TEST(SdpGrouping, AGroupWithAnUnknownTagIsDroppedWithItsMids) {
    auto p =
        parse_sdp("v=0\ns=x\nt=0 0\na=group:DUP a b\nm=video 1 RTP/AVP 96\na=mid:a\n", no_specific);
    ASSERT_EQ(p.status, 0);
    EXPECT_NE(p.messages.find("group 'DUP' tag 'b' does not have a matching media with 'mid=b' "
                              "defined. Ignoring it..."),
              std::string::npos);
    EXPECT_EQ(sdp_session_attr_get(p.session.get(), SDP_ATTR_GROUP), nullptr);
    EXPECT_EQ(p.media(0)->group, nullptr);
    EXPECT_EQ(p.media(0)->mid, nullptr);
    EXPECT_EQ(sdp_media_attr_get(p.media(0), SDP_ATTR_MID), nullptr);
}

// A media without a mid drops every group, but here the other media keep their mids, unlike when
// one tag is unmatched.
TEST(SdpGrouping, AMediaWithoutMidDropsAllGroups) {
    auto p = parse_sdp(k_pair + "m=video 3 RTP/AVP 96\n", no_specific);
    ASSERT_EQ(p.status, 0);
    EXPECT_NE(p.messages.find("media line 2 does not contain an a=mid attribute"),
              std::string::npos);
    EXPECT_EQ(sdp_session_attr_get(p.session.get(), SDP_ATTR_GROUP), nullptr);
    EXPECT_STREQ(p.media(0)->mid, "s");
}

// An a=group line ends the current media block and is read at session level, so it still binds
// media that come after it.
TEST(SdpGrouping, AGroupLineInsideAMediaBlockIsReadAtSessionLevel) {
    auto p = parse_sdp("v=0\ns=x\nt=0 0\nm=video 1 RTP/AVP 96\na=mid:p\na=group:DUP p s\n"
                       "m=video 2 RTP/AVP 96\na=mid:s\n",
                       no_specific);
    ASSERT_EQ(p.status, 0) << p.messages;
    EXPECT_NE(p.messages.find("got a=group. Ending the media-block"), std::string::npos);
    EXPECT_NE(p.media(1)->group, nullptr);
}

// Each group binds or is dropped on its own: a dropped group between two bound ones takes only
// its own medias' mids with it.
TEST(SdpGrouping, GroupsBindOrDropOneByOne) {
    // Of the three groups, DUP a b binds, DUP c d fails because d has no media, and LS e f binds
    // although f comes before e.
    auto p = parse_sdp("v=0\ns=x\nt=0 0\na=group:DUP a b\na=group:DUP c d\na=group:LS e f\n"
                       "m=video 1 RTP/AVP 96\na=mid:a\nm=video 2 RTP/AVP 96\na=mid:b\n"
                       "m=video 3 RTP/AVP 96\na=mid:c\nm=video 4 RTP/AVP 96\na=mid:f\n"
                       "m=video 5 RTP/AVP 96\na=mid:e\n",
                       no_specific);
    ASSERT_EQ(p.status, 0) << p.messages;
    EXPECT_NE(p.messages.find("group 'DUP' tag 'd' does not have a matching media"),
              std::string::npos);
    sdp_attr* first = sdp_session_attr_get(p.session.get(), SDP_ATTR_GROUP);
    ASSERT_NE(first, nullptr);
    sdp_attr* second = sdp_attr_get_next(first);
    ASSERT_NE(second, nullptr);
    // The dropped group is taken out of the session list, leaving the two that bound.
    EXPECT_EQ(sdp_attr_get_next(second), nullptr);
    EXPECT_STREQ(second->value.group.semantics, "LS");
    EXPECT_EQ(p.media(0)->group, first);
    EXPECT_EQ(p.media(1)->group, first);
    // Media c loses its group, mid and a=mid, while the groups on both sides keep theirs.
    EXPECT_EQ(p.media(2)->group, nullptr);
    EXPECT_EQ(p.media(2)->mid, nullptr);
    EXPECT_EQ(sdp_media_attr_get(p.media(2), SDP_ATTR_MID), nullptr);
    EXPECT_EQ(p.media(3)->group, second);
    EXPECT_EQ(p.media(4)->group, second);
    // LS lists e first, so its first tag binds the fifth media, id 4.
    EXPECT_EQ(second->value.group.tags->media, p.media(4));
    EXPECT_EQ(p.media(4)->id, 4u);
}

// A tag named by two groups fails the parse, even though both groups have their media.
TEST(SdpGrouping, ATagInTwoGroupsFails) {
    auto p = parse_sdp("v=0\ns=x\nt=0 0\na=group:DUP a b\na=group:LS b\n"
                       "m=video 1 RTP/AVP 96\na=mid:a\nm=video 2 RTP/AVP 96\na=mid:b\n",
                       no_specific);
    EXPECT_EQ(p.status, 5);
    EXPECT_NE(p.messages.find("non unique group identification tag: b"), std::string::npos);
}

} // namespace
