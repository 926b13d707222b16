#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <kestavox.h>

#include "core/device/hw_queues.h"
#include "core/device/mkey_deps_container.h"

struct ibv_comp_channel;
struct ibv_cq;

namespace kestavox {

// One capability bit of kvox_device_get_caps: sets its bit in `caps` when asked for by `mask`
// and the adapter's capability record qualifies.
using caps_checker =
    std::function<void(const qfab::adapter_hca_capabilities&, kvox_device_caps*, uint64_t mask)>;
extern const std::vector<caps_checker> g_caps_checkers;

// One local IPv4 address of an adapter, opened over its control-plane adapter object. It owns
// what the library creates on the adapter: memory keys, receive queues, flow rules and
// parse-graph nodes.
class Device {
public:
    Device(qfab::adapter* adapter, std::string ip, std::string os);
    Device(std::string ip, std::string os);
    virtual ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Creates the reserved key (once) and loads the capability record; with `open`, opens the
    // adapter first. Safe to call again on a device that is already in use.
    virtual kvox_status_t init(bool open);
    virtual uint16_t get_network_len();

    // Application memory registrations.
    virtual kvox_status_t dereg_all_user_mem();
    virtual kvox_status_t dereg_user_mem(uint32_t lkey);
    virtual kvox_status_t reg_user_mem(void* addr, size_t len, bool zero_based, uint32_t& lkey);
    // Whether `lkey` names memory the application registered here and has not deregistered.
    bool is_user_mkey(uint32_t lkey) const;
    // The same, of a registration that holds [addr, addr + len).
    bool user_mkey_holds(uint32_t lkey, const void* addr, size_t len) const;

    // Completion channels and queues (verbs side) for the receive rings.
    virtual kvox_status_t create_comp_channel(ibv_comp_channel*& channel,
                                              qfab::comp_channel*& qfab_channel) = 0;
    virtual kvox_status_t destroy_comp_channel(ibv_comp_channel*& channel,
                                               qfab::comp_channel*& qfab_channel) = 0;
    virtual kvox_status_t create_cq(uint32_t cqe, const qfab::cq_moderation& moderation,
                                    ibv_comp_channel* channel, qfab::comp_channel* qfab_channel,
                                    std::unique_ptr<kestavox_hw_cq>& cq) = 0;
    virtual kvox_status_t create_dpp_cq(uint32_t cqe, ibv_comp_channel* channel,
                                        qfab::comp_channel* qfab_channel,
                                        std::unique_ptr<kestavox_hw_cq>& cq) = 0;
    virtual kvox_status_t destroy_cq(std::unique_ptr<kestavox_hw_cq>& cq,
                                     ibv_comp_channel*& channel,
                                     qfab::comp_channel* qfab_channel) = 0;
    virtual kvox_status_t set_cq_moderation(uint32_t cqn, uint16_t period, uint16_t count) = 0;
    // Takes and acknowledges the channel's pending events; 9 when there were any.
    virtual kvox_status_t pre_arm_cq(std::unique_ptr<kestavox_hw_cq>& cq,
                                     ibv_comp_channel*& channel, qfab::comp_channel* qfab_channel,
                                     void* context) = 0;

    virtual bool is_klm_supported() const { return true; }
    virtual bool is_dpp_supported() const { return m_dpp_supported; }
    virtual kvox_status_t resolve_address(sockaddr_in& local, sockaddr_in& remote,
                                          unsigned char* local_mac, unsigned char* remote_mac);

    // Library-owned keys.
    kvox_status_t create_reserved_mkey(void* addr, uint32_t len, uint32_t& lkey, void*& key_addr);
    kvox_status_t create_direct_mkey(void* addr, size_t len, bool zero_based, uint32_t& lkey);
    kvox_status_t create_pattern_mkey(std::vector<mem_desc>& blocks, void* addr,
                                      size_t repeat_count, bool zero_based, uint32_t& lkey);
    kvox_status_t dereg_mem(uint32_t lkey);

    // Receive queues (control-plane side) and the arming doorbell.
    ibv_cq* get_cq_by_cqn(uint32_t cqn);
    static kvox_status_t arm_cq(std::unique_ptr<kestavox_hw_cq>& cq, uint32_t consumer_index,
                                int solicited);
    // `ts_format`: the timestamp format the queue stamps packets in (a qfab::ts_format); by
    // default the clock setting decides (real time on clock models when it is enabled).
    static constexpr uint8_t k_rq_ts_by_clock_setting = 0xff;
    kvox_status_t create_striding_rq(uint16_t stride_size, uint32_t stride_num, uint32_t cqn,
                                     uint32_t wqe_num, std::unique_ptr<kestavox_hw_wq>& wq,
                                     uint8_t ts_format = k_rq_ts_by_clock_setting);
    kvox_status_t create_dpp_rq(uint16_t stride_size, uint32_t stride_num, uint32_t cqn,
                                qfab::qfab_ibq_protocol protocol, uint32_t mkey,
                                uint16_t scatter_offset, std::unique_ptr<kestavox_hw_wq>& wq,
                                uint8_t ts_format = k_rq_ts_by_clock_setting);
    kvox_status_t destroy_rq(std::unique_ptr<kestavox_hw_wq>& wq);

    // Regular receive flow rules and flex-parser nodes.
    kvox_status_t attach_flow_rule(uint32_t dst_ip, uint32_t src_ip, uint16_t dst_port,
                                   uint16_t src_port, uint32_t flow_id, uint32_t rqn,
                                   uint64_t& handle);
    kvox_status_t detach_flow(uint64_t handle);
    kvox_status_t create_flex_parser_node(const qfab::parser_graph_node_attr& attr,
                                          std::vector<uint32_t>& sample_ids, uint32_t& node_id);
    kvox_status_t destroy_flex_parser_node(uint32_t node_id);

    kvox_status_t init_hca_capabilities();
    kvox_status_t query_supported_capabilities(kvox_device_caps* caps, uint64_t mask);

    ibv_context* get_ctx() const;
    qfab::adapter* get_adapter() const { return m_adapter; }

    const std::string& get_ip() const { return m_ip; }
    const std::string& get_if_name() const { return m_if_name; }
    void set_if_name(std::string name) { m_if_name = std::move(name); }
    uint64_t get_mac() const { return m_mac; }
    void set_mac(uint64_t mac) { m_mac = mac; }
    const std::string& get_serial_number() const { return m_serial_number; }
    void set_serial_number(std::string sn) { m_serial_number = std::move(sn); }
    uint32_t get_vendor_id() const { return m_vendor_id.load(std::memory_order_relaxed); }
    uint32_t get_device_id() const { return m_device_id.load(std::memory_order_relaxed); }
    uint16_t get_vlan_id();
    uint32_t get_reserved_lkey() const { return m_reserved_lkey; }
    void* get_reserved_addr() const { return m_reserved_addr; }
    uint32_t get_reserved_len() const { return m_reserved_len; }
    const qfab::adapter_hca_capabilities* get_hca_caps() const { return m_hca_caps.get(); }

    // Live-table sizes, for leak checks.
    size_t mkey_count() const;
    size_t user_mkey_count() const;
    size_t cq_count() const;
    size_t rq_count() const;
    size_t flow_count() const;

protected:
    // A direct key with its key value; `user` picks the message of an application registration.
    kvox_status_t make_direct_key(void* addr, size_t len, bool zero_based, bool user,
                                  std::unique_ptr<qfab::mkey>& key, uint32_t& lkey);
    kvox_status_t build_pattern_mkey_attributes(const std::vector<mem_desc>& blocks,
                                                std::vector<qfab::pattern_mkey_element>& elements,
                                                std::vector<std::unique_ptr<qfab::mkey>>& deps);
    // Reads the network header length and VLAN id of the address once; callers hold m_mutex.
    void load_network_info_locked();
    // The timestamp format receive queues ask for: `requested`, or by default real time on
    // clock models when enabled.
    uint8_t rq_ts_format(uint8_t requested) const;
    kvox_status_t register_cq_locked(ibv_cq* verbs_cq, std::unique_ptr<kestavox_hw_cq>& cq,
                                     const char* duplicate_message);
    kvox_status_t move_rq_to_ready(qfab::rq& queue);
    // Releases a rule and the TIRs it forwards to.
    static void release_flow(std::unique_ptr<qfab::flow_rule> rule);

    std::string m_if_name;
    std::unique_ptr<qfab::adapter_hca_capabilities> m_hca_caps;
    std::vector<caps_checker> m_caps_checkers;
    alignas(64) unsigned char m_reserved_buf[128] = {};
    qfab::adapter* m_adapter = nullptr;

    // Guards every table below and the lazily loaded fields: streams of both directions,
    // memory registration and flow attaches reach one device from different threads.
    mutable std::recursive_mutex m_mutex;
    std::unordered_map<uint32_t, std::unique_ptr<qfab::mkey>> m_user_mkeys;
    // What each application key registered: its first address and length.
    std::unordered_map<uint32_t, std::pair<uintptr_t, size_t>> m_user_ranges;
    std::unordered_map<uint32_t, MKeyDepsContainer> m_mkeys;
    std::unordered_map<uint32_t, ibv_cq*> m_cqs;
    std::unordered_map<uint32_t, std::unique_ptr<qfab::rq>> m_rqs;
    std::unordered_map<uint64_t, std::unique_ptr<qfab::flow_rule>> m_flows;
    std::unordered_map<uint32_t, std::unique_ptr<qfab::parser_graph_node>> m_parser_nodes;

    std::string m_serial_number;
    std::string m_ip;
    uint64_t m_mac = 0;
    // The PCI identity, written by every initialisation (each stream's making) and read by
    // streams of the device on other threads without the mutex.
    std::atomic<uint32_t> m_vendor_id{0};
    std::atomic<uint32_t> m_device_id{0};
    uint32_t m_reserved_lkey = 0;
    void* m_reserved_addr = nullptr;
    uint32_t m_reserved_len = 0;
    uint32_t m_eqn = 0;
    std::atomic<uint64_t> m_flow_handle{0};
    std::string m_os;
    uint16_t m_network_len = 0;
    uint16_t m_vlan_id = 0;
    bool m_dpp_supported = false;
};

} // namespace kestavox
