// The argument rules of each type, called directly (they are not gated).

#include <functional>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "api/kvox_verifier.h"
#include "memory/log_capture.h"

using namespace kestavox::verifier;

namespace {

// Builds an IPv4 socket address. The text is always parsed as IPv4 whatever `family` says, so a
// case can pair an IPv4 address with another family. The port is stored in network byte order,
// which is how the checks read it.
sockaddr_in address(const char* ip, uint16_t port, sa_family_t family = AF_INET) {
    sockaddr_in a{};
    a.sin_family = family;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// What a check must answer and say: a status, and a text expected in the log or on
// standard error (empty: nothing at all).
struct Expect {
    kvox_status_t status;
    std::string log;
    std::string err;
    // Compared with the start of the log: the log must begin with this word followed by " [".
    const char* level = "critical"; // of the log line
};

// Runs the check with the log and standard error captured, then compares. The status must match
// exactly. The log is matched by substring, or must be wholly empty when `log` is empty. Standard
// error must match exactly, so an empty `err` demands silence there.
template <typename Call> void expect_check(const Expect& want, Call&& call) {
    LogCapture log;
    testing::internal::CaptureStderr();
    const kvox_status_t rc = call();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, want.status);
    if (want.log.empty()) {
        EXPECT_EQ(log.text(), "");
    } else {
        EXPECT_NE(log.text().find(want.log), std::string::npos) << log.text();
        // rfind at position 0 is a starts-with test on the whole log text.
        EXPECT_EQ(log.text().rfind(std::string(want.level) + " [", 0), 0u) << log.text();
    }
    EXPECT_EQ(err, want.err);
}

} // namespace

// In every case here these checks write to standard error and not to the log, which is why each
// case's `log` is empty.
TEST(ParamVerifier, PointerClockTypeAndDscpSpeakOnStandardError) {
    int something = 0;
    // The first field is the DSCP. DSCP 0 passes whatever the second field holds.
    kvox_qos_attr af41{34, 0}, none{0, 5}, ef{46, 0};
    struct Case {
        const char* what;
        std::function<kvox_status_t()> call;
        Expect want;
    };
    const Case cases[] = {
        {"pointer set", [&] { return verify_not_null(&something, "(void *)x"); }, {KVOX_OK}},
        {"null pointer",
         [] { return verify_not_null(nullptr, "(void *)x"); },
         {KVOX_ERR_BAD_PARAM_1, "", "Param (void *)x can't be NULL\n"}},
        {"system clock",
         [] { return kvox_api_param_verifier(KESTAVOX_SYSTEM_CLOCK, VERIFY_API_NONE, "c"); },
         {KVOX_OK}},
        {"user clock",
         [] { return kvox_api_param_verifier(KESTAVOX_USER_CLOCK_HANDLER, VERIFY_API_NONE, "c"); },
         {KVOX_OK}},
        {"ptp clock",
         [] { return kvox_api_param_verifier(KESTAVOX_PTP_CLOCK, VERIFY_API_NONE, "c"); },
         {KVOX_OK}},
        {"clock 3 is no clock",
         [] {
             // 3 lies between the accepted 2 and 4 yet is refused, as is 0. Only 1, 2 and 4 pass,
             // and the message lists all three with their values.
             return kvox_api_param_verifier(static_cast<kvox_clock_types>(3), VERIFY_API_NONE,
                                            "clock->clock_type");
         },
         {KVOX_ERR_BAD_PARAM_1, "",
          "Param clock->clock_type should be of value KESTAVOX_SYSTEM_CLOCK[1], "
          "KESTAVOX_USER_CLOCK_HANDLER[2] or KESTAVOX_PTP_CLOCK[4]. Received 3\n"}},
        {"clock 0 is no clock",
         [] { return kvox_api_param_verifier(static_cast<kvox_clock_types>(0), 0, "c"); },
         {KVOX_ERR_BAD_PARAM_1, "",
          "Param c should be of value KESTAVOX_SYSTEM_CLOCK[1], KESTAVOX_USER_CLOCK_HANDLER[2] or "
          "KESTAVOX_PTP_CLOCK[4]. Received 0\n"}},
        {"dscp 34",
         [&] { return kvox_api_param_verifier<const kvox_qos_attr*>(&af41, 0, "qos"); },
         {KVOX_OK}},
        {"dscp 0, any priority",
         [&] { return kvox_api_param_verifier<const kvox_qos_attr*>(&none, 0, "qos"); },
         {KVOX_OK}},
        {"dscp 46 shown in hexadecimal",
         [&] { return kvox_api_param_verifier<const kvox_qos_attr*>(&ef, 0, "qos"); },
         {KVOX_ERR_BAD_PARAM_1, "",
          "Param qos dscp is invalid, value 0x2e Allowed values are [0 or 34]\n"}},
        {"null qos record",
         [] { return kvox_api_param_verifier<const kvox_qos_attr*>(nullptr, 0, "qos"); },
         {KVOX_ERR_BAD_PARAM_1, "", "Param qos can't be NULL\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_check(c.want, c.call);
    }
}

// A null block array is reported on standard error, while size and chunk errors go to the log at
// critical level.
TEST(ParamVerifier, TransmitBufferRecord) {
    struct Case {
        const char* what;
        std::function<void(kvox_buffer_attr&, kvox_mem_block*)> change;
        Expect want;
    };
    // Only its address is used, as a non-null header pointer.
    char header[64];
    const Case cases[] = {
        {"valid", [](auto&, auto*) {}, {KVOX_OK}},
        {"header memory with a header stride",
         [&](kvox_buffer_attr& b, kvox_mem_block* m) {
             // Header memory is accepted only together with a non-zero header stride; the last
             // case shows the other half of this rule.
             b.app_hdr_stride_size = 20;
             m[0].app_hdr_ptr = header;
         },
         {KVOX_OK}},
        {"no block array, with a length",
         [](kvox_buffer_attr& b, auto*) { b.mem_block_array = nullptr; },
         {KVOX_ERR_BAD_PARAM_1, "", "Param (void *)buffer_attr->mem_block_array can't be NULL\n"}},
        {"no blocks",
         [](kvox_buffer_attr& b, auto*) { b.mem_block_array_len = 0; },
         {KVOX_ERR_BAD_PARAM_1,
          "Param buffer_attr chunk_size_in_stride 4 payload_stride_size 1200 and "
          "mem_block_array_len 0 must be bigger than 0 "}},
        {"empty chunks",
         [](kvox_buffer_attr& b, auto*) { b.chunk_size_in_strides = 0; },
         {KVOX_ERR_BAD_PARAM_1, "chunk_size_in_stride 0 payload_stride_size 1200"}},
        {"no payload stride",
         [](kvox_buffer_attr& b, auto*) { b.data_stride_size = 0; },
         {KVOX_ERR_BAD_PARAM_1, "payload_stride_size 0 and mem_block_array_len 2"}},
        {"second block without chunks",
         [](auto&, kvox_mem_block* m) { m[1].chunks_num = 0; },
         {KVOX_ERR_BAD_PARAM_1, "Param buffer_attr mem_block_array[1].chunks_num=0 is invalid"}},
        {"header memory without a header stride",
         [&](auto&, kvox_mem_block* m) { m[0].app_hdr_ptr = header; },
         {KVOX_ERR_BAD_PARAM_1, "Param buffer_attr app_hdr_stride_size is zero and "
                                "buffer_attr->mem_block_array->app_hdr_ptr isn't NULL"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built fresh for each case: two blocks of 8 chunks, 4 strides per chunk and a 1200-byte
        // data stride, so one case's change cannot reach the next.
        kvox_mem_block blocks[2]{};
        // Both blocks start valid, so zeroing the second block's chunks shows the index [1] in the
        // message.
        blocks[0].chunks_num = blocks[1].chunks_num = 8;
        kvox_buffer_attr attr{4, blocks, 2, 1200, 0, 0};
        c.change(attr, blocks);
        expect_check(c.want, [&] {
            return kvox_api_param_verifier<const kvox_buffer_attr*>(&attr, 0, "buffer_attr");
        });
    }
}

TEST(ParamVerifier, AddressRecord) {
    struct Case {
        const char* what;
        sockaddr_in addr;
        uint32_t flags;
        Expect want;
    };
    // With the port flag, 1024 passes and 1023 is refused, and port 0 has its own message.
    const uint32_t both = VERIFY_API_IP | VERIFY_API_PORT;
    const Case cases[] = {
        {"group and port 1024", address("239.1.1.1", 1024), both, {KVOX_OK}},
        {"any address, family only", address("0.0.0.0", 0), VERIFY_API_NONE, {KVOX_OK}},
        {"any address refused",
         address("0.0.0.0", 5000),
         both,
         {KVOX_ERR_BAD_PARAM_1, "Param a sin_addr IP can't be 0.0.0.0"}},
        {"address before family",
         address("0.0.0.0", 5000, AF_INET6),
         VERIFY_API_IP,
         {KVOX_ERR_BAD_PARAM_1, "sin_addr IP can't be 0.0.0.0"}},
        {"IPv6 family",
         address("10.0.0.1", 5000, AF_INET6),
         VERIFY_API_NONE,
         {KVOX_ERR_BAD_PARAM_1, "Param a sin_family 10 is not supported"}},
        {"port 0", address("10.0.0.1", 0), both, {KVOX_ERR_BAD_PARAM_1, "Param a port can't be 0"}},
        {"port 1023",
         address("10.0.0.1", 1023),
         both,
         {KVOX_ERR_BAD_PARAM_1, "Param a sin_port 1023 is not supported"}},
        {"port 1023 unchecked", address("10.0.0.1", 1023), VERIFY_API_IP, {KVOX_OK}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_check(c.want, [&] {
            return kvox_api_param_verifier<const sockaddr_in*>(&c.addr, c.flags, "a");
        });
    }
}

// General receive-buffer faults answer KVOX_ERR_BAD_PARAM_1 at critical level. The eCPRI header
// rules answer KVOX_ERR_BAD_PARAM_3 at error level: eCPRI needs a header whose pointer is null and
// whose minimum equals its maximum.
TEST(ParamVerifier, ReceiveBufferRecord) {
    constexpr uint64_t ecpri = k_ecpri_placement;
    struct Case {
        const char* what;
        uint64_t flags;
        bool with_hdr;
        uint16_t hdr_min, hdr_max;
        // hdr_ptr says whether the header block points at memory.
        bool hdr_ptr;
        Expect want;
    };
    const Case cases[] = {
        {"payload only", 0, false, 0, 0, false, {KVOX_OK}},
        {"header split",
         KVOX_IN_BUFFER_ATTER_STREAM_RTP_SEQN_PLACEMENT_ORDER,
         true,
         12,
         40,
         true,
         {KVOX_OK}},
        {"two placement orders",
         KVOX_IN_BUFFER_ATTER_STREAM_RTP_SEQN_PLACEMENT_ORDER | ecpri,
         false,
         0,
         0,
         false,
         {KVOX_ERR_BAD_PARAM_1,
          "Param buffer_attr->attr_flags param isn't set correctly, only one of "
          "KVOX_IN_BUFFER_ATTER_STREAM_<*>_PLACEMENT_ORDER options can be used"}},
        {"eCPRI without header",
         ecpri,
         false,
         0,
         0,
         false,
         {KVOX_ERR_BAD_PARAM_3,
          "buffer_attr->hdr should be set with relevant input, when using "
          "KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER flag.",
          "", "error"}},
        {"header size 0",
         0,
         true,
         0,
         40,
         true,
         {KVOX_ERR_BAD_PARAM_1, "Param b, header/data split: min or max header size 0 is invalid"}},
        {"header min above max",
         0,
         true,
         41,
         40,
         true,
         {KVOX_ERR_BAD_PARAM_1, "Param b, header/data split: min or max header size is invalid"}},
        {"eCPRI fixed header", ecpri, true, 16, 16, false, {KVOX_OK}},
        {"eCPRI header memory given",
         ecpri,
         true,
         16,
         16,
         true,
         {KVOX_ERR_BAD_PARAM_3, "buffer_attr->hdr->ptr must be set to NULL", "", "error"}},
        {"eCPRI header of two sizes",
         ecpri,
         true,
         16,
         32,
         false,
         {KVOX_ERR_BAD_PARAM_3,
          "buffer_attr->hdr->min_size should be equal to buffer_attr->hdr->max_size", "", "error"}},
    };
    char memory[64];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kvox_in_memblock data{memory, 100, 1400, 0, 0};
        // The header block is built for every case but attached only when with_hdr is set.
        kvox_in_memblock hdr{c.hdr_ptr ? memory : nullptr, c.hdr_min, c.hdr_max, 0, 0};
        // Holds the payload block, the optional header block and the case's attribute flags.
        const kvox_in_buffer_attr attr{1024, &data, c.with_hdr ? &hdr : nullptr, c.flags};
        expect_check(c.want, [&] {
            return kvox_api_param_verifier<const kvox_in_buffer_attr*>(&attr, 0, "b");
        });
    }
}

// Two steps on one record: first no payload block at all, then one whose minimum of 200 exceeds
// its maximum of 100.
TEST(ParamVerifier, ReceiveBufferRecordWithoutBlocksIsRefused) {
    kvox_in_memblock data{nullptr, 200, 100, 0, 0};
    kvox_in_buffer_attr attr{1024, nullptr, nullptr, 0};
    expect_check({KVOX_ERR_BAD_PARAM_1, "Param b data can't be NULL"}, [&] {
        return kvox_api_param_verifier<const kvox_in_buffer_attr*>(&attr, 0, "b");
    });
    attr.data = &data;
    expect_check({KVOX_ERR_BAD_PARAM_1, "Param b data invalid max min sizes"}, [&] {
        return kvox_api_param_verifier<const kvox_in_buffer_attr*>(&attr, 0, "b");
    });
}

TEST(ParamVerifier, FlowRecord) {
    struct Case {
        const char* what;
        sockaddr_in local, remote;
        uint32_t flow_id;
        Expect want;
    };
    // 0xfffff passes and 0x100000 (printed as 1048576) fails, so a flow id must fit in 20 bits.
    const Case cases[] = {
        {"any sender", address("239.1.1.1", 1024), address("0.0.0.0", 0), 0xfffff, {KVOX_OK}},
        {"flow id too wide",
         address("239.1.1.1", 1024),
         address("0.0.0.0", 0),
         0x100000,
         {KVOX_ERR_BAD_PARAM_1, "Param flow_attr flow_id 1048576 is invalid "}},
        {"local port 1023",
         address("239.1.1.1", 1023),
         address("0.0.0.0", 0),
         1,
         {KVOX_ERR_BAD_PARAM_1, "Param &flow_attr->local_addr sin_port 1023 is not supported"}},
        {"local any",
         address("0.0.0.0", 5000),
         address("0.0.0.0", 0),
         1,
         {KVOX_ERR_BAD_PARAM_1, "Param &flow_attr->local_addr sin_addr IP can't be 0.0.0.0"}},
        {"sender of another family",
         address("239.1.1.1", 5000),
         address("10.0.0.1", 0, AF_UNIX),
         1,
         {KVOX_ERR_BAD_PARAM_1, "Param &flow_attr->remote_addr sin_family 1 is not supported"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fields in order: local, remote, flow id. The messages name the part as
        // &flow_attr->local_addr or &flow_attr->remote_addr, so the address check reports under
        // that text.
        const kvox_in_flow_attr flow{c.local, c.remote, c.flow_id};
        expect_check(c.want, [&] {
            return kvox_api_param_verifier<const kvox_in_flow_attr*>(&flow, 0, "flow_attr");
        });
    }
}
