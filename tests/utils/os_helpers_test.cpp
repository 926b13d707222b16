/*
 * Unit tests for the OS helper functions: path splitting, file-type checks, IPv4 text conversion,
 * interface lookup by address, sockaddr decoding, cache line size, thread affinity and environment
 * access. Each test builds its own inputs, such as a temporary file named by the process id or a
 * sockaddr filled by hand. The tests that change process state (the temporary file, thread
 * affinity, environment variables) undo it or leave only test-named entries behind.
 */
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sched.h>

#include <gtest/gtest.h>

#include "utils/os_helpers.h"

using namespace kestavox;

// Table-driven: each row gives a path and the directory expected back. The rows pin down the edge
// cases: a file at the root gives "", a name with no separator comes back unchanged, a backslash
// also splits, and an empty path stays empty.
TEST(OsHelpers, DirPath) {
    struct Case {
        const char *path, *dir;
    };
    const Case cases[] = {
        {"/tmp/logs/kv.log", "/tmp/logs"},
        {"/tmp/kv.log", "/tmp"},
        {"/kv.log", ""},
        {"kv.log", "kv.log"},
        {"logs\\kv.log", "logs"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(get_dirpath(c.path), c.dir) << c.path;
}

// The file name carries the pid so that parallel test runs do not share a file.
TEST(OsHelpers, FileExistsChecksTheFileType) {
    const auto dir = std::filesystem::temp_directory_path();
    const std::string file = dir / ("kvox_fe_" + std::to_string(getpid()));
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // The second argument is a mode type bit: the same path must match S_IFREG but not S_IFDIR. A
    // path that does not exist gives false even with no type bits asked for.
    EXPECT_TRUE(file_exists(file, S_IFREG));
    EXPECT_FALSE(file_exists(file, S_IFDIR));
    EXPECT_TRUE(file_exists(dir, S_IFDIR));
    EXPECT_FALSE(file_exists(file + ".missing", 0));
    std::remove(file.c_str());
}

TEST(OsHelpers, AddressText) {
    in_addr a{};
    // The same address is given as a host-order integer converted with htonl and as dotted text,
    // so both conversions are checked against one value.
    a.s_addr = htonl(0xC0A80A01);
    EXPECT_EQ(kestavox_inet_ntoa(a), "192.168.10.1");
    EXPECT_EQ(kestavox_inet_addr("192.168.10.1"), htonl(0xC0A80A01));
    // Unparsable text yields all ones, the same value inet_addr uses for an error.
    EXPECT_EQ(kestavox_inet_addr("not an address"), 0xFFFFFFFFu);
}

TEST(OsHelpers, LoopbackInterface) {
    EXPECT_EQ(get_ifname_by_ip("127.0.0.1"), "lo");
    // Only an address that an interface actually holds is found; another address in the loopback
    // range gives an empty name.
    EXPECT_EQ(get_ifname_by_ip("127.0.0.99"), "");
    EXPECT_EQ(get_vlan_by_ip("127.0.0.1"), 0);    // not a VLAN device
    EXPECT_EQ(get_vlan_by_ip("203.0.113.77"), 0); // no interface holds it
    EXPECT_EQ(get_network_header_length("127.0.0.1"), 42);
    EXPECT_EQ(get_network_header_length("203.0.113.77"), 42);
}

TEST(OsHelpers, SockaddrHelpers) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(5004);
    in.sin_addr.s_addr = htonl(0x7F000001);
    uint16_t port = 0;
    ASSERT_TRUE(sockaddr_to_port(reinterpret_cast<sockaddr*>(&in), port));
    // The port comes back as stored in the sockaddr, in network byte order, not converted to host
    // order.
    EXPECT_EQ(port, htons(5004));
    char text[INET_ADDRSTRLEN];
    ASSERT_TRUE(sockaddr_to_ip_str(reinterpret_cast<sockaddr*>(&in), text, sizeof(text)));
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_FALSE(sockaddr_to_ip_str(reinterpret_cast<sockaddr*>(&in), text, 4));
    EXPECT_FALSE(sockaddr_to_port(nullptr, port));

    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    // Only AF_INET is decoded; an IPv6 sockaddr is rejected by both helpers.
    EXPECT_FALSE(sockaddr_to_port(reinterpret_cast<sockaddr*>(&in6), port));
    EXPECT_FALSE(sockaddr_to_ip_str(reinterpret_cast<sockaddr*>(&in6), text, sizeof(text)));
}

TEST(OsHelpers, CacheLineIsAPowerOfTwo) {
    const long line = get_cacheline_size();
    EXPECT_GT(line, 0);
    // x & (x - 1) clears the lowest set bit, so with x > 0 it is zero only for a power of two: 64
    // & 63 is 0, but 48 & 47 is 32.
    EXPECT_EQ(line & (line - 1), 0);
}

TEST(OsHelpers, AffinityTakesCpusFromEveryWord) {
    cpu_set_t before;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(before), &before), 0);
    // Picks the lowest CPU the thread may currently run on; it is known to exist.
    int cpu = -1;
    for (int i = 0; i < CPU_SETSIZE && cpu < 0; ++i)
        if (CPU_ISSET(i, &before))
            cpu = i;
    ASSERT_GE(cpu, 0);

    // The CPU we run on, plus one in the last word that no machine here has: the set is valid
    // because it names at least one real CPU.
    kvox_cpu_set_t set{};
    // The set is 64-bit words: CPU n is bit n % 64 of word n / 64, and word 15 bit 63 is CPU 1023.
    set.mask[cpu / 64] |= uint64_t{1} << (cpu % 64);
    set.mask[15] |= uint64_t{1} << 63;
    ASSERT_TRUE(kestavox_set_thread_affinity(pthread_self(), &set));
    cpu_set_t after;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(after), &after), 0);
    EXPECT_TRUE(CPU_ISSET(cpu, &after));
    // Exactly one CPU remains: the nonexistent one is dropped, not kept.
    EXPECT_EQ(CPU_COUNT(&after), 1);

    // Only CPUs that do not exist: the kernel refuses and the helper says so.
    kvox_cpu_set_t nowhere{};
    nowhere.mask[15] = uint64_t{1} << 63;
    EXPECT_FALSE(kestavox_set_thread_affinity(pthread_self(), &nowhere));
    // Restores the affinity read at the start so later tests run unconstrained.
    pthread_setaffinity_np(pthread_self(), sizeof(before), &before);
}

TEST(OsHelpers, Environment) {
    unsetenv("KVOX_TEST_UNSET_VARIABLE");
    // An unset variable and a null name both read as an empty string; success of the setter is
    // reported as 0.
    EXPECT_EQ(kestavox_getenv("KVOX_TEST_UNSET_VARIABLE"), "");
    EXPECT_EQ(kestavox_set_enviroment_variable("KVOX_TEST_VARIABLE", "abc"), 0);
    EXPECT_EQ(kestavox_getenv(std::string("KVOX_TEST_VARIABLE")), "abc");
    EXPECT_EQ(kestavox_getenv(static_cast<const char*>(nullptr)), "");
}
