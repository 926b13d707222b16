// The sockets of libqsa.so that belong to the platform: their platform options and the ring
// (send queue and completion queue of the software adapter) behind each one.
#pragma once

#include <cerrno>

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/adapter/faults.h"
#include "platform/adapter/send_queue.h"
#include "platform/qsa/qsa_extra_api.h"

namespace kestavox::swa::qsa {

struct SocketState {
    int fd = -1;
    bool has_profile = false;
    qsa_ring_request alloc{};
    bool rx_stopped = false;
    int priority = -1;
    bool has_rate_limit = false;
    RateLimit rate_limit;
    sockaddr_in ring_dst{};
    std::unique_ptr<SendQueue> ring;
    std::optional<LiveObject<ObjectKind::qsa_ring>> ring_live;
    LiveObject<ObjectKind::qsa_socket> live;
};

class SocketTable {
public:
    static SocketTable& get();
    // False once the table is gone.
    static bool alive();
    ~SocketTable();

    void opened(int fd);
    void closing(int fd);
    bool tracked(int fd) const;

    int set_profile(int fd, const qsa_ring_request& alloc);
    int stop_rx(int fd);
    int set_priority(int fd, uint8_t priority);
    int set_rate_limit(int fd, const qsa_rate_limit& limit);

    int add_profile(const qsa_ring_profile& profile, int& key);
    // The ring descriptor of the socket's ring, made on first use; -1 with errno on failure.
    int ring_of(int fd, const sockaddr_in& dst);
    int describe(int ring_fd, qsa_hw_descriptors& desc);
    int modify(const qsa_modify_ring& request);

private:
    SocketTable();
    SendQueue* ring_by_fd_locked(int ring_fd);

    mutable std::mutex m_mutex; // guards m_sockets and m_profiles
    using Sockets = std::map<int, std::unique_ptr<SocketState>>;
    Sockets m_sockets;
    // The process whose sockets these are: a child forked from it leaves them to it at exit.
    pid_t m_owner;
    std::vector<qsa_ring_profile> m_profiles; // key = index + 1
};

// The adapter that serves the interface holding `addr` (network order), directly or through a
// VLAN interface on it. Null with errno 0 when none does, or with errno saying why the
// interfaces could not be listed.
AdapterModel* adapter_for_address(uint32_t addr);
// The errno of an address no adapter serves: why the interfaces could not be listed, else
// ENODEV.
inline int no_adapter_errno() {
    return errno != 0 ? errno : ENODEV;
}

// 0x70: the resolved Ethernet/IPv4/UDP header of a connected socket.
int resolved_header(int fd, void* buf, uint16_t* len);

} // namespace kestavox::swa::qsa
