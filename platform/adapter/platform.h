// The software adapter as a whole: one adapter per served interface, built on first use from the
// KVOX_SWA_ settings, with the sysfs view for adapter discovery.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/adapter/adapter_model.h"
#include "platform/adapter/swa_api.h"
#include "platform/adapter/swa_settings.h"
#include "platform/adapter/sysfs_view.h"

namespace kestavox::swa {

class KSWA_API Platform {
public:
    // Builds the platform on first use.
    static Platform& get();
    // Tears the platform down and builds it again from the environment; false while objects
    // made on its adapters are alive.
    static bool reset();

    const SwaSettings& settings() const { return m_settings; }
    const std::vector<std::unique_ptr<AdapterModel>>& models() const { return m_models; }
    const std::vector<std::string>& refused() const { return m_refused; }
    std::string sysfs_root() const { return m_view ? m_view->root() : std::string(); }

    AdapterModel* find_by_name(const std::string& name) const;
    AdapterModel* find_by_ifname(const std::string& ifname) const;
    AdapterModel* find_by_context(const ibv_context* ctx) const;
    AdapterModel* find_by_device(const ibv_device* dev) const;

    ~Platform();

private:
    Platform();
    SwaSettings m_settings;
    std::vector<std::unique_ptr<AdapterModel>> m_models;
    std::vector<std::string> m_refused;
    std::unique_ptr<SysfsView> m_view;
    bool m_set_sysfs_path = false;
};

} // namespace kestavox::swa
