// Steering tables, groups, rules and flow actions of the control-plane interface.
#include <algorithm>

#include "platform/adapter/adapter_model.h"
#include "platform/adapter/engine.h"
#include "platform/adapter/faults.h"
#include "platform/qfab/qfab.h"

using kestavox::swa::Fault;
using kestavox::swa::fault;
using kestavox::swa::live_add;
using kestavox::swa::ObjectKind;

namespace qfab {

// ---------------------------------------------------------------------------------------------
// tables

flow_table::flow_table(adapter& owner, uint32_t id, const flow_table_attr& attr, bool root)
    : m_adapter(owner), m_id(id), m_attr(attr), m_root(root) {
    // The root table belongs to the adapter itself and is not counted as a leak.
    if (!m_root)
        live_add(ObjectKind::flow_table, 1);
}

// Clearing m_groups first drops the table's hold on each group, so a group no other shared pointer
// keeps is destroyed, with its rules, before the table's own live count is lowered.
flow_table::~flow_table() {
    m_groups.clear();
    if (!m_root)
        live_add(ObjectKind::flow_table, -1);
}

// Only the receive type has a root table. Any other type, or a nonzero fault at this point, yields
// an empty pointer rather than a status. Every caller gets the same root object, shared with the
// model.
std::shared_ptr<flow_table> adapter::get_root_table(flow_table_type type) {
    if (fault(Fault::get_root_table) || type != FLOW_TABLE_TYPE_NIC_RX)
        return {};
    return m_model.root_table;
}

// The checks run in a fixed order: fault, then capability, then attributes. An adapter without
// flow-table support answers NOT_SUPPORTED even when the attributes are also bad. log_size is
// capped at 24, so a table spans at most 16,777,216 indices. miss_action accepts only 0 or 1.
status adapter::create_flow_table(const flow_table_attr& attr, std::shared_ptr<flow_table>& out) {
    if (int st = fault(Fault::create_flow_table))
        return st;
    adapter_hca_capabilities caps = m_model.caps();
    if (!caps.flow_table_caps.receive.is_flow_table_supported)
        return STATUS_NOT_SUPPORTED;
    if (attr.type != FLOW_TABLE_TYPE_NIC_RX || attr.log_size > 24 || attr.miss_action > 1)
        return STATUS_INVALID_PARAM;
    // A table made here is never root, so it counts as a live object. It must go through create
    // before it accepts groups.
    out = std::shared_ptr<flow_table>(new flow_table(*this, m_model.next_object_id(), attr, false));
    return STATUS_OK;
}

// Succeeds only once; a second call leaves the table as it is and reports BAD_STATE.
status flow_table::create() {
    if (int st = fault(Fault::flow_table_create))
        return st;
    if (m_created)
        return STATUS_BAD_STATE;
    m_created = true;
    return STATUS_OK;
}

// Answers from the attributes stored at construction, whether or not create has been called.
status flow_table::get_level(uint8_t& level) const {
    if (int st = fault(Fault::flow_table_get_level))
        return st;
    level = m_attr.level;
    return STATUS_OK;
}

status flow_table::add_flow_group(const flow_group_attr& attr, std::weak_ptr<flow_group>& out) {
    if (int st = fault(Fault::flow_table_add_group))
        return st;
    if (!m_created)
        return STATUS_BAD_STATE;
    if (attr.start_index > attr.end_index)
        return STATUS_INVALID_PARAM;
    // The shared root table serves several users whose index ranges overlap; other tables keep
    // their groups inside the table and apart.
    if (!m_root) {
        // The shift is done in 64 bits so 1 << 24 stays exact. With log_size 4 the valid indices
        // are 0 to 15, and an end_index of 16 gives OUT_OF_RANGE.
        uint64_t size = uint64_t{1} << m_attr.log_size;
        if (attr.end_index >= size)
            return STATUS_OUT_OF_RANGE;
        // Two closed ranges overlap when each starts no later than the other ends. Against a group
        // [0,7], a request for [4,9] is refused, while [8,15] passes since 8 > 7.
        for (const auto& g : m_groups)
            if (attr.start_index <= g->m_attr.end_index && g->m_attr.start_index <= attr.end_index)
                return STATUS_INVALID_PARAM;
    }
    // The group takes its id from the model's counter and keeps references to the adapter and to
    // this table.
    auto group = std::shared_ptr<flow_group>(
        new flow_group(m_adapter, *this, m_adapter.model().next_object_id(), attr));
    // The pause object lives until the function returns, so the push_back and the hand-out of out
    // both happen while it is held. The table's vector holds the owning pointer; the caller gets
    // only a weak one.
    auto pause = m_adapter.model().engine().pause();
    m_groups.push_back(group);
    out = group;
    return STATUS_OK;
}

// The lookup runs even when the weak pointer has expired and g is null, but the null test makes
// that case NOT_FOUND as well. Erasing drops the table's reference, which destroys the group
// unless a copy taken through groups() still holds it.
status flow_table::remove_flow_group(std::weak_ptr<flow_group> group) {
    auto g = group.lock();
    auto pause = m_adapter.model().engine().pause();
    auto it = std::find(m_groups.begin(), m_groups.end(), g);
    if (!g || it == m_groups.end())
        return STATUS_NOT_FOUND;
    m_groups.erase(it);
    return STATUS_OK;
}

// Returns a copy of the vector, so callers share ownership of each group and their list is
// unaffected by later adds or removes.
std::vector<std::shared_ptr<flow_group>> flow_table::groups() const {
    return m_groups;
}

// ---------------------------------------------------------------------------------------------
// groups and rules

flow_group::flow_group(adapter& owner, flow_table& table, uint32_t id, const flow_group_attr& attr)
    : m_adapter(owner), m_table(table), m_id(id), m_attr(attr) {
    // Groups of every table, root included, are counted as live objects.
    live_add(ObjectKind::flow_group, 1);
}

// As in the table, the rules are released before the group's count is lowered.
flow_group::~flow_group() {
    m_rules.clear();
    live_add(ObjectKind::flow_group, -1);
}

// Same once-only rule as flow_table::create; add_flow_rule refuses with BAD_STATE until this has
// succeeded.
status flow_group::create() {
    if (int st = fault(Fault::flow_group_create))
        return st;
    if (m_created)
        return STATUS_BAD_STATE;
    m_created = true;
    return STATUS_OK;
}

// On the root table any flow_index is accepted, because its groups may overlap. Elsewhere the
// index must lie in the group's closed range: a group [8,15] takes 8 and 15 but not 16. A single
// null action rejects the whole rule before any id is drawn.
status flow_group::add_flow_rule(const flow_rule_attr_ex& attr, std::weak_ptr<flow_rule_ex>& out) {
    if (int st = fault(Fault::flow_group_add_rule))
        return st;
    if (!m_created)
        return STATUS_BAD_STATE;
    if (!m_table.is_root() &&
        (attr.flow_index < m_attr.start_index || attr.flow_index > m_attr.end_index))
        return STATUS_OUT_OF_RANGE;
    for (const auto& action : attr.actions)
        if (!action)
            return STATUS_INVALID_PARAM;
    auto rule = std::shared_ptr<flow_rule_ex>(
        new flow_rule_ex(m_adapter, m_adapter.model().next_object_id(), attr));
    // As in add_flow_group, the pause is held across the push_back. The group's vector alone owns
    // the rule here, since the caller receives a weak pointer.
    auto pause = m_adapter.model().engine().pause();
    m_rules.push_back(rule);
    out = rule;
    return STATUS_OK;
}

// This method consults fault first, unlike remove_flow_group. An expired weak pointer, or a rule
// that belongs to another group, gives NOT_FOUND.
status flow_group::remove_flow_rule(std::weak_ptr<flow_rule_ex> rule) {
    if (int st = fault(Fault::flow_group_remove_rule))
        return st;
    auto r = rule.lock();
    auto pause = m_adapter.model().engine().pause();
    auto it = std::find(m_rules.begin(), m_rules.end(), r);
    if (!r || it == m_rules.end())
        return STATUS_NOT_FOUND;
    m_rules.erase(it);
    return STATUS_OK;
}

// A copy, as with flow_table::groups.
std::vector<std::shared_ptr<flow_rule_ex>> flow_group::rules() const {
    return m_rules;
}

// The rule keeps its own copy of the attributes given to add_flow_rule.
flow_rule_ex::flow_rule_ex(adapter& owner, uint32_t id, const flow_rule_attr_ex& attr)
    : m_adapter(owner), m_id(id), m_attr(attr) {
    live_add(ObjectKind::flow_rule_ex, 1);
}

flow_rule_ex::~flow_rule_ex() {
    live_add(ObjectKind::flow_rule_ex, -1);
}

// add_flow_rule does not call this, so a rule sits in its group uncreated until the caller creates
// it; a second call gives BAD_STATE.
status flow_rule_ex::create() {
    if (int st = fault(Fault::flow_rule_ex_create))
        return st;
    if (m_created)
        return STATUS_BAD_STATE;
    m_created = true;
    return STATUS_OK;
}

// ---------------------------------------------------------------------------------------------
// actions

flow_action::flow_action(flow_action_type type) : m_type(type) {
    // Every action, whatever its type, counts as one live flow_action until its destructor runs.
    live_add(ObjectKind::flow_action, 1);
}

flow_action::~flow_action() {
    live_add(ObjectKind::flow_action, -1);
}

// Builds one forward action over all destinations, in the order given. An empty list or any null
// entry returns an empty pointer, and the partly built action is then freed. A destination for
// which is_table is true is kept as a weak table pointer; any other is taken as a TIR, whose
// number is read at once through get_id.
std::shared_ptr<flow_action>
flow_action_generator::create_fwd(const std::vector<forwardable_obj*>& dests) {
    if (fault(Fault::action_fwd) || dests.empty())
        return {};
    auto action = std::shared_ptr<flow_action>(new flow_action(FLOW_ACTION_FWD));
    for (forwardable_obj* d : dests) {
        if (!d)
            return {};
        fwd_destination dest{};
        if (d->is_table()) {
            // The static_cast relies on is_table being true only for flow_table objects.
            auto* table = static_cast<flow_table*>(d);
            dest.table = table->weak_from_this();
            dest.is_table = true;
            if (dest.table.expired())
                return {}; // tables are only handed out by shared pointer
        } else {
            auto* t = static_cast<tir*>(d);
            if (t->get_id(dest.tirn) != STATUS_OK)
                return {};
        }
        action->m_dests.push_back(dest);
    }
    return action;
}

// The tag value itself is not checked; only the fault hook and the capability bit can refuse it.
std::shared_ptr<flow_action> flow_action_generator::create_tag(uint32_t tag) {
    if (fault(Fault::action_tag) ||
        !m_adapter.get_hca_caps().flow_table_caps.receive.is_flow_action_tag_supported)
        return {};
    auto action = std::shared_ptr<flow_action>(new flow_action(FLOW_ACTION_TAG));
    action->m_tag = tag;
    return action;
}

std::shared_ptr<flow_action>
flow_action_generator::create_modify(const flow_action_modify_attr& attr) {
    // One SET on the ethertype with offset 0 and length 16 passes. The same entry with length 32
    // fails the length test, and a COPY into an unknown destination field fails too. An operation
    // other than SET or COPY rejects the whole list.
    if (fault(Fault::action_modify) || attr.actions.empty() ||
        !m_adapter.get_hca_caps().flow_table_caps.receive.is_flow_action_modify_supported)
        return {};
    auto known = [](uint32_t field) {
        return field == MODIFY_FIELD_OUT_ETHERTYPE || field == MODIFY_FIELD_OUT_UDP_DPORT ||
               field == MODIFY_FIELD_METADATA_REG_C_0 || field == MODIFY_FIELD_METADATA_REG_C_1;
    };
    for (const flow_action_modify_type_attr& m : attr.actions) {
        if (!known(m.field) || m.offset > 31 || m.length > 31)
            return {};
        if (m.action_type == MODIFY_OP_COPY) {
            if (!known(m.dst_field) || m.dst_offset > 31)
                return {};
        } else if (m.action_type != MODIFY_OP_SET) {
            return {};
        }
    }
    // The accepted attributes, including the whole list of modifications, are copied into the
    // action.
    auto action = std::shared_ptr<flow_action>(new flow_action(FLOW_ACTION_MODIFY));
    action->m_modify = attr;
    return action;
}

std::shared_ptr<flow_action>
flow_action_generator::create_reformat(const flow_action_reformat_attr& attr) {
    if (fault(Fault::action_reformat))
        return {};
    // The capabilities are copied into a local before rc binds to them, so the reference stays
    // valid for the rest of this function.
    adapter_hca_capabilities caps = m_adapter.get_hca_caps();
    const reformat_flow_action_caps_t& rc = caps.flow_table_caps.reformat_flow_action_caps;
    // Only header insertion, anchored at the packet start or the UDP start, is accepted. The size
    // must be 1 to 0x3ff (1023) bytes and must not exceed the adapter's insert buffer: with a
    // limit of 128, a 129-byte header is refused. The offset may not exceed the adapter's maximum,
    // and data must be non-null.
    if (!caps.flow_table_caps.receive.is_flow_action_reformat_supported ||
        attr.reformat_type != REFORMAT_TYPE_INSERT_HDR ||
        (attr.anchor != REFORMAT_ANCHOR_PACKET_START && attr.anchor != REFORMAT_ANCHOR_UDP_START) ||
        attr.size == 0 || attr.size > 0x3ff || attr.size > rc.max_size_reformat_insert_buff ||
        attr.offset > rc.max_reformat_insert_offset || !attr.data)
        return {};
    auto action = std::shared_ptr<flow_action>(new flow_action(FLOW_ACTION_REFORMAT));
    action->m_reformat = attr;
    // The caller's bytes are copied into the action and data is pointed at that copy, so the
    // caller may free its buffer once this returns.
    const auto* bytes = static_cast<const uint8_t*>(attr.data);
    action->m_data.assign(bytes, bytes + attr.size);
    action->m_reformat.data = action->m_data.data();
    return action;
}

std::shared_ptr<flow_action> flow_action_generator::create_reparse() {
    if (fault(Fault::action_reparse) ||
        !m_adapter.get_hca_caps().flow_table_caps.receive.is_flow_action_reparse_supported)
        return {};
    return std::shared_ptr<flow_action>(new flow_action(FLOW_ACTION_REPARSE));
}

// ---------------------------------------------------------------------------------------------
// parse graph

parser_graph_node::parser_graph_node(adapter& owner, uint32_t id,
                                     const parser_graph_node_attr& attr,
                                     std::vector<uint32_t> sample_ids)
    : m_adapter(owner), m_id(id), m_attr(attr), m_sample_ids(std::move(sample_ids)) {
    // The sample ids come from create_parser_graph_node, one for each enabled sample.
    live_add(ObjectKind::parser_graph_node, 1);
}

// Repeats destroy's removal from the registry and its engine sync, so deleting a node that was
// never destroyed also takes it out of the graph.
parser_graph_node::~parser_graph_node() {
    m_adapter.model().parser_nodes.erase(m_id);
    m_adapter.model().engine().sync();
    live_add(ObjectKind::parser_graph_node, -1);
}

// Copies the stored sample ids into m_queried_ids; after destroy it fails with BAD_STATE.
status parser_graph_node::query() {
    if (int st = fault(Fault::parser_node_query))
        return st;
    if (m_destroyed)
        return STATUS_BAD_STATE;
    m_queried_ids = m_sample_ids;
    return STATUS_OK;
}

// Works before and after destroy alike.
status parser_graph_node::get_id(uint32_t& id) const {
    if (int st = fault(Fault::parser_node_get_id))
        return st;
    id = m_id;
    return STATUS_OK;
}

// Returns BUSY while any registered node has a parser-node arc from this id. If node B follows
// node A, destroying A gives BUSY until B has been destroyed.
status parser_graph_node::destroy() {
    if (int st = fault(Fault::parser_node_destroy))
        return st;
    if (m_destroyed)
        return STATUS_BAD_STATE;
    // A node that another live node follows is still part of the parse graph: the adapter
    // refuses to take it out from under its child. (Every node the registry holds is live.)
    kestavox::swa::AdapterModel& model = m_adapter.model();
    const bool followed = model.parser_nodes.any_of([this](const parser_graph_node& n) {
        return std::any_of(n.m_attr.in_arcs.begin(), n.m_attr.in_arcs.end(),
                           [this](const parse_graph_arc_attr& arc) {
                               return arc.arc_kind == PARSE_GRAPH_ARC_PARSER_NODE &&
                                      arc.source_node == m_id;
                           });
    });
    if (followed)
        return STATUS_BUSY;
    // The node is erased before the sync, so a pass that starts afterwards cannot find it; it is
    // marked destroyed only after both steps.
    model.parser_nodes.erase(m_id);
    // A pass that found the node may still be sampling its header.
    model.engine().sync();
    m_destroyed = true;
    return STATUS_OK;
}

// At least one in-arc is required, and the arc and sample counts must stay within the adapter's
// limits. header_length_mode must be 0 or 1. In mode 0 the base value must lie between 1 and the
// adapter's maximum; mode 1 leaves the base value unchecked.
status adapter::create_parser_graph_node(const parser_graph_node_attr& attr,
                                         parser_graph_node*& out) {
    if (int st = fault(Fault::create_parser_graph_node))
        return st;
    adapter_hca_capabilities caps = m_model.caps();
    if (!caps.general_object_types_parse_graph_node)
        return STATUS_NOT_SUPPORTED;
    if (attr.in_arcs.empty() || attr.in_arcs.size() > caps.max_num_parse_graph_arc_in ||
        attr.samples.size() > caps.max_num_parse_graph_flow_match_sample ||
        attr.header_length_mode > 1 ||
        (attr.header_length_mode == 0 &&
         (attr.header_length_base_value == 0 ||
          attr.header_length_base_value > caps.max_parse_graph_header_length_base_value)))
        return STATUS_INVALID_PARAM;
    // Each arc must be one of the three known kinds. A parser-node arc must name a node already in
    // the registry, so a graph has to be built parents first.
    for (const parse_graph_arc_attr& arc : attr.in_arcs) {
        bool known = arc.arc_kind == PARSE_GRAPH_ARC_ETHERTYPE ||
                     arc.arc_kind == PARSE_GRAPH_ARC_UDP_DPORT ||
                     arc.arc_kind == PARSE_GRAPH_ARC_PARSER_NODE;
        if (!known)
            return STATUS_INVALID_PARAM;
        // A node follows another node only by that node's id, never by a caller's own key.
        if (arc.arc_kind == PARSE_GRAPH_ARC_PARSER_NODE &&
            !m_model.parser_nodes.find(arc.source_node))
            return STATUS_NOT_FOUND;
    }
    std::vector<uint32_t> ids;
    // Disabled samples get no id and no check. With mode 0 and a base value of 8, an enabled
    // sample at offset 4 fits (4 + 4 = 8), while offset 5 gives 9 and OUT_OF_RANGE. The sum is
    // taken in 64 bits, so a large offset cannot wrap.
    for (const parse_graph_flow_match_sample_attr& s : attr.samples) {
        if (!s.enabled)
            continue;
        if (attr.header_length_mode == 0 &&
            uint64_t{s.header_offset} + 4 > attr.header_length_base_value)
            return STATUS_OUT_OF_RANGE;
        ids.push_back(m_model.next_object_id());
    }
    // The id is reserved with a null entry first, because the node's constructor needs it. Once
    // the node exists, set fills the entry.
    uint32_t id = m_model.parser_nodes.insert(nullptr, m_model.number_prefix());
    auto* node = new parser_graph_node(*this, id, attr, std::move(ids));
    m_model.parser_nodes.set(id, node);
    // The caller receives a raw pointer; deleting the node takes it out of the registry through
    // the destructor.
    out = node;
    return STATUS_OK;
}

} // namespace qfab
