// The packet wire: frames go out on the adapter's served Linux interface through a packet
// socket, built by the engine straight in the slots of a memory-mapped transmit ring, so that
// one system call sends a whole pass. Received frames (only once someone listens) come with the
// kernel's time stamps, made again what they were on the wire; the copies of our own outgoing
// frames that a packet socket also sees are ignored. On the loopback, IPv4 frames leave through
// the host's own output path instead (see StackOutput), so that the host's sockets get them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/adapter/wire.h"
#include "platform/adapter/wire_stack.h"

struct tpacket_auxdata;

namespace kestavox::swa {

struct InterfaceInfo;

class KSWA_API PacketPort : public WirePort {
public:
    // Opens the port on the adapter's interface, which must still be the interface the adapter
    // was made for and must still pass the safety rule; null with the reason otherwise.
    static std::unique_ptr<PacketPort> open(const AdapterIdentity& identity, bool allow_external,
                                            ReceiveHook& hook, std::string& why);
    // False, with the reason, when the process may not open packet sockets.
    static bool may_open(std::string& why);
    ~PacketPort() override;
    PacketPort(const PacketPort&) = delete;
    PacketPort& operator=(const PacketPort&) = delete;

    const char* kind() const override { return "packet"; }
    uint8_t* frame_room() override;
    void commit(uint32_t len, uint64_t departure_ns) override;
    void flush() override;
    bool enable_receive() override;
    size_t poll_receive(size_t budget) override;
    bool has_tx_ring() const { return m_ring != nullptr; }
    // IPv4 frames go through the host's output path (the loopback).
    bool sends_through_stack() const { return m_stack != nullptr; }

private:
    PacketPort(int ifindex, ReceiveHook& hook);
    bool setup_tx(const InterfaceInfo& info, std::string& why);
    void setup_tx_ring();
    // The head slot of the transmit ring when the kernel has given it back; null otherwise.
    uint8_t* free_slot() const;
    // Has the kernel send every slot marked for sending; the slots come back as it frees them.
    void kick();
    // Makes a received frame what it was on the wire, from what the kernel says of it; the
    // frame may start earlier afterwards.
    static void restore(const tpacket_auxdata& aux, uint8_t*& frame, uint32_t& len);

    int m_ifindex;
    ReceiveHook& m_hook;
    int m_tx = -1;
    int m_rx = -1;
    uint8_t* m_ring = nullptr;
    size_t m_ring_bytes = 0;
    uint32_t m_slots = 0;
    uint32_t m_head = 0;
    uint32_t m_queued = 0;          // slots marked for sending since the last kick
    uint8_t* m_room = nullptr;      // what frame_room gave: the head slot's frame, or m_scratch
    std::vector<uint8_t> m_scratch; // frames for a socket without a ring, or a full ring's drop
    std::unique_ptr<StackOutput> m_stack;
    std::vector<uint8_t> m_rx_buf;
};

} // namespace kestavox::swa
