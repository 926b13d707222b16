// What the host's own UDP sees of a destination, for telling a receiving stream's trouble that
// another program caused from the library's own: a port another socket holds, and the lengths
// of the datagrams another sender sends.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace kestavox::media {

// Whether another socket of this host holds `destination`'s port in a way that keeps a receive
// stream's own socket (which shares ports, SO_REUSEADDR) from binding it. False when the port
// can be bound, or when that cannot be told.
bool address_in_use(const sockaddr_in& destination);

// A socket of its own on the destination of a stream that another program sends (joined on
// the interface of `local` from `source` alone, or from any sender when it is 0), reading only
// the lengths of the datagrams: a receive stream reports a packet longer than its strides bad
// without saying how long it was.
class DatagramProbe {
public:
    DatagramProbe() = default;
    ~DatagramProbe();
    DatagramProbe(const DatagramProbe&) = delete;
    DatagramProbe& operator=(const DatagramProbe&) = delete;

    // False with the reason when the socket cannot be had. `longest_taken`: the longest
    // datagram the stream takes.
    bool open(const sockaddr_in& local, const sockaddr_in& destination, const sockaddr_in& source,
              uint32_t longest_taken, std::string& error);
    // Reads lengths until `stop` is set; on the caller's thread.
    void run(const std::atomic<bool>& stop);
    // Datagrams seen longer than the stream takes, and the longest of them.
    uint64_t longer() const { return m_longer.load(std::memory_order_relaxed); }
    uint32_t longest() const { return m_longest.load(std::memory_order_relaxed); }

private:
    int m_fd = -1;
    uint32_t m_longest_taken = 0;
    std::atomic<uint64_t> m_longer{0};
    std::atomic<uint32_t> m_longest{0};
};

} // namespace kestavox::media
