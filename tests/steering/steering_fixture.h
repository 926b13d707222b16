// Fixture of the steering tests: the receive-stream fixture (library on the software adapter,
// engine stepped by hand, every adapter object gone after each test) with the device
// configuration of the loopback device and the packets the steering layouts take apart: RTP
// with ST 2110-20 payload headers, and tagged eCPRI frames.
#pragma once

#include <memory>
#include <vector>

#include "core/device/device_resource_collection.h"
#include "core/steering/ecpri_steering_layout.h"
#include "core/steering/rtp_dhds_steering_layout.h"
#include "tests/rx/rx_stream_fixture.h"

namespace kestavox::test {

constexpr uint64_t k_hds_config = KVOX_DEV_CONFIG_RTP_SMPTE_2110_20_DYNAMIC_HDS_CONFIG;
constexpr uint64_t k_hds_csrc_config = KVOX_DEV_CONFIG_RTP_SMPTE_2110_20_DYNAMIC_HDS_CONFIG |
                                       KVOX_DEV_CONFIG_RTP_CSRC_FIELDS_DYNAMIC_HDS_CONFIG;
constexpr uint64_t k_ecpri_config = KVOX_DEV_CONFIG_EX_ECPRI_PROTOCOL_CONFIG;

// One sample row data header of an ST 2110-20 payload header (RFC 4175 4.3).
struct Srd {
    uint16_t length;
    uint16_t row = 0;
    uint16_t offset = 0;
};

// An RTP packet (RFC 3550 5.1) with `csrcs` CSRC entries (and the extension bit when asked),
// then the ST 2110-20 payload header (extended sequence number and the row headers, each but
// the last with its continuation bit), then `pixels`.
struct RtpPacket {
    uint16_t seq = 0;
    int csrcs = 0;
    bool extension = false;
    std::vector<Srd> srds;
    std::vector<uint8_t> pixels;

    // Bytes of the RTP header, CSRCs and payload header.
    size_t header_size() const { return 12 + 4 * csrcs + 2 + 6 * srds.size(); }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> p;
        p.push_back(static_cast<uint8_t>(0x80 | (extension ? 0x10 : 0) | (csrcs & 0x0f)));
        p.push_back(96);
        p.push_back(static_cast<uint8_t>(seq >> 8));
        p.push_back(static_cast<uint8_t>(seq));
        for (int i = 0; i < 4; ++i)
            p.push_back(static_cast<uint8_t>(0x10 + i)); // timestamp
        for (int i = 0; i < 4; ++i)
            p.push_back(static_cast<uint8_t>(0xA0 + i)); // SSRC
        for (int c = 0; c < csrcs; ++c)
            for (int i = 0; i < 4; ++i)
                p.push_back(static_cast<uint8_t>(0xC0 + c));
        p.push_back(0x00); // extended sequence number
        p.push_back(0x07);
        for (size_t i = 0; i < srds.size(); ++i) {
            const Srd& s = srds[i];
            const bool continued = i + 1 < srds.size();
            p.push_back(static_cast<uint8_t>(s.length >> 8));
            p.push_back(static_cast<uint8_t>(s.length));
            p.push_back(static_cast<uint8_t>(s.row >> 8) & 0x7f);
            p.push_back(static_cast<uint8_t>(s.row));
            p.push_back(static_cast<uint8_t>((continued ? 0x80 : 0) | ((s.offset >> 8) & 0x7f)));
            p.push_back(static_cast<uint8_t>(s.offset));
        }
        p.insert(p.end(), pixels.begin(), pixels.end());
        return p;
    }
};

// An RTP packet of `rows` row headers whose pixel bytes follow `seed`.
inline RtpPacket rtp_packet(uint16_t seq, size_t rows, size_t pixels_per_row, int csrcs = 0) {
    RtpPacket p;
    p.seq = seq;
    p.csrcs = csrcs;
    for (size_t r = 0; r < rows; ++r)
        p.srds.push_back(
            {static_cast<uint16_t>(pixels_per_row), static_cast<uint16_t>(seq + r), 0});
    p.pixels = pattern_payload(rows * pixels_per_row, seq);
    return p;
}

// The fields of a tagged eCPRI frame (O-RAN U-plane) that the steering matches and places by.
struct EcpriFrame {
    uint64_t dst_mac = 0x0000'0000'0a02ull; // wire order, first byte least significant
    uint64_t src_mac = 0x0200'0000'0b02ull;
    uint16_t vlan = 100;
    uint16_t pc_id = 0;
    uint8_t subframe = 0; // 4 bits
    uint8_t slot = 0;     // 6 bits
    uint16_t section = 0; // 12 bits
    uint8_t symbol = 0;   // start symbol, 6 bits
    uint16_t prb = 0;     // start PRB, 10 bits
    std::vector<uint8_t> iq;

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> f;
        for (int i = 0; i < 6; ++i)
            f.push_back(static_cast<uint8_t>(dst_mac >> (8 * i)));
        for (int i = 0; i < 6; ++i)
            f.push_back(static_cast<uint8_t>(src_mac >> (8 * i)));
        f.insert(f.end(), {0x81, 0x00, static_cast<uint8_t>(0xA0 | ((vlan >> 8) & 0x0f)),
                           static_cast<uint8_t>(vlan), 0xAE, 0xFE});
        const size_t payload = 12 + iq.size(); // after the common header
        // eCPRI common header: revision 1, IQ data, payload size; PC id and sequence id.
        f.insert(f.end(),
                 {0x10, 0x00, static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload),
                  static_cast<uint8_t>(pc_id >> 8), static_cast<uint8_t>(pc_id), 0x80, 0x00});
        // O-RAN U-plane: direction and version, frame, subframe and slot, symbol; section id,
        // start PRB and the number of PRBs.
        f.insert(f.end(), {0x90, 0x05, static_cast<uint8_t>((subframe & 0x0f) << 4 | (slot >> 2)),
                           static_cast<uint8_t>((slot & 0x03) << 6 | (symbol & 0x3f)),
                           static_cast<uint8_t>(section >> 4),
                           static_cast<uint8_t>((section & 0x0f) << 4 | ((prb >> 8) & 0x03)),
                           static_cast<uint8_t>(prb), 0x01});
        f.insert(f.end(), iq.begin(), iq.end());
        return f;
    }
};

class SteeringTest : public RxStreamTest {
protected:
    kvox_status_t set_config(uint64_t flags, uint32_t ip = k_loopback) {
        const kvox_device_config c{flags, {htonl(ip)}};
        return kvox_set_device_config(&c);
    }
    kvox_status_t unset_config(uint64_t flags, uint32_t ip = k_loopback) {
        const kvox_device_config c{flags, {htonl(ip)}};
        return kvox_unset_device_config(&c);
    }
    std::shared_ptr<steering::RTPDHDSSteeringLayout> rtp_layout() const {
        return std::dynamic_pointer_cast<steering::RTPDHDSSteeringLayout>(
            g_p_device_resource_collection->get_resource(
                "127.0.0.1", SteeringLayoutType::KVOX_STEERING_LAYOUT_RTP_DHDS));
    }
    std::shared_ptr<steering::ECPRISteeringLayout> ecpri_layout() const {
        return std::dynamic_pointer_cast<steering::ECPRISteeringLayout>(
            g_p_device_resource_collection->get_resource(
                "127.0.0.1", SteeringLayoutType::KVOX_STEERING_LAYOUT_ECPRI));
    }
    // Live adapter objects of the kinds steering makes.
    static long steering_objects() {
        long n = 0;
        for (swa::ObjectKind k : {swa::ObjectKind::tir, swa::ObjectKind::flow_table,
                                  swa::ObjectKind::flow_group, swa::ObjectKind::flow_rule_ex,
                                  swa::ObjectKind::flow_action, swa::ObjectKind::parser_graph_node})
            n += swa::live_count(k);
        return n;
    }
};

} // namespace kestavox::test
