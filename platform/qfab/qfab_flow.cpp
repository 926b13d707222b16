// TIRs and regular flow rules of the control-plane interface.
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

forwardable_obj::~forwardable_obj() = default;

// ---------------------------------------------------------------------------------------------
// TIR

tir::tir(adapter& owner, uint32_t tirn, const tir_attr& attr)
    : m_adapter(owner), m_tirn(tirn), m_attr(attr) {
    live_add(ObjectKind::tir, 1);
}

tir::~tir() {
    m_adapter.model().tirs.erase(m_tirn);
    m_adapter.model().engine().sync();
    live_add(ObjectKind::tir, -1);
}

status tir::get_id(uint32_t& tirn) const {
    if (int st = fault(Fault::tir_get_id))
        return st;
    tirn = m_tirn;
    return STATUS_OK;
}

status adapter::create_tir(const tir_attr& attr, tir*& out) {
    if (int st = fault(Fault::create_tir))
        return st;
    if ((attr.transport_domain & 0xffffff) != (m_model.transport_domain() & 0xffffff))
        return STATUS_INVALID_PARAM;
    if (!m_model.rqs.find(attr.inline_rqn & 0xffffff))
        return STATUS_NOT_FOUND;
    uint32_t tirn = m_model.tirs.insert(nullptr, m_model.number_prefix());
    auto* t = new tir(*this, tirn, attr);
    m_model.tirs.set(tirn, t);
    out = t;
    return STATUS_OK;
}

// ---------------------------------------------------------------------------------------------
// regular flow rule

flow_rule::flow_rule(adapter& owner, uint16_t priority, const match_params& mask)
    : m_adapter(owner), m_priority(priority), m_mask(mask) {
    live_add(ObjectKind::flow_rule, 1);
}

flow_rule::~flow_rule() {
    if (m_applied) {
        m_adapter.model().flow_rules.erase(m_registry_id);
        m_adapter.model().engine().sync();
    }
    live_add(ObjectKind::flow_rule, -1);
}

status adapter::create_flow_rule(uint16_t priority, const match_params& mask, flow_rule*& out) {
    if (int st = fault(Fault::create_flow_rule))
        return st;
    out = new flow_rule(*this, priority, mask);
    return STATUS_OK;
}

status flow_rule::set_match_value(const match_params& value) {
    if (int st = fault(Fault::flow_rule_set_match_value))
        return st;
    if (m_applied)
        return STATUS_BAD_STATE;
    m_value = value;
    m_value_set = true;
    return STATUS_OK;
}

status flow_rule::add_dest_tir(tir* dest) {
    if (int st = fault(Fault::flow_rule_add_dest_tir))
        return st;
    if (!dest || m_applied)
        return dest ? STATUS_BAD_STATE : STATUS_INVALID_PARAM;
    uint32_t tirn = 0;
    if (status st = dest->get_id(tirn))
        return st;
    if (std::find(m_tirs.begin(), m_tirs.end(), tirn) == m_tirs.end())
        m_tirs.push_back(tirn);
    return STATUS_OK;
}

status flow_rule::set_flow_id(uint32_t flow_id) {
    if (int st = fault(Fault::flow_rule_set_flow_id))
        return st;
    if (m_applied)
        return STATUS_BAD_STATE;
    m_flow_id = flow_id;
    return STATUS_OK;
}

status flow_rule::apply_settings() {
    if (int st = fault(Fault::flow_rule_apply))
        return st;
    if (m_applied)
        return STATUS_BAD_STATE;
    if (!m_value_set || m_tirs.empty())
        return STATUS_INVALID_PARAM;
    kestavox::swa::AdapterModel& model = m_adapter.model();
    for (uint32_t tirn : m_tirs)
        if (!model.tirs.find(tirn))
            return STATUS_NOT_FOUND;
    // The port counts what it drops of the frames to the rule's destination from now on, for
    // as long as it lives.
    kestavox::swa::Destination destination;
    if (kestavox::swa::rule_destination(*this, destination))
        model.engine().port_counters().add_destination(destination);
    // Applied before the engine can find it: a pass reads the flag of every rule it finds.
    m_applied = true;
    m_registry_id = model.flow_rules.insert(this, model.number_prefix());
    return STATUS_OK;
}

status flow_rule::revoke_settings() {
    if (int st = fault(Fault::flow_rule_revoke))
        return st;
    if (!m_applied)
        return STATUS_BAD_STATE;
    // A pass that found the rule before it left the registry may still be matching against
    // it: the rule changes (and may be deleted) only once that pass is over.
    m_adapter.model().flow_rules.erase(m_registry_id);
    m_adapter.model().engine().sync();
    m_applied = false;
    return STATUS_OK;
}

status flow_rule::get_num_tirs(size_t& count) const {
    if (int st = fault(Fault::flow_rule_get_num_tirs))
        return st;
    count = m_tirs.size();
    return STATUS_OK;
}

status flow_rule::get_tir(size_t index, tir*& out) const {
    if (int st = fault(Fault::flow_rule_get_tir))
        return st;
    if (index >= m_tirs.size())
        return STATUS_OUT_OF_RANGE;
    // The rule names its TIRs by number, so a TIR deleted meanwhile is reported, not returned.
    tir* t = m_adapter.model().tirs.find(m_tirs[index]);
    if (!t)
        return STATUS_NOT_FOUND;
    out = t;
    return STATUS_OK;
}

} // namespace qfab
