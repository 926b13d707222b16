#pragma once

#include <cstdint>
#include <netinet/in.h>

#include <kestavox.h>

namespace kestavox {

// The kernel UDP socket of one receive flow: bound to the stream's interface and to the flow's
// address, it joins the flow's multicast group (source-specific when the flow names a sender),
// so that the network delivers the stream to the adapter. Its data is never read: the adapter
// steers the flow's packets to the stream's receive queue.
class SockData {
public:
    // A closed record for the interface address.
    explicit SockData(const sockaddr_in& interface);
    SockData(const kvox_in_flow_attr& flow, const sockaddr_in& interface);
    SockData(const kvox_in_flow_attr_ex& flow, const sockaddr_in& interface);
    // Leaves the multicast group it joined and closes the socket.
    ~SockData();
    SockData(const SockData&) = delete;
    SockData& operator=(const SockData&) = delete;

    // Opens the socket, binds it to the interface and to the flow address.
    kvox_status_t connect();
    // Joins the group (nothing to do for a unicast address).
    kvox_status_t join_mc();
    kvox_status_t leave_mc();

    int fd() const { return m_fd; }
    const sockaddr_in& flow_address() const { return m_flow; }
    int membership_option() const { return m_option; }

private:
    // The kernel's source-specific membership request (group, interface, source).
    struct membership_request {
        in_addr group;
        in_addr interface;
        in_addr source;
    };
    static_assert(sizeof(membership_request) == 12);

    void set_request(in_addr group, in_addr source);
    bool is_multicast() const;

    sockaddr_in m_flow{};
    sockaddr_in m_interface{};
    int m_fd = -1;
    membership_request m_request{};
    int m_option = IP_ADD_MEMBERSHIP;
    uint16_t m_request_len = sizeof(membership_request);
    bool m_joined = false;
};

// Destroys and frees a record (the deleter a steering layout keeps its sockets with).
void sock_data_free(SockData* sock);

} // namespace kestavox
