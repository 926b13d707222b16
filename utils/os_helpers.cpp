/*
 * Thin wrappers over POSIX and Linux calls: address and time text, process, thread and cache
 * facts, thread scheduling and CPU affinity, finding the interface and VLAN that hold an IPv4
 * address, environment access and IPv4 sockaddr conversion. Failures are reported by return values
 * and logged through KLOG. IfAddrs ties the release of the interface list to scope.
 */
#include "utils/os_helpers.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "utils/logger/kesta_logger.h"

namespace kestavox {

namespace {

constexpr long k_default_cacheline = 64;
constexpr int k_affinity_cpus = 1024;

// getifaddrs with the list released on every path.
struct IfAddrs {
    ifaddrs* list = nullptr;
    int rc = getifaddrs(&list);
    ~IfAddrs() {
        if (list)
            freeifaddrs(list);
    }
};

bool is_up_ipv4(const ifaddrs* ifa) {
    return ifa->ifa_addr && (ifa->ifa_flags & IFF_UP) && ifa->ifa_addr->sa_family == AF_INET;
}

} // namespace

std::string kestavox_inet_ntoa(in_addr address) {
    // The zeroed buffer leaves the string empty if inet_ntop writes nothing.
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof(text));
    return text;
}

uint32_t kestavox_inet_addr(const std::string& text) {
    return inet_addr(text.c_str());
}

std::string kestavox_ctime(const time_t* seconds) {
    // ctime_r needs at least 26 bytes; on failure the result is an empty string.
    char text[32] = {};
    return ctime_r(seconds, text) ? text : "";
}

long get_page_size() {
    return sysconf(_SC_PAGESIZE);
}

int get_process_id() {
    return getpid();
}

long get_thread_id() {
    return syscall(SYS_gettid);
}

long get_cacheline_size() {
    unsigned long size = 0;
    std::ifstream file("/sys/devices/system/cpu/cpu0/cache/index0/coherency_line_size");
    // Callers divide and align by this number: anything but a power of two is no answer.
    if (!(file >> size) || size == 0 || (size & (size - 1)) != 0) {
        KLOG_DEBUG("failed retrieving cache line, using default {}", k_default_cacheline);
        return k_default_cacheline;
    }
    return static_cast<long>(size);
}

bool kestavox_set_thread_priority(pthread_t thread, kvox_priority /*priority*/) {
    sched_param param{};
    // Every call asks for SCHED_RR at that policy's highest priority.
    param.sched_priority = sched_get_priority_max(SCHED_RR);
    const int rc = pthread_setschedparam(thread, SCHED_RR, &param);
    if (rc != 0) {
        KLOG_ERROR("failed setting priority to {} error: {}", param.sched_priority, rc);
        return false;
    }
    KLOG_DEBUG("set priority successfully to {}", param.sched_priority);
    return true;
}

bool kestavox_set_thread_affinity(pthread_t thread, const kvox_cpu_set_t* cpu_set) {
    cpu_set_t* set = CPU_ALLOC(k_affinity_cpus);
    if (!set) {
        KLOG_ERROR("failed to allocate cpu_set for {} cpus", k_affinity_cpus);
        return false;
    }
    const size_t set_size = CPU_ALLOC_SIZE(k_affinity_cpus);
    CPU_ZERO_S(set_size, set);
    constexpr int words = sizeof(cpu_set->mask) / sizeof(cpu_set->mask[0]);
    // Bit j of mask word i stands for CPU 64*i+j: bit 3 of word 1 selects CPU 67.
    for (int i = 0; i < words; ++i)
        for (int j = 0; j < 64; ++j)
            if (cpu_set->mask[i] & (uint64_t{1} << j))
                CPU_SET_S(64 * i + j, set_size, set);
    // pthread_setaffinity_np returns the error number itself rather than setting errno.
    const int rc = pthread_setaffinity_np(thread, set_size, set);
    CPU_FREE(set);
    if (rc != 0) {
        KLOG_ERROR("failed setting thread affinity, errno: {}", rc);
        return false;
    }
    KLOG_DEBUG("successfully set thread affinity");
    return true;
}

std::string get_ifname_by_ip(const std::string& ip, int* list_errno) {
    IfAddrs ifs;
    // errno is read before any other call can change it, since IfAddrs ran getifaddrs at
    // construction.
    const int err = ifs.rc != 0 ? errno : 0;
    if (list_errno)
        *list_errno = err;
    if (err != 0) {
        KLOG_DEBUG("getifaddrs failed errno {}", err);
        return {};
    }
    // Only interfaces that are up and carry an IPv4 address are compared, and the first match
    // wins.
    for (ifaddrs* ifa = ifs.list; ifa; ifa = ifa->ifa_next) {
        if (!is_up_ipv4(ifa))
            continue;
        char text[32] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr, text,
                  sizeof(text));
        if (ip == text)
            return ifa->ifa_name;
    }
    return {};
}

// Returns -1 when the interfaces cannot be listed, and 0 when no up interface has ip, the socket
// fails or no VLAN is found; otherwise it returns the VLAN id.
int get_vlan_by_ip(const std::string& ip) {
    IfAddrs ifs;
    if (ifs.rc != 0) {
        KLOG_DEBUG("getifaddrs failed errno {}", errno);
        return -1;
    }
    // Compared as network-order 32-bit values, the form sin_addr holds.
    const in_addr_t wanted = inet_addr(ip.c_str());
    const ifaddrs* found = nullptr;
    for (ifaddrs* ifa = ifs.list; ifa && !found; ifa = ifa->ifa_next)
        if (is_up_ipv4(ifa) &&
            reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr == wanted)
            found = ifa;
    if (!found) {
        KLOG_DEBUG("failed finding interface with ip {} returning default", ip);
        return 0;
    }
    // A plain kernel socket, closed with the system's close: the socket-acceleration library
    // may not be loaded (or may be unloading) when this runs.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        KLOG_DEBUG("ERROR from socket() (errno={})", errno);
        return 0;
    }
    vlan_ioctl_args request{};
    request.cmd = GET_VLAN_VID_CMD;
    // request was zeroed, so the last byte of device1 keeps the name terminated.
    strncpy(request.device1, found->ifa_name, sizeof(request.device1) - 1);
    int vlan = 0;
    if (ioctl(fd, SIOCGIFVLAN, &request) < 0) {
        KLOG_DEBUG("vlan not detected");
    } else {
        vlan = request.u.VID;
        KLOG_DEBUG("found vlan id {} for interface {}", vlan, found->ifa_name);
    }
    close(fd);
    return vlan;
}

int get_network_header_length(const std::string& ip) {
    // A VLAN interface adds the 4-byte tag, giving 46 bytes instead of 42; -1 from a failed lookup
    // counts as no VLAN.
    return get_vlan_by_ip(ip) > 0 ? k_network_header_length + k_vlan_tag_length
                                  : k_network_header_length;
}

std::string kestavox_getenv(const char* name) {
    // A null name, an unset variable and an empty one all give an empty string.
    const char* value = name ? std::getenv(name) : nullptr;
    return value ? value : "";
}

std::string kestavox_getenv(const std::string& name) {
    return kestavox_getenv(name.c_str());
}

int kestavox_set_enviroment_variable(const std::string& name, const std::string& value) {
    return setenv(name.c_str(), value.c_str(), 1);
}

void* kestavox_memcpy(void* destination, const void* source, size_t count) {
    return memcpy(destination, source, count);
}

char* kestavox_strptime(const char* text, const char* format, struct tm* tm) {
    return strptime(text, format, tm);
}

bool file_exists(const std::string& path, uint16_t mode_mask) {
    struct stat st {};
    // stat follows links, so a link is judged by its target.
    if (stat(path.c_str(), &st) != 0)
        return false;
    // Every bit of the mask must be set: 0600 needs both owner read and write; st_mode is cut to
    // 16 bits first.
    return (static_cast<uint16_t>(st.st_mode) & mode_mask) == mode_mask;
}

std::string get_dirpath(const std::string& path) {
    const auto sep = path.find_last_of("/\\");
    // Without a separator the whole path is returned; "/a/b" gives "/a" and "/a" gives "".
    if (sep == std::string::npos)
        return path;
    return path.substr(0, sep);
}

bool sockaddr_to_port(const sockaddr* address, uint16_t& port) {
    if (!address)
        return false;
    if (address->sa_family != AF_INET) {
        KLOG_ERROR("Only IPv4 addresses are supported");
        return false;
    }
    // The port stays in network byte order, as sin_port holds it.
    port = reinterpret_cast<const sockaddr_in*>(address)->sin_port;
    return true;
}

bool sockaddr_to_ip_str(const sockaddr* address, char* buffer, size_t buffer_size) {
    if (!address || !buffer)
        return false;
    if (address->sa_family != AF_INET) {
        KLOG_ERROR("Only IPv4 addresses are supported");
        return false;
    }
    // Also false when buffer_size is too small for the text.
    return inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, buffer,
                     static_cast<socklen_t>(buffer_size)) != nullptr;
}

kvox_status_t os_init_library_pre_globals_init() {
    return KVOX_OK;
}

} // namespace kestavox
