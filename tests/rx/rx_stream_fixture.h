// Fixture of the receive-stream tests: the library started on the software adapter (in-process
// wire unless a test asks for the packet wire), its engine stepped by hand, receive streams made
// through the C API and frames put on the wire as another host would send them. Every test ends
// with no adapter object left alive.
#pragma once

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kestavox.h>

#include "core/device/device.h"
#include "core/device/device_collection.h"
#include "core/session_collection.h"
#include "core/session/session_rx_stream.h"
#include "platform/adapter/adapter_ids.h"
#include "platform/adapter/adapter_model.h"
#include "platform/adapter/engine.h"
#include "platform/adapter/swa_test_api.h"
#include "platform/adapter/wire_inproc.h"
#include "tests/engine/frames.h"

namespace kestavox::test {

// A datagram as it leaves another host: Ethernet (to the group's or the device's MAC, with an
// optional VLAN tag), IPv4 and UDP with correct checksums.
struct Datagram {
    uint32_t src_ip = 0xC0000201; // 192.0.2.1, host order
    uint32_t dst_ip = 0;
    uint16_t src_port = 5004;
    uint16_t dst_port = 0;
    std::vector<uint8_t> payload;
};

inline std::vector<uint8_t> frame_of(const Datagram& d, uint64_t device_mac) {
    std::vector<uint8_t> f = swa::test::udp_frame(d.payload.size(), false, 0, d.dst_port);
    if ((d.dst_ip >> 28) == 0xe) {
        const uint8_t mac[6] = {0x01,
                                0x00,
                                0x5e,
                                static_cast<uint8_t>((d.dst_ip >> 16) & 0x7f),
                                static_cast<uint8_t>(d.dst_ip >> 8),
                                static_cast<uint8_t>(d.dst_ip)};
        std::memcpy(f.data(), mac, 6);
    } else {
        for (int i = 0; i < 6; ++i)
            f[i] = static_cast<uint8_t>(device_mac >> (8 * (5 - i)));
    }
    const uint32_t src = htonl(d.src_ip);
    const uint32_t dst = htonl(d.dst_ip);
    std::memcpy(&f[14 + 12], &src, 4);
    std::memcpy(&f[14 + 16], &dst, 4);
    f[34] = static_cast<uint8_t>(d.src_port >> 8);
    f[35] = static_cast<uint8_t>(d.src_port);
    std::copy(d.payload.begin(), d.payload.end(), f.begin() + 42);
    return swa::test::with_reference_checksums(f, true, true);
}

inline sockaddr_in address(uint32_t ip_host_order, uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip_host_order);
    a.sin_port = htons(port);
    return a;
}

// Payload byte i of packet `seq`: every packet's bytes differ from its neighbours'.
inline std::vector<uint8_t> pattern_payload(size_t len, uint32_t seq) {
    std::vector<uint8_t> p(len);
    for (size_t i = 0; i < len; ++i)
        p[i] = static_cast<uint8_t>(i * 13 + seq * 101 + (seq >> 8));
    return p;
}

class RxStreamTest : public testing::Test {
protected:
    static constexpr uint32_t k_loopback = 0x7F000001;
    static constexpr uint32_t k_group = 0xEF010203; // 239.1.2.3

    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() / ("kvox_rx_" + std::to_string(getpid()));
        std::filesystem::create_directories(m_dir);
        setenv("KESTAVOX_LOG_FILE", (m_dir / "kv.log").c_str(), 1);
        setenv("KESTAVOX_DISABLE_STDOUT_LOG", "1", 1);
        // Frames are put on the in-process segment: the adapter must be on it too.
        setenv("KVOX_SWA_WIRE", wire(), 1);
        extra_settings();
        swa::clear_faults();
        ASSERT_TRUE(swa::reset_platform()) << swa::live_report();
        m_baseline = swa::live_total();
        kvox_init_config config{};
        ASSERT_EQ(kvox_init_version(14, 1, &config), KVOX_OK);
        m_adapter = swa::adapters().front();
        engine().set_manual(true);
        m_device = g_p_device_collection->get_device("127.0.0.1");
        ASSERT_NE(m_device, nullptr);
        m_local = address(k_loopback);
    }

    void TearDown() override {
        for (int id : m_streams)
            kvox_in_destroy_stream(id);
        m_streams.clear();
        m_device.reset();
        EXPECT_EQ(kvox_cleanup(), KVOX_OK);
        engine().set_manual(false);
        swa::clear_faults();
        EXPECT_EQ(swa::live_total(), m_baseline) << swa::live_report();
        EXPECT_EQ(swa::keys_released_while_used(), 0);
        setenv("KVOX_SWA_WIRE", "inproc", 1);
        unsetenv("KESTAVOX_LOG_FILE");
        unsetenv("KESTAVOX_DISABLE_STDOUT_LOG");
        std::filesystem::remove_all(m_dir);
    }

    // The software adapter's wire for the test, and settings made before start-up.
    virtual const char* wire() const { return "inproc"; }
    virtual void extra_settings() {}

    swa::Engine& engine() { return m_adapter->model().engine(); }

    // A stream whose buffer the library allocates; its id is destroyed after the test.
    kvox_status_t create(kvox_in_stream_type_t type, uint32_t elems, uint16_t data_max,
                         int hdr_size = -1, uint64_t attr_flags = 0,
                         kvox_in_flags_t flags = KVOX_IN_FLAG_PACKET_INFO,
                         kvox_in_timestamp_format_t ts = KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO) {
        m_data = {};
        m_data.min_size = 0;
        m_data.max_size = data_max;
        m_hdr = {};
        m_attr = {};
        m_attr.num_of_elems = elems;
        m_attr.data = &m_data;
        m_attr.attr_flags = attr_flags;
        if (hdr_size >= 0) {
            m_hdr.min_size = m_hdr.max_size = static_cast<uint16_t>(hdr_size);
            m_attr.hdr = &m_hdr;
        }
        m_id = -1;
        const kvox_status_t rc = kvox_in_create_stream(type, &m_local, &m_attr, ts, flags, &m_id);
        if (rc == KVOX_OK)
            m_streams.push_back(m_id);
        return rc;
    }

    SessionRxStream& session(int id) { return static_cast<SessionRxStream&>(*find_rx_session(id)); }
    RingRXQFAB& ring(int id) { return *session(id).ring(); }

    static kvox_in_flow_attr flow(uint32_t group, uint16_t port, uint32_t flow_id,
                                  uint32_t source = 0) {
        kvox_in_flow_attr f{};
        f.local_addr = address(group, port);
        f.remote_addr = address(source);
        f.flow_id = flow_id;
        return f;
    }

    std::vector<uint8_t> frame(const Datagram& d) const { return frame_of(d, m_device->get_mac()); }
    Datagram datagram(const kvox_in_flow_attr& f, std::vector<uint8_t> payload) const {
        Datagram d;
        d.dst_ip = ntohl(f.local_addr.sin_addr.s_addr);
        d.dst_port = ntohs(f.local_addr.sin_port);
        if (f.remote_addr.sin_addr.s_addr)
            d.src_ip = ntohl(f.remote_addr.sin_addr.s_addr);
        d.payload = std::move(payload);
        return d;
    }

    // Puts the frames on the wire, arriving 1 ns apart from `arrival` (TAI ns; 0: now), and
    // lets the engine place them.
    void inject(const std::vector<std::vector<uint8_t>>& frames, uint64_t arrival = 0) {
        std::vector<swa::FrameView> views;
        uint64_t t = arrival ? arrival : m_adapter->model().clock().engine_time_ns();
        for (const auto& f : frames)
            views.push_back({f.data(), static_cast<uint32_t>(f.size()), t++});
        for (size_t i = 0; i < views.size(); i += 512) {
            swa::InprocSegment::get().deliver(views.data() + i,
                                              std::min<size_t>(512, views.size() - i));
            engine().step();
        }
    }
    void inject(const std::vector<uint8_t>& f) { inject(std::vector<std::vector<uint8_t>>{f}); }

    swa::RxCounters rx_counters() { return engine().rx().counters(); }

    std::filesystem::path m_dir;
    long m_baseline = 0;
    qfab::adapter* m_adapter = nullptr;
    std::shared_ptr<Device> m_device;
    sockaddr_in m_local{};
    kvox_in_memblock m_data{}, m_hdr{};
    kvox_in_buffer_attr m_attr{};
    int m_id = -1;
    std::vector<int> m_streams;
};

// A receive-stream test (`Base`) on either wire of the software adapter, the parameter:
// "inproc", where frames are put on the in-process segment, or "packet", on the loopback
// interface, where a packet socket of the test's own puts them (skipped where packet sockets are
// not allowed).
template <class Base = RxStreamTest>
class OnWire : public Base, public testing::WithParamInterface<const char*> {
protected:
    const char* wire() const override { return this->GetParam(); }

    void SetUp() override {
        if (std::string(this->GetParam()) == "packet") {
            m_raw = socket(AF_PACKET, SOCK_RAW, 0);
            if (m_raw < 0)
                GTEST_SKIP() << "packet sockets are not allowed here: " << std::strerror(errno);
        }
        Base::SetUp();
    }
    void TearDown() override {
        if (m_raw >= 0)
            close(m_raw);
        if (!this->IsSkipped())
            Base::TearDown();
    }

    bool on_packet_wire() const { return m_raw >= 0; }

    // Puts frames on the wire: the in-process segment, or the loopback interface; how many the
    // wire took (the kernel refuses runts: they never reach the loopback).
    size_t put(const std::vector<std::vector<uint8_t>>& frames) {
        if (m_raw < 0) {
            this->inject(frames);
            return frames.size();
        }
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        to.sll_halen = 6;
        size_t taken = 0;
        for (const auto& f : frames)
            taken += sendto(m_raw, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                            sizeof(to)) == static_cast<ssize_t>(f.size());
        return taken;
    }

    // A counter of the adapter's port as its sysfs view shows it (hw_counters/<name>), or of
    // the flow's destination (flows/<a.b.c.d>:<port>/<name>); 0 when there is no such file.
    uint64_t port_counter(const std::string& name) const {
        return read_counter(port_dir() / "hw_counters" / name);
    }
    uint64_t destination_counter(const kvox_in_flow_attr& f, const std::string& name) const {
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &f.local_addr.sin_addr, ip, sizeof(ip));
        return read_counter(port_dir() / "flows" /
                            (std::string(ip) + ":" + std::to_string(ntohs(f.local_addr.sin_port))) /
                            name);
    }

    // A UDP port for this process's flows on the loopback, which every process on the host
    // hears: another test process's datagrams must not reach them.
    static uint16_t own_port(uint16_t offset) {
        return static_cast<uint16_t>(20000 + (getpid() % 2000) * 16 + offset);
    }

    int m_raw = -1;

private:
    std::filesystem::path port_dir() const {
        const char* root = std::getenv("SYSFS_PATH");
        return std::filesystem::path(root ? root : "/sys") / "class" / "infiniband" /
               this->m_adapter->model().identity().name / "ports" / "1";
    }
    static uint64_t read_counter(const std::filesystem::path& file) {
        std::ifstream in(file);
        uint64_t v = 0;
        in >> v;
        return v;
    }
};
using RxOnWire = OnWire<>;

} // namespace kestavox::test
