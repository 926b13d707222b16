/*
 * Keeps the process-wide failure table and live-object counters behind the test API. Failures are
 * armed per operation and consumed by Faults::take_slow; creation and destruction of adapter
 * objects adjust per-kind atomic counts that the report functions read. Key-id queries pass
 * through reported_key_id, which can repeat the previous id once on request.
 */
#include "platform/adapter/faults.h"

#include <sstream>

namespace kestavox::swa {

namespace {
// One counter per ObjectKind, indexed by its value; relaxed adds suffice because only the totals
// are read.
std::array<std::atomic<long>, static_cast<size_t>(ObjectKind::count_)> s_live{};
std::atomic<long> s_released_while_used{0};
std::atomic<bool> s_repeat_key_id{false};
std::atomic<uint32_t> s_last_key_id{0};

const char* kind_name(ObjectKind kind) {
    // The static_assert below keeps this table the same length as ObjectKind; a kind added without
    // a name fails to compile.
    static const char* const names[] = {
        "mkey",       "rq",           "tir",         "flow_rule",         "flow_table",
        "flow_group", "flow_rule_ex", "flow_action", "parser_graph_node", "comp_channel",
        "cq",         "device_list",  "qsa_socket",  "qsa_ring"};
    static_assert(sizeof(names) / sizeof(names[0]) == static_cast<size_t>(ObjectKind::count_));
    return names[static_cast<size_t>(kind)];
}
} // namespace

Faults& Faults::instance() {
    static Faults s_faults;
    return s_faults;
}

void Faults::arm(Fault op, int status, int times, int skip) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A negative skip is stored as 0. Re-arming replaces the whole entry, so a half-spent earlier
    // failure is forgotten.
    m_entries[static_cast<size_t>(op)] = Entry{status, times, skip < 0 ? 0 : skip};
    m_any.store(true, std::memory_order_relaxed);
}

void Faults::clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.fill(Entry{});
    m_any.store(false, std::memory_order_relaxed);
}

// For arm(op, 0, 2, 1): the first call goes on, the next two fail with qfab::STATUS_FAILED, and
// later calls go on. Negative times never counts down, so it fails on every call after the skips.
int Faults::take_slow(Fault op) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry& e = m_entries[static_cast<size_t>(op)];
    if (e.times == 0)
        return 0;
    if (e.skip > 0) {
        --e.skip;
        return 0;
    }
    if (e.times > 0)
        --e.times;
    return e.status == 0 ? qfab::STATUS_FAILED : e.status;
}

void live_add(ObjectKind kind, long delta) {
    s_live[static_cast<size_t>(kind)].fetch_add(delta, std::memory_order_relaxed);
}

void repeat_next_key_id() {
    s_repeat_key_id.store(true);
}

uint32_t reported_key_id(uint32_t actual) {
    // The repeated id is returned without being stored, so the last real id stays the one to
    // repeat.
    if (s_repeat_key_id.exchange(false))
        return s_last_key_id.load();
    s_last_key_id.store(actual);
    return actual;
}

void note_key_released_while_used() {
    s_released_while_used.fetch_add(1);
}

void fail(Fault op, int status, int times, int skip) {
    Faults::instance().arm(op, status, times, skip);
}
void clear_faults() {
    Faults::instance().clear();
}

long live_count(ObjectKind kind) {
    return s_live[static_cast<size_t>(kind)].load();
}

long live_total() {
    long total = 0;
    for (const auto& count : s_live)
        total += count.load();
    return total;
}

std::string live_report() {
    std::ostringstream out;
    for (size_t i = 0; i < s_live.size(); ++i) {
        long n = s_live[i].load();
        // Only kinds with a nonzero count appear, each as name=count followed by a space.
        if (n != 0)
            out << kind_name(static_cast<ObjectKind>(i)) << "=" << n << " ";
    }
    return out.str();
}

long keys_released_while_used() {
    return s_released_while_used.load();
}

} // namespace kestavox::swa
