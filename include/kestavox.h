/*
 * libkestavox: high-rate packet streams straight on an Ethernet adapter.
 *
 * The public C API, usable from C99 and C++. The records are plain data owned by the caller,
 * with the fixed 64-bit little-endian layouts their comments give; a function reads a record
 * during the call and keeps no pointer into it, unless its comment says otherwise.
 *
 * Statuses. Each function's comment lists what it answers besides KVOX_OK, and when.
 * KVOX_ERR_BAD_PARAM_n names argument n, counted from 1 (where a function uses one otherwise,
 * its comment says so). Not repeated in every list, any function that uses a started library
 * may also answer:
 *   KVOX_ERR_NOT_INITIALIZED  before kvox_init_version has succeeded, and from the moment
 *                             kvox_cleanup begins;
 *   KVOX_ERR_NO_MEMORY        an allocation failed;
 *   KVOX_ERR_INTERNAL         an operating-system, adapter or unforeseen failure (the log says
 *                             which).
 * KVOX_ERR_SIGNAL_EXIT is answered by the functions that list it, once the library has caught
 * a signal (KVOX_INIT_FLAG_HANDLE_SIGNALS), for the rest of the process, before any other
 * check; the others keep working so that the application can stop its streams and shut down.
 * With KESTAVOX_ENABLE_API_VERIFICATION=1 (read at start-up) the functions that create
 * streams, size receive buffers, attach or detach flows, list devices or set the clock check
 * their records further first, answering the bad-argument status of the record at fault.
 *
 * Stream ids. A transmit stream's id is 0 or more with bit 0x800 clear, a receive stream's has
 * bit 0x800 set; a destroyed stream's id is given to a later stream. An id of no stream, of a
 * destroyed stream or of the other direction is unknown: KVOX_ERR_BAD_PARAM_1, except for the
 * commit functions (KVOX_ERR_UNAVAILABLE).
 *
 * Time. Every time in this API is in ns of the library clock (kvox_set_clock). On the system
 * clock, the default, that is TAI: kvox_get_time(KVOX_TIME_LIBRARY_CLOCK) answers CLOCK_REALTIME
 * + 37 s. Every absolute time an application gives (a commit's send time) is read in the time
 * base kvox_get_time answers, on every clock.
 *
 * Threads. Any function may be called from any thread. Calls on one transmit stream are
 * serialised by the library; kvox_in_get_next_chunk of one receive stream must be called from
 * one thread at a time.
 */
#ifndef KESTAVOX_H
#define KESTAVOX_H

#include <stddef.h>
#include <stdint.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "kestavox_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------------ */
/* Status codes                                                                               */
/* ------------------------------------------------------------------------------------------ */

typedef enum {
    KVOX_OK = 0,
    KVOX_ERR_UNAVAILABLE = 1,
    KVOX_ERR_NO_FREE_CHUNK = 2,
    KVOX_ERR_NO_CHUNK_TO_SEND = 3,
    KVOX_ERR_SEND_QUEUE_FULL = 4,
    KVOX_ERR_NO_MEMORY = 5,
    KVOX_ERR_NOT_INITIALIZED = 6,
    KVOX_ERR_NOT_IMPLEMENTED = 7,
    KVOX_ERR_NO_SUITABLE_DEVICE = 8,
    KVOX_ERR_BUSY = 9,
    KVOX_ERR_HW_ISSUE = 11,
    KVOX_ERR_INTERNAL = 13,
    KVOX_ERR_NOT_READY = 14,
    KVOX_ERR_STEERING = 15,
    KVOX_ERR_WRONG_STREAM_TYPE = 16,
    KVOX_ERR_RX_BAD_PACKET = 17,
    KVOX_ERR_MEM_REGISTRATION = 19,
    KVOX_ERR_LIBRARY_LOAD = 21,
    KVOX_ERR_RESOURCE_LIMIT = 30,
    KVOX_ERR_NOT_SUPPORTED = 31,
    KVOX_ERR_PTP_CLOCK_INIT = 41,
    KVOX_ERR_BAD_PARAM_MIX = 50,
    KVOX_ERR_BAD_PARAM_1 = 51,
    KVOX_ERR_BAD_PARAM_2 = 52,
    KVOX_ERR_BAD_PARAM_3 = 53,
    KVOX_ERR_BAD_PARAM_4 = 54,
    KVOX_ERR_BAD_PARAM_5 = 55,
    KVOX_ERR_BAD_PARAM_6 = 56,
    KVOX_ERR_SIGNAL_EXIT = 70,
    KVOX_ERR_NO_PTP_RT_CLOCK = 71
} kvox_status_t;

/* ------------------------------------------------------------------------------------------ */
/* Start-up                                                                                   */
/* ------------------------------------------------------------------------------------------ */

/* 128 bytes: bit j of word i names CPU 64 * i + j. */
typedef struct kvox_cpu_set_t {
    uint64_t mask[16];
} kvox_cpu_set_t;

typedef enum {
    KVOX_INIT_FLAG_HANDLE_SIGNALS = 0x1, /* a caught signal stops the library (status 70) */
    KVOX_INIT_FLAG_CPU_AFFINITY = 0x2    /* pin the high-priority event thread to cpu_set */
} kvox_init_config_flags;

/* 136 bytes. */
typedef struct kvox_init_config {
    uint64_t flags; /* OR of kvox_init_config_flags */
    kvox_cpu_set_t cpu_set;
} kvox_init_config;

/* ------------------------------------------------------------------------------------------ */
/* Devices, memory and clocks                                                                 */
/* ------------------------------------------------------------------------------------------ */

/* 8 bytes. */
typedef struct kvox_ip_addr {
    uint8_t family; /* always AF_INET */
    struct in_addr ipv4;
} kvox_ip_addr;

/* 48 bytes: one adapter port with all its local IPv4 addresses. */
typedef struct kvox_device {
    const char* if_name;
    kvox_ip_addr* ip_list;
    size_t ip_count;
    const uint8_t* mac_addr; /* 6 bytes */
    uint32_t device_id;      /* PCI device id */
    const char* serial_number;
} kvox_device;

typedef enum {
    KVOX_CAP_PTP_CLOCK = 0x1,
    KVOX_DEV_CAP_STREAM_RTP_SEQN_PLACEMENT_ORDER = 0x2,
    KVOX_DEV_CAP_STREAM_RTP_EXT_SEQN_PLACEMENT_ORDER = 0x4,
    KVOX_DEV_CAP_RTP_DYNAMIC_HDS = 0x8,
    KVOX_CAP_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER = 0x800000
} kvox_device_cap_bits;

/* 8 bytes. */
typedef struct kvox_device_caps {
    uint64_t supported_caps;
} kvox_device_caps;

typedef enum {
    KVOX_DEV_CONFIG_RTP_SMPTE_2110_20_DYNAMIC_HDS_CONFIG = 0x1,
    KVOX_DEV_CONFIG_RTP_CSRC_FIELDS_DYNAMIC_HDS_CONFIG = 0x2,
    KVOX_DEV_CONFIG_EX_ECPRI_PROTOCOL_CONFIG = 0x100000
} kvox_device_config_flags;

/* 16 bytes. */
typedef struct kvox_device_config {
    uint64_t config_flags;
    struct in_addr device_ip;
} kvox_device_config;

typedef enum {
    KESTAVOX_SYSTEM_CLOCK = 1,
    KESTAVOX_USER_CLOCK_HANDLER = 2,
    KESTAVOX_PTP_CLOCK = 4
} kvox_clock_types;

/* 24 bytes. */
typedef struct kvox_clock_t {
    uint32_t clock_type; /* kvox_clock_types */
    union {
        struct {
            uint64_t (*clock_handler)(void* ctx); /* current time in ns */
            void* handler_ctx;
        } kvox_user_clock_handler;
        struct {
            struct in_addr device_ip;
            uint8_t ptp_domain;
        } ptp_clock;
    } clock_u;
} kvox_clock_t;

typedef enum {
    KVOX_TIME_LIBRARY_CLOCK = 0,
    KVOX_TIME_DEVICE_NS = 1,
    KVOX_TIME_DEVICE_TICKS = 2
} kvox_time_type_t;

typedef enum {
    KVOX_MEM_REG_ZERO_BASED = 0x1 /* addresses in the key count from 0 */
} kvox_mem_reg_flags;

/* ------------------------------------------------------------------------------------------ */
/* Transmit                                                                                   */
/* ------------------------------------------------------------------------------------------ */

/* 56 bytes: one block of chunks of a media stream, chunks back to back. */
typedef struct kvox_mem_block {
    void* data_ptr;             /* payload memory; NULL = the library allocates it */
    void* app_hdr_ptr;          /* application-header memory; NULL = the library allocates it */
    uint16_t* data_size_arr;    /* payload bytes per packet; NULL only for ancillary data */
    uint16_t* app_hdr_size_arr; /* header bytes per packet; NULL = kept by the library */
    uint64_t chunks_num;        /* chunks in this block, above 0 */
    uint32_t data_mkey[2];      /* payload keys per stream, with KVOX_BUFFER_ATTR_USER_MKEYS */
    uint32_t app_hdr_mkey[2];   /* header keys per stream (headers are copied) */
} kvox_mem_block;

typedef enum {
    KVOX_BUFFER_ATTR_USER_MKEYS = 0x1 /* the application registered the payload memory */
} kvox_buffer_attr_flags_t;

/* 32 bytes: the memory of a media stream. */
typedef struct kvox_buffer_attr {
    uint64_t chunk_size_in_strides; /* packets per chunk, above 0 */
    kvox_mem_block* mem_block_array;
    uint64_t mem_block_array_len; /* above 0 */
    uint16_t data_stride_size;    /* bytes between payloads, above 0 */
    uint16_t app_hdr_stride_size; /* bytes between application headers; 0 = none */
    uint32_t attr_flags;          /* OR of kvox_buffer_attr_flags_t */
} kvox_buffer_attr;

/* 2 bytes. */
typedef struct kvox_qos_attr {
    uint8_t dscp;     /* non-zero: IP_TOS = dscp << 2 */
    uint8_t priority; /* non-zero: SO_PRIORITY of the send socket */
} kvox_qos_attr;

/* 56 bytes: the arguments of kvox_out_create_stream_ex. */
typedef struct kvox_out_stream_params {
    uint64_t reserved;
    const char* sdp_chr;
    kvox_buffer_attr* buffer_attr;
    kvox_qos_attr* qos;
    uint32_t packets_per_frame;
    uint32_t media_block_index;      /* SDP media block group the stream sends */
    const uint16_t* source_port_arr; /* per redundant stream, host order, 0 = any */
    uint64_t source_port_arr_len;    /* at most 2 */
} kvox_out_stream_params;

/* 24 bytes: the rate limit of a generic stream. */
typedef struct kvox_out_rate_attr {
    uint64_t rate_bps;          /* payload bits per second */
    uint32_t max_burst_in_pkts; /* bursts are max(1, max_burst_in_pkts / 2) packets */
    uint16_t typical_packet_sz; /* payload bytes per packet; 0 = no rate limit */
    uint64_t reserved;
} kvox_out_rate_attr;

typedef enum {
    KVOX_OUT_STREAM_REM_ADDR = 0x1,
    KVOX_OUT_STREAM_RATE = 0x2,
    KVOX_OUT_STREAM_QOS = 0x4,
    KVOX_OUT_STREAM_MAX_IOVEC = 0x8,
    KVOX_OUT_STREAM_CHUNKS_NUM = 0x10
} kvox_out_stream_flags_t;

/* 112 bytes: the arguments of kvox_out_create_gen_stream; the optional fields are read only
 * when their kvox_out_stream_flags_t bit is set in flags. */
typedef struct kvox_out_gen_stream_params {
    struct sockaddr* local_addr; /* selects the adapter; port 0 = any */
    uint64_t max_chunk_size;     /* packets per committed chunk */
    uint64_t reserved;
    struct sockaddr* remote_addr; /* KVOX_OUT_STREAM_REM_ADDR */
    kvox_out_rate_attr rate;      /* KVOX_OUT_STREAM_RATE */
    kvox_qos_attr qos;            /* KVOX_OUT_STREAM_QOS */
    uint64_t max_iovec_num;       /* KVOX_OUT_STREAM_MAX_IOVEC, at most 2 */
    uint64_t chunks_num;          /* KVOX_OUT_STREAM_CHUNKS_NUM */
    uint64_t reserved2[3];
    uint64_t flags; /* OR of kvox_out_stream_flags_t */
} kvox_out_gen_stream_params;

/* 16 bytes. */
typedef struct kvox_iov {
    uint64_t addr;
    uint32_t length;
    uint32_t mkey; /* from kvox_register_memory; unused for a copied header */
} kvox_iov;

/* 16 bytes: one entry is the payload; two are an application header, then the payload. */
typedef struct kvox_packet {
    kvox_iov* iovec;
    uint64_t iovec_num;
} kvox_packet;

/* 16 bytes: the packets of one generic commit. */
typedef struct kvox_chunk {
    kvox_packet* packets;
    uint64_t packets_num; /* 1 to the stream's max_chunk_size */
} kvox_chunk;

typedef enum {
    KVOX_COMMIT_RELATIVE_TIME = 0x1,
    KVOX_COMMIT_RESET_TIME_BASE = 0x2
} kvox_commit_flags_values;
typedef uint32_t kvox_commit_flags_t;

/* ------------------------------------------------------------------------------------------ */
/* Receive                                                                                    */
/* ------------------------------------------------------------------------------------------ */

typedef enum {
    KVOX_RAW_PACKET = 0,
    KVOX_APP_PROTOCOL_PACKET = 1,
    KVOX_APP_PROTOCOL_PAYLOAD = 2
} kvox_in_stream_type_t;

typedef enum {
    KVOX_IN_TIMESTAMP_FORMAT_RAW = 0,
    KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO = 1,
    KVOX_IN_TIMESTAMP_FORMAT_RTC = 2
} kvox_in_timestamp_format_t;

typedef enum { KVOX_IN_FLAG_NONE = 0, KVOX_IN_FLAG_PACKET_INFO = 0x1 } kvox_in_flags_t;

/* Bits of kvox_in_buffer_attr::attr_flags. At most one of the three placement-order bits
 * (mask 0x100003) may be set. */
typedef enum {
    KVOX_IN_BUFFER_ATTER_STREAM_RTP_SEQN_PLACEMENT_ORDER = 0x1,
    KVOX_IN_BUFFER_ATTER_STREAM_RTP_EXT_SEQN_PLACEMENT_ORDER = 0x2,
    KVOX_IN_BUFFER_ATTER_DATA_PREREGISTERED = 0x4,
    KVOX_IN_BUFFER_ATTER_HDR_PREREGISTERED = 0x8,
    KVOX_IN_BUFFER_ATTER_STREAM_RTP_DYNAMIC_HDS = 0x10,
    KVOX_IN_BUFFER_ATTER_STREAM_RTP_DYNAMIC_HDS_ALT = 0x20
} kvox_in_buffer_attr_flags;

typedef enum {
    KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER = 0x100000
} kvox_in_buffer_attr_flags_ex;

typedef enum { KVOX_IN_FLOW_APP_LAYER_EX_ECPRI = 1 } kvox_in_flow_app_layer_ex;

typedef enum { KVOX_IN_COMPLETION_FLAG_MORE_PENDING = 1 } kvox_in_completion_flags;

/* 24 bytes: the payload part or the header part of every received packet. */
typedef struct kvox_in_memblock {
    void* ptr;            /* in/out: null lets the library allocate the block */
    uint16_t min_size;    /* in */
    uint16_t max_size;    /* in */
    uint16_t stride_size; /* out: the stride the library chose */
    uint32_t mkey;        /* in: with the block's pre-registered bit */
} kvox_in_memblock;

/* 32 bytes. */
typedef struct kvox_in_buffer_attr {
    uint32_t num_of_elems;  /* in/out: packets (strides) the buffer holds */
    kvox_in_memblock* data; /* payload block, required */
    kvox_in_memblock* hdr;  /* header block; null: no header-data split */
    uint64_t attr_flags;    /* kvox_in_buffer_attr_flags(_ex) */
} kvox_in_buffer_attr;

/* 36 bytes: one UDP flow of a receive stream. */
typedef struct kvox_in_flow_attr {
    struct sockaddr_in local_addr;  /* destination: group or local address, and port */
    struct sockaddr_in remote_addr; /* sender; 0.0.0.0 = any */
    uint32_t flow_id;               /* at most 0xFFFFF; returned with every packet */
} kvox_in_flow_attr;

/* 16 bytes. */
typedef struct kvox_in_flow_l2_ex {
    uint64_t src_mac : 48;
    uint64_t : 16;
    uint64_t dst_mac : 48;
    uint64_t vlan_id : 12;
    uint64_t : 4;
} kvox_in_flow_l2_ex;

/* 8 bytes, network byte order. */
typedef struct kvox_in_flow_l3_ex {
    uint32_t src_ip;
    uint32_t dst_ip;
} kvox_in_flow_l3_ex;

/* 4 bytes, network byte order. */
typedef struct kvox_in_flow_l4_ex {
    uint16_t src_port;
    uint16_t dst_port;
} kvox_in_flow_l4_ex;

/* 8 bytes: eCPRI header fields. */
typedef struct kvox_in_flow_ecpri_ex {
    uint64_t pc_id : 16;
    uint64_t subframe_id : 4;
    uint64_t slot_id : 6;
    uint64_t section_id : 12;
    uint64_t : 26;
} kvox_in_flow_ecpri_ex;

/* 80 bytes: a flow matched by mask and value per layer. */
typedef struct kvox_in_flow_attr_ex {
    kvox_in_flow_l2_ex l2_mask;
    kvox_in_flow_l2_ex l2_value;
    kvox_in_flow_l3_ex l3_mask;
    kvox_in_flow_l3_ex l3_value;
    kvox_in_flow_l4_ex l4_mask;
    kvox_in_flow_l4_ex l4_value;
    uint32_t app_layer_type; /* kvox_in_flow_app_layer_ex */
    kvox_in_flow_ecpri_ex ecpri_mask;
    kvox_in_flow_ecpri_ex ecpri_value;
} kvox_in_flow_attr_ex;

/* 16 bytes: one received packet. */
typedef struct kvox_in_packet_info {
    uint16_t data_size;
    uint16_t hdr_size;
    uint32_t flow_id;
    uint64_t timestamp; /* in the stream's timestamp format */
} kvox_in_packet_info;

/* 64 bytes: one chunk of received packets. */
typedef struct kvox_in_completion {
    uint32_t chunk_size;
    uint64_t timestamp_first;
    uint64_t timestamp_last;
    uint32_t seqn_first; /* placement-order streams only */
    void* data_ptr;
    void* hdr_ptr;
    uint32_t flags; /* kvox_in_completion_flags */
    kvox_in_packet_info* packet_info_arr;
} kvox_in_completion;

/* ------------------------------------------------------------------------------------------ */
/* Functions                                                                                  */
/* ------------------------------------------------------------------------------------------ */

/* Initialisation and information. */

/* Starts the library for API version 14.1: reads the KESTAVOX_* settings, opens the log, finds
 * the adapters and starts the library's event thread. init_config is read during the call. A
 * start while the library is ready does nothing and answers KVOX_OK. Serialised with
 * kvox_cleanup; the library can be started again after kvox_cleanup.
 * Statuses: KVOX_ERR_SIGNAL_EXIT a signal was caught earlier in the process or during this
 * start-up; KVOX_ERR_BAD_PARAM_1 init_config is null, or (with API verification, from the
 * second start-up of the process on) its flags are above 3; KVOX_ERR_BAD_PARAM_3 the version is
 * not 14.1; KVOX_ERR_NO_MEMORY the log cannot be opened; KVOX_ERR_LIBRARY_LOAD the
 * socket-acceleration library cannot be loaded; KVOX_ERR_NOT_INITIALIZED it lacks its extended
 * interface; KVOX_ERR_NO_SUITABLE_DEVICE no supported adapter is found; KVOX_ERR_INTERNAL the
 * adapters cannot be examined. A failed start leaves nothing started. */
KVOX_API kvox_status_t kvox_init_version(unsigned api_major, unsigned api_minor,
                                         kvox_init_config* init_config);

/* Shuts the library down and releases everything start-up made. Every stream must have been
 * destroyed first. From the moment it begins, other calls answer KVOX_ERR_NOT_INITIALIZED; calls
 * already inside the library finish first. After a caught signal it still works, and first
 * waits (up to 10 s) for the library's reaction to the signal, the application's own earlier
 * handler included.
 * Statuses: KVOX_ERR_NOT_INITIALIZED the library is not started; KVOX_ERR_BUSY a stream still
 * exists (nothing is released). */
KVOX_API kvox_status_t kvox_cleanup(void);

/* Writes the version, 14.1.13.9: API major and minor, release, build. Needs no start-up.
 * Statuses: KVOX_ERR_BAD_PARAM_1 to KVOX_ERR_BAD_PARAM_4 for the first null pointer (nothing is
 * written). */
KVOX_API kvox_status_t kvox_get_version(unsigned* major, unsigned* minor, unsigned* release,
                                        unsigned* build);

/* The version as text, "14.1.13.9": the same static string on every call, valid for the life of
 * the process. Needs no start-up; answers no status. */
KVOX_API const char* kvox_get_version_string(void);

/* Devices and memory. An adapter is named by one of its local IPv4 addresses (device_ip,
 * network byte order). */

/* Lists the adapter ports the library can use, each with all its IPv4 addresses. The library
 * allocates the list and everything it points to; the caller owns it until it gives it back with
 * kvox_free_supported_devices_list, which it may do also after kvox_cleanup.
 * Statuses: KVOX_ERR_BAD_PARAM_1 supported_devices is null; KVOX_ERR_BAD_PARAM_2 num_devices is
 * null; KVOX_ERR_NO_SUITABLE_DEVICE the list cannot be made. */
KVOX_API kvox_status_t kvox_get_supported_devices_list(kvox_device** supported_devices,
                                                       size_t* num_devices);

/* Gives back a list from kvox_get_supported_devices_list; nothing in it may be used afterwards.
 * A list taken before kvox_cleanup is released after it too (answering
 * KVOX_ERR_NOT_INITIALIZED).
 * Statuses: KVOX_ERR_BAD_PARAM_1 supported_devices is null, or not a list the library handed
 * out (one given back already). */
KVOX_API kvox_status_t kvox_free_supported_devices_list(kvox_device* supported_devices);

/* Which of the kvox_device_cap_bits in caps_to_query the adapter supports, written to
 * caps->supported_caps (zeroed first, so an unknown adapter leaves it 0).
 * Statuses: KVOX_ERR_BAD_PARAM_3 caps is null; KVOX_ERR_BAD_PARAM_1 no adapter has device_ip;
 * KVOX_ERR_INTERNAL the adapter's capabilities cannot be read. */
KVOX_API kvox_status_t kvox_device_get_caps(struct in_addr device_ip, uint64_t caps_to_query,
                                            kvox_device_caps* caps);

/* Sets up an adapter's receive parsing for RTP dynamic header-data split
 * (KVOX_DEV_CONFIG_RTP_SMPTE_2110_20_DYNAMIC_HDS_CONFIG, with
 * KVOX_DEV_CONFIG_RTP_CSRC_FIELDS_DYNAMIC_HDS_CONFIG also past CSRC fields) or for eCPRI
 * (KVOX_DEV_CONFIG_EX_ECPRI_PROTOCOL_CONFIG), which receive streams of those kinds need before
 * they attach flows. It lasts until kvox_unset_device_config or kvox_cleanup. Flags 0 do
 * nothing.
 * Statuses: KVOX_ERR_BAD_PARAM_1 device_config is null; KVOX_ERR_NOT_SUPPORTED the eCPRI bit
 * with an RTP bit, the CSRC bit alone, or a configuration the adapter already has or cannot
 * parse; KVOX_ERR_NO_SUITABLE_DEVICE no adapter has device_ip; KVOX_ERR_STEERING the adapter's
 * steering tables cannot be made. */
KVOX_API kvox_status_t kvox_set_device_config(const kvox_device_config* device_config);

/* Removes what kvox_set_device_config set with the same record. Flags 0 do nothing.
 * Statuses: KVOX_ERR_BAD_PARAM_1 device_config is null, or the adapter has no such
 * configuration; KVOX_ERR_NOT_SUPPORTED flags that kvox_set_device_config refuses, or the parser
 * cannot be removed; KVOX_ERR_NO_SUITABLE_DEVICE no adapter has device_ip; KVOX_ERR_BUSY flows
 * are still attached through it; KVOX_ERR_STEERING the steering tables cannot be removed. */
KVOX_API kvox_status_t kvox_unset_device_config(const kvox_device_config* device_config);

/* kvox_register_memory_ex with flags 0.
 * Statuses: as kvox_register_memory_ex: KVOX_ERR_SIGNAL_EXIT, KVOX_ERR_BAD_PARAM_1 (length 0),
 * KVOX_ERR_BAD_PARAM_2 (unknown adapter), KVOX_ERR_BAD_PARAM_3 (mkey null), and the adapter's
 * refusals. */
KVOX_API kvox_status_t kvox_register_memory(void* address, size_t length, struct in_addr device_ip,
                                            uint32_t* mkey);

/* Registers length bytes at address with the adapter, for memory the adapter reads or writes in
 * place: the payloads of generic commits (kvox_iov::mkey), media stream payloads with
 * KVOX_BUFFER_ATTR_USER_MKEYS, receive blocks marked pre-registered. *mkey receives the key. The
 * memory stays the caller's; it must stay allocated while the key exists, and the key until no
 * stream uses it. flags: KVOX_MEM_REG_ZERO_BASED, addresses in the key count from 0.
 * Statuses: KVOX_ERR_SIGNAL_EXIT; KVOX_ERR_BAD_PARAM_1 length is 0 (though it is argument 2);
 * KVOX_ERR_BAD_PARAM_3 mkey is null; KVOX_ERR_BAD_PARAM_2 no adapter has device_ip;
 * KVOX_ERR_BAD_PARAM_MIX the adapter refuses the address or length; KVOX_ERR_MEM_REGISTRATION
 * the adapter gave a key already registered; KVOX_ERR_NO_SUITABLE_DEVICE the adapter is gone. */
KVOX_API kvox_status_t kvox_register_memory_ex(void* address, size_t length,
                                               struct in_addr device_ip, uint32_t flags,
                                               uint32_t* mkey);

/* Releases a key from kvox_register_memory(_ex); the memory may be freed afterwards. Destroy
 * the streams that use it first.
 * Statuses: KVOX_ERR_BAD_PARAM_1 the adapter has no such key (never registered, or released
 * already); KVOX_ERR_BAD_PARAM_2 no adapter has device_ip. */
KVOX_API kvox_status_t kvox_deregister_memory(uint32_t mkey, struct in_addr device_ip);

/* Hands the adapter a protection domain the application made (a struct ibv_pd*). The adapter
 * keeps the pointer and never frees it: keep the domain until kvox_cleanup.
 * Statuses: KVOX_ERR_BAD_PARAM_2 pd is null; KVOX_ERR_BAD_PARAM_1 no adapter has device_ip, or
 * it has no control-plane object; the adapter's refusal: KVOX_ERR_NO_SUITABLE_DEVICE,
 * KVOX_ERR_BAD_PARAM_MIX or KVOX_ERR_INTERNAL. */
KVOX_API kvox_status_t kvox_zuna_set_pd(struct in_addr device_ip, void* pd);

/* Time. */

/* The current time (time_type):
 *   KVOX_TIME_LIBRARY_CLOCK  the library clock in ns, the time base of every time in this API:
 *                            on the system clock TAI (CLOCK_REALTIME + 37 s), on a user clock
 *                            its handler's time, on the PTP clock the adapter's real-time clock;
 *   KVOX_TIME_DEVICE_NS, KVOX_TIME_DEVICE_TICKS  the adapter's free-running clock, in ns or in
 *                            its ticks (PTP clock; a user clock answers its own time).
 * Statuses: KVOX_ERR_BAD_PARAM_2 p_time is null; KVOX_ERR_BAD_PARAM_1 time_type is none of the
 * three; KVOX_ERR_NOT_SUPPORTED an adapter time on the system clock; KVOX_ERR_HW_ISSUE the
 * adapter clock cannot be read; KVOX_ERR_NOT_INITIALIZED the PTP clock has not started. */
KVOX_API kvox_status_t kvox_get_time(kvox_time_type_t time_type, uint64_t* p_time);

/* Chooses the library clock while no stream exists (clock->clock_type):
 *   KESTAVOX_SYSTEM_CLOCK        the system clock, as after start-up;
 *   KESTAVOX_USER_CLOCK_HANDLER  clock_handler(handler_ctx) answers the time in ns; it is called
 *                                from the application's threads and the library's, at once, and
 *                                must stay callable until another clock is chosen or kvox_cleanup;
 *   KESTAVOX_PTP_CLOCK           the real-time (PTP) clock of the adapter with ptp_clock.device_ip.
 * The record is read during the call. A failed choice keeps the clock there was.
 * Statuses: KVOX_ERR_BAD_PARAM_1 clock is null, its type is none of the three, or a user clock
 * has no handler; KVOX_ERR_BUSY a stream exists; KVOX_ERR_PTP_CLOCK_INIT the adapter's real-time
 * clock cannot be used. */
KVOX_API kvox_status_t kvox_set_clock(kvox_clock_t* clock);

/* Transmit. */
KVOX_API kvox_status_t kvox_out_create_stream(const char* sdp_chr, kvox_buffer_attr* buffer_attr,
                                              kvox_qos_attr* qos, uint32_t packets_per_frame,
                                              uint32_t media_block_index, int* stream_id);
KVOX_API kvox_status_t kvox_out_create_stream_ex(kvox_out_stream_params* params, int* stream_id);
KVOX_API kvox_status_t kvox_out_create_gen_stream(kvox_out_gen_stream_params* params,
                                                  int* stream_id);
KVOX_API kvox_status_t kvox_out_get_next_chunk(int stream_id, void** data_ptr, void** app_hdr_ptr);
KVOX_API kvox_status_t kvox_out_get_next_chunk_dynamic(int stream_id, void** data_ptr,
                                                       void** app_hdr_ptr,
                                                       size_t chunk_size_in_strides,
                                                       uint16_t** data_size_arr,
                                                       uint16_t** app_hdr_size_arr);
KVOX_API kvox_status_t kvox_out_commit(int stream_id, uint64_t time, kvox_commit_flags_t flags);
KVOX_API kvox_status_t kvox_out_commit_chunk(int stream_id, uint64_t time, kvox_chunk* chunk,
                                             kvox_commit_flags_t flags);
KVOX_API kvox_status_t kvox_out_commit_chunk_to(int stream_id, uint64_t time, kvox_chunk* chunk,
                                                kvox_commit_flags_t flags,
                                                struct sockaddr* to_addr);
KVOX_API kvox_status_t kvox_out_cancel_unsent_chunks(int stream_id);
KVOX_API kvox_status_t kvox_out_skip_chunks(int stream_id, uint64_t skip_chunks);
KVOX_API kvox_status_t kvox_out_query_address(int stream_id, uint32_t media_block_index,
                                              struct sockaddr_in* source_address,
                                              struct sockaddr_in* destination_address);
KVOX_API kvox_status_t kvox_out_query_chunk_num(int stream_id, size_t* chunk_num);
KVOX_API kvox_status_t kvox_out_modify_gen_stream_rate(int stream_id, kvox_out_rate_attr* new_rate);
KVOX_API kvox_status_t kvox_out_destroy_stream(int stream_id);

/* Receive. */
KVOX_API kvox_status_t kvox_in_create_stream(kvox_in_stream_type_t rx_type,
                                             struct sockaddr_in* local_nic_addr,
                                             kvox_in_buffer_attr* buffer_attr,
                                             kvox_in_timestamp_format_t timestamp_format,
                                             kvox_in_flags_t flags, int* stream_id);
KVOX_API kvox_status_t kvox_in_query_buffer_size(kvox_in_stream_type_t rx_type,
                                                 struct sockaddr_in* local_nic_addr,
                                                 kvox_in_buffer_attr* buffer_attr,
                                                 size_t* payload_size, size_t* header_size);
KVOX_API kvox_status_t kvox_in_attach_flow(int stream_id, kvox_in_flow_attr* flow_attr);
KVOX_API kvox_status_t kvox_in_detach_flow(int stream_id, kvox_in_flow_attr* flow_attr);
KVOX_API kvox_status_t kvox_in_attach_flow_ex(int stream_id, kvox_in_flow_attr_ex* flow_attr);
KVOX_API kvox_status_t kvox_in_detach_flow_ex(int stream_id, kvox_in_flow_attr_ex* flow_attr);
KVOX_API kvox_status_t kvox_in_get_next_chunk(int stream_id, size_t min_chunk_size_in_strides,
                                              size_t max_chunk_size_in_strides, int timeout,
                                              int flags, kvox_in_completion* rx_completion);
KVOX_API kvox_status_t kvox_in_destroy_stream(int stream_id);

/* Notification: waiting for a stream's completions without spinning. */

/* A file descriptor of the stream (transmit or receive) that poll(2) or epoll report readable
 * once a completion arrives after kvox_request_notification. It belongs to the stream: the same
 * on every call, valid until the stream is destroyed, never closed by the application. A
 * receive stream has one from its first attached flow on.
 * Statuses: KVOX_ERR_SIGNAL_EXIT; KVOX_ERR_BAD_PARAM_2 event_channel is null (checked before the
 * id); KVOX_ERR_BAD_PARAM_1 unknown id; KVOX_ERR_NOT_READY a receive stream with no flow
 * attached yet. */
KVOX_API kvox_status_t kvox_get_event_channel(int stream_id, int* event_channel);

/* Arms the stream's event channel for its next completion: one wake-up per request, so request
 * again before each wait. The library takes the channel's pending events itself.
 * Statuses: KVOX_ERR_BUSY completions are already waiting (collect them, then request again);
 * KVOX_ERR_SIGNAL_EXIT; KVOX_ERR_BAD_PARAM_1 unknown id; KVOX_ERR_NOT_READY a receive stream
 * with no flow attached yet. */
KVOX_API kvox_status_t kvox_request_notification(int stream_id);

#ifdef __cplusplus
} /* extern "C" */

/* Exported with C++ linkage. */

/* True while the library is started and not shutting down; answers no status. */
KVOX_API bool kvox_is_initialized();

/* Does nothing and answers 0. */
KVOX_API int gpu_enable_etbl();
#endif

#endif /* KESTAVOX_H */
