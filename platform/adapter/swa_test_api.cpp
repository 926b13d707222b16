/*
 * Implements the test hooks by going through the platform singleton to each adapter's model.
 * Adapter listings come from the platform's models. The clock, capability and steering knobs pass
 * straight to the model behind an adapter's facade. The two socket-library knobs are process-wide
 * atomics, so a test may set them from any thread and readers see the latest store.
 */
#include "platform/adapter/swa_test_api.h"

#include <atomic>

#include "platform/adapter/engine.h"
#include "platform/adapter/faults.h"
#include "platform/adapter/platform.h"

namespace kestavox::swa {

namespace {
std::atomic<size_t> s_null_entries{0};
std::atomic<bool> s_extra_api_missing{false};
} // namespace

std::vector<qfab::adapter*> adapters() {
    std::vector<qfab::adapter*> out;
    for (const auto& m : Platform::get().models())
        out.push_back(&m->facade());
    return out;
}

qfab::adapter* adapter_by_name(const std::string& name) {
    AdapterModel* m = Platform::get().find_by_name(name);
    // Null when no model has that name.
    return m ? &m->facade() : nullptr;
}

std::vector<std::string> refused_interfaces() {
    return Platform::get().refused();
}

bool reset_platform() {
    return Platform::reset();
}

void set_listing_null_entries(size_t n) {
    s_null_entries.store(n);
}
size_t listing_null_entries() {
    return s_null_entries.load();
}
void set_extra_api_missing(bool missing) {
    s_extra_api_missing.store(missing);
}
bool extra_api_missing() {
    return s_extra_api_missing.load();
}

void set_clock_drift_ppm(qfab::adapter& a, double ppm) {
    a.model().clock().set_drift_ppm(ppm);
}
void step_clock(qfab::adapter& a, int64_t ns) {
    a.model().clock().step(ns);
}
void set_clock_frequency_khz(qfab::adapter& a, uint32_t khz) {
    a.model().clock().set_frequency_khz(khz);
}
void fail_clock_reads(qfab::adapter& a, int times) {
    a.model().clock().fail_reads(times);
}

void set_caps_valid(qfab::adapter& a, bool valid) {
    a.model().set_caps_valid(valid);
}
bool set_cap(qfab::adapter& a, const std::string& field, uint64_t value) {
    return a.model().set_cap(field, value);
}
void set_pci_ids(qfab::adapter& a, uint32_t vendor_id, uint32_t device_id) {
    a.model().set_pci_ids(vendor_id, device_id);
}
void set_root_table_level(qfab::adapter& a, uint8_t level) {
    // The object pause() returns is kept alive across the write, so the level changes while the
    // engine is paused.
    auto pause = a.model().engine().pause();
    a.model().root_table->m_attr.level = level;
}

} // namespace kestavox::swa
