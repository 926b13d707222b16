/* Another host on the software adapter's in-process wire: it sends UDP datagrams to the
 * adapters of this process, as a transmit stream of another application would. A test helper
 * for C programs; not part of the library. */
#ifndef KVOX_TEST_SWA_UDP_SENDER_H
#define KVOX_TEST_SWA_UDP_SENDER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Puts one Ethernet/IPv4/UDP frame with correct checksums on the wire. Addresses and ports in
 * network byte order; a multicast destination gets the group's MAC, any other the loopback
 * adapter's. Returns 0, or -1 when the payload does not fit a frame. */
int swa_test_send_udp(uint32_t src_ip, uint16_t src_port, uint32_t dst_ip, uint16_t dst_port,
                      const void* payload, size_t len);

#ifdef __cplusplus
}
#endif

#endif
