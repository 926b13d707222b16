#include "platform/adapter/platform.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <unistd.h>

#include "platform/adapter/faults.h"
#include "platform/adapter/interface_probe.h"
#include "platform/adapter/swa_debug.h"
#include "platform/adapter/wire_packet.h"

namespace kestavox::swa {

namespace {
std::atomic<Platform*> s_platform{nullptr};
std::mutex s_platform_mutex; // guards creation and reset of s_platform
std::atomic<int> s_debug{-1};
std::once_flag s_wire_notice;
// The process that wrote the view: a forked child leaves it, and the lock, to its parent.
std::atomic<pid_t> s_view_owner{0};

// What a process that may not open packet sockets needs for the packet wire.
constexpr const char* packet_wire_needs = "the packet wire needs CAP_NET_RAW: run as root, or "
                                          "give the program the capability with setcap "
                                          "cap_net_raw+ep";

// Where the automatic wire will be the in-process one, the adapters are invisible to every
// other program: said once per process, at start-up, with what the packet wire needs.
void notice_private_wire(const SwaSettings& settings, const std::vector<AdapterModel*>& served) {
    if (settings.wire != Wire::automatic || served.empty())
        return;
    std::string why;
    if (PacketPort::may_open(why))
        return;
    std::call_once(s_wire_notice, [&] {
        for (const AdapterModel* m : served)
            SWA_NOTICE("%s serves %s on the in-process wire: the host's other programs cannot "
                       "see it (%s; %s)",
                       m->identity().name.c_str(), m->identity().ifname.c_str(), why.c_str(),
                       packet_wire_needs);
    });
}

// A packet wire chosen by name that this process cannot open would carry nothing: every
// frame sent dropped, nothing received, and the application none the wiser until its
// receivers time out. Serving no adapter instead makes start-up fail at once; the one line
// says which wire and why. Empty when the wire can open (or was not chosen by name).
std::string packet_wire_refusal(const SwaSettings& settings) {
    std::string why;
    if (settings.wire != Wire::packet || PacketPort::may_open(why))
        return {};
    std::string names;
    for (const std::string& ifname : settings.interfaces)
        names += (names.empty() ? "" : ", ") + ifname;
    return "the packet wire (KVOX_SWA_WIRE=packet) cannot open on " + names + " (" + why + "; " +
           packet_wire_needs + "): no adapter is served";
}
} // namespace

bool debug_enabled() {
    int d = s_debug.load(std::memory_order_relaxed);
    if (d < 0) {
        const char* v = std::getenv("KVOX_SWA_DEBUG");
        d = (v && (v[0] == '1' || v[0] == 't' || v[0] == 'y')) ? 1 : 0;
        s_debug.store(d, std::memory_order_relaxed);
    }
    return d == 1;
}

Platform::Platform() : m_settings(SwaSettings::from_env()) {
    s_debug.store(m_settings.debug ? 1 : 0);
    for (const std::string& name : m_settings.rejected)
        SWA_DEBUG("setting %s does not parse; its default is kept", name.c_str());
    std::vector<AdapterModel*> served;
    if (const std::string refusal = packet_wire_refusal(m_settings); !refusal.empty()) {
        SWA_NOTICE("%s", refusal.c_str());
        m_refused.push_back(refusal);
        return;
    }
    for (const std::string& ifname : m_settings.interfaces) {
        InterfaceInfo info;
        if (!probe_interface(ifname, info)) {
            m_refused.push_back(ifname + ": no such interface");
            continue;
        }
        std::string why = refusal_reason(info, m_settings.allow_external);
        if (!why.empty()) {
            m_refused.push_back(why);
            SWA_DEBUG("refusing %s (set KVOX_SWA_ALLOW_EXTERNAL=1 to serve it)", why.c_str());
            continue;
        }
        if (find_by_ifname(ifname))
            continue;
        AdapterIdentity id;
        id.index = static_cast<uint32_t>(m_models.size());
        id.name = "kswa_" + std::to_string(id.index);
        id.ifname = ifname;
        id.ifindex = info.ifindex;
        bool zero_mac = true;
        for (uint8_t b : info.mac)
            zero_mac = zero_mac && b == 0;
        if (zero_mac) {
            // Loopback has no MAC: give the port a locally administered one of its own.
            const uint8_t own[6] = {0x02,
                                    0x6b,
                                    0x7a,
                                    0x00,
                                    static_cast<uint8_t>(info.ifindex),
                                    static_cast<uint8_t>(id.index + 1)};
            std::copy(own, own + 6, id.mac);
            id.link_addresses = false;
        } else {
            std::copy(info.mac, info.mac + 6, id.mac);
        }
        char serial[32];
        std::snprintf(serial, sizeof(serial), "KSWA%08X", 0x6b7a0000u + id.index);
        id.serial = serial;
        for (const std::string& up : info.uppers)
            if (const int vlan = vlan_id_of(up); vlan > 0)
                id.vlans.push_back(static_cast<uint16_t>(vlan));
        m_models.push_back(std::make_unique<AdapterModel>(id, m_settings));
        served.push_back(m_models.back().get());
        SWA_DEBUG("adapter %s serves %s", id.name.c_str(), ifname.c_str());
    }
    notice_private_wire(m_settings, served);
    const char* sysfs = std::getenv("SYSFS_PATH");
    if (m_settings.sysfs_view && (!sysfs || !*sysfs)) {
        m_view = std::make_unique<SysfsView>(served);
        if (!m_view->root().empty()) {
            setenv("SYSFS_PATH", m_view->root().c_str(), 1);
            m_set_sysfs_path = true;
        }
    }
}

Platform::~Platform() {
    if (m_set_sysfs_path)
        unsetenv("SYSFS_PATH");
}

Platform& Platform::get() {
    Platform* p = s_platform.load(std::memory_order_acquire);
    if (p)
        return *p;
    std::lock_guard<std::mutex> lock(s_platform_mutex);
    p = s_platform.load();
    if (!p) {
        p = new Platform();
        s_platform.store(p, std::memory_order_release);
        static bool s_registered = false;
        if (!s_registered) {
            s_registered = true;
            // Only the view goes at exit: the adapters stay, since objects of the library may
            // still refer to them while later exit handlers run.
            s_view_owner.store(getpid());
            std::atexit([] {
                if (getpid() != s_view_owner.load())
                    return;
                std::lock_guard<std::mutex> guard(s_platform_mutex);
                Platform* q = s_platform.load();
                if (q)
                    q->m_view.reset();
            });
        }
    }
    return *p;
}

bool Platform::reset() {
    std::lock_guard<std::mutex> lock(s_platform_mutex);
    if (live_total() != 0)
        return false;
    delete s_platform.exchange(nullptr);
    s_debug.store(-1);
    return true;
}

AdapterModel* Platform::find_by_name(const std::string& name) const {
    for (const auto& m : m_models)
        if (m->identity().name == name)
            return m.get();
    return nullptr;
}

AdapterModel* Platform::find_by_ifname(const std::string& ifname) const {
    for (const auto& m : m_models)
        if (m->identity().ifname == ifname)
            return m.get();
    return nullptr;
}

AdapterModel* Platform::find_by_context(const ibv_context* ctx) const {
    for (const auto& m : m_models)
        if (m->ibctx() == ctx)
            return m.get();
    return nullptr;
}

AdapterModel* Platform::find_by_device(const ibv_device* dev) const {
    for (const auto& m : m_models)
        if (m->ibdev() == dev)
            return m.get();
    return nullptr;
}

} // namespace kestavox::swa
