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
 *   KVOX_ERR_NOT_INITIALIZED  before kvox_init_version has succeeded, from the moment
 *                             kvox_cleanup begins, and in a process forked from the one that
 *                             started the library (Processes, below);
 *   KVOX_ERR_NO_MEMORY        an allocation failed;
 *   KVOX_ERR_INTERNAL         an operating-system, adapter or unforeseen failure (the log says
 *                             which).
 * KVOX_ERR_SIGNAL_EXIT is answered by the functions that list it once the library has caught a
 * signal (KVOX_INIT_FLAG_HANDLE_SIGNALS), for the rest of the process; the others keep working,
 * so that the application can stop its streams and shut down. The library reacts to the first
 * SIGINT or SIGTERM only: it calls the handler the application had for it before start-up, as
 * a delivery would, and from then on each of the two has its earlier disposition back, so that
 * a later one reaches the application's handler or its default action.
 * With KESTAVOX_ENABLE_API_VERIFICATION=1 (read at start-up) the functions that create
 * streams, size receive buffers, attach or detach flows, list devices or set the clock check
 * their records further first, answering the bad-argument status of the record at fault.
 *
 * Stream ids. A transmit stream's id is 0 or more with bit 0x800 clear, a receive stream's has
 * bit 0x800 set; a destroyed stream's id may name a later stream. An id of no stream, of a
 * destroyed stream or of the other direction is unknown: KVOX_ERR_BAD_PARAM_1, except for the
 * commit functions (KVOX_ERR_UNAVAILABLE).
 *
 * Time. Send times count ns of the library clock (kvox_set_clock), as
 * kvox_get_time(KVOX_TIME_LIBRARY_CLOCK) does. On the system clock, the default, that is TAI:
 * kvox_get_time answers CLOCK_REALTIME + 37 s. Every absolute time an application gives is read
 * in the time base kvox_get_time answers, on every clock. Receive timestamps are in each
 * stream's kvox_in_timestamp_format_t.
 *
 * Processes. The library belongs to the process that started it. A process forked from it has a
 * copy of its streams but neither the threads nor the adapter queues that serve them: there,
 * every kvox_ function but the version functions answers KVOX_ERR_NOT_INITIALIZED at once,
 * kvox_init_version and kvox_cleanup included, kvox_is_initialized is false, and the first call
 * prints one line on standard error naming the process the library belongs to. Nothing of the
 * parent's is released in the child, neither by kvox_cleanup nor when the child exits; the parent
 * goes on as before. A child that needs streams execs a program that starts the library; a
 * process forked from one that has never started it may start it itself. Signals handled by the
 * library (KVOX_INIT_FLAG_HANDLE_SIGNALS) have their earlier dispositions back in the child. Only
 * fork() children are recognised: a vfork() child may only exec or _exit, and a child of a raw
 * clone system call must do the same.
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

/* 56 bytes: one block of chunks of a media stream, chunks back to back. The two size arrays
 * hold one entry for each packet of the whole block, not of one chunk: chunk_size_in_strides x
 * chunks_num entries, chunk j's packet k at j x chunk_size_in_strides + k (its strides likewise,
 * from data_ptr and app_hdr_ptr). A payload size of 0 ends its chunk: the packets after it in
 * that chunk are not sent, and a chunk whose first size is 0 is refused. */
typedef struct kvox_mem_block {
    void* data_ptr;             /* payload memory; NULL = the library allocates it */
    void* app_hdr_ptr;          /* application-header memory; NULL = the library allocates it */
    uint16_t* data_size_arr;    /* payload bytes of each packet; NULL only for ancillary data */
    uint16_t* app_hdr_size_arr; /* header bytes of each packet; NULL = kept by the library */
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
    uint32_t flow_id;               /* 24 bits (20 with API verification); in packet info */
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
    uint32_t seqn_first; /* placement order: stride index of the first packet, else 0 */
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
 * interface, or this process was forked from one that started the library (which stays that
 * process's); KVOX_ERR_NO_SUITABLE_DEVICE no supported adapter is found, also when the platform
 * serves none because a wire it was set to use cannot be opened by this process (said at once,
 * with which wire and why, in one line on standard error); KVOX_ERR_INTERNAL the adapters cannot
 * be examined. A failed start leaves nothing started. */
KVOX_API kvox_status_t kvox_init_version(unsigned api_major, unsigned api_minor,
                                         kvox_init_config* init_config);

/* Shuts the library down and releases everything start-up made. Every stream must have been
 * destroyed first. From the moment it begins, other calls answer KVOX_ERR_NOT_INITIALIZED; calls
 * already inside the library finish first. After a caught signal it still works, and first
 * waits (up to 10 s) for the library's reaction to the signal, the application's own earlier
 * handler included; when it returns, the signals have their earlier dispositions back.
 * Statuses: KVOX_ERR_NOT_INITIALIZED the library is not started, or this process was forked from
 * the one that started it (nothing is released); KVOX_ERR_BUSY a stream still exists (nothing is
 * released). */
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

/* Transmit.
 *
 * A media stream sends what an SDP media block describes (ST 2110-20/-22/-30/-31/-40, ST 2022-6,
 * ST 2022-8), paced as ST 2110-21 and its media type require, on one SDP stream or two (ST
 * 2022-7: every packet on both). Its memory is chunks of chunk_size_in_strides packets
 * (kvox_buffer_attr): the application takes a chunk (kvox_out_get_next_chunk), writes its
 * packets and commits it (kvox_out_commit); chunks are handed out and sent in order, round the
 * blocks. A packet's stride holds everything after its UDP header, written by the application:
 * the RTP header (sequence number, timestamp, marker, SSRC), for ST 2110-20/-40 the extended
 * sequence number, for ST 2110-20 the sample row headers, then the payload. With application
 * headers (app_hdr_stride_size above 0) the leading part goes to the header stride instead and
 * the library copies it at each commit. The library adds only the Ethernet (with the
 * interface's VLAN tag), IPv4 (TTL from the SDP, DSCP from kvox_qos_attr) and UDP headers, and
 * sends data_size_arr[k] (+ app_hdr_size_arr[k]) bytes of packet k.
 *
 * Send times (kvox_out_commit), in the library clock's time base:
 *   - Video (ST 2110-20/-22, ST 2022-6/-8): the first commit's time is when the stream's first
 *     packet leaves; every later packet then leaves at its exact place in the frame pattern, a
 *     field's or frame's vertical gap included. Only a frame start's time counts, and only once
 *     every KESTAVOX_VIDEO_PACE_INTERVAL (default 1 s; never on the adapter's real-time
 *     clock), to re-align the stream to the clock; the other commits' times are ignored, so a
 *     frame's later chunks are committed with time 0, which means "right after the chunk
 *     before, at the stream's pace". A time of 0 on the first commit sends at once.
 *   - ST 2110-21 narrow senders (TP=2110TPN, 2110TPNL): commit each frame (field) for the time
 *     a receiver starts reading it, epoch + TRO, not for its epoch. The epoch is the frame's
 *     start on the media clock, a whole number of frame periods of the library clock (whose 0
 *     is the SMPTE epoch on the system and PTP clocks), the one its RTP timestamp names: frame
 *     N's epoch is N x TFRAME (TFRAME the frame period, 1001/60 ms at 59.94 Hz) and its RTP
 *     timestamp N x TFRAME x 90 kHz, rounded down, modulo 2^32. TRO is the SDP's TROFF (us), or else ST
 *     2110-21's TRO_default for the raster, lines of TFRAME / total lines: 1080p and 2160p
 *     43 x TFRAME / 1125 (637.7 us at 59.94 Hz), 720p 28 x TFRAME / 750 (622.8 us at 59.94 Hz,
 *     746.7 us at 50 Hz); interlaced video from each field's epoch, 1080i 22 x TFRAME / 1125,
 *     576i 26 x TFRAME / 625, 480i 20 x TFRAME / 525 (TFRAME still the frame period). Other
 *     rasters have none: give TROFF. Committed at the epoch the stream measures wide; at
 *     epoch + TRO, narrow.
 *   - Audio: the first commit's time starts the time base; packets then follow every ptime,
 *     re-aligned to the time base every KESTAVOX_AUDIO_PACE_INTERVAL (default 1 s); later times
 *     are ignored until KVOX_COMMIT_RESET_TIME_BASE makes the next commit start a new base.
 *   - Ancillary data (ST 2110-40): every commit leaves at its own time (0: at once).
 * KVOX_COMMIT_RELATIVE_TIME makes the time an offset from now.
 *
 * A commit whose absolute time has passed is refused (KVOX_ERR_BAD_PARAM_2), also one whose time
 * the stream would not use: nothing is sent, and the chunk stays handed out, the oldest, for the
 * next kvox_out_commit. Audio and ancillary data: commit it again for a time still ahead (audio
 * after its first commit: with 0, its time base goes on). Video: kvox_out_skip_chunks(stream_id,
 * 0) takes the chunks handed out back (the next hand-outs give the same chunks again, their
 * bytes as they were) and makes the next commit time the stream afresh, as its first; write into
 * them the next frame whose epoch + TRO is still ahead (its RTP timestamps) and commit it for
 * that time, and the stream is back on its schedule. Committed again with 0 instead, a late video
 * chunk leaves at once after the chunks before it, and the stream stays late until a frame
 * start's time counts again.
 *
 * A generic stream sends UDP datagrams that each commit describes (kvox_chunk), from
 * registered application memory, optionally rate limited. */

/* Creates a media stream from the SDP text's media block group media_block_index, with
 * packets_per_frame packets a video frame (ancillary data: 0 = 1; audio: unused, from the SDP's
 * ptime). The SDP text and the records are read during the call (the sizes in data_size_arr and
 * app_hdr_size_arr are copied); the memory blocks are the stream's until it is destroyed, and a
 * block's data_ptr or app_hdr_ptr given null is allocated by the library. Chunks should hold whole
 * frames or parts of one frame (field), never the end of one and the start of the next. *stream_id
 * receives the id.
 * Statuses: KVOX_ERR_SIGNAL_EXIT; KVOX_ERR_BAD_PARAM_1 sdp_chr is null, the SDP gives a stream port
 * 0 or lacks (video) a frame rate, gives ST 2110-20 a TP other than 2110TPN, or has two streams
 * that differ, or the blocks hold no packet; KVOX_ERR_BAD_PARAM_2 buffer_attr is null or
 * wrong: no block array, a zero data_stride_size, app_hdr_ptr without app_hdr_stride_size, a size
 * above its stride, a header size of 0 beside a payload, a chunk whose first size is 0,
 * data_size_arr null outside ancillary data, a packet longer than a 9216-byte frame; KVOX_ERR_BAD_PARAM_3 qos is null, the SDP group holds not
 * 1 or 2 streams, a bad ptime, or no packet rate; KVOX_ERR_BAD_PARAM_4 packets_per_frame is 0, or
 * odd for interlaced video; KVOX_ERR_BAD_PARAM_6 stream_id is null; KVOX_ERR_BAD_PARAM_MIX an SDP
 * text the library cannot use (the log says why): one it cannot parse, or a stream with no
 * connection line (c=, of its media block or of the session), a connection that is not IPv4, or
 * no a=source-filter; a block of 0 chunks, a chunk that the send queue cannot hold with its
 * pacing, or block memory the adapter refuses to register;
 * KVOX_ERR_NOT_SUPPORTED ST 2022-8 without the adapter's real-time clock, a media type the library
 * does not send, or a burst above 1 packet in a frame whose last packet is not padded to the
 * others' size; KVOX_ERR_RESOURCE_LIMIT no free stream id, or the send socket lacks descriptors;
 * KVOX_ERR_MEM_REGISTRATION a key given with KVOX_BUFFER_ATTR_USER_MKEYS is unknown or too small
 * for its block; KVOX_ERR_NO_SUITABLE_DEVICE no adapter has the SDP's source address;
 * KVOX_ERR_NOT_INITIALIZED the send socket cannot be set up. */
KVOX_API kvox_status_t kvox_out_create_stream(const char* sdp_chr, kvox_buffer_attr* buffer_attr,
                                              kvox_qos_attr* qos, uint32_t packets_per_frame,
                                              uint32_t media_block_index, int* stream_id);

/* kvox_out_create_stream from a record, which also gives the UDP source port of each SDP
 * stream (host order, 0 = any).
 * Statuses: those of kvox_out_create_stream, with KVOX_ERR_BAD_PARAM_1 for params null or more
 * than 2 source ports, KVOX_ERR_BAD_PARAM_2 for stream_id null and KVOX_ERR_BAD_PARAM_4 for
 * params->qos null; the rest as there (KVOX_ERR_SIGNAL_EXIT, KVOX_ERR_BAD_PARAM_3,
 * KVOX_ERR_BAD_PARAM_MIX, KVOX_ERR_NOT_SUPPORTED, KVOX_ERR_RESOURCE_LIMIT,
 * KVOX_ERR_MEM_REGISTRATION, KVOX_ERR_NO_SUITABLE_DEVICE, KVOX_ERR_NOT_INITIALIZED). */
KVOX_API kvox_status_t kvox_out_create_stream_ex(kvox_out_stream_params* params, int* stream_id);

/* Creates a generic stream: UDP datagrams from local_addr (which picks the adapter; port 0 = any)
 * to remote_addr, or to the group each kvox_out_commit_chunk_to names, max_chunk_size packets a
 * commit at most. The record is read during the call. *stream_id receives the id.
 * Statuses: KVOX_ERR_SIGNAL_EXIT; KVOX_ERR_BAD_PARAM_1 params is null, local_addr is not IPv4,
 * max_chunk_size is 0, KVOX_OUT_STREAM_CHUNKS_NUM with chunks_num 0, KVOX_OUT_STREAM_REM_ADDR
 * without an IPv4 remote_addr, or a typical_packet_sz that with its headers exceeds 65535;
 * KVOX_ERR_BAD_PARAM_2 stream_id is null; KVOX_ERR_RESOURCE_LIMIT max_iovec_num above 2, no free
 * stream id, or the send socket lacks descriptors; KVOX_ERR_BAD_PARAM_MIX the chunks do not fit the
 * send queue; KVOX_ERR_NO_SUITABLE_DEVICE no adapter has local_addr; KVOX_ERR_NOT_INITIALIZED the
 * send socket cannot be set up. */
KVOX_API kvox_status_t kvox_out_create_gen_stream(kvox_out_gen_stream_params* params,
                                                  int* stream_id);

/* Hands out the next free chunk of a media stream made with data_size_arr: *data_ptr receives
 * its first packet's payload stride (packet k at k * data_stride_size), *app_hdr_ptr (when not
 * null) its first header stride, or null without application headers. The application writes
 * the packets, then commits; the chunk is the library's again from the commit until it is
 * handed out anew. Several chunks may be out at once; they are committed in hand-out order.
 * Statuses: KVOX_ERR_SIGNAL_EXIT; KVOX_ERR_BAD_PARAM_1 unknown id; KVOX_ERR_BAD_PARAM_2 data_ptr
 * is null; KVOX_ERR_NO_FREE_CHUNK every chunk is handed out or still sending (try again
 * later); KVOX_ERR_WRONG_STREAM_TYPE a generic stream, or a media stream made without
 * data_size_arr (use kvox_out_get_next_chunk_dynamic); KVOX_ERR_HW_ISSUE the stream stopped
 * after the adapter failed a send. */
KVOX_API kvox_status_t kvox_out_get_next_chunk(int stream_id, void** data_ptr, void** app_hdr_ptr);

/* Hands out the next free chunk of a media stream made without data_size_arr (ancillary data),
 * for chunk_size_in_strides packets at most. *data_ptr and *app_hdr_ptr as for
 * kvox_out_get_next_chunk. *data_size_arr receives the chunk's own array of the stream's
 * chunk_size_in_strides u16 entries: the application writes there the payload size of each
 * packet, each at most data_stride_size; the first 0 ends the chunk. For a stream with
 * application headers made without app_hdr_size_arr, *app_hdr_size_arr receives the chunk's
 * header-size array of the same shape, to fill likewise (else null). Both arrays are the
 * chunk's: write them until the commit.
 * Statuses: KVOX_ERR_SIGNAL_EXIT; KVOX_ERR_BAD_PARAM_1 unknown id; KVOX_ERR_BAD_PARAM_2 data_ptr
 * is null; KVOX_ERR_BAD_PARAM_4 chunk_size_in_strides is 0 or above the stream's;
 * KVOX_ERR_BAD_PARAM_5 data_size_arr is null; where the chunk hands out a header-size array,
 * KVOX_ERR_BAD_PARAM_3 app_hdr_size_arr is null and KVOX_ERR_BAD_PARAM_MIX app_hdr_ptr is null
 * (nothing is handed out); KVOX_ERR_NO_FREE_CHUNK no free chunk (try again later);
 * KVOX_ERR_WRONG_STREAM_TYPE a generic stream, or one made with data_size_arr;
 * KVOX_ERR_HW_ISSUE the stream stopped after the adapter failed a send. */
KVOX_API kvox_status_t kvox_out_get_next_chunk_dynamic(int stream_id, void** data_ptr,
                                                       void** app_hdr_ptr,
                                                       size_t chunk_size_in_strides,
                                                       uint16_t** data_size_arr,
                                                       uint16_t** app_hdr_size_arr);

/* Commits the oldest chunk handed out of a media stream, to leave at `time` (see "Send times"
 * above; 0 = at once or right after the chunk before).
 * Statuses: KVOX_ERR_SIGNAL_EXIT; KVOX_ERR_UNAVAILABLE unknown id; KVOX_ERR_BAD_PARAM_2 an
 * absolute time already past or a relative one beyond the clock's range (nothing is sent, the
 * chunk stays handed out: "Send times" above says how to get back onto the schedule), or no
 * timer for the stream's frame period (the chunk leaves at once); KVOX_ERR_NO_CHUNK_TO_SEND no
 * chunk is handed out;
 * KVOX_ERR_SEND_QUEUE_FULL no room on the send queue now: the chunk stays handed out, commit
 * again later; KVOX_ERR_BAD_PARAM_MIX the chunk's first size is 0; KVOX_ERR_NO_MEMORY a size in
 * a dynamic chunk above its stride; KVOX_ERR_WRONG_STREAM_TYPE a generic stream;
 * KVOX_ERR_HW_ISSUE the stream stopped after the adapter failed a send. */
KVOX_API kvox_status_t kvox_out_commit(int stream_id, uint64_t time, kvox_commit_flags_t flags);

/* Sends the packets `chunk` describes on a generic stream, to its remote address, at `time` (0 =
 * at once); the packets go out in order, paced by the stream's rate. Each packet is one iovec
 * entry (the payload) or two (a header the library copies, at most KESTAVOX_HEADER_STRIDE_SIZE
 * bytes (default 64) less the network headers, then the payload); the library adds Ethernet,
 * IPv4 and UDP headers. The kvox_chunk records are read during the call; the payloads, in memory
 * registered with kvox_register_memory, are read by the adapter as the packets leave: keep them
 * unchanged until then (destroying the stream waits for what is in flight).
 * Statuses: KVOX_ERR_SIGNAL_EXIT; KVOX_ERR_UNAVAILABLE unknown id; KVOX_ERR_BAD_PARAM_2 an
 * absolute time already past; KVOX_ERR_BAD_PARAM_3 chunk is null; KVOX_ERR_BAD_PARAM_4 the
 * stream has no remote address; KVOX_ERR_BAD_PARAM_MIX 0 or more than max_chunk_size packets,
 * a packet of no or too many iovec entries, a header too large, a datagram above 65507 bytes
 * or a frame above 9216; KVOX_ERR_SEND_QUEUE_FULL no room now (commit again later);
 * KVOX_ERR_WRONG_STREAM_TYPE a media stream; KVOX_ERR_HW_ISSUE the stream stopped after the
 * adapter failed a send. */
KVOX_API kvox_status_t kvox_out_commit_chunk(int stream_id, uint64_t time, kvox_chunk* chunk,
                                             kvox_commit_flags_t flags);

/* kvox_out_commit_chunk to the IPv4 multicast group and port of to_addr (null: the stream's
 * remote address) for this commit's packets only.
 * Statuses: those of kvox_out_commit_chunk (KVOX_ERR_SIGNAL_EXIT, KVOX_ERR_UNAVAILABLE,
 * KVOX_ERR_BAD_PARAM_2, KVOX_ERR_BAD_PARAM_3, KVOX_ERR_SEND_QUEUE_FULL,
 * KVOX_ERR_WRONG_STREAM_TYPE, KVOX_ERR_HW_ISSUE); KVOX_ERR_BAD_PARAM_4 to_addr is null on a
 * stream without a remote address; KVOX_ERR_BAD_PARAM_MIX also a to_addr that is not an IPv4
 * multicast address. */
KVOX_API kvox_status_t kvox_out_commit_chunk_to(int stream_id, uint64_t time, kvox_chunk* chunk,
                                                kvox_commit_flags_t flags,
                                                struct sockaddr* to_addr);

/* Takes back every chunk not sent: those handed out and not committed, and those committed that
 * still wait for their send time (their timers disarmed). When it took back waiting chunks, the
 * next commit times the stream afresh, as its first. Works after a caught signal.
 * Statuses: KVOX_ERR_BAD_PARAM_1 unknown id; KVOX_ERR_HW_ISSUE the stream stopped after the
 * adapter failed a send. */
KVOX_API kvox_status_t kvox_out_cancel_unsent_chunks(int stream_id);

/* Media streams: takes back the chunks handed out, then moves hand-out skip_chunks chunks on
 * (modulo the stream's chunks) as if they had been sent; the next commit times the stream
 * afresh. Works after a caught signal.
 * Statuses: KVOX_ERR_BAD_PARAM_1 unknown id; KVOX_ERR_NO_FREE_CHUNK not that many chunks are
 * free (the rest are still sending); KVOX_ERR_WRONG_STREAM_TYPE a generic stream;
 * KVOX_ERR_HW_ISSUE the stream stopped after the adapter failed a send. */
KVOX_API kvox_status_t kvox_out_skip_chunks(int stream_id, uint64_t skip_chunks);

/* Writes the IPv4 source and/or destination address and port (network order) of the stream's
 * SDP stream for SDP media block media_block_index (a generic stream: 0). Either pointer may be
 * null.
 * Statuses: KVOX_ERR_SIGNAL_EXIT; KVOX_ERR_BAD_PARAM_1 unknown id, or no stream of it serves
 * that block; KVOX_ERR_BAD_PARAM_MIX both pointers are null. */
KVOX_API kvox_status_t kvox_out_query_address(int stream_id, uint32_t media_block_index,
                                              struct sockaddr_in* source_address,
                                              struct sockaddr_in* destination_address);

/* Writes the stream's number of chunks.
 * Statuses: KVOX_ERR_SIGNAL_EXIT; KVOX_ERR_BAD_PARAM_2 chunk_num is null (checked before the
 * id); KVOX_ERR_BAD_PARAM_1 unknown id. */
KVOX_API kvox_status_t kvox_out_query_chunk_num(int stream_id, size_t* chunk_num);

/* A stream keeps the rate it was created with: this changes nothing.
 * Statuses: KVOX_ERR_NOT_IMPLEMENTED a generic stream; KVOX_ERR_WRONG_STREAM_TYPE a media
 * stream; KVOX_ERR_SIGNAL_EXIT; KVOX_ERR_BAD_PARAM_1 unknown id. */
KVOX_API kvox_status_t kvox_out_modify_gen_stream_rate(int stream_id, kvox_out_rate_attr* new_rate);

/* Destroys a transmit stream: chunks waiting for their send time are taken back unsent, what is
 * in flight leaves first, and its id may then name a new stream. Memory the application gave
 * (blocks, registered payloads) is its own again when this answers KVOX_OK. Works after a
 * caught signal.
 * Statuses: KVOX_ERR_BAD_PARAM_1 unknown id; KVOX_ERR_BUSY chunks are handed out and not
 * committed (cancel them), chunks are still leaving, or another thread is inside a call on the
 * stream: the stream stays; try again. */
KVOX_API kvox_status_t kvox_out_destroy_stream(int stream_id);

/* Receive.
 *
 * A receive stream is a ring of strides in application or library memory that the adapter fills
 * with the packets of the flows attached to it, one packet a stride, and that the application
 * reads chunk by chunk (kvox_in_get_next_chunk). Stream types: KVOX_APP_PROTOCOL_PACKET, each
 * UDP payload (RTP header included), is for every stream but eCPRI placement;
 * KVOX_APP_PROTOCOL_PAYLOAD, the payload after a fixed header that is not stored, is for eCPRI
 * placement only; KVOX_RAW_PACKET keeps each frame from its Ethernet header on. A header block
 * splits each packet: its first hdr->max_size bytes to the header stride, the rest to the
 * payload stride. With RTP dynamic header-data split (KVOX_IN_BUFFER_ATTER_STREAM_RTP_DYNAMIC_HDS
 * and the device configuration) the header stride takes each RTP header with its payload
 * headers, so the header block must be 32 bytes (92 with CSRC parsing). A placement-order
 * stream puts each packet in the stride its RTP (extended) sequence number, or its eCPRI symbol
 * and PRB, name. A datagram that does not fit its stride is not delivered. */

/* Creates a receive stream on the adapter with local address local_nic_addr->sin_addr (the port is
 * not used). buffer_attr: num_of_elems packets (written back as the count the stream holds, in
 * whole adapter queues; a placement-order stream holds its next power of two, unwritten); data (and
 * hdr) with the smallest and largest size of that part of a packet, stride_size written back; ptr
 * null: the library allocates the block and writes its address back, else application memory of the
 * size kvox_in_query_buffer_size gives, cache-line aligned (page aligned for placement order),
 * registered by the library unless marked pre-registered (then mkey is its key). The blocks are the
 * stream's until it is destroyed. timestamp_format is the unit of every timestamp it reports
 * (KVOX_IN_TIMESTAMP_FORMAT_RTC: the adapter's real-time clock, TAI ns like the library clock).
 * KVOX_IN_FLAG_PACKET_INFO keeps a kvox_in_packet_info record per packet. *stream_id receives the
 * id. A creation that fails writes nothing: *stream_id and buffer_attr (with its blocks) stay as
 * they were.
 * Statuses: KVOX_ERR_SIGNAL_EXIT; KVOX_ERR_BAD_PARAM_1 rx_type above 2, or
 * KVOX_APP_PROTOCOL_PAYLOAD without the eCPRI placement flag; KVOX_ERR_BAD_PARAM_2 local_nic_addr
 * is null; KVOX_ERR_BAD_PARAM_3 buffer_attr or data is null, more than one placement-order flag, a
 * data max_size of 0 or a max_size below its min_size, a header block with a size 0 or with unequal
 * sizes, eCPRI placement without a header block or with a header ptr, data and header ptr not both
 * null or both set (but for KVOX_APP_PROTOCOL_PAYLOAD), KVOX_RAW_PACKET with placement order,
 * application memory not aligned, a pre-registered block without ptr, an RTP dynamic header-data
 * split header block other than 32 (92) bytes, a header block on an adapter that cannot split, or a
 * packet's parts above the largest stride (8192 bytes); KVOX_ERR_BAD_PARAM_4 timestamp_format above
 * 2, or KVOX_IN_TIMESTAMP_FORMAT_RTC on an adapter without a real-time clock; KVOX_ERR_BAD_PARAM_5
 * flags above 1; KVOX_ERR_BAD_PARAM_6 stream_id is null; KVOX_ERR_MEM_REGISTRATION a pre-registered
 * block's key is not registered on the adapter, or registers less than the whole block;
 * KVOX_ERR_NO_SUITABLE_DEVICE no adapter has local_nic_addr, or its model cannot receive;
 * KVOX_ERR_HW_ISSUE placement order on an adapter without it; KVOX_ERR_RESOURCE_LIMIT no free
 * stream id, or a stride above 65535 bytes; KVOX_ERR_NO_MEMORY the blocks the library would
 * allocate are more than the process can hold: more than the free huge pages and the smallest of
 * the memory the system has available, what the address-space limit (RLIMIT_AS) leaves and what
 * the memory limit of the process's control group leaves (refused before anything is allocated;
 * kvox_in_query_buffer_size still answers the size); KVOX_ERR_NOT_SUPPORTED an eCPRI header above
 * the adapter's placement scatter offset; KVOX_ERR_BAD_PARAM_MIX separate header and payload blocks
 * the adapter cannot split into. */
KVOX_API kvox_status_t kvox_in_create_stream(kvox_in_stream_type_t rx_type,
                                             struct sockaddr_in* local_nic_addr,
                                             kvox_in_buffer_attr* buffer_attr,
                                             kvox_in_timestamp_format_t timestamp_format,
                                             kvox_in_flags_t flags, int* stream_id);

/* The bytes of application memory a stream of these arguments needs: *payload_size for the
 * data block and, when header_size is not null, *header_size for the header block (when it is
 * null the headers are counted in the payload). Writes the blocks' stride_size as the stream
 * would choose them.
 * Statuses: KVOX_ERR_SIGNAL_EXIT; KVOX_ERR_BAD_PARAM_1 rx_type above 2,
 * KVOX_APP_PROTOCOL_PAYLOAD without the eCPRI placement flag, or KVOX_RAW_PACKET with
 * placement order; KVOX_ERR_BAD_PARAM_2 local_nic_addr is null, no adapter has it, or its
 * network header length is unknown; KVOX_ERR_BAD_PARAM_3 buffer_attr or data is null, more
 * than one placement-order flag, a header block with a size 0 or unequal sizes, eCPRI header
 * rules broken (as for kvox_in_create_stream), or a packet's parts above the largest stride;
 * KVOX_ERR_BAD_PARAM_4 payload_size is null; KVOX_ERR_BAD_PARAM_5 header_size is not null with
 * eCPRI placement; KVOX_ERR_NOT_SUPPORTED a header block on an adapter that cannot split, or an
 * eCPRI header above its placement scatter offset; KVOX_ERR_RESOURCE_LIMIT a stride above 65535
 * bytes. */
KVOX_API kvox_status_t kvox_in_query_buffer_size(kvox_in_stream_type_t rx_type,
                                                 struct sockaddr_in* local_nic_addr,
                                                 kvox_in_buffer_attr* buffer_attr,
                                                 size_t* payload_size, size_t* header_size);

/* Steers a UDP flow to the stream: datagrams to local_addr (multicast group or local address, and
 * port) from remote_addr (0.0.0.0: any sender; a sender makes the multicast join source-specific),
 * through an adapter rule, joining the group. Its packets carry flow_id in their
 * kvox_in_packet_info. A stream takes several flows, a placement-order stream one. The record is
 * read during the call; kvox_in_detach_flow takes an equal one.
 * Statuses: KVOX_ERR_SIGNAL_EXIT; KVOX_ERR_BAD_PARAM_1 unknown id, the flow is attached already (to
 * this stream, or to another one), the adapter address cannot be found, or the group cannot be
 * joined; KVOX_ERR_BAD_PARAM_2 flow_attr is null, its local port is 0, its flow_id has more than 24
 * bits, or its local address cannot be bound; KVOX_ERR_BAD_PARAM_3 the stream's header block is
 * not the padded header size of the adapter's RTP header-data split configuration (set after the
 * stream was made); KVOX_ERR_UNAVAILABLE a second flow on a placement-order stream, or the
 * stream's completion channel (made with its first flow) cannot be made for a cause other than
 * descriptors; KVOX_ERR_STEERING an RTP dynamic header-data split stream whose adapter lacks that
 * device configuration, or whose split rule cannot be made; KVOX_ERR_BAD_PARAM_MIX the adapter
 * refuses the rule; KVOX_ERR_RESOURCE_LIMIT the process has no descriptor left: for the stream's
 * completion channel (first flow), for the socket that joins the group, or for looking up the
 * adapter's interface (no memory for that look-up answers this too);
 * KVOX_ERR_NO_SUITABLE_DEVICE the adapter's receive queue cannot be made. */
KVOX_API kvox_status_t kvox_in_attach_flow(int stream_id, kvox_in_flow_attr* flow_attr);

/* Stops a flow attached with an equal record; packets of it already received stay in the
 * stream.
 * Statuses: KVOX_ERR_SIGNAL_EXIT; KVOX_ERR_BAD_PARAM_1 unknown id, no such flow on the
 * stream, or its adapter rule cannot be removed; KVOX_ERR_BAD_PARAM_2 flow_attr is null;
 * KVOX_ERR_STEERING an RTP dynamic header-data split flow whose split rule cannot be
 * removed. */
KVOX_API kvox_status_t kvox_in_detach_flow(int stream_id, kvox_in_flow_attr* flow_attr);

/* Steers the eCPRI flow whose header values the record's value halves give (app_layer_type
 * KVOX_IN_FLOW_APP_LAYER_EX_ECPRI) to an eCPRI placement stream, through the adapter's eCPRI
 * device configuration; one flow a stream. The record is read during the call.
 * Statuses: KVOX_ERR_SIGNAL_EXIT; KVOX_ERR_BAD_PARAM_1 unknown id, another app_layer_type, or
 * not a placement-order stream; KVOX_ERR_BAD_PARAM_2 flow_attr is null, or the stream places
 * another protocol; KVOX_ERR_UNAVAILABLE a second flow, or the completion channel cannot be
 * made for a cause other than descriptors; KVOX_ERR_RESOURCE_LIMIT no descriptor is left for the
 * completion channel; KVOX_ERR_STEERING no eCPRI device configuration on the adapter, or its rule
 * cannot be made. */
KVOX_API kvox_status_t kvox_in_attach_flow_ex(int stream_id, kvox_in_flow_attr_ex* flow_attr);

/* Stops the stream's eCPRI flow (only app_layer_type is read).
 * Statuses: KVOX_ERR_SIGNAL_EXIT; KVOX_ERR_BAD_PARAM_1 unknown id, another app_layer_type, or
 * no eCPRI flow attached; KVOX_ERR_BAD_PARAM_2 flow_attr is null; KVOX_ERR_STEERING the rule
 * cannot be removed. */
KVOX_API kvox_status_t kvox_in_detach_flow_ex(int stream_id, kvox_in_flow_attr_ex* flow_attr);

/* Takes the next chunk of received packets, from min_chunk_size_in_strides to
 * max_chunk_size_in_strides of them, waiting up to `timeout` us for the minimum (0 or less:
 * as long as it takes; a minimum of 0 never waits). The packets occupy consecutive strides
 * from rx_completion->data_ptr (and hdr_ptr): a chunk ends at the buffer's end, and for a
 * placement-order stream at a gap in the sequence; KVOX_IN_COMPLETION_FLAG_MORE_PENDING says
 * that more packets are ready now. For placement order, seqn_first is the stride index the
 * adapter wrote the chunk's first packet to (its sequence value modulo the buffer's strides),
 * not the sequence number itself. The chunk's
 * memory (strides and packet_info_arr) is valid until the stream's next
 * kvox_in_get_next_chunk or its destruction. flags is unused (0). A caught signal or the
 * stream's destruction ends a wait early.
 * Statuses: KVOX_ERR_SIGNAL_EXIT; KVOX_ERR_BAD_PARAM_1 unknown id; KVOX_ERR_BAD_PARAM_6
 * rx_completion is null; KVOX_ERR_BAD_PARAM_2 max_chunk_size_in_strides below
 * min_chunk_size_in_strides; KVOX_ERR_NOT_READY no flow is attached; KVOX_ERR_RX_BAD_PACKET a
 * packet with bad checksums or a completion carrying no packet ended the chunk (the packets
 * before it are in the completion); KVOX_ERR_HW_ISSUE the adapter reported a receive error. */
KVOX_API kvox_status_t kvox_in_get_next_chunk(int stream_id, size_t min_chunk_size_in_strides,
                                              size_t max_chunk_size_in_strides, int timeout,
                                              int flags, kvox_in_completion* rx_completion);

/* Destroys a receive stream: detaches its flows, ends a kvox_in_get_next_chunk waiting on
 * another thread, frees what the library allocated; application memory is its own again when
 * this answers KVOX_OK. Works after a caught signal.
 * Statuses: KVOX_ERR_BAD_PARAM_1 unknown id (a transmit stream's included). */
KVOX_API kvox_status_t kvox_in_destroy_stream(int stream_id);

/* Notification: waiting for a stream's completions without spinning. */

/* A file descriptor of the stream (transmit or receive) that poll(2) or epoll report readable
 * once a completion arrives after kvox_request_notification. It belongs to the stream: the same
 * on every call, valid until the stream is destroyed, never closed by the application. A
 * receive stream has one from its first attached flow on: that attach makes it, and one that
 * cannot make it fails (kvox_in_attach_flow). A transmit stream of several send queues answers
 * one descriptor for all of them, made on the first call.
 * Statuses: KVOX_ERR_SIGNAL_EXIT; KVOX_ERR_BAD_PARAM_2 event_channel is null (checked before the
 * id); KVOX_ERR_BAD_PARAM_1 unknown id; KVOX_ERR_NOT_READY a receive stream with no flow
 * attached yet, so also one whose first attach could not make its channel; KVOX_ERR_INTERNAL a
 * transmit stream of several send queues whose shared descriptor (an epoll instance) cannot be
 * made, descriptors run out included, or cannot watch one of its queues' channels. */
KVOX_API kvox_status_t kvox_get_event_channel(int stream_id, int* event_channel);

/* Arms the stream's event channel: it becomes readable once a completion comes that the
 * application has not taken (a receive stream's packets; a transmit stream's sent chunks, on any
 * of its send queues), one wake-up a request, so request again before each wait. Completions
 * that wait already are the application's to take first: the request answers KVOX_ERR_BUSY, and
 * the channel need not wake for them. Chunks the application holds count for nothing, and the
 * events earlier wake-ups left on the channel are the library's to take.
 * Statuses: KVOX_ERR_BUSY completions wait (take them with kvox_in_get_next_chunk or
 * kvox_out_get_next_chunk, then request again); KVOX_ERR_SIGNAL_EXIT; KVOX_ERR_BAD_PARAM_1
 * unknown id; KVOX_ERR_NOT_READY a receive stream with no flow attached yet; KVOX_ERR_INTERNAL
 * the channel's events cannot be read, or a send queue cannot be armed. */
KVOX_API kvox_status_t kvox_request_notification(int stream_id);

#ifdef __cplusplus
} /* extern "C" */

/* Exported with C++ linkage. */

/* True while the library is started and not shutting down; false in a process forked from the
 * one that started it. Answers no status. */
KVOX_API bool kvox_is_initialized();

/* Does nothing and answers 0. */
KVOX_API int gpu_enable_etbl();
#endif

#endif /* KESTAVOX_H */
