// The packet wire: frames go out on the adapter's served Linux interface through a packet
// socket, built by the engine straight in the slots of a memory-mapped transmit ring, so that
// one system call sends a whole pass. Received frames (only once someone listens) are taken
// from a memory-mapped receive ring a block at a time, without a system call, with the
// kernel's time stamps, made again what they were on the wire in place and handed over from
// there; the copies of our own outgoing frames that a packet socket also sees are ignored. On the
// loopback, IPv4 frames leave through the host's own output path instead (see StackOutput), so that
// the host's sockets get them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/adapter/wire.h"
#include "platform/adapter/wire_stack.h"

namespace kestavox::swa {

struct InterfaceInfo;

// How a packet port takes received frames: from its memory-mapped ring, or (to compare, or
// where the kernel has no such ring) with one system call a frame.
enum class PacketReceive { ring, per_frame };

class KSWA_API PacketPort : public WirePort {
public:
    // Opens the port on the adapter's interface, which must still be the interface the adapter
    // was made for and must still pass the safety rule; null with the reason otherwise.
    static std::unique_ptr<PacketPort> open(const AdapterIdentity& identity, bool allow_external,
                                            ReceiveHook& hook, std::string& why,
                                            PacketReceive receive = PacketReceive::ring);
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
    int receive_fd() const override { return m_rx; }
    bool has_tx_ring() const { return m_ring != nullptr; }
    bool has_rx_ring() const { return m_rx_ring != nullptr; }
    // IPv4 frames go through the host's output path (the loopback).
    bool sends_through_stack() const { return m_stack != nullptr; }

private:
    PacketPort(int ifindex, ReceiveHook& hook, PacketReceive receive);
    bool setup_tx(const InterfaceInfo& info, std::string& why);
    void setup_tx_ring();
    // The head slot of the transmit ring when the kernel has given it back; null otherwise.
    uint8_t* free_slot() const;
    // Has the kernel send every slot marked for sending; the slots come back as it frees them.
    void kick();
    // Sends one frame with a system call of its own, without the ring.
    void send_one(const uint8_t* frame, uint32_t len);
    bool setup_rx_ring(int fd);
    bool setup_rx_socket(int fd);
    size_t poll_ring(size_t budget);
    size_t poll_socket(size_t budget);
    // Makes a received frame what it was on the wire, from what the kernel says of it (its
    // status bits and VLAN tag); the frame may start earlier afterwards.
    static void restore(uint32_t status, uint16_t tci, uint16_t tpid, uint8_t*& frame,
                        uint32_t& len);

    int m_ifindex;
    ReceiveHook& m_hook;
    const PacketReceive m_receive;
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
    uint8_t* m_rx_ring = nullptr;
    size_t m_rx_ring_bytes = 0;
    uint32_t m_rx_block = 0;           // the next block the kernel hands over
    std::vector<FrameView> m_rx_batch; // the frames of one block
    std::vector<uint8_t> m_rx_buf;     // without a ring: the frame being read
};

} // namespace kestavox::swa
