// The extra-interface table of libqsa.so and the platform's socket options.
#include <cerrno>
#include <cstring>

#include "platform/adapter/platform.h"
#include "platform/qsa/qsa_internal.h"
#include "platform/qsa/qsa_sockets.h"

namespace kestavox::swa::qsa {

namespace {

// Every unnamed slot of the table points here, so calling one reports -1 with errno ENOSYS.
int unsupported() {
    errno = ENOSYS;
    return -1;
}

// Accepts only IPv4 destinations and reports errors through errno with -1. The address is copied
// into a local sockaddr_in of exactly its size, so a longer len is allowed and the caller's buffer
// needs no particular alignment.
int ring_of_socket(int fd, const sockaddr* dst, socklen_t len) {
    if (!dst || len < sizeof(sockaddr_in) || dst->sa_family != AF_INET) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_in d{};
    std::memcpy(&d, dst, sizeof(d));
    return SocketTable::get().ring_of(fd, d);
}

// Unlike ring_of_socket, this entry and the next two report a bad argument as a negative errno
// value in the return, leaving errno as it is.
int add_ring_profile(const qsa_ring_profile* profile, int* key) {
    if (!profile || !key)
        return -EINVAL;
    return SocketTable::get().add_profile(*profile, *key);
}

int hardware_descriptors(int ring_fd, qsa_hw_descriptors* desc) {
    return desc ? SocketTable::get().describe(ring_fd, *desc) : -EINVAL;
}

int modify_ring(qsa_modify_ring* request) {
    return request ? SocketTable::get().modify(*request) : -EINVAL;
}

// With out null, the total count is written and nothing is copied. Otherwise at most *count
// entries are copied and *count becomes the number copied. With one null test entry, two adapters
// and *count 2, out gets the null and then the first facade, and *count stays 2. A call with
// *count 5 copies 3 and writes 3.
int list_adapters(void** out, size_t* count) {
    if (int st = fault(Fault::qsa_list_adapters))
        return st;
    if (!count)
        return -EINVAL;
    // Test knob: null entries first, as a broken listing would give them.
    std::vector<void*> all(listing_null_entries(), nullptr);
    for (const auto& m : Platform::get().models())
        all.push_back(&m->facade());
    if (!out) {
        *count = all.size();
        return 0;
    }
    size_t n = std::min(*count, all.size());
    for (size_t i = 0; i < n; ++i)
        out[i] = all[i];
    *count = n;
    return 0;
}

// The unnamed slots are filled first so that no entry is left null; the named entries follow.
qsa_extra_api make_table() {
    qsa_extra_api t{};
    for (auto& e : t.entries_0x00)
        e = unsupported;
    for (auto& e : t.entries_0x48)
        e = unsupported;
    for (auto& e : t.entries_0x80)
        e = unsupported;
    t.entry_0x98 = unsupported;
    t.entry_0xa8 = unsupported;
    t.ring_of_socket = ring_of_socket;
    t.add_ring_profile = add_ring_profile;
    t.resolved_header = resolved_header;
    t.hardware_descriptors = hardware_descriptors;
    t.modify_ring = modify_ring;
    t.list_adapters = list_adapters;
    return t;
}

// Built once during static initialization. getsockopt hands out its address, so it lives for the
// whole process.
const qsa_extra_api s_table = make_table();

// Returning 1 tells the socket functions that the option was consumed and that rc holds its
// result.
int finish(int* rc, int value) {
    *rc = value;
    return 1;
}

int refuse(int* rc, int err) {
    errno = err;
    return finish(rc, -1);
}

} // namespace

} // namespace kestavox::swa::qsa

using namespace kestavox::swa::qsa;

// Only SOL_SOCKET with QSA_SO_EXTRA_API is consumed; anything else returns 0 and goes to the
// system. The option answers only for fd -1. It writes the table's address, not the table, into
// value and sets *len to the size of a pointer.
extern "C" int qsa_platform_getsockopt(int fd, int level, int name, void* value, socklen_t* len,
                                       int* rc) {
    if (level != SOL_SOCKET || name != QSA_SO_EXTRA_API)
        return 0;
    if (fd != -1 || kestavox::swa::extra_api_missing())
        return refuse(rc, ENOPROTOOPT);
    if (!value || !len || *len < sizeof(void*))
        return refuse(rc, EINVAL);
    const void* table = &s_table;
    std::memcpy(value, &table, sizeof(table));
    *len = sizeof(void*);
    return finish(rc, 0);
}

extern "C" int qsa_platform_setsockopt(int fd, int level, int name, const void* value,
                                       socklen_t len, int* rc) {
    if (level != SOL_SOCKET)
        return 0;
    SocketTable& t = SocketTable::get();
    // Each platform option copies its value into a local record of exactly the declared size: 20
    // bytes for a ring request, 12 for a rate limit. STOP_RX takes no value at all.
    switch (name) {
    case QSA_SO_RING_PROFILE: {
        if (!value || len != sizeof(qsa_ring_request))
            return refuse(rc, EINVAL);
        qsa_ring_request alloc{};
        std::memcpy(&alloc, value, sizeof(alloc));
        return finish(rc, t.set_profile(fd, alloc));
    }
    case QSA_SO_STOP_RX:
        return finish(rc, t.stop_rx(fd));
    case QSA_SO_RATE_LIMIT: {
        // Option 47 means something else to the kernel: it never gets there.
        if (!value || len != sizeof(qsa_rate_limit))
            return refuse(rc, EINVAL);
        qsa_rate_limit limit{};
        std::memcpy(&limit, value, sizeof(limit));
        return finish(rc, t.set_rate_limit(fd, limit));
    }
    // Consumed only when the value is a single byte on a socket the table tracks; any other form
    // returns 0 and reaches the kernel unchanged.
    case SO_PRIORITY:
        // The one-byte form is the platform's; the kernel's own takes an int.
        if (len != 1 || !value || !t.tracked(fd))
            return 0;
        return finish(rc, t.set_priority(fd, *static_cast<const uint8_t*>(value)));
    default:
        return 0;
    }
}
