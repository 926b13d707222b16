// A completion queue and the receive queues that complete to it: the completion queue stays
// while one of them does, and asking for it to go reads nothing of receive queues another
// thread makes and destroys meanwhile (the sanitizer builds report such a read).
#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "platform/verbs/qfab_verbs_provider.h"
#include "tests/engine_rx/rx_fixture.h"

namespace kestavox::swa::test {
namespace {

const qfab_verbs_ops& ops = qfab_verbs_provider;

class RxQueues : public RxEngineTest {
protected:
    // A second completion queue, without a channel.
    ibv_cq* other_cq() {
        return ops.create_cq(adapter().get_ibv_context(), 63, nullptr, nullptr, 0);
    }
    static uint32_t cqn_of(ibv_cq* cq) { return sw_cq(cq)->queue->cqn(); }
    qfab::rq* striding_on(uint32_t cqn) {
        qfab::rq* q = nullptr;
        EXPECT_EQ(adapter().create_striding_rq({256, 4, cqn, 2, 32, 0}, q), qfab::STATUS_OK);
        return q;
    }
};

TEST_F(RxQueues, ACompletionQueueStaysWhileAReceiveQueueCompletesToIt) {
    Buffer& placement = buffer(std::vector<uint8_t>(4 * 256));
    struct Case {
        const char* name;
        std::function<qfab::rq*(uint32_t cqn)> make;
    } cases[] = {
        {"striding", [&](uint32_t cqn) { return striding_on(cqn); }},
        {"placement order",
         [&](uint32_t cqn) {
             qfab::rq* q = nullptr;
             EXPECT_EQ(adapter().create_ibq_rq({256, 4, cqn, 0, 0},
                                               qfab::QFAB_IBQ_PROTOCOL_RTP_SEQN, placement.lkey, q),
                       qfab::STATUS_OK);
             return q;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ibv_cq* cq = other_cq();
        ASSERT_NE(cq, nullptr);
        const uint32_t cqn = cqn_of(cq);
        qfab::rq* first = c.make(cqn);
        qfab::rq* second = c.make(cqn);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(ops.destroy_cq(cq), EBUSY) << "two receive queues complete to it";
        delete first;
        EXPECT_EQ(ops.destroy_cq(cq), EBUSY) << "one receive queue completes to it";
        delete second;
        EXPECT_EQ(ops.destroy_cq(cq), 0);
        qfab::rq* late = nullptr;
        EXPECT_EQ(adapter().create_striding_rq({256, 4, cqn, 2, 32, 0}, late),
                  qfab::STATUS_NOT_FOUND)
            << "no receive queue is made on a completion queue that is gone";
        delete late;
    }
}

// One thread asks again and again for a completion queue still in use to go, while another
// makes and destroys receive queues on the fixture's completion queue.
using RxQueueConcurrency = RxQueues;

TEST_F(RxQueueConcurrency, ACompletionQueueInUseIsRefusedWhileOtherQueuesComeAndGo) {
    ibv_cq* busy = other_cq();
    ASSERT_NE(busy, nullptr);
    qfab::rq* holder = striding_on(cqn_of(busy));
    ASSERT_NE(holder, nullptr);
    std::atomic<bool> done{false};
    int unexpected = 0;
    std::thread churn([&] {
        for (int i = 0; i < 2000; ++i)
            delete striding_on(m_queue->cqn());
        done = true;
    });
    while (!done.load())
        unexpected += ops.destroy_cq(busy) != EBUSY;
    churn.join();
    EXPECT_EQ(unexpected, 0);
    delete holder;
    EXPECT_EQ(ops.destroy_cq(busy), 0);
}

} // namespace
} // namespace kestavox::swa::test
