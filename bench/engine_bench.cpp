// The software adapter's engine alone, with `fast` pacing: packets per second one adapter's
// engine executes on one core. The send queue is kept full of packet work requests (one
// completion per 64) over 1024 packet buffers, as a send ring cycles its chunks.
//
// BM_EngineInprocFast runs it on the in-process wire.
//
// BM_EnginePacketWire runs it on the packet wire, over a veth pair between two network
// namespaces of its own, next to a plain PACKET_TX_RING sender of the same frames (built
// beforehand, checksums included) in the same run: passes of the engine and batches of the
// plain sender alternate, and each side's packet rate and CPU time per packet (its thread's,
// kernel included) are printed with their ratios. It needs root, and skips with the reason
// without it.
//
// BM_EngineLoopback runs it on the host's loopback, where the adapter hands IPv4 frames to the
// host's own output path (runs of equal UDP datagrams as segmented sends of a UDP socket, the
// rest through a raw IP socket in sendmmsg batches), next to a PACKET_TX_RING sender
// of the same frames on lo, the way it sent them before: both to a group of the process's own
// that nobody joined, so that the stack takes every frame off the loopback and drops it alike.
// The counters are each side's CPU time per packet (its thread's, the loopback's receive work
// that runs in it included), the rate and their ratios. Needs root.
//
// BM_LoopbackOutput puts the two ways of sending on lo side by side without the engine: the
// same prebuilt frames through a raw IP socket (sendmmsg, 64 a call; stack_cpu_ns) and through
// a PACKET_TX_RING (ring_cpu_ns), in turns; `joined` 1 has a kernel socket of the process join
// the group on lo, so that the raw path also pays for the delivery the ring never makes.
//
// BM_EngineLoopbackStream is the main job's stream on lo: the engine sends `datagram`-byte UDP
// datagrams of one size (1228: 1080p59.94 video) in `flows` flows to groups of the process's
// own, with fast pacing, runs of equal datagrams of a flow leaving as segmented sends; beside it,
// in turns, a plain sender of the same datagrams, one thread with a UDP socket and sendmmsg of
// 64, a system call a datagram inside the kernel, which is what the host's own stack can do.
// Both are heard by the same listener, the adapter's receive side on lo (a TPACKET_V3 ring,
// drained by a thread of its own); `joined` 1 also has a kernel UDP socket join each group.
// Counters: each side's rate and CPU per datagram (its thread's, the loopback's delivery that
// runs in it included), their ratios, and the engine's rate over the stream's 258,941 a second.
#include <benchmark/benchmark.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/adapter/adapter_model.h"
#include "platform/adapter/engine.h"
#include "platform/adapter/interface_probe.h"
#include "platform/adapter/wire_packet.h"
#include "platform/adapter/send_queue.h"
#include "platform/adapter/swa_test_api.h"
#include "tests/engine/frames.h"
#include "tests/engine/netns_pair.h"
#include "tests/engine/wqe_writer.h"

namespace {

using namespace kestavox::swa;

constexpr uint32_t ring = 16384;
constexpr uint32_t per_doorbell = 4096;
constexpr size_t buffers = 1024;

// Ethernet, IPv4 and UDP headers of a frame of `frame` bytes, checksums zero.
std::vector<uint8_t> headers(uint32_t frame, const uint8_t dst_mac[6], const uint8_t src_mac[6],
                             const uint8_t src_ip[4], const uint8_t dst_ip[4]) {
    std::vector<uint8_t> h(dst_mac, dst_mac + 6);
    h.insert(h.end(), src_mac, src_mac + 6);
    h.insert(h.end(), {8, 0, 0x45, 0, static_cast<uint8_t>((frame - 14) >> 8),
                       static_cast<uint8_t>(frame - 14), 0, 0, 0x40, 0, 64, 17, 0, 0});
    h.insert(h.end(), src_ip, src_ip + 4);
    h.insert(h.end(), dst_ip, dst_ip + 4);
    h.insert(h.end(), {0x13, 0x8c, 0x13, 0x8e, static_cast<uint8_t>((frame - 34) >> 8),
                       static_cast<uint8_t>(frame - 34), 0, 0});
    return h;
}

// One adapter's engine, in manual mode, with a send queue whose ring of packet work requests
// sends `frame`-byte frames from 1024 buffers (header, then payload) and runs on forever: each
// pass rings the doorbell for the next `per_doorbell` of them.
class EngineRig {
public:
    bool open(uint32_t frame, const std::vector<uint8_t>& header, std::string& why) {
        return open(frame, std::vector<std::vector<uint8_t>>{header}, why);
    }
    // The buffers in as many runs as there are headers, each run's frames starting with its own.
    bool open(uint32_t frame, const std::vector<std::vector<uint8_t>>& run_headers,
              std::string& why) {
        if (!reset_platform() || adapters().empty()) {
            why = "no software adapter";
            return false;
        }
        m_adapter = adapters().front();
        AdapterModel& model = m_adapter->model();
        model.engine().set_manual(true);
        m_stride = (frame + 63) / 64 * 64;
        m_mem.assign(m_stride * buffers, 0);
        for (size_t i = 0; i < buffers; ++i) {
            const std::vector<uint8_t>& header = run_headers[i * run_headers.size() / buffers];
            std::copy(header.begin(), header.end(), m_mem.begin() + i * m_stride);
            for (uint32_t j = 42; j < frame; ++j)
                m_mem[i * m_stride + j] = static_cast<uint8_t>(i + j);
        }
        qfab::mkey* key = nullptr;
        if (m_adapter->create_direct_mkey(m_mem.data(), m_mem.size(), qfab::MKEY_FLAGS_NONE, key) !=
            0) {
            why = "no memory key";
            return false;
        }
        m_key.reset(key);
        uint32_t lkey = 0;
        key->get_id(lkey);
        m_sq = std::make_unique<SendQueue>(model, ring, 64);
        const auto base = reinterpret_cast<uint64_t>(m_mem.data());
        for (uint32_t i = 0; i < ring; ++i) {
            uint64_t addr = base + (i % buffers) * m_stride;
            test::write_packet_wqe(*m_sq, static_cast<uint16_t>(i), {42, lkey, addr},
                                   {frame - 42, lkey, addr + 42}, i % 64 == 63);
        }
        return true;
    }
    ~EngineRig() {
        m_sq.reset();
        m_key.reset();
        reset_platform();
    }
    // The frame buffer `i` holds, as it is sent.
    std::vector<uint8_t> frame(size_t i, uint32_t len) const {
        auto first = m_mem.begin() + static_cast<std::ptrdiff_t>(i * m_stride);
        return test::with_reference_checksums(std::vector<uint8_t>(first, first + len), true, true);
    }
    size_t pass() {
        m_pi = static_cast<uint16_t>(m_pi + per_doorbell);
        test::ring_doorbell(*m_sq, m_pi);
        return m_adapter->model().engine().step(m_now);
    }
    Engine& engine() { return m_adapter->model().engine(); }

private:
    qfab::adapter* m_adapter = nullptr;
    size_t m_stride = 0;
    std::vector<uint8_t> m_mem;
    std::unique_ptr<qfab::mkey> m_key;
    std::unique_ptr<SendQueue> m_sq;
    uint16_t m_pi = 0;
    uint64_t m_now = 1'000'000'000'000;
};

void BM_EngineInprocFast(benchmark::State& state) {
    const auto frame = static_cast<uint32_t>(state.range(0));
    setenv("KVOX_SWA_WIRE", "inproc", 1);
    setenv("KVOX_SWA_PACING", "fast", 1);
    setenv("KVOX_SWA_SYSFS_VIEW", "0", 1);
    const uint8_t dst_mac[6] = {2, 0, 0, 0, 0, 2}, src_mac[6] = {2, 0, 0, 0, 0, 1};
    const uint8_t src_ip[4] = {192, 0, 2, 1}, dst_ip[4] = {192, 0, 2, 2};
    EngineRig rig;
    std::string why;
    if (!rig.open(frame, headers(frame, dst_mac, src_mac, src_ip, dst_ip), why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(rig.pass());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * per_doorbell);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * per_doorbell * frame);
}

BENCHMARK(BM_EngineInprocFast)->ArgName("frame")->Arg(64)->Arg(1200)->Arg(8900)->UseRealTime();

// The packet wire's transmit ring, as the adapter's packet port sets it up: 128 slots of 16 KiB.
constexpr uint32_t slot_bytes = 16384;
constexpr uint32_t block_bytes = 65536;
constexpr uint32_t block_count = 32;
constexpr uint32_t slot_data = TPACKET_ALIGN(sizeof(tpacket2_hdr));

// A plain sender: a packet socket with a memory-mapped transmit ring on one interface, into
// which prebuilt frames are copied, one system call per batch.
class TxRingSender {
public:
    bool open(const std::string& ifname, std::string& why) {
        m_fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        sockaddr_ll addr{};
        addr.sll_family = AF_PACKET;
        addr.sll_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
        int version = TPACKET_V2, loss = 1;
        tpacket_req req{block_bytes, block_count, slot_bytes,
                        block_bytes / slot_bytes * block_count};
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            setsockopt(m_fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0 ||
            setsockopt(m_fd, SOL_PACKET, PACKET_LOSS, &loss, sizeof(loss)) != 0 ||
            setsockopt(m_fd, SOL_PACKET, PACKET_TX_RING, &req, sizeof(req)) != 0) {
            why = std::string("PACKET_TX_RING sender: ") + std::strerror(errno);
            return false;
        }
        m_bytes = size_t{block_bytes} * block_count;
        void* ring = mmap(nullptr, m_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0);
        if (ring == MAP_FAILED) {
            why = std::string("PACKET_TX_RING mmap: ") + std::strerror(errno);
            return false;
        }
        m_ring = static_cast<uint8_t*>(ring);
        m_slots = req.tp_frame_nr;
        return true;
    }
    ~TxRingSender() {
        if (m_ring)
            munmap(m_ring, m_bytes);
        if (m_fd >= 0)
            close(m_fd);
    }
    // Sends `count` frames from `frames`, cycling through them; the frames handed to the kernel.
    size_t send_batch(const std::vector<std::vector<uint8_t>>& frames, size_t count) {
        size_t queued = 0;
        for (size_t i = 0; i < count; ++i) {
            auto* hdr = reinterpret_cast<tpacket2_hdr*>(m_ring + size_t{m_head} * slot_bytes);
            while (__atomic_load_n(&hdr->tp_status, __ATOMIC_ACQUIRE) != TP_STATUS_AVAILABLE) {
                // The ring is full: the kernel sends what waits in it and gives the slots back.
                kick();
                if (__atomic_load_n(&hdr->tp_status, __ATOMIC_ACQUIRE) != TP_STATUS_AVAILABLE)
                    sched_yield();
            }
            const std::vector<uint8_t>& f = frames[m_next];
            m_next = (m_next + 1) % frames.size();
            std::memcpy(reinterpret_cast<uint8_t*>(hdr) + slot_data, f.data(), f.size());
            hdr->tp_len = static_cast<uint32_t>(f.size());
            __atomic_store_n(&hdr->tp_status, TP_STATUS_SEND_REQUEST, __ATOMIC_RELEASE);
            m_head = (m_head + 1) % m_slots;
            ++queued;
        }
        kick();
        return queued;
    }

private:
    void kick() { (void)send(m_fd, nullptr, 0, MSG_DONTWAIT); }

    int m_fd = -1;
    uint8_t* m_ring = nullptr;
    size_t m_bytes = 0;
    uint32_t m_slots = 0;
    uint32_t m_head = 0;
    size_t m_next = 0;
};

bool interface_mac(const std::string& ifname, uint8_t mac[6]) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::strncpy(r.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &r) == 0;
    if (ok)
        std::memcpy(mac, r.ifr_hwaddr.sa_data, 6);
    if (fd >= 0)
        close(fd);
    return ok;
}

// Jumbo frames need a jumbo MTU on both ends of the pair.
bool set_mtu(const std::string& ifname, int mtu) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    std::strncpy(r.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    r.ifr_mtu = mtu;
    bool ok = fd >= 0 && ioctl(fd, SIOCSIFMTU, &r) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

struct Clocks {
    int64_t wall;
    int64_t cpu;
    static Clocks now() {
        timespec w, c;
        clock_gettime(CLOCK_MONOTONIC, &w);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c);
        return {w.tv_sec * 1'000'000'000 + w.tv_nsec, c.tv_sec * 1'000'000'000 + c.tv_nsec};
    }
};

// Wall and CPU time one side spent, and the packets it sent.
struct Side {
    int64_t wall = 0;
    int64_t cpu = 0;
    size_t packets = 0;
    void add(const Clocks& from, const Clocks& to, size_t sent) {
        wall += to.wall - from.wall;
        cpu += to.cpu - from.cpu;
        packets += sent;
    }
    double pps() const { return wall ? packets * 1e9 / static_cast<double>(wall) : 0; }
    double cpu_ns() const { return packets ? static_cast<double>(cpu) / packets : 0; }
};

// Engine passes and batches of the plain sender in turn, the first side changing every
// iteration: what each side sent of frames of `frame` bytes, and the time it took.
template <class Plain>
std::pair<Side, Side> take_turns(benchmark::State& state, EngineRig& rig, Plain& plain,
                                 uint32_t frame) {
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 0; i < buffers; ++i)
        frames.push_back(rig.frame(i, frame));
    Side engine, other;
    bool engine_first = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const Clocks t0 = Clocks::now();
            if (engine_first == (turn == 0)) {
                const size_t sent = rig.pass();
                engine.add(t0, Clocks::now(), sent);
            } else {
                const size_t sent = plain.send_batch(frames, per_doorbell);
                other.add(t0, Clocks::now(), sent);
            }
        }
        engine_first = !engine_first;
    }
    return {engine, other};
}

// The engine against the plain ring sender; the counters give each side's rate, CPU per packet
// and the ratios.
void alternate(benchmark::State& state, EngineRig& rig, TxRingSender& plain) {
    const auto [engine, ring] =
        take_turns(state, rig, plain, static_cast<uint32_t>(state.range(0)));
    WireStats st = rig.engine().wire_stats();
    state.counters["engine_pps"] = engine.pps();
    state.counters["ring_pps"] = ring.pps();
    state.counters["rate_ratio"] = ring.pps() ? engine.pps() / ring.pps() : 0;
    state.counters["engine_cpu_ns"] = engine.cpu_ns();
    state.counters["ring_cpu_ns"] = ring.cpu_ns();
    state.counters["cpu_ratio"] = ring.cpu_ns() ? engine.cpu_ns() / ring.cpu_ns() : 0;
    state.counters["engine_dropped"] = static_cast<double>(st.dropped);
}

// The engine on the packet wire of interface `ifname` (KVOX_SWA_INTERFACES names it) against
// the plain ring sender on the same interface, both sending frames that start with `header`.
void race_on_packet_wire(benchmark::State& state, const std::string& ifname,
                         const std::vector<uint8_t>& header, const char* no_wire) {
    setenv("KVOX_SWA_WIRE", "packet", 1);
    setenv("KVOX_SWA_PACING", "fast", 1);
    setenv("KVOX_SWA_SYSFS_VIEW", "0", 1);
    const auto frame = static_cast<uint32_t>(state.range(0));
    std::string why;
    EngineRig rig;
    TxRingSender plain;
    if (!rig.open(frame, header, why) || !plain.open(ifname, why))
        state.SkipWithError(why.c_str());
    else if (rig.engine().wire_kind() != "packet")
        state.SkipWithError(no_wire);
    else
        alternate(state, rig, plain);
}

void BM_EnginePacketWire(benchmark::State& state) {
    const auto frame = static_cast<uint32_t>(state.range(0));
    test::NetnsPair pair;
    std::string why;
    if (!pair.up(why)) {
        state.SkipWithError(("skipped: " + why).c_str());
        return;
    }
    uint8_t a_mac[6];
    if (!pair.enter(pair.b()) || !set_mtu(pair.b(), 9000) || !pair.enter(pair.a()) ||
        !set_mtu(pair.a(), 9000) || !interface_mac(pair.a(), a_mac)) {
        pair.go_home();
        state.SkipWithError("the namespace pair cannot be set up for jumbo frames");
        return;
    }
    setenv("KVOX_SWA_INTERFACES", pair.a().c_str(), 1);
    setenv("KVOX_SWA_ALLOW_EXTERNAL", "1", 1); // the pair's addresses look global
    // To a group nobody in the other namespace joined: its kernel drops the frames as soon as
    // it has taken them off the wire, for both senders alike.
    const uint8_t group_mac[6] = {0x01, 0x00, 0x5e, 0x01, 0x01, 0x01};
    const uint8_t src_ip[4] = {192, 0, 2, 1}, group[4] = {239, 1, 1, 1};
    race_on_packet_wire(state, pair.a(), headers(frame, group_mac, a_mac, src_ip, group),
                        "the engine has no packet wire");
    unsetenv("KVOX_SWA_INTERFACES");
    unsetenv("KVOX_SWA_ALLOW_EXTERNAL");
    pair.go_home();
}

BENCHMARK(BM_EnginePacketWire)->ArgName("frame")->Arg(64)->Arg(1200)->Arg(8900)->UseRealTime();

void BM_EngineLoopback(benchmark::State& state) {
    const auto frame = static_cast<uint32_t>(state.range(0));
    setenv("KVOX_SWA_INTERFACES", "lo", 1);
    const uint8_t no_mac[6] = {};
    const auto pid = static_cast<unsigned>(getpid());
    const uint8_t src_ip[4] = {127, 0, 0, 1};
    const uint8_t group[4] = {239, 79, static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(pid)};
    race_on_packet_wire(state, "lo", headers(frame, no_mac, no_mac, src_ip, group),
                        "the engine has no packet wire on lo (it needs root)");
    unsetenv("KVOX_SWA_INTERFACES");
}

BENCHMARK(BM_EngineLoopback)->ArgName("frame")->Arg(64)->Arg(1200)->Arg(8900)->UseRealTime();

// A kernel UDP socket bound to port 5006 of `group` that joined it on lo; -1 when it cannot.
int join_on_lo(const uint8_t group[4]) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5006);
    std::memcpy(&at.sin_addr, group, 4);
    ip_mreq join{};
    std::memcpy(&join.imr_multiaddr, group, 4);
    join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A plain sender of the frames' datagrams on lo: `count` of them with sendmmsg, 64 a call,
// cycling through them, each from byte `skip` on (after the headers the socket writes itself)
// to the frame's own destination address (and, with `with_port`, its destination port).
class CyclingSender {
public:
    CyclingSender(size_t skip, bool with_port) : m_skip(skip), m_with_port(with_port) {}
    ~CyclingSender() {
        if (m_fd >= 0)
            close(m_fd);
    }
    CyclingSender(const CyclingSender&) = delete;
    CyclingSender& operator=(const CyclingSender&) = delete;
    size_t send_batch(const std::vector<std::vector<uint8_t>>& frames, size_t count) {
        constexpr size_t batch = 64;
        mmsghdr msgs[batch]{};
        iovec iovs[batch];
        sockaddr_in to[batch]{};
        size_t sent = 0;
        while (sent < count) {
            const size_t n = std::min(batch, count - sent);
            for (size_t i = 0; i < n; ++i) {
                const std::vector<uint8_t>& f = frames[m_next];
                m_next = (m_next + 1) % frames.size();
                iovs[i] = {const_cast<uint8_t*>(f.data()) + m_skip, f.size() - m_skip};
                to[i].sin_family = AF_INET;
                std::memcpy(&to[i].sin_addr, f.data() + 30, 4);
                if (m_with_port)
                    std::memcpy(&to[i].sin_port, f.data() + 36, 2);
                msgs[i].msg_hdr.msg_iov = &iovs[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_name = &to[i];
                msgs[i].msg_hdr.msg_namelen = sizeof(to[i]);
            }
            const int done = sendmmsg(m_fd, msgs, static_cast<unsigned>(n), 0);
            if (done <= 0)
                break;
            sent += static_cast<size_t>(done);
        }
        return sent;
    }

protected:
    int m_fd = -1;

private:
    const size_t m_skip;
    const bool m_with_port;
    size_t m_next = 0;
};

// A plain sender into the host's output path: a raw IP socket bound to lo, the IPv4 part of
// prebuilt frames, 64 datagrams a system call.
class RawIpSender : public CyclingSender {
public:
    // The IPv4 datagram: the header comes with it.
    RawIpSender() : CyclingSender(14, false) {}
    bool open(std::string& why) {
        m_fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
        if (m_fd < 0 || setsockopt(m_fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 2) != 0) {
            why = std::string("raw IP sender: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
};

void BM_LoopbackOutput(benchmark::State& state) {
    const auto frame = static_cast<uint32_t>(state.range(0));
    const bool joined = state.range(1) != 0;
    const uint8_t no_mac[6] = {};
    const auto pid = static_cast<unsigned>(getpid());
    const uint8_t src_ip[4] = {127, 0, 0, 1};
    const uint8_t group[4] = {239, 80, static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(pid)};
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> h = headers(frame, no_mac, no_mac, src_ip, group);
    for (size_t i = 0; i < buffers; ++i) {
        std::vector<uint8_t> f = h;
        for (uint32_t j = 42; j < frame; ++j)
            f.push_back(static_cast<uint8_t>(i + j));
        frames.push_back(test::with_reference_checksums(f, true, true));
    }
    std::string why;
    RawIpSender stack;
    TxRingSender ring;
    if (!stack.open(why) || !ring.open("lo", why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    // The listener never reads: the kernel drops what overflows its buffer, after delivery.
    int listener = -1;
    if (joined) {
        listener = join_on_lo(group);
        if (listener < 0) {
            state.SkipWithError("cannot join the group on lo");
            return;
        }
    }
    Side raw, rings;
    bool raw_first = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool raw_turn = raw_first == (turn == 0);
            Clocks t0 = Clocks::now();
            const size_t sent = raw_turn ? stack.send_batch(frames, per_doorbell)
                                         : ring.send_batch(frames, per_doorbell);
            (raw_turn ? raw : rings).add(t0, Clocks::now(), sent);
        }
        raw_first = !raw_first;
    }
    state.counters["stack_cpu_ns"] = raw.cpu_ns();
    state.counters["ring_cpu_ns"] = rings.cpu_ns();
    state.counters["cpu_ratio"] = rings.cpu_ns() ? raw.cpu_ns() / rings.cpu_ns() : 0;
    state.counters["stack_pps"] = raw.pps();
    state.counters["ring_pps"] = rings.pps();
    if (listener >= 0)
        close(listener);
}

BENCHMARK(BM_LoopbackOutput)
    ->ArgNames({"frame", "joined"})
    ->ArgsProduct({{64, 1200, 8900}, {0, 1}})
    ->UseRealTime();

// A plain sender of UDP datagrams on lo: one UDP socket, 64 datagrams a sendmmsg.
class UdpSender : public CyclingSender {
public:
    // The UDP payload (no VLAN tag, no IPv4 options), to the frame's own port.
    UdpSender() : CyclingSender(42, true) {}
    bool open(uint16_t port, std::string& why) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ip_mreqn lo{};
        lo.imr_ifindex = static_cast<int>(if_nametoindex("lo"));
        const int buffer = 4 << 20;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 ||
            setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo)) != 0) {
            why = std::string("UDP sender: ") + std::strerror(errno);
            return false;
        }
        setsockopt(m_fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof(buffer));
        return true;
    }
};

// The adapter's receive side on lo, taking what arrives on a thread of its own.
class LoopbackListener {
public:
    bool open(std::string& why) {
        InterfaceInfo lo;
        if (!probe_interface("lo", lo)) {
            why = "no loopback";
            return false;
        }
        AdapterIdentity id;
        id.ifname = "lo";
        id.ifindex = lo.ifindex;
        id.link_addresses = false;
        m_port = PacketPort::open(id, false, m_hook, why);
        if (!m_port || !m_port->enable_receive() || !m_port->has_rx_ring()) {
            why = "the listener's receive ring on lo: " + why;
            return false;
        }
        m_thread = std::thread([this] {
            pollfd p{m_port->receive_fd(), POLLIN, 0};
            while (!m_stop.load(std::memory_order_relaxed)) {
                if (m_port->poll_receive(1 << 20) == 0)
                    poll(&p, 1, 1);
            }
        });
        return true;
    }
    ~LoopbackListener() { stop(); }
    // Stops the thread once the ring has handed over its last block (at most 1 ms after its
    // first frame), and takes what is left.
    void finish() {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop();
        while (m_port->poll_receive(1 << 20) != 0) {
        }
    }
    uint64_t heard() const { return m_hook.frames(); }
    uint64_t host_drops() { return m_port->host_drops(); }

private:
    void stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    ReceiveHook m_hook;
    std::unique_ptr<PacketPort> m_port;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

constexpr double stream_pps = 258'941; // 1080p59.94, 4320 datagrams of 1228 bytes a frame

void BM_EngineLoopbackStream(benchmark::State& state) {
    const auto datagram = static_cast<uint32_t>(state.range(0));
    const auto flows = static_cast<size_t>(std::max<int64_t>(1, state.range(1)));
    const bool joined = state.range(2) != 0;
    const uint32_t frame = datagram + 14;
    setenv("KVOX_SWA_INTERFACES", "lo", 1);
    setenv("KVOX_SWA_WIRE", "packet", 1);
    setenv("KVOX_SWA_PACING", "fast", 1);
    setenv("KVOX_SWA_SYSFS_VIEW", "0", 1);
    const uint8_t no_mac[6] = {};
    const auto pid = static_cast<unsigned>(getpid());
    const uint8_t src_ip[4] = {127, 0, 0, 1};
    std::vector<std::vector<uint8_t>> run_headers;
    std::vector<int> members;
    for (size_t k = 0; k < flows; ++k) {
        const uint8_t group[4] = {239, static_cast<uint8_t>(81 + k), static_cast<uint8_t>(pid >> 8),
                                  static_cast<uint8_t>(pid)};
        run_headers.push_back(headers(frame, no_mac, no_mac, src_ip, group));
        if (!joined)
            continue;
        // A member that never reads: the host still cuts and delivers every datagram to it,
        // then drops what overflows its buffer.
        const int fd = join_on_lo(group);
        if (fd < 0) {
            state.SkipWithError("cannot join a group on lo");
            for (int m : members)
                close(m);
            return;
        }
        members.push_back(fd);
    }
    std::string why;
    EngineRig rig;
    UdpSender plain;
    LoopbackListener listener;
    if (!listener.open(why) || !rig.open(frame, run_headers, why) ||
        !plain.open(static_cast<uint16_t>(30000 + pid % 20000), why)) {
        state.SkipWithError(why.c_str());
    } else if (rig.engine().wire_kind() != "packet") {
        state.SkipWithError("the engine has no packet wire on lo (it needs root)");
    } else {
        const auto [engine, side] = take_turns(state, rig, plain, frame);
        const WireStats st = rig.engine().wire_stats();
        listener.finish();
        state.counters["engine_pps"] = engine.pps();
        state.counters["plain_pps"] = side.pps();
        state.counters["rate_ratio"] = side.pps() ? engine.pps() / side.pps() : 0;
        state.counters["stream_ratio"] = engine.pps() / stream_pps;
        state.counters["engine_cpu_ns"] = engine.cpu_ns();
        state.counters["plain_cpu_ns"] = side.cpu_ns();
        state.counters["cpu_ratio"] = side.cpu_ns() ? engine.cpu_ns() / side.cpu_ns() : 0;
        state.counters["engine_dropped"] = static_cast<double>(st.dropped);
        // Every datagram both sides sent, when the listener lost none.
        state.counters["heard"] = static_cast<double>(listener.heard());
        state.counters["sent"] = static_cast<double>(engine.packets + side.packets);
        state.counters["host_drops"] = static_cast<double>(listener.host_drops());
    }
    for (int m : members)
        close(m);
    unsetenv("KVOX_SWA_INTERFACES");
}

// KVOX_BENCH_STREAM_DATAGRAM and KVOX_BENCH_STREAM_FLOWS give another size or flow count.
void stream_args(benchmark::internal::Benchmark* b) {
    const char* size = std::getenv("KVOX_BENCH_STREAM_DATAGRAM");
    const char* flows = std::getenv("KVOX_BENCH_STREAM_FLOWS");
    const int64_t datagram = size ? std::clamp<int64_t>(std::atoll(size), 64, 9000) : 1228;
    std::vector<int64_t> flow_counts{1, 4};
    if (flows)
        flow_counts = {std::clamp<int64_t>(std::atoll(flows), 1, 64)};
    b->ArgNames({"datagram", "flows", "joined"});
    b->ArgsProduct({{datagram}, flow_counts, {0, 1}});
}

BENCHMARK(BM_EngineLoopbackStream)->Apply(stream_args)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
