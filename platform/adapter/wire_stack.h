// Sending on the loopback through the host's own IPv4 output path. A frame put on the loopback
// by a packet socket carries no route: the stack takes it for one from outside, a 127.0.0.1
// source for a martian and a source of the host's own for a spoof, and no socket of the host
// ever sees it. Handed to a raw IP socket with the header included, the same datagram is the
// host's own traffic: the stack delivers it as it delivers any program's, multicast to the
// sockets that joined the group on the loopback, unicast to the socket bound to its port, and
// every packet socket on the loopback still sees the frame. The Ethernet header (and a VLAN
// tag), which the loopback does not carry, stays behind.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/adapter/engine_formats.h"
#include "platform/adapter/swa_api.h"

namespace kestavox::swa {

class KSWA_API StackOutput {
public:
    // Frames a pass hands over in one system call.
    static constexpr size_t batch = 64;

    // A raw IPv4 socket bound to the interface, so that nothing it sends can take a route off
    // it; null with the reason when the process may not open one. What the stack takes and
    // what it refuses are counted in `sent` and `refused`.
    static std::unique_ptr<StackOutput> open(const std::string& ifname, int ifindex,
                                             std::atomic<uint64_t>& sent,
                                             std::atomic<uint64_t>& refused, std::string& why);
    ~StackOutput();
    StackOutput(const StackOutput&) = delete;
    StackOutput& operator=(const StackOutput&) = delete;

    // Room for the next frame, of up to the largest frame size: the batch's next slot, sent
    // first when the batch is full.
    uint8_t* room();
    // Queues the frame built in the room. False when it carries no whole IPv4 datagram: the
    // caller sends it its own way, from the room, before asking for another.
    bool commit(uint32_t len);
    // Sends the queued frames.
    void flush();

private:
    StackOutput(int fd, int ifindex, std::atomic<uint64_t>& sent, std::atomic<uint64_t>& refused);

    // Each datagram's route is looked up with its own source address (IP_PKTINFO): the host
    // delivers a group's datagrams to the sockets that joined it for that source only when the
    // route knows the source, not when the stack picks one of its own for it.
    struct Control {
        alignas(cmsghdr) uint8_t bytes[CMSG_SPACE(sizeof(in_pktinfo))];
    };

    int m_fd;
    std::vector<uint8_t> m_arena; // `batch` slots of the largest frame
    std::array<mmsghdr, batch> m_msgs{};
    std::array<iovec, batch> m_iovs{};
    std::array<sockaddr_in, batch> m_to{};
    std::array<Control, batch> m_control{};
    size_t m_queued = 0;
    std::atomic<uint64_t>& m_sent;
    std::atomic<uint64_t>& m_refused;
};

} // namespace kestavox::swa
