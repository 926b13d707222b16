// Test API of the software adapter: failure injection, live-object counts and knobs that tests
// use to put the adapter into states a real adapter would only reach by accident.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/adapter/swa_api.h"
#include "platform/qfab/qfab.h"

namespace kestavox::swa {

// Operations that a test can make fail.
enum class Fault : int {
    adapter_open,
    query_eqn,
    create_ibv_pd,
    get_frequency,
    get_real_time,
    create_direct_mkey,
    create_reserved_mkey,
    create_pattern_mkey,
    create_ref_mkey,
    create_extern_mkey,
    mkey_get_id,
    mkey_get_address,
    create_striding_rq,
    create_ibq_rq,
    rq_modify_state,
    create_tir,
    tir_get_id,
    create_flow_rule,
    flow_rule_set_match_value,
    flow_rule_add_dest_tir,
    flow_rule_set_flow_id,
    flow_rule_apply,
    flow_rule_revoke,
    flow_rule_get_num_tirs,
    flow_rule_get_tir,
    get_root_table,
    create_flow_table,
    flow_table_create,
    flow_table_get_level,
    flow_table_add_group,
    flow_group_create,
    flow_group_add_rule,
    flow_group_remove_rule,
    flow_rule_ex_create,
    action_fwd,
    action_tag,
    action_modify,
    action_reformat,
    action_reparse,
    create_parser_graph_node,
    parser_node_query,
    parser_node_get_id,
    parser_node_destroy,
    verbs_get_device_list,
    verbs_query_device,
    verbs_query_device_ex,
    verbs_query_rt_values,
    verbs_create_comp_channel,
    verbs_create_cq,
    verbs_create_cq_ex,
    verbs_modify_cq,
    verbs_destroy_cq,
    krx5dv_init_obj,
    krx5dv_get_clock_info,
    qsa_socket_ring,
    qsa_add_ring_profile,
    qsa_resolved_header,
    qsa_hw_descriptors,
    qsa_modify_ring,
    qsa_list_adapters,
    count_
};

// The next `times` calls of `op` fail with `status` (negative control-plane status; verbs and
// socket entries turn it into their own failure form). times < 0: every call fails. `skip`: that
// many calls succeed first.
KSWA_API void fail(Fault op, int status = qfab::STATUS_FAILED, int times = 1, int skip = 0);
KSWA_API void clear_faults();

// Kinds of objects whose live instances are counted, for leak tests.
enum class ObjectKind : int {
    mkey,
    rq,
    tir,
    flow_rule,
    flow_table,
    flow_group,
    flow_rule_ex,
    flow_action,
    parser_graph_node,
    comp_channel,
    cq,
    device_list,
    qsa_socket,
    qsa_ring,
    count_
};

KSWA_API long live_count(ObjectKind kind);
// Sum over every kind.
KSWA_API long live_total();
KSWA_API std::string live_report();

// The next key-id query on any adapter answers with the id the query before it gave, as an
// adapter that hands a live key value out twice would.
KSWA_API void repeat_next_key_id();

// Keys released while a live pattern key still referred to them.
KSWA_API long keys_released_while_used();

// The adapters the software adapter serves, in served-interface order.
KSWA_API std::vector<qfab::adapter*> adapters();
KSWA_API qfab::adapter* adapter_by_name(const std::string& name);
// Interfaces that were asked for but refused, with the reason.
KSWA_API std::vector<std::string> refused_interfaces();

// Rebuilds the software adapter from the environment (settings are read again). Refused (false)
// while any counted object is alive.
KSWA_API bool reset_platform();

// Socket-library knobs: the adapter listing reports `n` extra null entries; the extra interface
// is withheld.
KSWA_API void set_listing_null_entries(size_t n);
KSWA_API void set_extra_api_missing(bool missing);

// Clock knobs of one adapter.
KSWA_API void set_clock_drift_ppm(qfab::adapter& a, double ppm);
KSWA_API void step_clock(qfab::adapter& a, int64_t ns);
KSWA_API void set_clock_frequency_khz(qfab::adapter& a, uint32_t khz);
// The next `times` real-time reads fail (times < 0: all of them).
KSWA_API void fail_clock_reads(qfab::adapter& a, int times);

// Capability knobs of one adapter.
KSWA_API void set_caps_valid(qfab::adapter& a, bool valid);
KSWA_API bool set_cap(qfab::adapter& a, const std::string& field, uint64_t value);
KSWA_API void set_pci_ids(qfab::adapter& a, uint32_t vendor_id, uint32_t device_id);

// Steering knobs: the level the receive root table reports (0 by default).
KSWA_API void set_root_table_level(qfab::adapter& a, uint8_t level);

} // namespace kestavox::swa
