// Notification arming of a transmit stream with two send queues (an ST 2022-7 pair): a chunk is
// sent once both queues sent it, so both are armed, whichever completes first; the answer says
// whether completions wait on either.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/session/session_tx.h"
#include "core/tx/rate_calculator.h"
#include "core/tx/ring_tx.h"

namespace kestavox::test {
namespace {

// A send queue that answers arming as told and counts the requests.
class ScriptedRing : public RingTX {
public:
    ScriptedRing(uint32_t index, kvox_status_t answer)
        : RingTX(base(index), derived()), answer(answer) {}
    kvox_status_t reg_mem(void*, size_t, uint32_t&) override { return KVOX_OK; }
    kvox_status_t get_event_channel(int* fd) override {
        *fd = -1;
        return KVOX_OK;
    }
    kvox_status_t request_notification(void*) override {
        ++requests;
        return answer;
    }
    const sockaddr_in& get_source_address() const override { return m_address; }
    const sockaddr_in& get_destination_address() const override { return m_address; }
    kvox_status_t change_rate(kvox_out_rate_attr*) override { return KVOX_OK; }

    const kvox_status_t answer;
    int requests = 0;

private:
    static base_tx_ring_param base(uint32_t index) {
        base_tx_ring_param b;
        b.stream_index = index;
        return b;
    }
    static derived_tx_ring_param derived() {
        derived_tx_ring_param d;
        d.rate_calc = std::make_shared<RateCalculator>(nullptr, 1, 0);
        return d;
    }
    sockaddr_in m_address{};
};

class PairSession : public SessionTX {
public:
    PairSession(std::shared_ptr<ScriptedRing> first, std::shared_ptr<ScriptedRing> second)
        : SessionTX(0) {
        init_statistics(2);
        m_rings[0] = std::move(first);
        m_rings[1] = std::move(second);
    }
};

TEST(TxNotification, BothQueuesOfAPairAreArmed) {
    struct Case {
        const char* what;
        kvox_status_t first, second; // what each queue answers
        kvox_status_t answer;
        int second_requests; // 0: an error on the first queue ends the request
    };
    const Case cases[] = {
        {"nothing waits", KVOX_OK, KVOX_OK, KVOX_OK, 1},
        {"completions wait on the first queue", KVOX_ERR_BUSY, KVOX_OK, KVOX_ERR_BUSY, 1},
        {"completions wait on the second queue", KVOX_OK, KVOX_ERR_BUSY, KVOX_ERR_BUSY, 1},
        {"completions wait on both", KVOX_ERR_BUSY, KVOX_ERR_BUSY, KVOX_ERR_BUSY, 1},
        {"the second queue cannot be armed", KVOX_ERR_BUSY, KVOX_ERR_INTERNAL, KVOX_ERR_INTERNAL,
         1},
        {"the first queue cannot be armed", KVOX_ERR_INTERNAL, KVOX_OK, KVOX_ERR_INTERNAL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto first = std::make_shared<ScriptedRing>(0, c.first);
        auto second = std::make_shared<ScriptedRing>(1, c.second);
        PairSession session(first, second);
        EXPECT_EQ(session.request_notification(nullptr), c.answer);
        EXPECT_EQ(first->requests, 1);
        EXPECT_EQ(second->requests, c.second_requests);
    }
}

} // namespace
} // namespace kestavox::test
