/*
 * Manages the kernel UDP socket of one receive flow. The constructors fill in the flow address and
 * the multicast membership request. connect opens the socket and binds it to the interface's
 * device and then to the flow address. join_mc adds the membership on the descriptor that connect
 * opened, so connect must run first, and the destructor drops that membership before it closes the
 * socket. The membership option is chosen once, in set_request, by whether the flow names a
 * source.
 */
#include "core/rx/sock_data.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "utils/logger/kesta_logger.h"
#include "utils/os_helpers.h"

namespace kestavox {

namespace {

// The option buffer of SO_BINDTODEVICE, larger than any interface name.
constexpr socklen_t k_bind_device_len = 40;

std::string text_of(in_addr address) {
    return kestavox_inet_ntoa(address);
}

} // namespace

// m_flow stays zeroed and m_fd stays -1 until connect, so destroying a record that was never
// connected does nothing.
SockData::SockData(const sockaddr_in& interface) : m_interface(interface) {}

SockData::SockData(const kvox_in_flow_attr& flow, const sockaddr_in& interface)
    : m_flow(flow.local_addr), m_interface(interface) {
    // The remote address becomes the membership source; if it is nonzero, the join is
    // source-specific.
    set_request(flow.local_addr.sin_addr, flow.remote_addr.sin_addr);
}

SockData::SockData(const kvox_in_flow_attr_ex& flow, const sockaddr_in& interface)
    : m_interface(interface) {
    // The filter's destination port and IP become both the address to bind and the group to join,
    // and its source IP becomes the membership source.
    m_flow.sin_family = AF_INET;
    m_flow.sin_port = flow.l4_value.dst_port;
    m_flow.sin_addr.s_addr = flow.l3_value.dst_ip;
    in_addr group{flow.l3_value.dst_ip};
    in_addr source{flow.l3_value.src_ip};
    set_request(group, source);
}

// A record whose connect never opened a socket has nothing to undo.
SockData::~SockData() {
    if (m_fd < 0)
        return;
    if (m_joined)
        leave_mc();
    ::close(m_fd);
}

void sock_data_free(SockData* sock) {
    delete sock;
}

void SockData::set_request(in_addr group, in_addr source) {
    m_request.group = group;
    m_request.interface = m_interface.sin_addr;
    m_request.source = source;
    m_option = source.s_addr != 0 ? IP_ADD_SOURCE_MEMBERSHIP : IP_ADD_MEMBERSHIP;
    m_request_len = sizeof(m_request);
}

bool SockData::is_multicast() const {
    const uint32_t first_octet = ntohl(m_flow.sin_addr.s_addr) >> 24;
    return first_octet >= 224 && first_octet <= 239;
}

kvox_status_t SockData::connect() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (m_fd < 0) {
        KLOG_DEBUG("failed opening socket {}", errno);
        return KVOX_ERR_RESOURCE_LIMIT;
    }
    const int one = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));

    // The interface address is turned into text so that the device name SO_BINDTODEVICE needs can
    // be looked up.
    const std::string interface_ip = text_of(m_interface.sin_addr);
    int list_errno = 0;
    const std::string name = get_ifname_by_ip(interface_ip, &list_errno);
    if (list_errno == EMFILE || list_errno == ENFILE || list_errno == ENOBUFS ||
        list_errno == ENOMEM) {
        // Listing the interfaces takes a descriptor and memory of its own.
        KLOG_DEBUG("no resources to look up the interface of {}, errno {}", interface_ip,
                   list_errno);
        return KVOX_ERR_RESOURCE_LIMIT;
    }
    // A name shorter than two characters counts as no device found.
    if (name.size() < 2) {
        KLOG_ERROR("failed finding device with ip {}", interface_ip);
        return KVOX_ERR_BAD_PARAM_1;
    }
    char device[k_bind_device_len] = {};
    // At most IFNAMSIZ bytes are copied into the zeroed 40-byte buffer, so the name stays
    // terminated.
    std::strncpy(device, name.c_str(), IFNAMSIZ);
    if (::setsockopt(m_fd, SOL_SOCKET, SO_BINDTODEVICE, device, k_bind_device_len) != 0) {
        KLOG_ERROR("Failed to bind to device {} {} ", name, errno);
        return KVOX_ERR_BAD_PARAM_2;
    }
    // Binding to the flow's address and port comes after the device bind; a failure here reports
    // the same second-parameter status.
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&m_flow), sizeof(m_flow)) != 0) {
        KLOG_ERROR("Failed bind to {} errno:{}", text_of(m_flow.sin_addr), std::strerror(errno));
        return KVOX_ERR_BAD_PARAM_2;
    }
    KLOG_DEBUG("called bind to ip {} port {}", text_of(m_flow.sin_addr), ntohs(m_flow.sin_port));
    return KVOX_OK;
}

kvox_status_t SockData::join_mc() {
    if (!is_multicast())
        return KVOX_OK;
    const bool source_specific = m_option == IP_ADD_SOURCE_MEMBERSHIP;
    // The option and length come from set_request; for a record built from the interface alone,
    // the request is still zeroed.
    if (::setsockopt(m_fd, IPPROTO_IP, m_option, &m_request, m_request_len) != 0) {
        if (source_specific)
            KLOG_DEBUG("failed joining to group with ip {} with interface ip {} with source "
                       "multicast {}",
                       text_of(m_request.group), text_of(m_request.interface),
                       text_of(m_request.source));
        else
            KLOG_ERROR("failed joining to groups ip {} with interface ip {}",
                       text_of(m_request.group), text_of(m_request.interface));
        return KVOX_ERR_BAD_PARAM_1;
    }
    // Set only on success, so the destructor leaves only groups that were actually joined.
    m_joined = true;
    if (source_specific)
        KLOG_DEBUG("joined group with ip {} with interface ip {} with source multicast {}",
                   text_of(m_request.group), text_of(m_request.interface),
                   text_of(m_request.source));
    else
        KLOG_DEBUG("joined group with ip {} with interface ip {}", text_of(m_request.group),
                   text_of(m_request.interface));
    return KVOX_OK;
}

kvox_status_t SockData::leave_mc() {
    // The drop option mirrors the option used for the join.
    const int option =
        m_option == IP_ADD_SOURCE_MEMBERSHIP ? IP_DROP_SOURCE_MEMBERSHIP : IP_DROP_MEMBERSHIP;
    if (::setsockopt(m_fd, IPPROTO_IP, option, &m_request, m_request_len) != 0)
        KLOG_DEBUG("failed leave MC group with ip {} with interface ip {} with source multicast {}",
                   text_of(m_request.group), text_of(m_request.interface),
                   text_of(m_request.source));
    else
        KLOG_DEBUG("leaved MC group with IP {}", text_of(m_request.group));
    // Cleared even when the drop fails, so the destructor never retries; the status is OK either
    // way.
    m_joined = false;
    return KVOX_OK;
}

} // namespace kestavox
