// Control-plane interface of the software adapter (libqfab.so.1): adapters, memory keys, receive
// queues, TIRs, flow rules, steering tables and parse-graph nodes.
//
// Every operation that can fail returns a `qfab::status`: 0 on success, a negative value on
// failure. Objects come back through out-pointers, belong to the caller and are released by
// deleting them (steering tables and actions by shared pointers, groups and rules by weak
// pointers: the table owns its groups and the group its rules). Every object keeps the record it
// was created with, readable through `attr()`, so that the adapter's engine can run it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#define QFAB_API __attribute__((visibility("default")))

struct ibv_context;

namespace qfab {
class adapter;
}
namespace kestavox::swa {
class AdapterModel;
struct KeyEntry;
// Test API (swa_test_api.h): the level the adapter's receive root table reports.
void set_root_table_level(qfab::adapter& a, uint8_t level);
} // namespace kestavox::swa

namespace qfab {

using status = int;

enum : status {
    STATUS_OK = 0,
    STATUS_FAILED = -1,
    STATUS_NO_DEVICE = -2,
    STATUS_DEVICE_CLOSED = -3,
    STATUS_NO_MEMORY = -4,
    STATUS_NOT_SUPPORTED = -5,
    STATUS_BUSY = -6,
    STATUS_NOT_FOUND = -7,
    STATUS_INVALID_PARAM = -8,
    STATUS_OUT_OF_RANGE = -9,
    STATUS_BAD_STATE = -10,
    STATUS_NO_CAPS = -11,
    STATUS_INVALID_ATTR = -12,
};

// ---------------------------------------------------------------------------------------------
// Capability record (128 bytes; the first word is the adapter clock frequency in kHz).

struct modify_fields_support {
    uint8_t outer_ethertype;
    uint8_t outer_udp_dport;
    uint8_t metadata_reg_c_0;
    uint8_t metadata_reg_c_1;
};

struct modify_flow_action_caps_t {
    uint8_t max_obj_log_num;
    modify_fields_support set_fields_support;
    modify_fields_support copy_fields_support;
    uint8_t reserved[3];
};

struct ft_field_support_t {
    uint8_t outer_udp_dport;
    uint8_t prog_sample_field;
    uint8_t metadata_reg_c_0;
    uint8_t metadata_reg_c_1;
};

struct flow_table_properties {
    uint8_t is_flow_table_supported;
    uint8_t is_flow_action_tag_supported;
    uint8_t is_flow_action_modify_supported;
    uint8_t is_flow_action_reformat_supported;
    uint8_t is_flow_action_non_tunnel_reformat_and_fwd_to_flow_table;
    uint8_t is_flow_action_reformat_from_type_insert_supported;
    uint8_t is_flow_action_reparse_supported;
    uint8_t reserved;
    modify_flow_action_caps_t modify_flow_action_caps;
    ft_field_support_t ft_field_support;
};

struct reformat_flow_action_caps_t {
    uint16_t max_size_reformat_insert_buff;
    uint16_t max_reformat_insert_offset;
    uint8_t max_log_num_of_packet_reformat;
    uint8_t reserved[3];
};

struct flow_table_caps_t {
    flow_table_properties receive;
    reformat_flow_action_caps_t reformat_flow_action_caps;
};

// Time-stamp formats of the queue capability fields and attributes: bit 0 free-running ticks,
// bit 1 real-time (seconds in bits 32-62, nanoseconds in bits 0-29).
enum ts_format : uint8_t { TS_FORMAT_FREE_RUNNING = 1, TS_FORMAT_REAL_TIME = 2 };

struct adapter_hca_capabilities {
    uint32_t device_frequency_khz;
    uint8_t sq_ts_format;
    uint8_t rq_ts_format;
    uint8_t dpp;
    uint8_t dpp_wire_protocol; // bit 0 RTP sequence, bit 1 RTP extended sequence, bit 4 eCPRI
    uint16_t dpp_max_scatter_offset;
    uint8_t general_object_types_parse_graph_node;
    uint8_t max_num_parse_graph_arc_in;
    uint8_t max_num_parse_graph_flow_match_sample;
    uint8_t parse_graph_header_length_mode;
    uint16_t max_parse_graph_header_length_base_value;
    uint8_t is_flow_table_caps_supported;
    uint8_t reserved0[7];
    flow_table_caps_t flow_table_caps;
    uint8_t reserved1[72];
};
static_assert(sizeof(adapter_hca_capabilities) == 128);

// ---------------------------------------------------------------------------------------------
// Memory keys.

enum mkey_flags : uint32_t { MKEY_FLAGS_NONE = 0, MKEY_FLAGS_ZERO_BASED = 1 };
enum mkey_kind : uint32_t {
    MKEY_DIRECT = 0,
    MKEY_RESERVED = 1,
    MKEY_PATTERN = 2,
    MKEY_REFERENCE = 3,
    MKEY_EXTERN = 4,
};
// The only reserved key type: a sink that discards every write.
constexpr uint32_t RESERVED_MKEY_TYPE_SINK = 1;

class adapter;

class QFAB_API mkey {
public:
    virtual ~mkey();
    mkey(const mkey&) = delete;
    mkey& operator=(const mkey&) = delete;

    status get_id(uint32_t& lkey) const;
    status get_address(void*& addr) const;
    mkey_kind kind() const { return m_kind; }

private:
    friend class adapter;
    mkey(adapter& owner, mkey_kind kind, uint32_t lkey, void* addr);
    adapter& m_adapter;
    mkey_kind m_kind;
    uint32_t m_lkey;
    void* m_addr;
};

// One element of a pattern key: per repetition r it covers `entry_size` bytes at the start of
// `key` plus r * `stride`.
struct pattern_mkey_element {
    mkey* key;
    uint64_t entry_size;
    uint64_t stride;
};

// ---------------------------------------------------------------------------------------------
// Receive queues.

enum rq_state : uint32_t { RQ_STATE_RDY = 1, RQ_STATE_ERR = 2, RQ_STATE_RST = 3 };

// Placement protocols of a data-placement queue: the sequence value that picks the stride.
enum qfab_ibq_protocol : uint32_t {
    QFAB_IBQ_PROTOCOL_RTP_SEQN = 0,
    QFAB_IBQ_PROTOCOL_RTP_EXT_SEQN = 1,
    QFAB_IBQ_PROTOCOL_ECPRI = 4,
};

struct striding_rq_attr {
    uint32_t stride_size; // bytes per stride
    uint32_t num_strides; // strides per WQE, a power of two
    uint32_t cqn;
    uint32_t wqe_num;  // a power of two
    uint32_t wqe_size; // bytes, a power of two from 16
    uint8_t ts_format; // 0 free-running ticks, or a ts_format value
};

struct ibq_rq_attr {
    uint32_t stride_size;
    uint32_t num_strides; // a power of two
    uint32_t cqn;
    uint8_t ts_format;
    uint8_t scatter_offset; // bytes of each packet's payload skipped before placement
};

class QFAB_API basic_rq {
public:
    virtual ~basic_rq();
    basic_rq(const basic_rq&) = delete;
    basic_rq& operator=(const basic_rq&) = delete;

    void* get_wq_buf() const { return m_buf; }
    uint32_t* get_dbrec() const { return m_dbrec; }
    // 16 times the WQE size in bytes.
    uint32_t get_stride() const { return m_wqe_size * 16; }
    uint32_t get_wqe_num() const { return m_wqe_num; }
    status get_id(uint32_t& rqn) const;
    status modify_state(rq_state state);
    rq_state get_state() const;

protected:
    basic_rq(adapter& owner, uint32_t rqn, uint32_t wqe_num, uint32_t wqe_size);
    adapter& m_adapter;
    uint32_t m_rqn;
    uint32_t m_wqe_num;
    uint32_t m_wqe_size;
    void* m_buf = nullptr;
    uint32_t* m_dbrec = nullptr;
    uint32_t m_state;
};

class QFAB_API rq : public basic_rq {
public:
    ~rq() override;
    bool is_placement_order() const { return m_placement; }
    // The completion queue it completes to.
    uint32_t cqn() const { return m_placement ? m_ibq.cqn : m_striding.cqn; }
    const striding_rq_attr& striding_attr() const { return m_striding; }
    const ibq_rq_attr& ibq_attr() const { return m_ibq; }
    qfab_ibq_protocol protocol() const { return m_protocol; }
    uint32_t placement_mkey() const { return m_mkey; }

private:
    friend class adapter;
    rq(adapter& owner, uint32_t rqn, const striding_rq_attr& attr);
    rq(adapter& owner, uint32_t rqn, const ibq_rq_attr& attr, qfab_ibq_protocol protocol,
       uint32_t mkey);
    bool m_placement;
    striding_rq_attr m_striding{};
    ibq_rq_attr m_ibq{};
    qfab_ibq_protocol m_protocol = QFAB_IBQ_PROTOCOL_RTP_SEQN;
    uint32_t m_mkey = 0;
};

// Opaque to the library: they appear in its signatures only.
class comp_channel {};
struct cq_moderation {
    uint16_t cq_period;
    uint16_t cq_max_count;
};

// ---------------------------------------------------------------------------------------------
// TIRs and regular flow rules.

// Something a forward action can lead to: a TIR or a flow table.
class QFAB_API forwardable_obj {
public:
    virtual ~forwardable_obj();
    virtual bool is_table() const = 0;
};

struct tir_attr {
    uint32_t flags;
    uint32_t inline_rqn;
    uint32_t transport_domain;
};

class QFAB_API tir : public forwardable_obj {
public:
    ~tir() override;
    bool is_table() const override { return false; }
    status get_id(uint32_t& tirn) const;
    const tir_attr& attr() const { return m_attr; }

private:
    friend class adapter;
    tir(adapter& owner, uint32_t tirn, const tir_attr& attr);
    adapter& m_adapter;
    uint32_t m_tirn;
    tir_attr m_attr;
};

// Match record of a regular rule; addresses and ports in host order, MACs in wire order. An
// IPv4 address is also carried in the first four bytes of the 16-byte address fields.
struct match_params {
    uint8_t dst_mac[6];
    uint8_t src_mac[6];
    uint16_t ethertype;
    uint16_t vlan_id;
    uint8_t ip_version;
    uint8_t ip_protocol;
    uint32_t src_ip;
    uint32_t dst_ip;
    uint8_t src_addr[16];
    uint8_t dst_addr[16];
    uint16_t src_port;
    uint16_t dst_port;
};

class QFAB_API flow_rule {
public:
    ~flow_rule();
    flow_rule(const flow_rule&) = delete;
    flow_rule& operator=(const flow_rule&) = delete;

    status set_match_value(const match_params& value);
    status add_dest_tir(tir* dest);
    status set_flow_id(uint32_t flow_id);
    status apply_settings();
    status revoke_settings();
    status get_num_tirs(size_t& count) const;
    status get_tir(size_t index, tir*& out) const;

    uint16_t priority() const { return m_priority; }
    const match_params& mask() const { return m_mask; }
    const match_params& value() const { return m_value; }
    uint32_t flow_id() const { return m_flow_id; }
    bool applied() const { return m_applied; }
    const std::vector<uint32_t>& tir_numbers() const { return m_tirs; }

private:
    friend class adapter;
    flow_rule(adapter& owner, uint16_t priority, const match_params& mask);
    adapter& m_adapter;
    uint16_t m_priority;
    match_params m_mask;
    match_params m_value{};
    bool m_value_set = false;
    uint32_t m_flow_id = 0;
    bool m_applied = false;
    uint32_t m_registry_id = 0; // number among the adapter's applied rules
    std::vector<uint32_t> m_tirs;
};

// ---------------------------------------------------------------------------------------------
// Steering: tables, groups, rules and actions.

enum flow_table_type : uint32_t { FLOW_TABLE_TYPE_NIC_RX = 0 };

struct parser_sample_field {
    uint32_t value;
    uint32_t sample_id;
};

// Match record of a steering rule (and, in a group, its mask). MACs hold the six wire bytes in
// the low 48 bits, the first byte least significant; the VLAN id is in network order; addresses
// and ports in host order.
struct match_params_ex {
    uint64_t src_mac;
    uint64_t dst_mac;
    uint16_t ethertype;
    uint16_t vlan_id;
    uint32_t src_ip;
    uint32_t dst_ip;
    uint8_t ip_protocol;
    uint8_t ip_version;
    uint32_t l4_type; // 2 = UDP
    uint16_t src_port;
    uint16_t dst_port;
    std::vector<parser_sample_field> samples;
    uint32_t metadata_reg_c_0;
    uint32_t metadata_reg_c_1;
};

// Match-criteria enable bits of a group.
enum match_criteria : uint8_t {
    MATCH_CRITERIA_OUTER = 0x01,
    MATCH_CRITERIA_METADATA = 0x08,
    MATCH_CRITERIA_SAMPLES = 0x20,
};

class flow_table;
class flow_group;

struct flow_table_attr {
    flow_table_type type;
    uint8_t level;
    uint8_t log_size;
    uint8_t miss_action;
    std::shared_ptr<flow_table> miss_table;
};

struct flow_group_attr {
    uint32_t start_index;
    uint32_t end_index;
    uint8_t match_criteria_enable;
    match_params_ex match_criteria;
};

class flow_action;

struct flow_rule_attr_ex {
    uint16_t priority;
    match_params_ex match_value;
    uint32_t flow_index;
    std::vector<std::shared_ptr<flow_action>> actions;
};

class QFAB_API flow_rule_ex {
public:
    ~flow_rule_ex();
    flow_rule_ex(const flow_rule_ex&) = delete;
    flow_rule_ex& operator=(const flow_rule_ex&) = delete;

    status create();
    bool created() const { return m_created; }
    const flow_rule_attr_ex& attr() const { return m_attr; }
    uint32_t id() const { return m_id; }

private:
    friend class flow_group;
    flow_rule_ex(adapter& owner, uint32_t id, const flow_rule_attr_ex& attr);
    adapter& m_adapter;
    uint32_t m_id;
    flow_rule_attr_ex m_attr;
    bool m_created = false;
};

class QFAB_API flow_group {
public:
    ~flow_group();
    flow_group(const flow_group&) = delete;
    flow_group& operator=(const flow_group&) = delete;

    status create();
    status add_flow_rule(const flow_rule_attr_ex& attr, std::weak_ptr<flow_rule_ex>& out);
    status remove_flow_rule(std::weak_ptr<flow_rule_ex> rule);

    bool created() const { return m_created; }
    const flow_group_attr& attr() const { return m_attr; }
    uint32_t id() const { return m_id; }
    // Rules in insertion order; the first matching one wins.
    std::vector<std::shared_ptr<flow_rule_ex>> rules() const;

private:
    friend class flow_table;
    flow_group(adapter& owner, flow_table& table, uint32_t id, const flow_group_attr& attr);
    adapter& m_adapter;
    flow_table& m_table;
    uint32_t m_id;
    flow_group_attr m_attr;
    bool m_created = false;
    std::vector<std::shared_ptr<flow_rule_ex>> m_rules;
};

class QFAB_API flow_table : public forwardable_obj,
                            public std::enable_shared_from_this<flow_table> {
public:
    ~flow_table() override;
    flow_table(const flow_table&) = delete;
    flow_table& operator=(const flow_table&) = delete;
    bool is_table() const override { return true; }

    status create();
    status get_level(uint8_t& level) const;
    status add_flow_group(const flow_group_attr& attr, std::weak_ptr<flow_group>& out);
    // Removes a group and its rules; groups of the shared root table live until removed.
    status remove_flow_group(std::weak_ptr<flow_group> group);

    bool created() const { return m_created; }
    bool is_root() const { return m_root; }
    const flow_table_attr& attr() const { return m_attr; }
    uint32_t id() const { return m_id; }
    // Groups in the order they were added (searched in that order).
    std::vector<std::shared_ptr<flow_group>> groups() const;

private:
    friend class adapter;
    friend class flow_group;
    friend void kestavox::swa::set_root_table_level(qfab::adapter& a, uint8_t level);
    flow_table(adapter& owner, uint32_t id, const flow_table_attr& attr, bool root);
    adapter& m_adapter;
    uint32_t m_id;
    flow_table_attr m_attr;
    bool m_root;
    bool m_created = false;
    std::vector<std::shared_ptr<flow_group>> m_groups;
};

enum flow_action_type : uint32_t {
    FLOW_ACTION_FWD = 0,
    FLOW_ACTION_TAG = 1,
    FLOW_ACTION_MODIFY = 2,
    FLOW_ACTION_REFORMAT = 3,
    FLOW_ACTION_REPARSE = 4,
};

enum modify_operation : uint32_t { MODIFY_OP_SET = 1, MODIFY_OP_COPY = 3 };
enum modify_field : uint32_t {
    MODIFY_FIELD_OUT_ETHERTYPE = 0x03,
    MODIFY_FIELD_OUT_UDP_DPORT = 0x0C,
    MODIFY_FIELD_METADATA_REG_C_0 = 0x51,
    MODIFY_FIELD_METADATA_REG_C_1 = 0x52,
};

// One modification; a length of 0 means 32 bits.
struct flow_action_modify_type_attr {
    uint32_t action_type;
    uint32_t field;
    uint8_t offset;
    uint8_t length;
    uint32_t dst_field;
    uint8_t dst_offset;
    uint32_t data;
};

struct flow_action_modify_attr {
    std::vector<flow_action_modify_type_attr> actions;
};

enum reformat_type : uint32_t { REFORMAT_TYPE_INSERT_HDR = 0xF };
enum reformat_anchor : uint32_t { REFORMAT_ANCHOR_PACKET_START = 1, REFORMAT_ANCHOR_UDP_START = 9 };

struct flow_action_reformat_attr {
    uint32_t reformat_type;
    uint32_t anchor;
    uint8_t offset;
    uint16_t size; // 10 bits
    const void* data;
};

// A forward destination as recorded: a table by weak reference, a TIR by number.
struct fwd_destination {
    std::weak_ptr<flow_table> table;
    uint32_t tirn;
    bool is_table;
};

class QFAB_API flow_action {
public:
    ~flow_action();
    flow_action(const flow_action&) = delete;
    flow_action& operator=(const flow_action&) = delete;

    flow_action_type type() const { return m_type; }
    const std::vector<fwd_destination>& destinations() const { return m_dests; }
    uint32_t tag() const { return m_tag; }
    const flow_action_modify_attr& modify() const { return m_modify; }
    const flow_action_reformat_attr& reformat() const { return m_reformat; }
    // The inserted bytes of a reformat action (a copy of the caller's buffer).
    const std::vector<uint8_t>& reformat_data() const { return m_data; }

private:
    friend class flow_action_generator;
    explicit flow_action(flow_action_type type);
    flow_action_type m_type;
    std::vector<fwd_destination> m_dests;
    uint32_t m_tag = 0;
    flow_action_modify_attr m_modify;
    flow_action_reformat_attr m_reformat{};
    std::vector<uint8_t> m_data;
};

// Makes actions; each returns an empty pointer when the action cannot be made.
class QFAB_API flow_action_generator {
public:
    explicit flow_action_generator(adapter& owner) : m_adapter(owner) {}
    std::shared_ptr<flow_action> create_fwd(const std::vector<forwardable_obj*>& dests);
    std::shared_ptr<flow_action> create_tag(uint32_t tag);
    std::shared_ptr<flow_action> create_modify(const flow_action_modify_attr& attr);
    std::shared_ptr<flow_action> create_reformat(const flow_action_reformat_attr& attr);
    std::shared_ptr<flow_action> create_reparse();

private:
    adapter& m_adapter;
};

// ---------------------------------------------------------------------------------------------
// Parse graph.

// 56 bytes: which 32-bit word of the node's header is sampled.
struct parse_graph_flow_match_sample_attr {
    uint8_t enabled; // 1
    uint8_t reserved0[31];
    uint8_t header_offset; // byte offset of the sampled word from the header start
    uint8_t reserved1[7];
    uint64_t sample_kind; // 2: a word of this node's header
    uint8_t reserved2[8];
};
static_assert(sizeof(parse_graph_flow_match_sample_attr) == 56);

enum parse_graph_arc_kind : uint8_t {
    PARSE_GRAPH_ARC_ETHERTYPE = 2,    // compare value: EtherType after the Ethernet header
    PARSE_GRAPH_ARC_UDP_DPORT = 5,    // compare value: UDP destination port
    PARSE_GRAPH_ARC_PARSER_NODE = 31, // follows the node named by source_node
};

// 8 bytes.
struct parse_graph_arc_attr {
    uint16_t compare_value;
    uint8_t reserved;
    uint8_t arc_kind;
    uint32_t source_node;
};
static_assert(sizeof(parse_graph_arc_attr) == 8);

// Header length: with mode 0 word 0 is the fixed length in bytes; with mode 1 word 0 packs a
// base (bits 0-15), a left shift (bits 16-31) and a field mask (bits 32-63) applied to the
// header field that word 2 selects.
struct parser_graph_node_attr {
    uint64_t header_length_base_value;
    uint64_t header_length_mode;
    uint64_t header_length_field_select;
    std::vector<parse_graph_flow_match_sample_attr> samples;
    std::vector<parse_graph_arc_attr> in_arcs;
};

class QFAB_API parser_graph_node {
public:
    ~parser_graph_node();
    parser_graph_node(const parser_graph_node&) = delete;
    parser_graph_node& operator=(const parser_graph_node&) = delete;

    status query();
    // The sample ids, one per enabled sample in order; filled by query().
    const std::vector<uint32_t>& get_sample_ids() const { return m_queried_ids; }
    status get_id(uint32_t& id) const;
    status destroy();
    bool destroyed() const { return m_destroyed; }
    const parser_graph_node_attr& attr() const { return m_attr; }

private:
    friend class adapter;
    parser_graph_node(adapter& owner, uint32_t id, const parser_graph_node_attr& attr,
                      std::vector<uint32_t> sample_ids);
    adapter& m_adapter;
    uint32_t m_id;
    parser_graph_node_attr m_attr;
    std::vector<uint32_t> m_sample_ids;
    std::vector<uint32_t> m_queried_ids;
    bool m_destroyed = false;
};

// ---------------------------------------------------------------------------------------------
// The adapter.

class QFAB_API adapter {
public:
    ~adapter();
    adapter(const adapter&) = delete;
    adapter& operator=(const adapter&) = delete;

    std::string get_name() const;
    status open();
    status query_eqn(uint32_t& eqn, uint32_t cpu_vector);
    ibv_context* get_ibv_context() const;
    // Hands the adapter a protection domain made by the application (an ibv_pd).
    status create_ibv_pd(void* pd);
    status get_hca_caps_frequency_khz(uint32_t& khz) const;
    status get_real_time(uint64_t& ns) const;
    bool is_hca_caps_valid() const;
    adapter_hca_capabilities get_hca_caps() const;
    uint32_t get_td() const;

    status create_direct_mkey(void* addr, size_t len, uint32_t flags, mkey*& out);
    status create_reserved_mkey(uint32_t type, void* addr, size_t len, uint32_t flags, mkey*& out);
    status create_pattern_mkey(void* addr, uint32_t flags, size_t repeat_count, size_t num_elements,
                               const pattern_mkey_element* elements, mkey*& out);
    status create_ref_mkey(mkey* parent, void* addr, size_t len, mkey*& out);
    status create_extern_mkey(void* addr, size_t len, uint32_t lkey, mkey*& out);

    status create_striding_rq(const striding_rq_attr& attr, rq*& out);
    status create_ibq_rq(const ibq_rq_attr& attr, qfab_ibq_protocol protocol, uint32_t mkey,
                         rq*& out);

    status create_tir(const tir_attr& attr, tir*& out);
    status create_flow_rule(uint16_t priority, const match_params& mask, flow_rule*& out);

    std::shared_ptr<flow_table> get_root_table(flow_table_type type);
    status create_flow_table(const flow_table_attr& attr, std::shared_ptr<flow_table>& out);
    flow_action_generator* get_flow_action_generator() { return &m_generator; }

    status create_parser_graph_node(const parser_graph_node_attr& attr, parser_graph_node*& out);

    // The adapter model behind this object (the software adapter's engine and tests).
    kestavox::swa::AdapterModel& model() const { return m_model; }
    explicit adapter(kestavox::swa::AdapterModel& model);

private:
    // Enters a key into the adapter's key table and makes its object.
    status register_key(kestavox::swa::KeyEntry&& entry, void* addr, mkey*& out);

    kestavox::swa::AdapterModel& m_model;
    flow_action_generator m_generator;
};

} // namespace qfab
