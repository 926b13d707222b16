#pragma once

// The statistics records and the two shared-memory segments a monitoring process reads them
// from. Usable by that process without the rest of the library's headers.

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

namespace kestavox {

enum stat_type : uint16_t {
    KVOX_STAT_SESSION_START = 1,
    KVOX_STAT_SESSION_STOP = 2,
    KVOX_STAT_SESSION_RUN = 3,
    KVOX_STAT_RING_TX = 4,
    KVOX_STAT_RING_RX = 5,
};
constexpr uint16_t k_stat_type_count = 5;
constexpr size_t k_stat_max_record = 568;

// Whole record length of a type, 0 for a type that does not exist.
constexpr uint16_t stat_record_size(uint16_t type) {
    constexpr uint16_t sizes[k_stat_type_count + 1] = {0, 568, 56, 64, 88, 48};
    return type <= k_stat_type_count ? sizes[type] : 0;
}

// The configuration word's bit for records of a type.
constexpr uint64_t stat_type_bit(uint16_t type) {
    return uint64_t{1} << (type - 1);
}
constexpr uint64_t k_stat_all_types = 0x1f;

// A receive stream's id, the `session_id` of its records, carries this bit (a registry holds
// fewer slots), so a record tells the direction of its stream by itself.
constexpr uint16_t k_stat_rx_stream_bit = 0x800;

// Bodies start at record offset 24; each comment gives the record offset of its first field.

// The addresses: a transmit stream's source and destination of each network stream; a receive
// stream's destination it listens on (group or local address) in source[0] and the sender it
// accepts (0.0.0.0: any) in destination[0].
struct stat_session_start {          // 24
    sockaddr_storage source[2];      // 24, 152: family, port (host order), IPv4 address
    sockaddr_storage destination[2]; // 280, 408
    uint16_t streams;                // 536
    uint16_t media_type;             // 538
    uint16_t height;                 // 540
    uint16_t width;                  // 542
    uint16_t scan;                   // 544
    uint16_t cmax;                   // 546
    float frame_rate;                // 548
    float ptime_ms;                  // 552
    uint16_t bit_depth;              // 556
    uint16_t channels;               // 558
    uint32_t clock_rate;             // 560
    uint32_t reserved;               // 564
};

struct stat_session_run {   // 24
    uint64_t commits;       // 24 (transmit)
    uint64_t packets;       // 32
    uint64_t notifications; // 40
    uint32_t direction;     // 48: 1 transmit, 2 receive
    uint32_t user_queue;    // 52 (transmit: queue sizes after the last commit)
    uint32_t free_queue;    // 56
    uint32_t poll_queue;    // 60
};

struct stat_session_stop { // 24
    uint64_t packets;      // 24: summed from the ring records at exit
    uint64_t bytes;        // 32
    uint64_t memory;       // 40: bytes the stream obtained
    uint32_t mem_blocks;   // 48
    int32_t exit_status;   // 52
};

struct stat_ring_tx {     // 24
    uint64_t packets;     // 24
    uint64_t bytes;       // 32
    uint64_t reserved[3]; // 40
    uint64_t wqes;        // 64: packet and multi-packet work requests
    uint64_t dummy_wqes;  // 72
    uint32_t free_wqes;   // 80
    uint32_t reserved2;   // 84
};

struct stat_ring_rx {      // 24
    uint64_t packets;      // 24
    uint64_t bytes;        // 32
    uint32_t first_stride; // 40
    uint32_t strides_used; // 44
};

// One record: a 16-byte header, 8 reserved bytes and the body of its type. Only the first
// `size` bytes travel through the rings.
struct stat_message {
    uint16_t type;       // 1..5, 0 is never valid
    uint16_t size;       // whole record length, set from the type when the record is sent
    uint16_t session_id; // stream id of the sending session
    uint16_t reserved0;
    uint32_t thread_id; // kernel thread id of the sender
    uint32_t process_id;
    uint64_t reserved1;
    union {
        stat_session_start start;
        stat_session_run run;
        stat_session_stop stop;
        stat_ring_tx ring_tx;
        stat_ring_rx ring_rx;
        uint8_t raw[k_stat_max_record - 24];
    } body;
};

static_assert(sizeof(stat_message) == k_stat_max_record);
static_assert(offsetof(stat_message, thread_id) == 8 && offsetof(stat_message, body) == 24);
static_assert(offsetof(stat_message, body.start.streams) == 536);
static_assert(offsetof(stat_message, body.start.clock_rate) == 560);
static_assert(offsetof(stat_message, body.run.direction) == 48 &&
              sizeof(stat_session_run) + 24 == 64);
static_assert(offsetof(stat_message, body.stop.exit_status) == 52 &&
              sizeof(stat_session_stop) + 24 == 56);
static_assert(offsetof(stat_message, body.ring_tx.wqes) == 64 && sizeof(stat_ring_tx) + 24 == 88);
static_assert(sizeof(stat_ring_rx) + 24 == 48);

// Written at the start of a fresh data segment, after a u64 holding its size, so that a reader
// finds the control segment.
struct init_stat_info {
    uint32_t version_major;
    uint32_t version_minor;
    uint64_t data_size;
    uint64_t control_size;
    uint32_t reserved;
    char control_name[132]; // without the leading "/", NUL-terminated
};
static_assert(sizeof(init_stat_info) == 160 && offsetof(init_stat_info, control_name) == 28);

// The control segment: the shared ring's indices and the reader's configuration word. The
// producer index has a cache line of its own.
struct stat_control_block {
    uint32_t consumer_index; // reader: byte position of the next record to read
    // Producer: byte position + 1 of the record a lapped reader must jump to; 0 = none. The +1
    // lets a record at position 0 be named.
    uint32_t restart_index;
    uint8_t reserved0[56];
    uint32_t producer_index; // producer: byte position of the next record
    uint32_t reserved1;
    uint64_t config; // reader: bit (type - 1) = records of that type wanted; 0 = none
    uint8_t reserved2[48];
};
static_assert(sizeof(stat_control_block) == 128);
static_assert(offsetof(stat_control_block, producer_index) == 64 &&
              offsetof(stat_control_block, config) == 72);

constexpr uint64_t k_stat_data_size = 0x800000;
constexpr uint64_t k_stat_control_size = sizeof(stat_control_block);
constexpr const char* k_stat_data_prefix = "Kestavox_";
constexpr const char* k_stat_control_prefix = "Kvox_Control_";

} // namespace kestavox
