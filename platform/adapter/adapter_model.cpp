/*
 * Builds one software adapter from its identity and settings and owns every part of it. The
 * capability record starts from defaults for the clock frequency and takes each configured
 * override, and its readers and writers go through one mutex. The verbs device and context are
 * filled in place, and the engine is made last and destroyed first, since it uses the other parts.
 */
#include "platform/adapter/adapter_model.h"

#include <cstring>

#include "platform/adapter/engine.h"

namespace kestavox::swa {

AdapterModel::AdapterModel(const AdapterIdentity& identity, const SwaSettings& settings)
    : m_identity(identity), m_settings(settings), m_clock(settings.clock_khz),
      m_keys(identity.index), m_vendor_id(settings.vendor_id), m_device_id(settings.device_id),
      m_td(0x100 + identity.index), m_caps(default_hca_caps(settings.clock_khz)) {
    // Overrides are applied in settings order over the defaults, so a later one for the same field
    // wins.
    for (const auto& [field, value] : settings.caps)
        set_hca_cap(m_caps, field, value);

    m_ibdev.node_type = IBV_NODE_CA;
    m_ibdev.transport_type = IBV_TRANSPORT_IB;
    // Copying one byte short leaves the zero-initialised last byte as the terminator.
    std::strncpy(m_ibdev.name, identity.name.c_str(), sizeof(m_ibdev.name) - 1);
    std::strncpy(m_ibdev.dev_name, ("u" + identity.name).c_str(), sizeof(m_ibdev.dev_name) - 1);
    m_ibctx.device = &m_ibdev;
    // No kernel descriptors stand behind this context.
    m_ibctx.cmd_fd = -1;
    m_ibctx.async_fd = -1;
    m_ibctx.num_comp_vectors = 1;
    pthread_mutex_init(&m_ibctx.mutex, nullptr);

    m_facade = std::make_unique<qfab::adapter>(*this);
    // Made after everything it reads exists.
    m_engine = std::make_unique<Engine>(*this);
}

AdapterModel::~AdapterModel() {
    // The engine thread goes first: it reads the keys, queues and clock below.
    m_engine.reset();
    m_facade.reset();
    root_table.reset();
    pthread_mutex_destroy(&m_ibctx.mutex);
}

void AdapterModel::set_pci_ids(uint32_t vendor, uint32_t device) {
    m_vendor_id.store(vendor);
    m_device_id.store(device);
}

qfab::adapter_hca_capabilities AdapterModel::caps() const {
    std::lock_guard<std::mutex> lock(m_caps_mutex);
    return m_caps;
}

bool AdapterModel::caps_valid() const {
    std::lock_guard<std::mutex> lock(m_caps_mutex);
    return m_caps_valid;
}

void AdapterModel::set_caps_valid(bool valid) {
    std::lock_guard<std::mutex> lock(m_caps_mutex);
    m_caps_valid = valid;
}

bool AdapterModel::set_cap(const std::string& field, uint64_t value) {
    std::lock_guard<std::mutex> lock(m_caps_mutex);
    // Reports whether set_hca_cap accepted the field, with the record locked.
    return set_hca_cap(m_caps, field, value);
}

} // namespace kestavox::swa
