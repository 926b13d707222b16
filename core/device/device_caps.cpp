// The capability checkers behind kvox_device_get_caps: one per capability bit, in a fixed order.

#include <string>

#include <fmt/format.h>

#include "core/device/device.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

namespace {

// Bits of hca.dpp_wire_protocol, one for each wire protocol that DPP placement can order by; the
// checkers below test them with a bitwise AND.
constexpr uint8_t k_dpp_rtp_seqn = 0x1;
constexpr uint8_t k_dpp_rtp_ext_seqn = 0x2;
constexpr uint8_t k_dpp_ecpri = 0x10;

// Does nothing unless KVOX_CAP_PTP_CLOCK is in the mask. The bit needs both the send-queue and the
// receive-queue timestamp formats to be nonzero; a record with only one of them set does not
// qualify. Both values are logged either way.
void is_rtc_clock_supported(const qfab::adapter_hca_capabilities& hca, kvox_device_caps* caps,
                            uint64_t mask) {
    if (!(mask & KVOX_CAP_PTP_CLOCK))
        return;
    if (hca.sq_ts_format && hca.rq_ts_format)
        caps->supported_caps |= KVOX_CAP_PTP_CLOCK;
    KLOG_DEBUG("Device capability for KVOX_CAP_PTP_CLOCK - sq_ts_format: {}, rq_ts_foramt: {}",
               hca.sq_ts_format, hca.rq_ts_format);
}

// Sets the bit only when every condition holds: parse-graph node objects, DPP with the eCPRI bit
// set in dpp_wire_protocol, a receive flow table with insert-type reformat and reformat actions,
// and the ability to set the outer ethertype. When the bit is not in the mask, nothing is checked
// or logged.
void is_stream_ecpri_symbol_prb_placement_order_supported(const qfab::adapter_hca_capabilities& hca,
                                                          kvox_device_caps* caps, uint64_t mask) {
    if (!(mask & KVOX_CAP_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER))
        return;
    const auto& rx = hca.flow_table_caps.receive;
    const bool ecpri_dpp = (hca.dpp_wire_protocol & k_dpp_ecpri) != 0;
    if (hca.general_object_types_parse_graph_node && hca.dpp && ecpri_dpp &&
        rx.is_flow_table_supported && rx.is_flow_action_reformat_from_type_insert_supported &&
        rx.is_flow_action_reformat_supported &&
        rx.modify_flow_action_caps.set_fields_support.outer_ethertype)
        caps->supported_caps |= KVOX_CAP_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER;
    KLOG_DEBUG("Device capability for KVOX_CAP_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER - "
               "general_object_types_parse_graph_node: {}, dpp: {}, dpp_wire_protocol: {:#x}, "
               "is_ecpri_dpp_wire_protocol_supported: {}, "
               "flow_table_caps.receive.is_flow_table_supported: {}, "
               "flow_table_caps.receive.is_flow_action_modify_supported: {}, "
               "flow_table_caps.receive.is_flow_action_reformat_from_type_insert_supported: {}, "
               "flow_table_caps.receive.modify_flow_action_caps.set_fields_support."
               "outer_ethertype: {}",
               hca.general_object_types_parse_graph_node, hca.dpp, hca.dpp_wire_protocol, ecpri_dpp,
               rx.is_flow_table_supported, rx.is_flow_action_modify_supported,
               rx.is_flow_action_reformat_from_type_insert_supported,
               rx.modify_flow_action_caps.set_fields_support.outer_ethertype);
}

// Needs DPP plus the RTP sequence-number wire-protocol bit (k_dpp_rtp_seqn). The decoded bit is
// logged next to the raw protocol mask.
void is_stream_rtp_seqn_placement_order_supported(const qfab::adapter_hca_capabilities& hca,
                                                  kvox_device_caps* caps, uint64_t mask) {
    if (!(mask & KVOX_DEV_CAP_STREAM_RTP_SEQN_PLACEMENT_ORDER))
        return;
    const bool seqn = (hca.dpp_wire_protocol & k_dpp_rtp_seqn) != 0;
    if (hca.dpp && seqn)
        caps->supported_caps |= KVOX_DEV_CAP_STREAM_RTP_SEQN_PLACEMENT_ORDER;
    KLOG_DEBUG("Device capability for KVOX_DEV_CAP_STREAM_RTP_SEQN_PLACEMENT_ORDER - dpp: {}, "
               "dpp_wire_protocol: {:#x}, is_rtp_seqn_dpp_wire_protocol_supported: {}",
               hca.dpp, hca.dpp_wire_protocol, seqn);
}

// Like the plain sequence-number check, but it tests k_dpp_rtp_ext_seqn and logs nothing.
void is_stream_rtp_ext_seqn_placement_order_supported(const qfab::adapter_hca_capabilities& hca,
                                                      kvox_device_caps* caps, uint64_t mask) {
    if (!(mask & KVOX_DEV_CAP_STREAM_RTP_EXT_SEQN_PLACEMENT_ORDER))
        return;
    if (hca.dpp && (hca.dpp_wire_protocol & k_dpp_rtp_ext_seqn))
        caps->supported_caps |= KVOX_DEV_CAP_STREAM_RTP_EXT_SEQN_PLACEMENT_ORDER;
}

// One test of RTP dynamic header-data split: the field's label, its value and whether it passes.
struct hds_test {
    const char* label;
    uint64_t value;
    // Computed while the table is built, so the loop below only reads it.
    bool passes;
};

// Sets KVOX_DEV_CAP_RTP_DYNAMIC_HDS only when all 27 tests in the table pass. Each test is either
// a nonzero check or a lower threshold on a capability field.
void is_rtp_dynamic_hds_supported(const qfab::adapter_hca_capabilities& hca, kvox_device_caps* caps,
                                  uint64_t mask) {
    if (!(mask & KVOX_DEV_CAP_RTP_DYNAMIC_HDS))
        return;
    const auto& ftc = hca.flow_table_caps;
    const auto& rx = ftc.receive;
    const auto& modify = rx.modify_flow_action_caps;
    const auto& reformat = ftc.reformat_flow_action_caps;
    // Turns any nonzero field, whatever its width, into a pass.
    const auto nz = [](uint64_t v) { return v != 0; };
    // Thresholds other than nonzero: more than 2 flow-match samples (at least 3), bit 0 of the
    // header length mode set, a header length base value of at least 12, reformat insert buffer
    // and insert offset of at least 80, and log counts of at least 4 (16 packet reformats or
    // modify objects). For example, a header length mode of 2 fails because its bit 0 is clear.
    const hds_test tests[] = {
        {"hca_caps.general_object_types_parse_graph_node",
         hca.general_object_types_parse_graph_node, nz(hca.general_object_types_parse_graph_node)},
        {"hca_caps.max_num_parse_graph_arc_in", hca.max_num_parse_graph_arc_in,
         nz(hca.max_num_parse_graph_arc_in)},
        {"hca_caps.max_num_parse_graph_flow_match_sample",
         hca.max_num_parse_graph_flow_match_sample, hca.max_num_parse_graph_flow_match_sample > 2},
        {"hca_caps.parse_graph_header_length_mode", hca.parse_graph_header_length_mode,
         (hca.parse_graph_header_length_mode & 1) != 0},
        {"hca_caps.max_parse_graph_header_length_base_value",
         hca.max_parse_graph_header_length_base_value,
         hca.max_parse_graph_header_length_base_value > 11},
        {"hca_caps.is_flow_table_caps_supported", hca.is_flow_table_caps_supported,
         nz(hca.is_flow_table_caps_supported)},
        {"hca_ftc.receive.is_flow_table_supported", rx.is_flow_table_supported,
         nz(rx.is_flow_table_supported)},
        {"hca_caps.flow_table_caps.receive.is_flow_action_tag_supported",
         rx.is_flow_action_tag_supported, nz(rx.is_flow_action_tag_supported)},
        {"hca_caps.flow_table_caps.receive.is_flow_action_modify_supported",
         rx.is_flow_action_modify_supported, nz(rx.is_flow_action_modify_supported)},
        {"hca_caps.flow_table_caps.receive.is_flow_action_reformat_supported",
         rx.is_flow_action_reformat_supported, nz(rx.is_flow_action_reformat_supported)},
        {"hca_caps.flow_table_caps.receive.is_flow_action_non_tunnel_reformat_and_fwd_to_flow_"
         "table",
         rx.is_flow_action_non_tunnel_reformat_and_fwd_to_flow_table,
         nz(rx.is_flow_action_non_tunnel_reformat_and_fwd_to_flow_table)},
        {"hca_caps.flow_table_caps.receive.is_flow_action_reformat_from_type_insert_supported",
         rx.is_flow_action_reformat_from_type_insert_supported,
         nz(rx.is_flow_action_reformat_from_type_insert_supported)},
        {"hca_caps.flow_table_caps.receive.is_flow_action_reparse_supported",
         rx.is_flow_action_reparse_supported, nz(rx.is_flow_action_reparse_supported)},
        {"hca_caps.flow_table_caps.reformat_flow_action_caps.max_size_reformat_insert_buff",
         reformat.max_size_reformat_insert_buff, reformat.max_size_reformat_insert_buff > 79},
        {"hca_caps.flow_table_caps.reformat_flow_action_caps.max_reformat_insert_offset",
         reformat.max_reformat_insert_offset, reformat.max_reformat_insert_offset > 79},
        {"hca_caps.flow_table_caps.reformat_flow_action_caps.max_log_num_of_packet_reformat",
         reformat.max_log_num_of_packet_reformat, reformat.max_log_num_of_packet_reformat > 3},
        {"hca_caps.flow_table_caps.receive.modify_flow_action_caps.max_obj_log_num",
         modify.max_obj_log_num, modify.max_obj_log_num > 3},
        {"hca_caps.flow_table_caps.receive.ft_field_support.outer_udp_dport",
         rx.ft_field_support.outer_udp_dport, nz(rx.ft_field_support.outer_udp_dport)},
        {"hca_caps.flow_table_caps.receive.ft_field_support.prog_sample_field",
         rx.ft_field_support.prog_sample_field, nz(rx.ft_field_support.prog_sample_field)},
        {"hca_caps.flow_table_caps.receive.ft_field_support.metadata_reg_c_0",
         rx.ft_field_support.metadata_reg_c_0, nz(rx.ft_field_support.metadata_reg_c_0)},
        {"hca_caps.flow_table_caps.receive.ft_field_support.metadata_reg_c_1",
         rx.ft_field_support.metadata_reg_c_1, nz(rx.ft_field_support.metadata_reg_c_1)},
        {"hca_caps.flow_table_caps.receive.modify_flow_action_caps.set_fields_support.outer_udp_"
         "dport",
         modify.set_fields_support.outer_udp_dport, nz(modify.set_fields_support.outer_udp_dport)},
        {"hca_caps.flow_table_caps.receive.modify_flow_action_caps.set_fields_support.metadata_"
         "reg_c_0",
         modify.set_fields_support.metadata_reg_c_0,
         nz(modify.set_fields_support.metadata_reg_c_0)},
        {"hca_caps.flow_table_caps.receive.modify_flow_action_caps.set_fields_support.metadata_"
         "reg_c_1",
         modify.set_fields_support.metadata_reg_c_1,
         nz(modify.set_fields_support.metadata_reg_c_1)},
        {"hca_caps.flow_table_caps.receive.modify_flow_action_caps.copy_fields_support.outer_udp_"
         "dport",
         modify.copy_fields_support.outer_udp_dport,
         nz(modify.copy_fields_support.outer_udp_dport)},
        {"hca_caps.flow_table_caps.receive.modify_flow_action_caps.copy_fields_support.metadata_"
         "reg_c_0",
         modify.copy_fields_support.metadata_reg_c_0,
         nz(modify.copy_fields_support.metadata_reg_c_0)},
        {"hca_caps.flow_table_caps.receive.modify_flow_action_caps.copy_fields_support.metadata_"
         "reg_c_1",
         modify.copy_fields_support.metadata_reg_c_1,
         nz(modify.copy_fields_support.metadata_reg_c_1)},
    };
    // Pins the table length, so adding or removing a test also means updating this count; the
    // logged failure index is a position in this array.
    static_assert(std::size(tests) == 27);

    // Every field goes into the report, including those after a failure, so the log shows the
    // whole record and not only the first miss.
    std::string report;
    // Stays -1 when every test passes. If only the header length mode test fails, index 3 is
    // logged.
    int first_failure = -1;
    for (size_t i = 0; i < std::size(tests); ++i) {
        report += fmt::format("\n{}: {}", tests[i].label, tests[i].value);
        if (!tests[i].passes && first_failure < 0)
            first_failure = static_cast<int>(i);
    }
    // The capability bit is set only on the branch where no test failed.
    if (first_failure >= 0)
        KLOG_DEBUG("RTP dynamic header data split is not supported for this device, failed "
                   "capability index: {}",
                   first_failure);
    else
        caps->supported_caps |= KVOX_DEV_CAP_RTP_DYNAMIC_HDS;
    KLOG_DEBUG("Device capabilities for KVOX_DEV_CAP_RTP_DYNAMIC_HDS:\n{}", report);
}

} // namespace

// query_supported_capabilities runs these in this order. Each checker tests and sets only its own
// bit, so the order does not change the result.
const std::vector<caps_checker> g_caps_checkers = {
    is_rtc_clock_supported,
    is_stream_ecpri_symbol_prb_placement_order_supported,
    is_stream_rtp_seqn_placement_order_supported,
    is_stream_rtp_ext_seqn_placement_order_supported,
    is_rtp_dynamic_hds_supported,
};

} // namespace kestavox
