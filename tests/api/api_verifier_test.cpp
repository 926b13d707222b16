// The argument checks of each entry point, called directly with the switch on and off.

#include <functional>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "api/kvox_verifier.h"
#include "core/kestavox_envs.h"
#include "core/library_state.h"
#include "memory/log_capture.h"

using namespace kestavox;
using namespace kestavox::verifier;

namespace {

// Valid arguments of every checked entry point; a case spoils one of them.
struct Args {
    Args() {
        blocks[0].chunks_num = 4;
        local.sin_family = AF_INET;
        local.sin_port = htons(5000);
        inet_pton(AF_INET, "192.0.2.10", &local.sin_addr);
        // This is a copy, so a case that spoils `local` after construction leaves the flow's local
        // address as it was.
        flow.local_addr = local;
        flow.remote_addr.sin_family = AF_INET;
        out_params.sdp_chr = sdp;
        // These are pointers, so spoiling tx_buffer, its blocks or qos also reaches the ex form.
        // sdp_chr only took the pointer's value, so only spoiling out_params.sdp_chr affects the
        // ex form's SDP.
        out_params.buffer_attr = &tx_buffer;
        out_params.qos = &qos;
    }
    kvox_init_config config{};
    kvox_clock_t clock{KESTAVOX_SYSTEM_CLOCK, {}};
    const char* sdp = "v=0";
    kvox_mem_block blocks[1]{};
    // 8 strides per chunk, the single block, an array length of 1, a 1200-byte data stride, and
    // the remaining fields 0.
    kvox_buffer_attr tx_buffer{8, blocks, 1, 1200, 0, 0};
    // DSCP 34, one of the two values (0 and 34) that the qos check accepts.
    kvox_qos_attr qos{34, 0};
    kvox_out_stream_params out_params{};
    int stream_id = 0;
    // Used only as a non-null address for the receive blocks.
    char memory[64];
    // Payload block with a minimum of 100 and a maximum of 1400 bytes. The header block below is
    // attached only by cases that set rx_buffer.hdr.
    kvox_in_memblock data{memory, 100, 1400, 0, 0};
    kvox_in_memblock hdr{memory, 20, 40, 0, 0};
    // The payload block, no header block and no attribute flags.
    kvox_in_buffer_attr rx_buffer{1024, &data, nullptr, 0};
    kvox_in_stream_type_t rx_type = KVOX_APP_PROTOCOL_PACKET;
    sockaddr_in local{};
    kvox_in_timestamp_format_t ts = KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO;
    kvox_in_flags_t rx_flags = KVOX_IN_FLAG_PACKET_INFO;
    size_t payload_size = 0, header_size = 0;
    kvox_in_flow_attr flow{};
    kvox_device* list = nullptr;
    size_t count = 0;
    kvox_device one_device{};

    // The stream id goes sixth, so a null there is KVOX_ERR_BAD_PARAM_6.
    kvox_status_t out_create() const {
        return kvox_out_create_stream_verify(sdp, &tx_buffer, &qos, 10, 0, &stream_id);
    }
    // Takes the id pointer so the null-id case can reuse all the other valid arguments.
    kvox_status_t in_create(const int* id) const {
        return kvox_in_create_stream_verify(rx_type, &local, &rx_buffer, ts, rx_flags, id);
    }
    // The fifth pointer is always null here and the valid query still passes, so only a null
    // payload size (the fourth argument) is refused.
    kvox_status_t in_query(const size_t* payload) const {
        return kvox_in_query_buffer_size_verify(rx_type, &local, &rx_buffer, payload, nullptr);
    }
};

struct Case {
    const char* what;
    // Runs once per case on a fresh Args, before both switch positions, so both passes see the
    // same spoiled values.
    std::function<void(Args&)> spoil;
    std::function<kvox_status_t(Args&)> check;
    // The status expected with the switch on; with it off, every check must return KVOX_OK.
    kvox_status_t want;
    const char* log = nullptr; // expected in the log while the switch is on
};

// Runs with the library marked ready and leaves the switch and the state as it found them.
class ApiVerifierTest : public testing::Test {
protected:
    void SetUp() override {
        saved_gate_ = g_is_api_verification_enabled;
        // exchange marks the library ready and hands back the state to restore.
        saved_state_ = g_library_state.exchange(LIBRARY_READY);
    }
    // Restores both globals, so a failing case cannot leak a not-ready state or a switch position
    // into later tests.
    void TearDown() override {
        g_is_api_verification_enabled = saved_gate_;
        g_library_state.store(saved_state_);
    }

    // Each case with the switch on gives its status; with it off, 0 and silence.
    static void run(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // The library state is global, so a not-ready spoil from the previous case would
            // otherwise still hold.
            g_library_state.store(LIBRARY_READY);
            Args args;
            c.spoil(args);
            // The switch is on first, then off, with the same arguments. A spoil that changed the
            // library state applies to both passes, yet the off pass must still answer KVOX_OK.
            for (bool on : {true, false}) {
                g_is_api_verification_enabled = on;
                // The log and standard error are captured for each pass, so the off pass can
                // demand that neither got a word.
                LogCapture log;
                testing::internal::CaptureStderr();
                EXPECT_EQ(c.check(args), on ? c.want : KVOX_OK) << "switch " << on;
                const std::string err = testing::internal::GetCapturedStderr();
                if (!on) {
                    // Joining the two texts lets one comparison require that both are empty.
                    EXPECT_EQ(log.text() + err, "");
                } else if (c.log) {
                    // Only a substring of the log is checked; standard error is checked only in
                    // the off pass.
                    EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
                }
            }
        }
    }

    bool saved_gate_ = false;
    int saved_state_ = 0;
};

// Spoils nothing; used by cases whose check lambda passes the bad argument itself.
const auto nothing = [](Args&) {};

} // namespace

TEST_F(ApiVerifierTest, StartUpAndClock) {
    const auto init = [](Args& a) { return kvox_init_verify(&a.config); };
    const auto set_clock = [](Args& a) { return kvox_set_clock_verify(&a.clock); };
    // Flags 3 pass and 4 is refused. Clock type 8 is refused like a null clock, each with
    // KVOX_ERR_BAD_PARAM_1.
    run({
        {"no flags", nothing, init, KVOX_OK},
        {"both flags", [](Args& a) { a.config.flags = 3; }, init, KVOX_OK},
        {"flag 4", [](Args& a) { a.config.flags = 4; }, init, KVOX_ERR_BAD_PARAM_1},
        {"no configuration", nothing, [](Args&) { return kvox_init_verify(nullptr); },
         KVOX_ERR_BAD_PARAM_1},
        {"system clock", nothing, set_clock, KVOX_OK},
        {"ptp clock", [](Args& a) { a.clock.clock_type = KESTAVOX_PTP_CLOCK; }, set_clock, KVOX_OK},
        {"clock 8", [](Args& a) { a.clock.clock_type = 8; }, set_clock, KVOX_ERR_BAD_PARAM_1},
        {"no clock", nothing, [](Args&) { return kvox_set_clock_verify(nullptr); },
         KVOX_ERR_BAD_PARAM_1},
    });
}

TEST_F(ApiVerifierTest, StartUpFlagsAreReportedOnStandardError) {
    // Set directly, because this test does not go through run.
    g_is_api_verification_enabled = true;
    kvox_init_config config{};
    config.flags = 0x14;
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvox_init_verify(&config), KVOX_ERR_BAD_PARAM_1);
    // The message appears word for word with the flags in hexadecimal: 0x14 is 20, a value outside
    // what the init check allows.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Param kvox_init_config_flags is invalid, value 0x14 Allowed range is [3,1]\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(kvox_init_verify(nullptr), KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Param (void *)init_config can't be NULL\n");
}

// A not-ready library gives KVOX_ERR_NOT_INITIALIZED and an error log line from the initialization
// check.
TEST_F(ApiVerifierTest, TransmitStreamCreation) {
    const auto create = [](Args& a) { return a.out_create(); };
    const auto create_ex = [](Args& a) {
        return kvox_out_create_stream_ex_verify(&a.out_params, &a.stream_id);
    };
    // The plain form names the bad argument by position: SDP 1, buffer 2, qos 3, stream id 6. The
    // ex form answers 1 to 3 for the same fields held in out_params, and 2 for a null stream id.
    run({
        {"valid", nothing, create, KVOX_OK},
        {"no SDP", [](Args& a) { a.sdp = nullptr; }, create, KVOX_ERR_BAD_PARAM_1},
        {"no buffer", nothing,
         [](Args& a) {
             return kvox_out_create_stream_verify(a.sdp, nullptr, &a.qos, 1, 0, &a.stream_id);
         },
         KVOX_ERR_BAD_PARAM_2},
        {"buffer without chunks", [](Args& a) { a.blocks[0].chunks_num = 0; }, create,
         KVOX_ERR_BAD_PARAM_2, "mem_block_array[0].chunks_num=0 is invalid"},
        {"no qos", nothing,
         [](Args& a) {
             return kvox_out_create_stream_verify(a.sdp, &a.tx_buffer, nullptr, 1, 0, &a.stream_id);
         },
         KVOX_ERR_BAD_PARAM_3},
        {"dscp 46", [](Args& a) { a.qos.dscp = 46; }, create, KVOX_ERR_BAD_PARAM_3},
        {"no stream id", nothing,
         [](Args& a) {
             return kvox_out_create_stream_verify(a.sdp, &a.tx_buffer, &a.qos, 1, 0, nullptr);
         },
         KVOX_ERR_BAD_PARAM_6},
        {"not ready", [](Args&) { g_library_state.store(LIBRARY_NOT_INITIALIZED); }, create,
         KVOX_ERR_NOT_INITIALIZED, "error [initialized_verify:"},
        {"ex valid", nothing, create_ex, KVOX_OK},
        {"ex no parameters", nothing,
         [](Args& a) { return kvox_out_create_stream_ex_verify(nullptr, &a.stream_id); },
         KVOX_ERR_BAD_PARAM_1},
        {"ex no stream id", nothing,
         [](Args& a) { return kvox_out_create_stream_ex_verify(&a.out_params, nullptr); },
         KVOX_ERR_BAD_PARAM_2},
        {"ex no SDP", [](Args& a) { a.out_params.sdp_chr = nullptr; }, create_ex,
         KVOX_ERR_BAD_PARAM_1},
        {"ex no buffer", [](Args& a) { a.out_params.buffer_attr = nullptr; }, create_ex,
         KVOX_ERR_BAD_PARAM_2},
        {"ex no qos", [](Args& a) { a.out_params.qos = nullptr; }, create_ex, KVOX_ERR_BAD_PARAM_3},
    });
}

// Statuses follow argument position: type 1, local address 2, buffer 3, timestamp format 4, flags
// 5, stream id 6. The payload-type mismatch counts against the type.
TEST_F(ApiVerifierTest, ReceiveStreamCreationAndQuery) {
    const auto create = [](Args& a) { return a.in_create(&a.stream_id); };
    const auto query = [](Args& a) { return a.in_query(&a.payload_size); };
    // The eCPRI placement flag. Only with it is the payload type accepted, and it brings its own
    // header rules.
    constexpr uint64_t ecpri = k_ecpri_placement;
    run({
        {"valid", nothing, create, KVOX_OK},
        {"type 3", [](Args& a) { a.rx_type = static_cast<kvox_in_stream_type_t>(3); }, create,
         KVOX_ERR_BAD_PARAM_1, "[rx_type_buffer_attr_verify:"},
        // Values outside an enumeration's range are passed straight from the cast: a C caller
        // may send them, but a C++ object of the enumeration may not hold them.
        {"negative type", nothing,
         [](Args& a) {
             return kvox_in_create_stream_verify(static_cast<kvox_in_stream_type_t>(-1), &a.local,
                                                 &a.rx_buffer, a.ts, a.rx_flags, &a.stream_id);
         },
         KVOX_ERR_BAD_PARAM_1, "Param rx_type -1 is not supported"},
        {"no buffer", [](Args& a) { a.rx_buffer.data = nullptr; }, create, KVOX_ERR_BAD_PARAM_3},
        {"two placement orders", [](Args& a) { a.rx_buffer.attr_flags = 0x3; }, create,
         KVOX_ERR_BAD_PARAM_3},
        {"header memory without payload memory",
         [](Args& a) {
             // No payload memory but header memory given is refused as a buffer error, with a
             // warning-level log line rather than an error.
             a.data.ptr = nullptr;
             a.rx_buffer.hdr = &a.hdr;
         },
         create, KVOX_ERR_BAD_PARAM_3, "warning [rx_type_buffer_attr_verify:"},
        {"split, both given", [](Args& a) { a.rx_buffer.hdr = &a.hdr; }, create, KVOX_OK},
        {"raw with placement order",
         [](Args& a) {
             // A raw packet stream may not ask for a placement order.
             a.rx_type = KVOX_RAW_PACKET;
             a.rx_buffer.attr_flags = KVOX_IN_BUFFER_ATTER_STREAM_RTP_SEQN_PLACEMENT_ORDER;
         },
         create, KVOX_ERR_BAD_PARAM_3, "KVOX_RAW_PACKET is not supported"},
        {"payload type without eCPRI", [](Args& a) { a.rx_type = KVOX_APP_PROTOCOL_PAYLOAD; },
         create, KVOX_ERR_BAD_PARAM_1,
         "rx_type 2 (KVOX_APP_PROTOCOL_PAYLOAD) is for eCPRI placement and needs "
         "KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER in "
         "buffer_attr->attr_flags, which are 0x0"},
        {"payload type with eCPRI and a fixed header",
         [](Args& a) {
             // A header given with a null pointer and equal sizes of 16 and 16 is the eCPRI header
             // form that passes.
             a.rx_type = KVOX_APP_PROTOCOL_PAYLOAD;
             a.rx_buffer.attr_flags = ecpri;
             a.hdr = {nullptr, 16, 16, 0, 0};
             a.rx_buffer.hdr = &a.hdr;
         },
         create, KVOX_OK},
        {"payload type with eCPRI and two header sizes",
         [](Args& a) {
             a.rx_type = KVOX_APP_PROTOCOL_PAYLOAD;
             a.rx_buffer.attr_flags = ecpri;
             // The sizes 16 and 32 differ, which eCPRI refuses.
             a.hdr = {nullptr, 16, 32, 0, 0};
             a.rx_buffer.hdr = &a.hdr;
         },
         create, KVOX_ERR_BAD_PARAM_3},
        {"local any address", [](Args& a) { a.local.sin_addr.s_addr = INADDR_ANY; }, create,
         KVOX_ERR_BAD_PARAM_2},
        {"local port 80", [](Args& a) { a.local.sin_port = htons(80); }, create,
         KVOX_ERR_BAD_PARAM_2},
        {"timestamp format 3", [](Args& a) { a.ts = static_cast<kvox_in_timestamp_format_t>(3); },
         create, KVOX_ERR_BAD_PARAM_4, "Param timestamp_format 3 is not supported"},
        {"flags 2", nothing,
         [](Args& a) {
             // Passed directly so that only the flags argument is bad; the value 2 is refused as
             // the fifth argument.
             return kvox_in_create_stream_verify(a.rx_type, &a.local, &a.rx_buffer, a.ts,
                                                 static_cast<kvox_in_flags_t>(2), &a.stream_id);
         },
         KVOX_ERR_BAD_PARAM_5, "Param flags 2 is not supported"},
        {"no stream id", nothing, [](Args& a) { return a.in_create(nullptr); },
         KVOX_ERR_BAD_PARAM_6},
        {"not ready", [](Args&) { g_library_state.store(LIBRARY_NOT_INITIALIZED); }, create,
         KVOX_ERR_NOT_INITIALIZED, "Kestavox is not initialized"},
        {"query valid", nothing, query, KVOX_OK},
        {"query type 3", [](Args& a) { a.rx_type = static_cast<kvox_in_stream_type_t>(3); }, query,
         KVOX_ERR_BAD_PARAM_1},
        {"query local port 0", [](Args& a) { a.local.sin_port = 0; }, query, KVOX_ERR_BAD_PARAM_2},
        {"query without payload size", nothing, [](Args& a) { return a.in_query(nullptr); },
         KVOX_ERR_BAD_PARAM_4},
        {"query not ready", [](Args&) { g_library_state.store(LIBRARY_NOT_INITIALIZED); }, query,
         KVOX_ERR_NOT_INITIALIZED},
    });
}

// A flow id of 0x100000 is one past 0xfffff, the widest id the flow record check accepts.
TEST_F(ApiVerifierTest, FlowsAndDeviceLists) {
    // The valid cases accept 0x800 for attach and -7 for detach, so in these cases only the flow
    // record decides the status.
    const auto attach = [](Args& a) { return kvox_in_attach_flow_verify(0x800, &a.flow); };
    const auto detach = [](Args& a) { return kvox_in_detach_flow_verify(-7, &a.flow); };
    const auto list = [](Args& a) {
        // The list and count pointers are checked only for null; their values are never set up.
        return kvox_get_supported_devices_list_verify(&a.list, &a.count);
    };
    run({
        {"attach", nothing, attach, KVOX_OK},
        {"attach flow id 0x100000", [](Args& a) { a.flow.flow_id = 0x100000; }, attach,
         KVOX_ERR_BAD_PARAM_2},
        {"attach no flow", nothing,
         [](Args&) { return kvox_in_attach_flow_verify(0x800, nullptr); }, KVOX_ERR_BAD_PARAM_2},
        {"detach", nothing, detach, KVOX_OK},
        {"detach local any", [](Args& a) { a.flow.local_addr.sin_addr.s_addr = 0; }, detach,
         KVOX_ERR_BAD_PARAM_2},
        {"detach not ready", [](Args&) { g_library_state.store(LIBRARY_NOT_INITIALIZED); }, detach,
         KVOX_ERR_NOT_INITIALIZED},
        {"list", nothing, list, KVOX_OK},
        {"list no list", nothing,
         [](Args& a) { return kvox_get_supported_devices_list_verify(nullptr, &a.count); },
         KVOX_ERR_BAD_PARAM_1},
        {"list no count", nothing,
         [](Args& a) { return kvox_get_supported_devices_list_verify(&a.list, nullptr); },
         KVOX_ERR_BAD_PARAM_2},
        {"list not ready", [](Args&) { g_library_state.store(LIBRARY_NOT_INITIALIZED); }, list,
         KVOX_ERR_NOT_INITIALIZED},
        {"free", nothing,
         [](Args& a) { return kvox_free_supported_devices_list_verify(&a.one_device); }, KVOX_OK},
        {"free null", nothing,
         [](Args&) { return kvox_free_supported_devices_list_verify(nullptr); },
         KVOX_ERR_BAD_PARAM_1},
    });
}
