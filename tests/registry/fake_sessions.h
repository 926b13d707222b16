/*
 * Test doubles for the session registry. FakeSetup says how a fake session should behave.
 * fake_factory returns a SessionFactory whose three creators first throw if the setup asks them
 * to, then build a FakeTx or FakeRx from the setup. The factory holds the setup by reference, so
 * the setup must outlive the factory, and a change to it affects every later creation. MapSize
 * sets or unsets the registry's map-size variable for as long as it lives.
 */
#pragma once

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>

#include "core/kestavox_exceptions.h"
#include "core/session_collection.h"

namespace kestavox::test {

// What a fake session should be; handed to the registry in place of the stream parameters.
struct FakeSetup {
    kvox_status_t status = KVOX_OK;
    double period = 0;
    bool busy = false;
    kvox_status_t busy_throws = KVOX_OK; // non-zero: is_busy throws HwException with it
    int throws = 0;                      // 1: std::bad_alloc, 2: std::invalid_argument
};

class FakeTx : public SessionTX {
public:
    // Each FakeTx keeps its own copy of the setup, so changing the shared setup afterwards leaves
    // existing sessions as they were; set_busy changes only this copy.
    FakeTx(const FakeSetup& setup, int slot) : SessionTX(slot), m_setup(setup) {
        m_init_status = setup.status;
        m_frame_period = setup.period;
    }
    bool is_busy() override {
        if (m_setup.busy_throws != KVOX_OK)
            throw HwException("poll failed", m_setup.busy_throws);
        return m_setup.busy;
    }
    // Both kinds of doorbell add to one atomic counter, which the timer threads and the test can
    // read safely.
    void do_db() override { doorbells.fetch_add(1); }
    void do_db_until(uint64_t) override { doorbells.fetch_add(1); }
    void set_busy(bool busy) { m_setup.busy = busy; }

    std::atomic<int> doorbells{0};

private:
    FakeSetup m_setup;
};

class FakeRx : public SessionRX {
public:
    FakeRx(const FakeSetup& setup, int id) : SessionRX(id) { m_init_status = setup.status; }
};

inline void throw_if_asked(const FakeSetup& setup) {
    if (setup.throws == 1)
        throw std::bad_alloc();
    if (setup.throws == 2)
        throw std::invalid_argument("bad mix");
}

// Builds fakes as `setup` says at the moment each one is created.
inline SessionFactory fake_factory(const FakeSetup& setup) {
    SessionFactory f;
    f.tx_media = [&setup](kvox_out_stream_params*, int slot) -> std::shared_ptr<SessionTX> {
        throw_if_asked(setup);
        return std::make_shared<FakeTx>(setup, slot);
    };
    f.tx_generic = [&setup](kvox_out_gen_stream_params*, int slot) -> std::shared_ptr<SessionTX> {
        throw_if_asked(setup);
        return std::make_shared<FakeTx>(setup, slot);
    };
    f.rx = [&setup](kvox_in_stream_type_t, sockaddr_in&, kvox_in_buffer_attr&,
                    kvox_in_timestamp_format_t, kvox_in_flags_t,
                    int id) -> std::shared_ptr<SessionRX> {
        throw_if_asked(setup);
        return std::make_shared<FakeRx>(setup, id);
    };
    return f;
}

// Sets KESTAVOX_SESSION_MAP_SIZE for the registries built while it lives.
class MapSize {
public:
    // A null value unsets the variable, so the registry falls back to its default.
    explicit MapSize(const char* value) {
        if (value)
            setenv("KESTAVOX_SESSION_MAP_SIZE", value, 1);
        else
            unsetenv("KESTAVOX_SESSION_MAP_SIZE");
    }
    // The variable is always unset here, whatever value it held before the object was built.
    ~MapSize() { unsetenv("KESTAVOX_SESSION_MAP_SIZE"); }
};

} // namespace kestavox::test
