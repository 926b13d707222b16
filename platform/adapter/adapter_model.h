// One software adapter: identity, capability record, clock, key table, the verbs device and
// context the verbs provider hands out, and every queue and steering object created on it,
// reachable by number for the engine.
#pragma once

#include <infiniband/verbs.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/adapter/adapter_clock.h"
#include "platform/adapter/completion_queue.h"
#include "platform/adapter/key_table.h"
#include "platform/adapter/registry.h"
#include "platform/adapter/send_queue.h"
#include "platform/adapter/swa_api.h"
#include "platform/adapter/swa_settings.h"
#include "platform/qfab/qfab.h"

namespace kestavox::swa {

class Engine;

struct AdapterIdentity {
    uint32_t index = 0; // position among the served interfaces
    std::string name;   // the RDMA device name
    std::string ifname; // the served Linux interface
    int ifindex = 0;
    uint8_t mac[6] = {};
    // False on an interface without link-layer addresses (the loopback): its frames carry zero
    // MACs, and `mac` is one the adapter made up for its port.
    bool link_addresses = true;
    std::string serial;
    // The VLAN ids of the VLAN interfaces stacked on the served one when the adapter was made.
    std::vector<uint16_t> vlans;
};

class KSWA_API AdapterModel {
public:
    AdapterModel(const AdapterIdentity& identity, const SwaSettings& settings);
    ~AdapterModel();
    AdapterModel(const AdapterModel&) = delete;
    AdapterModel& operator=(const AdapterModel&) = delete;

    qfab::adapter& facade() { return *m_facade; }
    const AdapterIdentity& identity() const { return m_identity; }
    const SwaSettings& settings() const { return m_settings; }
    AdapterClock& clock() { return m_clock; }
    KeyTable& keys() { return m_keys; }
    // What the adapter's hardware does on its own: runs the send queues, owns the wire port.
    Engine& engine() { return *m_engine; }

    uint32_t vendor_id() const { return m_vendor_id.load(); }
    uint32_t device_id() const { return m_device_id.load(); }
    void set_pci_ids(uint32_t vendor, uint32_t device);

    // The capability record is copied out whole; tests may change it.
    qfab::adapter_hca_capabilities caps() const;
    bool caps_valid() const;
    void set_caps_valid(bool valid);
    bool set_cap(const std::string& field, uint64_t value);
    uint32_t transport_domain() const { return m_td; }

    bool opened() const { return m_opened.load(); }
    void mark_opened() { m_opened.store(true); }
    uint32_t eqn() const { return 7 + m_identity.index; }
    void set_app_pd(void* pd) { m_app_pd.store(pd); }
    void* app_pd() const { return m_app_pd.load(); }

    ibv_device* ibdev() const { return const_cast<ibv_device*>(&m_ibdev); }
    ibv_context* ibctx() const { return const_cast<ibv_context*>(&m_ibctx); }

    // Number prefix of this adapter's 24-bit object numbers.
    uint32_t number_prefix() const { return (m_identity.index & 0xf) << 20; }
    uint32_t next_object_id() { return m_next_id.fetch_add(1); }

    Registry<qfab::rq> rqs;
    Registry<CompletionQueue> cqs;
    Registry<qfab::tir> tirs;
    Registry<qfab::flow_rule> flow_rules; // applied regular rules
    Registry<qfab::parser_graph_node> parser_nodes;
    Registry<SendQueue> send_queues;
    std::shared_ptr<qfab::flow_table> root_table;

private:
    AdapterIdentity m_identity;
    SwaSettings m_settings;
    AdapterClock m_clock;
    KeyTable m_keys;
    std::atomic<uint32_t> m_vendor_id;
    std::atomic<uint32_t> m_device_id;
    uint32_t m_td;
    mutable std::mutex m_caps_mutex; // guards m_caps and m_caps_valid
    qfab::adapter_hca_capabilities m_caps;
    bool m_caps_valid = true;
    std::atomic<bool> m_opened{false};
    std::atomic<void*> m_app_pd{nullptr};
    std::atomic<uint32_t> m_next_id{1};
    ibv_device m_ibdev{};
    ibv_context m_ibctx{};
    std::unique_ptr<qfab::adapter> m_facade;
    std::unique_ptr<Engine> m_engine;
};

} // namespace kestavox::swa
