#pragma once

// Streams and a publisher for statistics tests: sessions that keep their records the way the
// transmit and receive streams do, and a publisher that walks a list of them.

#include <memory>
#include <unistd.h>
#include <vector>

#include "core/kestavox_envs.h"
#include "utils/stat/session_stat.h"
#include "utils/stat/timer_stat.h"

namespace kestavox::test {

inline stat_message stat_record(uint16_t type, uint16_t session_id) {
    stat_message m{};
    m.type = type;
    m.size = stat_record_size(type);
    m.session_id = session_id;
    m.process_id = static_cast<uint32_t>(getpid());
    return m;
}

class FakeStatSession : public StatSource {
public:
    // `rings` ring records of type `ring_type` (transmit: up to two, receive: one).
    FakeStatSession(uint16_t id, uint32_t rings, uint16_t ring_type)
        : ring(64 * 1024, static_cast<uint32_t>(getpid())), start(stat_record(1, id)),
          run(stat_record(3, id)), stop(stat_record(2, id)), ring_count(rings) {
        ring.set_session_id(id);
        ring_records[0] = stat_record(ring_type, id);
        ring_records[1] = stat_record(ring_type, id);
    }

    stat_session_records stat_records() override {
        return {&ring, &run, {&ring_records[0], &ring_records[1]}, ring_count, &stop};
    }

    session_stat ring;
    stat_message start, run, stop;
    stat_message ring_records[2];
    uint32_t ring_count;
};

class FakeStatPublisher : public timer_statistics {
public:
    explicit FakeStatPublisher(uint32_t pid = static_cast<uint32_t>(getpid()))
        : timer_statistics(k_stat_data_size, pid) {}

    std::vector<FakeStatSession*> sessions;

protected:
    void visit_sessions(const std::function<void(StatSource&)>& visit) override {
        for (FakeStatSession* s : sessions)
            visit(*s);
    }
};

// Publishing switched on with `publisher` as the library's statistics object for one test.
class StatEnabled {
public:
    explicit StatEnabled(uint32_t pid = static_cast<uint32_t>(getpid())) {
        auto p = std::make_unique<FakeStatPublisher>(pid);
        publisher = p.get();
        g_kestavox_lib.enable_stat = true;
        g_kestavox_lib.p_stat = std::move(p);
        session_stat::m_stat_config = 0;
    }
    ~StatEnabled() {
        g_kestavox_lib.p_stat.reset();
        g_kestavox_lib.enable_stat = false;
        session_stat::m_stat_config = 0;
    }
    StatEnabled(const StatEnabled&) = delete;
    StatEnabled& operator=(const StatEnabled&) = delete;

    FakeStatPublisher* publisher;
};

} // namespace kestavox::test
