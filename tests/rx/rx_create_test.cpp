// Creating receive streams and sizing their buffers through the C API: what is refused with which
// status, and the geometry and layout a stream gets. Argument verification is off, as it is by
// default: the library's own checks must hold without it.
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>

#include "core/device/memory_room.h"

#include "tests/rx/rx_stream_fixture.h"

namespace kestavox::test {
namespace {

// The three buffer placement bits, named short for the cases: k_rtp and k_ext together make the
// "two placement bits" refusal, and k_ecpri appears only together with stream type 2.
constexpr uint64_t k_rtp = KVOX_IN_BUFFER_ATTER_STREAM_RTP_SEQN_PLACEMENT_ORDER;
constexpr uint64_t k_ext = KVOX_IN_BUFFER_ATTER_STREAM_RTP_EXT_SEQN_PLACEMENT_ORDER;
constexpr uint64_t k_ecpri = KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER;

// The arguments of one kvox_in_create_stream call, valid until a case changes them.
struct CreateArgs {
    uint32_t type = KVOX_APP_PROTOCOL_PACKET;
    // local, attr, data, hdr and id decide whether create() passes the matching pointer or
    // nullptr, so a case can leave out any one argument.
    bool local = true;
    uint32_t local_ip = 0x7F000001;
    bool attr = true;
    bool data = true;
    // No memory, a minimum of 0 and a maximum of 1400 bytes; "payload max below min" raises the
    // minimum to 1500 over this 1400.
    kvox_in_memblock data_block{nullptr, 0, 1400, 0, 0};
    bool hdr = false;
    // Passed only when hdr is set; minimum and maximum are both 16, and the eCPRI cases need the
    // two to be equal.
    kvox_in_memblock hdr_block{nullptr, 16, 16, 0, 0};
    // GeometryWrittenBack shows a plain stream turning this 1000 into 4096 elements.
    uint32_t elems = 1000;
    uint64_t flags = 0;
    uint32_t ts = KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO;
    uint32_t in_flags = KVOX_IN_FLAG_PACKET_INFO;
    bool id = true;
};

// A figure of /proc/self/status in bytes ("VmRSS", "VmHWM", "VmSize").
uint64_t status_bytes(const char* key) {
    // A line counts only if it begins with the key and a colon, so "VmHWM" cannot match some
    // longer key. The value is given in kB, so stoull skips the leading blanks, stops at " kB",
    // and the result is multiplied by 1024. If the key is absent or the file cannot be read, the
    // result is 0.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(std::string(key) + ":", 0) == 0)
            return std::stoull(line.substr(std::strlen(key) + 1)) * 1024;
    return 0;
}

// Makes VmHWM start again from the present resident size.
void reset_peak_resident() {
    // On Linux, writing 5 to clear_refs resets the peak resident size (VmHWM) to the current one.
    // A later VmHWM read therefore measures only what was touched after this call.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The raw numbers reach the library as the C caller passed them.
template <typename E> E as_enum(uint32_t raw) {
    // The bytes are copied rather than converted, so numbers outside the enum's named values, such
    // as 3 or 0xFFFFFFFF, reach the library as given.
    E e;
    std::memcpy(&e, &raw, sizeof(e));
    return e;
}

class RxCreate : public RxStreamTest {
protected:
    // The stream id starts at -1 and is recorded in m_streams only on success. Tests that destroy
    // a stream themselves pop it from there.
    kvox_status_t create(CreateArgs& a) {
        sockaddr_in local = address(a.local_ip);
        kvox_in_buffer_attr attr{a.elems, a.data ? &a.data_block : nullptr,
                                 a.hdr ? &a.hdr_block : nullptr, a.flags};
        int id = -1;
        const kvox_status_t rc = kvox_in_create_stream(
            as_enum<kvox_in_stream_type_t>(a.type), a.local ? &local : nullptr,
            a.attr ? &attr : nullptr, as_enum<kvox_in_timestamp_format_t>(a.ts),
            as_enum<kvox_in_flags_t>(a.in_flags), a.id ? &id : nullptr);
        if (rc == KVOX_OK)
            m_streams.push_back(id);
        // The attributes are kept even when creation fails, so tests can read what the library
        // wrote back, such as num_of_elems.
        m_attr = attr;
        return rc;
    }
};

TEST_F(RxCreate, RefusalsAndTheirStatuses) {
    // Page-aligned static memory for the cases that hand the library user memory; "placement
    // memory off a page" uses it 64 bytes in.
    alignas(4096) static uint8_t user_memory[2 * 4096 * 8];
    struct Case {
        const char* name;
        void (*change)(CreateArgs&);
        kvox_status_t status;
    };
    // The expected status names the parameter at fault, by position: 1 stream type, 2 local
    // address, 3 buffer attributes, 4 timestamp format, 5 flags, 6 stream id. The first group is
    // refused by argument checks, and the group after the inner comment by the session and the
    // ring.
    const Case cases[] = {
        {"stream type 3", [](CreateArgs& a) { a.type = 3; }, KVOX_ERR_BAD_PARAM_1},
        {"negative stream type", [](CreateArgs& a) { a.type = 0xFFFFFFFF; }, KVOX_ERR_BAD_PARAM_1},
        {"payload type without the eCPRI bit", [](CreateArgs& a) { a.type = 2; },
         KVOX_ERR_BAD_PARAM_1},
        {"payload type without buffer",
         [](CreateArgs& a) {
             // Type 2 without the eCPRI bit is refused as parameter 1 alone, but as parameter 3
             // once the buffer is missing too. So the missing buffer is found before the type and
             // flag combination is checked.
             a.type = 2;
             a.attr = false;
         },
         KVOX_ERR_BAD_PARAM_3},
        {"no local address", [](CreateArgs& a) { a.local = false; }, KVOX_ERR_BAD_PARAM_2},
        {"no buffer", [](CreateArgs& a) { a.attr = false; }, KVOX_ERR_BAD_PARAM_3},
        {"no payload block", [](CreateArgs& a) { a.data = false; }, KVOX_ERR_BAD_PARAM_3},
        {"two placement bits", [](CreateArgs& a) { a.flags = k_rtp | k_ext; },
         KVOX_ERR_BAD_PARAM_3},
        {"header of size 0",
         [](CreateArgs& a) {
             // Minimum 0 against a maximum of 16.
             a.hdr = true;
             a.hdr_block.min_size = 0;
         },
         KVOX_ERR_BAD_PARAM_3},
        {"user payload, library header",
         [](CreateArgs& a) {
             // The payload is in user memory while the header block has no pointer and would come
             // from the library; this mix is refused.
             a.hdr = true;
             a.data_block.ptr = user_memory;
         },
         KVOX_ERR_BAD_PARAM_3},
        {"eCPRI without header block",
         [](CreateArgs& a) {
             // eCPRI placement needs a header block, and none is passed here.
             a.type = 2;
             a.flags = k_ecpri;
         },
         KVOX_ERR_BAD_PARAM_3},
        {"eCPRI header with memory",
         [](CreateArgs& a) {
             a.type = 2;
             // An eCPRI header block must come without memory of its own.
             a.flags = k_ecpri;
             a.hdr = true;
             a.hdr_block.ptr = user_memory;
         },
         KVOX_ERR_BAD_PARAM_3},
        {"eCPRI header of two sizes",
         [](CreateArgs& a) {
             a.type = 2;
             a.flags = k_ecpri;
             a.hdr = true;
             // Minimum 16 against a maximum of 20: eCPRI headers need one fixed size.
             a.hdr_block.max_size = 20;
         },
         KVOX_ERR_BAD_PARAM_3},
        {"timestamp format 3", [](CreateArgs& a) { a.ts = 3; }, KVOX_ERR_BAD_PARAM_4},
        {"flags 2", [](CreateArgs& a) { a.in_flags = 2; }, KVOX_ERR_BAD_PARAM_5},
        {"no stream id", [](CreateArgs& a) { a.id = false; }, KVOX_ERR_BAD_PARAM_6},
        // The session's and the ring's own checks.
        {"payload max below min", [](CreateArgs& a) { a.data_block.min_size = 1500; },
         KVOX_ERR_BAD_PARAM_3},
        {"header of two sizes",
         [](CreateArgs& a) {
             // A plain packet stream also refuses a header whose minimum (16) and maximum (32)
             // differ, but in the session's checks.
             a.hdr = true;
             a.hdr_block.max_size = 32;
         },
         KVOX_ERR_BAD_PARAM_3},
        {"raw packets placed by sequence",
         [](CreateArgs& a) {
             // Raw packets cannot be placed by sequence number.
             a.type = KVOX_RAW_PACKET;
             a.flags = k_rtp;
         },
         KVOX_ERR_BAD_PARAM_3},
        {"pre-registered bit on a library block",
         [](CreateArgs& a) {
             // The pre-registered bit is set with a key, but the block has no pointer, so the
             // library would be the one allocating it.
             a.flags = KVOX_IN_BUFFER_ATTER_DATA_PREREGISTERED;
             a.data_block.mkey = 0x1234;
         },
         KVOX_ERR_BAD_PARAM_3},
        {"placement buffer of no strides",
         [](CreateArgs& a) {
             // A placement buffer of zero elements has no strides to place into.
             a.flags = k_rtp;
             a.elems = 0;
         },
         KVOX_ERR_BAD_PARAM_3},
        {"payload of 0 bytes", [](CreateArgs& a) { a.data_block.max_size = 0; },
         KVOX_ERR_BAD_PARAM_3},
        {"packet parts larger than the largest stride",
         [](CreateArgs& a) { a.data_block.max_size = 8192; }, KVOX_ERR_BAD_PARAM_3},
        {"skipped header beyond the scatter offset",
         [](CreateArgs& a) {
             // A 256-byte skipped header gives KVOX_ERR_NOT_SUPPORTED instead of a parameter
             // error; QueryAndStreamReadOneGeometry expects the same from the query.
             a.type = 2;
             a.flags = k_ecpri;
             a.hdr = true;
             a.hdr_block.min_size = a.hdr_block.max_size = 256;
         },
         KVOX_ERR_NOT_SUPPORTED},
        {"raw header beyond the stride field",
         [](CreateArgs& a) {
             a.type = KVOX_RAW_PACKET;
             a.hdr = true;
             // A 65500-byte raw header gives KVOX_ERR_RESOURCE_LIMIT.
             a.hdr_block.min_size = a.hdr_block.max_size = 65500;
         },
         KVOX_ERR_RESOURCE_LIMIT},
        {"placement memory off a page",
         [](CreateArgs& a) {
             // Placement memory 64 bytes past a page boundary is refused. The plain stream after
             // the loop accepts the same offset.
             a.flags = k_rtp;
             a.elems = 8;
             a.data_block.ptr = user_memory + 64;
         },
         KVOX_ERR_BAD_PARAM_3},
        {"no adapter at the address", [](CreateArgs& a) { a.local_ip = 0xC0000263; },
         KVOX_ERR_NO_SUITABLE_DEVICE},
    };
    // Each case starts from fresh defaults, and SCOPED_TRACE puts the case name on any failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CreateArgs a;
        c.change(a);
        EXPECT_EQ(create(a), c.status);
    }
    // None of the refusals, however late it came, leaves a session behind.
    EXPECT_EQ(g_p_rx_session_collection.load()->count(), 0u) << "nothing half-made is left";

    // User memory on a cache line, not a page, is fine for a plain stream: the application
    // sizes it with the query.
    CreateArgs plain;
    // The query sizes the 8 elements of 1024 bytes. One extra page is allocated so that the block,
    // moved 64 bytes past the aligned start, still has the full queried size.
    plain.elems = 8;
    plain.data_block.max_size = 1024;
    sockaddr_in local = address(k_loopback);
    kvox_in_buffer_attr attr{plain.elems, &plain.data_block, nullptr, 0};
    size_t bytes = 0;
    ASSERT_EQ(kvox_in_query_buffer_size(KVOX_APP_PROTOCOL_PACKET, &local, &attr, &bytes, nullptr),
              KVOX_OK);
    void* memory = std::aligned_alloc(4096, bytes + 4096);
    ASSERT_NE(memory, nullptr);
    plain.data_block.ptr = static_cast<uint8_t*>(memory) + 64;
    EXPECT_EQ(create(plain), KVOX_OK);
    // The stream is destroyed before its memory is freed, and removed from m_streams because it is
    // already gone.
    ASSERT_EQ(kvox_in_destroy_stream(m_streams.back()), KVOX_OK);
    m_streams.pop_back();
    std::free(memory);
}

TEST_F(RxCreate, RealTimeStampsNeedTheAdapterClock) {
    // With the adapter given these PCI ids, a real-time timestamp format is refused as parameter
    // 4. The raw format is accepted on the same adapter.
    swa::set_pci_ids(*m_adapter, KVOX_SWA_PCI_VENDOR_ID, KVOX_SWA_DEVICE_M2);
    CreateArgs a;
    a.ts = KVOX_IN_TIMESTAMP_FORMAT_RTC;
    EXPECT_EQ(create(a), KVOX_ERR_BAD_PARAM_4);
    a.ts = KVOX_IN_TIMESTAMP_FORMAT_RAW;
    EXPECT_EQ(create(a), KVOX_OK) << "free-running stamps need no clock";
}

TEST_F(RxCreate, ReceiveModelsOnly) {
    // With these ids, even a default creation finds no suitable device.
    swa::set_pci_ids(*m_adapter, KVOX_SWA_PCI_VENDOR_ID, KVOX_SWA_DEVICE_M8);
    CreateArgs a;
    EXPECT_EQ(create(a), KVOX_ERR_NO_SUITABLE_DEVICE);
}

// A creation that fails, whatever the reason and however far the set-up got, writes nothing to
// the caller: the stream id and the buffer attributes with their blocks stay as they were. The
// memory cases ask for buffers that the memory the system has available, or the address-space
// limit, cannot hold: they are refused before any of the buffer is filled.
TEST_F(RxCreate, AFailedCreationWritesNothingBack) {
    // Page-aligned user memory for the pre-registered case, large enough for its 8 elements.
    alignas(4096) static uint8_t user_memory[64 * 1024];
    constexpr uint64_t k_mib = 1 << 20;
    struct Case {
        const char* name;
        void (*change)(CreateArgs&);
        kvox_status_t status;
        uint64_t available = 0;     // the memory the system has available; 0: the machine's own
        uint64_t address_space = 0; // what RLIMIT_AS leaves above the process; 0: unchanged
    };
    const Case cases[] = {
        {"no adapter at the address", [](CreateArgs& a) { a.local_ip = 0xC0000263; },
         KVOX_ERR_NO_SUITABLE_DEVICE},
        {"payload of 0 bytes", [](CreateArgs& a) { a.data_block.max_size = 0; },
         KVOX_ERR_BAD_PARAM_3},
        {"a pre-registered key the adapter never made",
         [](CreateArgs& a) {
             // The memory is real, but 0x1234 was never registered with the adapter, so the
             // creation fails at memory registration.
             a.elems = 8;
             a.flags = KVOX_IN_BUFFER_ATTER_DATA_PREREGISTERED;
             a.data_block.ptr = user_memory;
             a.data_block.mkey = 0x1234;
         },
         KVOX_ERR_MEM_REGISTRATION},
        // 16 MiB of headers and 31 MiB of payload: each would fit in 40 MiB, both do not.
        {"header and payload together more than the memory available",
         [](CreateArgs& a) {
             a.elems = 16384;
             a.data_block.max_size = 2000;
             a.hdr = true;
             a.hdr_block.min_size = a.hdr_block.max_size = 1024;
         },
         KVOX_ERR_NO_MEMORY, 40 * k_mib},
        // 1,310,720 strides of 8 KiB: 10.7 GB, refused for the memory available, the address-space
        // limit only there to keep a library that would try from filling it.
        {"2^32-1 packets of 8000 bytes, more than the memory available",
         [](CreateArgs& a) {
             a.type = KVOX_RAW_PACKET;
             a.elems = 0xFFFFFFFF;
             a.data_block.max_size = 8000;
         },
         KVOX_ERR_NO_MEMORY, 1024 * k_mib, 4096 * k_mib},
        {"2^32-1 packets of 8000 bytes under an address-space limit",
         [](CreateArgs& a) {
             a.type = KVOX_RAW_PACKET;
             a.elems = 0xFFFFFFFF;
             a.data_block.max_size = 8000;
         },
         KVOX_ERR_NO_MEMORY, 0, 512 * k_mib},
    };
    // A fake proc directory under the test directory. Its meminfo reports only MemAvailable, and
    // the library reads it only while g_memory_sources.proc points there.
    const std::filesystem::path proc = m_dir / "proc";
    std::filesystem::create_directories(proc);
    // Kept so the real sources can be restored right after each call.
    const MemorySources real = g_memory_sources;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CreateArgs a;
        c.change(a);
        sockaddr_in local = address(a.local_ip);
        kvox_in_buffer_attr attr{a.elems, &a.data_block, a.hdr ? &a.hdr_block : nullptr, a.flags};
        // Snapshots for the byte-wise comparisons after the call. The id starts at -7 so that any
        // write to it shows.
        const kvox_in_buffer_attr attr_before = attr;
        const kvox_in_memblock data_before = a.data_block, hdr_before = a.hdr_block;
        int id = -7;

        if (c.available) {
            // The value is written in kB, so 40 MiB becomes "MemAvailable: 40960 kB".
            std::ofstream(proc / "meminfo") << "MemAvailable: " << c.available / 1024 << " kB\n";
            g_memory_sources.proc = proc.string();
        }
        rlimit limit_before{};
        ASSERT_EQ(getrlimit(RLIMIT_AS, &limit_before), 0);
        if (c.address_space) {
            rlimit lowered = limit_before;
            // The limit is the present address-space size plus the allowance. With 512 MiB, the
            // process can grow only 512 MiB past where it stands now.
            lowered.rlim_cur = status_bytes("VmSize") + c.address_space;
            ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
        }
        // The peak is reset and the resident size read just before the call, so peak minus
        // resident is the memory the call touched.
        reset_peak_resident();
        const uint64_t resident = status_bytes("VmRSS");
        const kvox_status_t rc = kvox_in_create_stream(
            as_enum<kvox_in_stream_type_t>(a.type), &local, &attr,
            as_enum<kvox_in_timestamp_format_t>(a.ts), as_enum<kvox_in_flags_t>(a.in_flags), &id);
        const uint64_t peak = status_bytes("VmHWM");
        // The limit and the memory sources are restored before any expectation, so the cases that
        // follow and the fixture run under the normal ones.
        ASSERT_EQ(setrlimit(RLIMIT_AS, &limit_before), 0);
        g_memory_sources = real;
        if (rc == KVOX_OK)
            m_streams.push_back(id);

        EXPECT_EQ(rc, c.status);
        EXPECT_EQ(id, -7);
        EXPECT_EQ(std::memcmp(&attr, &attr_before, sizeof(attr)), 0)
            << "num_of_elems " << attr.num_of_elems;
        EXPECT_EQ(std::memcmp(&a.data_block, &data_before, sizeof(data_before)), 0)
            << "data ptr " << a.data_block.ptr << " stride " << a.data_block.stride_size;
        EXPECT_EQ(std::memcmp(&a.hdr_block, &hdr_before, sizeof(hdr_before)), 0)
            << "header ptr " << a.hdr_block.ptr << " stride " << a.hdr_block.stride_size;
        // A refused buffer may touch less than 8 MiB above the resident size before the call.
        // Filling any real part of the 16 MiB or larger buffers would pass that.
        if (c.status == KVOX_ERR_NO_MEMORY) {
            EXPECT_LT(peak, resident + 8 * k_mib) << "part of the buffer was filled";
        }
    }
    EXPECT_EQ(g_p_rx_session_collection.load()->count(), 0u);
    // A stream the memory holds is made as before, and reports what it made.
    CreateArgs a;
    // After the refusals, a default stream is made with a library-allocated payload. It writes
    // back id 0x800, 1000 rounded up to 4096 elements, a pointer, and a stride of 1400, the
    // block's maximum.
    kvox_in_buffer_attr attr{a.elems, &a.data_block, nullptr, 0};
    int id = -7;
    sockaddr_in local = address(k_loopback);
    ASSERT_EQ(kvox_in_create_stream(KVOX_APP_PROTOCOL_PACKET, &local, &attr,
                                    KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, KVOX_IN_FLAG_NONE, &id),
              KVOX_OK);
    m_streams.push_back(id);
    EXPECT_EQ(id, 0x800);
    EXPECT_EQ(attr.num_of_elems, 4096u);
    EXPECT_NE(a.data_block.ptr, nullptr);
    EXPECT_EQ(a.data_block.stride_size, 1400);
}

TEST_F(RxCreate, GeometryWrittenBack) {
    // written_back is always strides times wqes: 1024 × 4 = 4096 and 32768 × 4 = 131072. For
    // 600000, strides stop at 65536 and 9 WQEs give 589824, less than was asked for.
    struct Case {
        uint32_t elems;
        uint32_t written_back;
        uint32_t strides;
        uint16_t wqes;
    };
    const Case cases[] = {
        {1000, 4096, 1024, 4},
        {100000, 131072, 32768, 4},
        {300000, 262144, 65536, 4},
        {600000, 589824, 65536, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elems);
        // A maximum payload of 20 bytes keeps the largest case's buffer small.
        ASSERT_EQ(RxStreamTest::create(KVOX_APP_PROTOCOL_PACKET, c.elems, 20), KVOX_OK);
        EXPECT_EQ(m_attr.num_of_elems, c.written_back);
        EXPECT_EQ(ring(m_id).strides(), c.strides);
        EXPECT_EQ(ring(m_id).wqe_count(), c.wqes);
        // Each case's stream is destroyed, so the next one starts from none.
        EXPECT_EQ(kvox_in_destroy_stream(m_id), KVOX_OK);
        m_streams.pop_back();
    }
    // A placement-order buffer keeps the count it was given.
    ASSERT_EQ(RxStreamTest::create(KVOX_APP_PROTOCOL_PACKET, 1000, 1400, -1, k_rtp), KVOX_OK);
    EXPECT_EQ(m_attr.num_of_elems, 1000u);
    EXPECT_EQ(ring(m_id).strides(), 1024u);
}

TEST_F(RxCreate, LayoutOfEachStreamType) {
    // Application packets: the network headers and the stride's padding go to the reserved key.
    ASSERT_EQ(RxStreamTest::create(KVOX_APP_PROTOCOL_PACKET, 1000, 1400), KVOX_OK);
    // The 42 network-header bytes (14 Ethernet, 20 IPv4, 8 UDP), the 1400 payload bytes and 606
    // padding bytes fill the 2048-byte queue stride exactly. The first and third go to the
    // reserved key.
    RingRXQFAB& packet = ring(m_id);
    EXPECT_EQ(packet.queue_stride(), 2048);
    EXPECT_EQ(m_data.stride_size, 1400);
    ASSERT_EQ(packet.layout_entries().size(), 3u);
    const uint32_t reserved = m_device->get_reserved_lkey();
    EXPECT_EQ(packet.layout_entries()[0].lkey, reserved);
    EXPECT_EQ(packet.layout_entries()[0].entry_size, 42);
    EXPECT_EQ(packet.layout_entries()[1].entry_size, 1400);
    EXPECT_EQ(packet.layout_entries()[2].lkey, reserved);
    EXPECT_EQ(packet.layout_entries()[2].entry_size, 606);

    // Raw packets with a header block: the header stride carries the network headers too.
    ASSERT_EQ(RxStreamTest::create(KVOX_RAW_PACKET, 1000, 1400, 20), KVOX_OK);
    // The header stride is the 42 network-header bytes plus the 20 asked for.
    EXPECT_EQ(m_hdr.stride_size, 62);
    EXPECT_EQ(ring(m_id).layout_entries().size(), 3u) << "header, payload, padding";
    EXPECT_NE(m_hdr.ptr, nullptr);

    // Raw packets without one: the whole frame in one direct stride.
    ASSERT_EQ(RxStreamTest::create(KVOX_RAW_PACKET, 1000, 1400), KVOX_OK);
    // Without a header block, the payload stride is the whole 2048-byte queue stride, and no
    // layout entries are used.
    EXPECT_EQ(m_data.stride_size, 2048);
    EXPECT_TRUE(ring(m_id).layout_entries().empty());
}

TEST_F(RxCreate, QueryAndStreamReadOneGeometry) {
    // What the query tells an application to allocate is what the stream lays out and takes,
    // byte for byte, and the query refuses what the stream would.
    struct Case {
        // hdr -1 means no header block. Otherwise it is the header's fixed size, used as both
        // minimum and maximum.
        const char* name;
        uint32_t type;
        uint16_t data_max;
        int hdr;
        uint64_t flags;
        kvox_status_t status;
    };
    const Case cases[] = {
        {"application packets", KVOX_APP_PROTOCOL_PACKET, 1400, -1, 0, KVOX_OK},
        {"application packets with a header block", KVOX_APP_PROTOCOL_PACKET, 1200, 32, 0, KVOX_OK},
        {"raw packets", KVOX_RAW_PACKET, 1400, -1, 0, KVOX_OK},
        {"raw packets with a header block", KVOX_RAW_PACKET, 1400, 20, 0, KVOX_OK},
        {"placement by sequence number", KVOX_APP_PROTOCOL_PACKET, 1400, -1, k_rtp, KVOX_OK},
        {"placement with a header block", KVOX_APP_PROTOCOL_PACKET, 1200, 16, k_ext, KVOX_OK},
        {"eCPRI payload", KVOX_APP_PROTOCOL_PAYLOAD, 1400, 16, k_ecpri, KVOX_OK},
        {"packet parts beyond the largest stride", KVOX_APP_PROTOCOL_PACKET, 8192, -1, 0,
         KVOX_ERR_BAD_PARAM_3},
        {"skipped header beyond the scatter offset", KVOX_APP_PROTOCOL_PAYLOAD, 1400, 256, k_ecpri,
         KVOX_ERR_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvox_in_memblock data{nullptr, 0, c.data_max, 0, 0};
        const auto hdr_size = static_cast<uint16_t>(c.hdr < 0 ? 0 : c.hdr);
        kvox_in_memblock hdr{nullptr, hdr_size, hdr_size, 0, 0};
        kvox_in_buffer_attr attr{1000, &data, c.hdr < 0 ? nullptr : &hdr, c.flags};
        size_t payload = 0;
        size_t header = 0;
        const auto type = as_enum<kvox_in_stream_type_t>(c.type);
        // eCPRI payload streams have no header strides to ask about.
        size_t* header_out = (c.flags & k_ecpri) ? nullptr : &header;
        // The query and the creation get the same arguments and must give the same status. Only
        // successful cases go on to compare sizes.
        EXPECT_EQ(kvox_in_query_buffer_size(type, &m_local, &attr, &payload, header_out), c.status);
        EXPECT_EQ(RxStreamTest::create(type, 1000, c.data_max, c.hdr, c.flags), c.status);
        if (c.status != KVOX_OK)
            continue;
        const RingRXQFAB& r = ring(m_id);
        // With header strides, the header region comes first, so the payload region is the second.
        EXPECT_EQ(r.geometry().payload_bytes(), payload);
        EXPECT_EQ(r.geometry().hdr_bytes(), header);
        EXPECT_EQ(r.region(r.geometry().hdr_stride != 0 ? 1 : 0).size, payload);
        // The stride sizes the query wrote into data and hdr match what creation wrote into the
        // stream's blocks.
        EXPECT_EQ(m_data.stride_size, data.stride_size);
        EXPECT_EQ(m_hdr.stride_size, hdr.stride_size);
        EXPECT_EQ(kvox_in_destroy_stream(m_id), KVOX_OK);
        m_streams.pop_back();
    }
}

TEST_F(RxCreate, BufferSizeQuery) {
    sockaddr_in local = address(k_loopback);
    kvox_in_memblock data{nullptr, 0, 1400, 0, 0};
    kvox_in_memblock hdr{nullptr, 16, 16, 0, 0};
    kvox_in_buffer_attr attr{1000, &data, nullptr, 0};
    size_t payload = 0;
    size_t header = 0;
    ASSERT_EQ(kvox_in_query_buffer_size(KVOX_APP_PROTOCOL_PACKET, &local, &attr, &payload, &header),
              KVOX_OK);
    // 1000 elements round up to 4096 strides of 1400 bytes: 4096 × 1400 = 5734400. No header block
    // gives 0 header bytes.
    EXPECT_EQ(payload, 5734400u);
    EXPECT_EQ(header, 0u);

    attr.attr_flags = k_rtp;
    // The same raw packets with sequence placement that creation refuses as parameter 3 are
    // refused by the query as parameter 1.
    EXPECT_EQ(kvox_in_query_buffer_size(KVOX_RAW_PACKET, &local, &attr, &payload, &header),
              KVOX_ERR_BAD_PARAM_1);
    attr.attr_flags = k_ecpri;
    attr.hdr = &hdr;
    // The eCPRI bit and a header block on a packet stream, with a header output given, are refused
    // as parameter 5. The payload type with no header output is accepted.
    EXPECT_EQ(kvox_in_query_buffer_size(KVOX_APP_PROTOCOL_PACKET, &local, &attr, &payload, &header),
              KVOX_ERR_BAD_PARAM_5);
    EXPECT_EQ(
        kvox_in_query_buffer_size(KVOX_APP_PROTOCOL_PAYLOAD, &local, &attr, &payload, nullptr),
        KVOX_OK);
    EXPECT_EQ(kvox_in_query_buffer_size(as_enum<kvox_in_stream_type_t>(7), &local, &attr, &payload,
                                        nullptr),
              KVOX_ERR_BAD_PARAM_1);
    // Without a payload output, the query refuses parameter 4.
    EXPECT_EQ(kvox_in_query_buffer_size(KVOX_APP_PROTOCOL_PACKET, &local, &attr, nullptr, nullptr),
              KVOX_ERR_BAD_PARAM_4);
}

} // namespace
} // namespace kestavox::test
