#pragma once

#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>

#include <kestavox.h>

namespace kestavox {

enum kvox_priority : int {
    KVOX_PRIORITY_LOW = 0,
    KVOX_PRIORITY_HIGH = 1,
};

// Ethernet 14 + IPv4 20 + UDP 8, and a 4-byte 802.1Q tag on VLAN interfaces.
constexpr int k_network_header_length = 42;
constexpr int k_vlan_tag_length = 4;

std::string kestavox_inet_ntoa(in_addr address);
uint32_t kestavox_inet_addr(const std::string& text);
std::string kestavox_ctime(const time_t* seconds);

long get_page_size();
int get_process_id();
long get_thread_id();
long get_cacheline_size();

bool kestavox_set_thread_priority(pthread_t thread, kvox_priority priority);
bool kestavox_set_thread_affinity(pthread_t thread, const kvox_cpu_set_t* cpu_set);

// The name of the interface that has `ip`; empty when none has it, or when the interfaces
// could not be listed: then `list_errno`, when given, receives why (0 otherwise).
std::string get_ifname_by_ip(const std::string& ip, int* list_errno = nullptr);
int get_vlan_by_ip(const std::string& ip);
int get_network_header_length(const std::string& ip);

std::string kestavox_getenv(const char* name);
std::string kestavox_getenv(const std::string& name);
int kestavox_set_enviroment_variable(const std::string& name, const std::string& value);

void* kestavox_memcpy(void* destination, const void* source, size_t count);
char* kestavox_strptime(const char* text, const char* format, struct tm* tm);

bool file_exists(const std::string& path, uint16_t mode_mask);
std::string get_dirpath(const std::string& path);

bool sockaddr_to_port(const sockaddr* address, uint16_t& port);
bool sockaddr_to_ip_str(const sockaddr* address, char* buffer, size_t buffer_size);

// The platform's hook before the globals are created; nothing to do on Linux.
kvox_status_t os_init_library_pre_globals_init();

} // namespace kestavox
