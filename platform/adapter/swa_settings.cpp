/*
 * Reads the software adapter's settings from KVOX_SWA_ environment variables into an SwaSettings
 * whose constructor and member initializers hold the defaults. Each reader leaves the field alone
 * when the variable is unset or empty, and adds the variable's name to rejected when its value
 * does not parse or fails its range test, so a bad value never replaces a default. Capability
 * overrides go through a table of field paths with their byte offsets and sizes in the capability
 * record, which set_hca_cap searches by path and writes into.
 */
#include "platform/adapter/swa_settings.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/adapter/adapter_ids.h"

namespace kestavox::swa {

namespace {

// An empty value counts as unset, so an exported but blank variable keeps the default without
// being reported.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

bool parse_u64(const std::string& text, uint64_t& out) {
    // strtoull would accept a leading minus and return the negated value, so it is refused before
    // parsing.
    if (text.empty() || text[0] == '-')
        return false;
    errno = 0;
    char* end = nullptr;
    // Base 0 takes decimal, 0x hexadecimal and leading-0 octal: "0x40" gives 64 and "010" gives 8;
    // trailing text such as "64k" leaves end off the terminator and is refused, and an
    // out-of-range value sets errno.
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return false;
    out = v;
    return true;
}

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, sep)) {
        size_t b = item.find_first_not_of(" \t");
        size_t e = item.find_last_not_of(" \t");
        // Items that are all blanks are dropped and the rest trimmed: "eth0, ,lo " gives eth0 and
        // lo.
        if (b != std::string::npos)
            parts.push_back(item.substr(b, e - b + 1));
    }
    return parts;
}

bool is_pow2(uint64_t v) {
    // Subtracting 1 flips the lowest set bit and those below it, so only a single set bit leaves
    // zero: 64 & 63 is 0, 96 & 95 is 64.
    return v != 0 && (v & (v - 1)) == 0;
}

// One u32 setting with a validity test; a bad value keeps the default and is reported.
template <typename Valid>
void read_u32(SwaSettings& s, const char* name, uint32_t& field, Valid valid) {
    const char* v = env(name);
    if (!v)
        return;
    uint64_t parsed = 0;
    // The range check comes before the cast so a value such as 0x100000000 is rejected rather than
    // truncated to 0.
    if (parse_u64(v, parsed) && parsed <= UINT32_MAX && valid(parsed))
        field = static_cast<uint32_t>(parsed);
    else
        s.rejected.push_back(name);
}

void read_bool(SwaSettings& s, const char* name, bool& field) {
    const char* v = env(name);
    if (!v)
        return;
    std::string t(v);
    // Only these six words are taken; any other spelling, such as "on" or "TRUE", is reported and
    // the default stays.
    if (t == "1" || t == "true" || t == "yes")
        field = true;
    else if (t == "0" || t == "false" || t == "no")
        field = false;
    else
        s.rejected.push_back(name);
}

// One overridable capability field: its dotted path as the user writes it, its byte offset in the
// capability record and its width in bytes.
struct CapField {
    const char* path;
    size_t offset;
    size_t size;
};

// Stringizes the member path as the name, so the accepted names are exactly the member paths
// written in the table.
#define CAP(path)                                                                                  \
    CapField {                                                                                     \
#path, offsetof(qfab::adapter_hca_capabilities, path),                                     \
            sizeof(static_cast <qfab::adapter_hca_capabilities*>(nullptr)->path)                   \
    }
// Nested fields are found by adding the offset of flow_table_caps in the record to the field's
// offset inside it; the name gets the matching prefix.
#define FTC(path)                                                                                  \
    CapField {                                                                                     \
        "flow_table_caps." #path,                                                                  \
            offsetof(qfab::adapter_hca_capabilities, flow_table_caps) +                            \
                offsetof(qfab::flow_table_caps_t, path),                                           \
            sizeof(static_cast<qfab::flow_table_caps_t*>(nullptr)->path)                           \
    }

// Only the fields listed here can be set through KVOX_SWA_CAPS; an unlisted path makes set_hca_cap
// return false.
const CapField s_cap_fields[] = {
    CAP(device_frequency_khz),
    CAP(sq_ts_format),
    CAP(rq_ts_format),
    CAP(dpp),
    CAP(dpp_wire_protocol),
    CAP(dpp_max_scatter_offset),
    CAP(general_object_types_parse_graph_node),
    CAP(max_num_parse_graph_arc_in),
    CAP(max_num_parse_graph_flow_match_sample),
    CAP(parse_graph_header_length_mode),
    CAP(max_parse_graph_header_length_base_value),
    CAP(is_flow_table_caps_supported),
    FTC(receive.is_flow_table_supported),
    FTC(receive.is_flow_action_tag_supported),
    FTC(receive.is_flow_action_modify_supported),
    FTC(receive.is_flow_action_reformat_supported),
    FTC(receive.is_flow_action_non_tunnel_reformat_and_fwd_to_flow_table),
    FTC(receive.is_flow_action_reformat_from_type_insert_supported),
    FTC(receive.is_flow_action_reparse_supported),
    FTC(receive.modify_flow_action_caps.max_obj_log_num),
    FTC(receive.modify_flow_action_caps.set_fields_support.outer_ethertype),
    FTC(receive.modify_flow_action_caps.set_fields_support.outer_udp_dport),
    FTC(receive.modify_flow_action_caps.set_fields_support.metadata_reg_c_0),
    FTC(receive.modify_flow_action_caps.set_fields_support.metadata_reg_c_1),
    FTC(receive.modify_flow_action_caps.copy_fields_support.outer_ethertype),
    FTC(receive.modify_flow_action_caps.copy_fields_support.outer_udp_dport),
    FTC(receive.modify_flow_action_caps.copy_fields_support.metadata_reg_c_0),
    FTC(receive.modify_flow_action_caps.copy_fields_support.metadata_reg_c_1),
    FTC(receive.ft_field_support.outer_udp_dport),
    FTC(receive.ft_field_support.prog_sample_field),
    FTC(receive.ft_field_support.metadata_reg_c_0),
    FTC(receive.ft_field_support.metadata_reg_c_1),
    FTC(reformat_flow_action_caps.max_size_reformat_insert_buff),
    FTC(reformat_flow_action_caps.max_reformat_insert_offset),
    FTC(reformat_flow_action_caps.max_log_num_of_packet_reformat),
};

#undef CAP
#undef FTC

} // namespace

SwaSettings::SwaSettings()
    : vendor_id(KVOX_SWA_PCI_VENDOR_ID), device_id(KVOX_SWA_DEFAULT_DEVICE_ID) {}

SwaSettings SwaSettings::from_env() {
    SwaSettings s;
    if (const char* v = env("KVOX_SWA_INTERFACES")) {
        s.interfaces = split(v, ',');
        // A value made only of separators and blanks, such as ", ,", yields no names, so the
        // default loopback list is restored and the setting reported.
        if (s.interfaces.empty()) {
            s.interfaces = {"lo"};
            s.rejected.push_back("KVOX_SWA_INTERFACES");
        }
    }
    read_bool(s, "KVOX_SWA_ALLOW_EXTERNAL", s.allow_external);
    if (const char* v = env("KVOX_SWA_WIRE")) {
        std::string t(v);
        if (t == "auto")
            s.wire = Wire::automatic;
        else if (t == "inproc")
            s.wire = Wire::inproc;
        else if (t == "packet")
            s.wire = Wire::packet;
        else
            s.rejected.push_back("KVOX_SWA_WIRE");
    }
    if (const char* v = env("KVOX_SWA_PACING")) {
        std::string t(v);
        if (t == "realtime")
            s.pacing = Pacing::realtime;
        else if (t == "fast")
            s.pacing = Pacing::fast;
        else
            s.rejected.push_back("KVOX_SWA_PACING");
    }
    // Vendor and device identifiers are stored in 32 bits but must fit in 16.
    auto u16 = [](uint64_t v) { return v <= 0xffff; };
    read_u32(s, "KVOX_SWA_VENDOR_ID", s.vendor_id, u16);
    read_u32(s, "KVOX_SWA_DEVICE_ID", s.device_id, u16);
    read_u32(s, "KVOX_SWA_CLOCK_KHZ", s.clock_khz, [](uint64_t v) { return v > 0; });
    read_u32(s, "KVOX_SWA_CQE_SIZE", s.cqe_size, [](uint64_t v) { return v == 64 || v == 128; });
    read_u32(s, "KVOX_SWA_SQ_WQES", s.sq_wqes,
             [](uint64_t v) { return is_pow2(v) && v >= 64 && v <= 16384; });
    read_u32(s, "KVOX_SWA_LINK_MBPS", s.link_mbps,
             [](uint64_t v) { return v >= 1 && v <= 1'600'000; });
    if (const char* v = env("KVOX_SWA_TIMING_LOG"))
        s.timing_log_dir = v;
    read_bool(s, "KVOX_SWA_SYSFS_VIEW", s.sysfs_view);
    read_bool(s, "KVOX_SWA_RX_RING", s.rx_ring);
    read_bool(s, "KVOX_SWA_UDP_SEGMENT", s.udp_segment);
    read_bool(s, "KVOX_SWA_DEBUG", s.debug);
    if (const char* v = env("KVOX_SWA_CAPS")) {
        // The probe record is only a target for set_hca_cap to test each name and width; it is
        // discarded, and the accepted pairs are kept for later application.
        qfab::adapter_hca_capabilities probe = default_hca_caps(s.clock_khz);
        for (const std::string& item : split(v, ',')) {
            size_t eq = item.find('=');
            uint64_t value = 0;
            // An item without '=', with a value parse_u64 refuses, or with an unknown name or a
            // value too wide for its field is reported with its own text and skipped, without
            // rejecting the other items.
            if (eq == std::string::npos || !parse_u64(item.substr(eq + 1), value) ||
                !set_hca_cap(probe, item.substr(0, eq), value)) {
                s.rejected.push_back("KVOX_SWA_CAPS:" + item);
                continue;
            }
            s.caps.emplace_back(item.substr(0, eq), value);
        }
    }
    return s;
}

// The capability record sets each field named in the table above, with the clock from the settings
// as the device frequency.
qfab::adapter_hca_capabilities default_hca_caps(uint32_t clock_khz) {
    qfab::adapter_hca_capabilities c{};
    c.device_frequency_khz = clock_khz;
    c.sq_ts_format = qfab::TS_FORMAT_FREE_RUNNING | qfab::TS_FORMAT_REAL_TIME;
    c.rq_ts_format = qfab::TS_FORMAT_FREE_RUNNING | qfab::TS_FORMAT_REAL_TIME;
    c.dpp = 1;
    c.dpp_wire_protocol = 0x13;
    c.dpp_max_scatter_offset = 255;
    c.general_object_types_parse_graph_node = 1;
    c.max_num_parse_graph_arc_in = 8;
    c.max_num_parse_graph_flow_match_sample = 8;
    c.parse_graph_header_length_mode = 0x3;
    c.max_parse_graph_header_length_base_value = 255;
    c.is_flow_table_caps_supported = 1;
    qfab::flow_table_properties& rx = c.flow_table_caps.receive;
    rx.is_flow_table_supported = 1;
    rx.is_flow_action_tag_supported = 1;
    rx.is_flow_action_modify_supported = 1;
    rx.is_flow_action_reformat_supported = 1;
    rx.is_flow_action_non_tunnel_reformat_and_fwd_to_flow_table = 1;
    rx.is_flow_action_reformat_from_type_insert_supported = 1;
    rx.is_flow_action_reparse_supported = 1;
    rx.modify_flow_action_caps.max_obj_log_num = 8;
    rx.modify_flow_action_caps.set_fields_support = {1, 1, 1, 1};
    rx.modify_flow_action_caps.copy_fields_support = {1, 1, 1, 1};
    rx.ft_field_support = {1, 1, 1, 1};
    c.flow_table_caps.reformat_flow_action_caps.max_size_reformat_insert_buff = 128;
    c.flow_table_caps.reformat_flow_action_caps.max_reformat_insert_offset = 255;
    c.flow_table_caps.reformat_flow_action_caps.max_log_num_of_packet_reformat = 16;
    return c;
}

bool set_hca_cap(qfab::adapter_hca_capabilities& caps, const std::string& field, uint64_t value) {
    // A linear search by exact path; the first match is written and nothing else is looked at.
    for (const CapField& f : s_cap_fields) {
        if (field != f.path)
            continue;
        // A field of n bytes takes values below 2 to the power 8n: a 1-byte field takes 0 to 255,
        // and 256 is refused because it is not below 1 << 8.
        if (f.size < 8 && value >= (uint64_t{1} << (8 * f.size)))
            return false;
        // memcpy into the byte address writes the value in host order without needing the field to
        // be aligned.
        auto* base = reinterpret_cast<unsigned char*>(&caps) + f.offset;
        switch (f.size) {
        case 1: {
            uint8_t v = static_cast<uint8_t>(value);
            std::memcpy(base, &v, 1);
            break;
        }
        case 2: {
            uint16_t v = static_cast<uint16_t>(value);
            std::memcpy(base, &v, 2);
            break;
        }
        // Any width other than 1 or 2 is written as 4 bytes, after the range check limited a
        // 4-byte value to 32 bits.
        default: {
            uint32_t v = static_cast<uint32_t>(value);
            std::memcpy(base, &v, 4);
            break;
        }
        }
        return true;
    }
    return false;
}

} // namespace kestavox::swa
