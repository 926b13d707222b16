/*
 * Implements the adapter-independent parts of Device: construction, initialisation, capability
 * queries, the lazily loaded network header data and the teardown order. init opens the adapter
 * only when asked, creates the reserved key only on the first pass, then loads the capability
 * record through init_hca_capabilities and reads the DPP flag and VLAN data from it. Because
 * m_mutex is recursive, init can call init_hca_capabilities and load_network_info_locked while it
 * already holds the lock. Once m_hca_caps exists, later capability calls return at once and reuse
 * it.
 */
#include "core/device/device.h"

#include "core/device/qfab_status.h"
#include "utils/logger/kesta_logger.h"
#include "utils/os_helpers.h"

namespace kestavox {

// The global checker list is copied, so each device runs its own list of checkers.
Device::Device(qfab::adapter* adapter, std::string ip, std::string os)
    : m_caps_checkers(g_caps_checkers), m_adapter(adapter), m_ip(std::move(ip)),
      m_os(std::move(os)) {}

// A device without an adapter: init(true) returns KVOX_ERR_NOT_INITIALIZED, and
// init_hca_capabilities fails its adapter check.
Device::Device(std::string ip, std::string os) : Device(nullptr, std::move(ip), std::move(os)) {}

Device::~Device() {
    // What was built on top of other objects goes first: nodes and rules, then queues, then
    // the keys (a pattern key before the keys it covers).
    m_parser_nodes.clear();
    // Each rule is moved out and released together with its TIRs, so the clear below only drops
    // empty pointers.
    for (auto& [handle, rule] : m_flows)
        release_flow(std::move(rule));
    m_flows.clear();
    m_rqs.clear();
    m_cqs.clear(); // the verbs CQs belong to the rings that made them
    m_mkeys.clear();
    m_user_mkeys.clear();
}

// Steps run in order and stop at the first failure: open, event queue number, reserved key,
// capability record, then network data.
kvox_status_t Device::init(bool open) {
    std::lock_guard lock(m_mutex);
    if (open) {
        if (!m_adapter) {
            KLOG_CRITICAL("qfab adapter wasn't found!");
            return KVOX_ERR_NOT_INITIALIZED;
        }
        if (const qfab::status rc = m_adapter->open(); rc != qfab::STATUS_OK) {
            KLOG_ERROR("qfab adapter wasn't opened {}", rc);
            return convert_qfab_to_kvox_error(rc);
        }
        // Asks for the event queue of vector 0, which is why the debug line logs the vector as 0.
        if (const qfab::status rc = m_adapter->query_eqn(m_eqn, 0); rc != qfab::STATUS_OK) {
            KLOG_ERROR("query_eqn {}", rc);
            return convert_qfab_to_kvox_error(rc);
        }
        KLOG_DEBUG("cpu_vec {:#x} eqn {}", 0, m_eqn);
    }

    // One reserved key serves the device for its whole life, however often it is initialised.
    if (!m_reserved_addr) {
        // The whole 128-byte buffer becomes the key's length before the call reads it.
        m_reserved_len = sizeof(m_reserved_buf);
        const kvox_status_t rc =
            create_reserved_mkey(m_reserved_buf, m_reserved_len, m_reserved_lkey, m_reserved_addr);
        if (rc != KVOX_OK) {
            KLOG_WARN("Can't create reserved MKey! {}", static_cast<int>(rc));
            return rc;
        }
        KLOG_DEBUG("Reserved MKey created lkey={:#x} addr={}", m_reserved_lkey, m_reserved_addr);
    }

    if (const kvox_status_t rc = init_hca_capabilities(); rc != KVOX_OK) {
        KLOG_WARN("Failed to initialize device capabilities with status {}", static_cast<int>(rc));
        return rc;
    }
    KLOG_DEBUG("Adapter frequency (khz) {}", m_hca_caps->device_frequency_khz);
    // The flag is only ever set here, never cleared, so one init that finds DPP keeps it on.
    if (m_hca_caps->dpp) {
        m_dpp_supported = true;
        KLOG_DEBUG("DPP supported is enabled");
    }
    // Runs under the lock taken above; the recursive mutex allows it.
    load_network_info_locked();
    return KVOX_OK;
}

kvox_status_t Device::init_hca_capabilities() {
    std::lock_guard lock(m_mutex);
    if (m_hca_caps)
        return KVOX_OK;
    m_hca_caps = std::make_unique<qfab::adapter_hca_capabilities>();
    if (!m_adapter || !m_adapter->is_hca_caps_valid()) {
        KLOG_ERROR("Failed to get HCA capabilities, status: {}", qfab::STATUS_NO_CAPS);
        return convert_qfab_to_kvox_error(qfab::STATUS_NO_CAPS);
    }
    *m_hca_caps = m_adapter->get_hca_caps();
    return KVOX_OK;
}

kvox_status_t Device::query_supported_capabilities(kvox_device_caps* caps, uint64_t mask) {
    if (const kvox_status_t rc = init_hca_capabilities(); rc != KVOX_OK) {
        KLOG_WARN("Failed to initialize device capabilities with status {}", static_cast<int>(rc));
        return rc;
    }
    // Each checker only ORs bits into caps->supported_caps and nothing here clears it, so the
    // caller must zero it first.
    for (const caps_checker& check : m_caps_checkers)
        check(*m_hca_caps, caps, mask);
    return KVOX_OK;
}

void Device::load_network_info_locked() {
    // A nonzero length marks the data as already loaded.
    if (m_network_len != 0)
        return;
    const int vlan = get_vlan_by_ip(m_ip);
    // A negative result (no VLAN found) gives id 0xffff and the plain header; VLAN 0 gives id 0
    // and no tag bytes; VLAN 100 gives id 100 and the header plus k_vlan_tag_length.
    m_vlan_id = vlan < 0 ? 0xffff : static_cast<uint16_t>(vlan);
    m_network_len = static_cast<uint16_t>(vlan > 0 ? k_network_header_length + k_vlan_tag_length
                                                   : k_network_header_length);
}

uint16_t Device::get_network_len() {
    std::lock_guard lock(m_mutex);
    load_network_info_locked();
    return m_network_len;
}

uint16_t Device::get_vlan_id() {
    std::lock_guard lock(m_mutex);
    load_network_info_locked();
    return m_vlan_id;
}

// Not supported on this base class; it always returns KVOX_ERR_NOT_IMPLEMENTED.
kvox_status_t Device::resolve_address(sockaddr_in&, sockaddr_in&, unsigned char*, unsigned char*) {
    return KVOX_ERR_NOT_IMPLEMENTED;
}

// Null when the device was built without an adapter.
ibv_context* Device::get_ctx() const {
    return m_adapter ? m_adapter->get_ibv_context() : nullptr;
}

size_t Device::mkey_count() const {
    std::lock_guard lock(m_mutex);
    return m_mkeys.size();
}

size_t Device::user_mkey_count() const {
    std::lock_guard lock(m_mutex);
    return m_user_mkeys.size();
}

} // namespace kestavox
