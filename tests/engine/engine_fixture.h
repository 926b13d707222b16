// Fixture of the engine's tests: a fresh software adapter on the in-process wire with `fast`
// pacing and its engine in manual mode, send queues made on it directly, work requests written
// into them byte by byte as the library lays them out, completions polled as the library polls
// them, and every frame on the wire captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/adapter/adapter_model.h"
#include "platform/adapter/engine.h"
#include "platform/adapter/send_queue.h"
#include "platform/adapter/wire_inproc.h"
#include "tests/engine/frames.h"
#include "tests/engine/wqe_writer.h"
#include "tests/platform/platform_fixture.h"

namespace kestavox::swa::test {

// Sets environment variables for one test and puts the old values back afterwards.
class EnvGuard {
public:
    ~EnvGuard() { restore(); }
    void set(const char* name, const std::string& value) {
        remember(name);
        setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        remember(name);
        unsetenv(name);
    }
    void restore() {
        for (const auto& [name, old] : m_old) {
            if (old)
                setenv(name.c_str(), old->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        m_old.clear();
    }

private:
    void remember(const char* name) {
        if (m_old.count(name))
            return;
        const char* v = std::getenv(name);
        m_old[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> m_old;
};

// Copies of every frame offered on the in-process segment.
class FrameTap : public FrameReceiver {
public:
    struct Frame {
        std::vector<uint8_t> bytes;
        uint64_t time;
    };
    void receive(const FrameView* frames, size_t count) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < count; ++i)
            m_frames.push_back(
                {std::vector<uint8_t>(frames[i].data, frames[i].data + frames[i].len),
                 frames[i].time_ns});
        if (m_on_receive)
            m_on_receive();
    }
    // Runs as frames reach the wire, inside the engine's pass (null: nothing).
    void on_receive(std::function<void()> f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_on_receive = std::move(f);
    }
    std::vector<Frame> take() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_frames, {});
    }

private:
    std::mutex m_mutex; // guards m_frames and m_on_receive
    std::vector<Frame> m_frames;
    std::function<void()> m_on_receive;
};

// Host memory registered with the adapter.
struct Buffer {
    std::vector<uint8_t> mem;
    std::unique_ptr<qfab::mkey> key;
    uint32_t lkey = 0;
    uint64_t addr() const { return reinterpret_cast<uint64_t>(mem.data()); }
};

// A completion as the library's poller reads it.
struct Completion {
    uint8_t opcode;
    uint64_t timestamp;
    uint16_t wqe_counter;
    uint8_t send_opcode;
    uint32_t sqn;
    uint8_t syndrome, vendor_syndrome, hw_syndrome, hw_syndrome_type;
};

// Polls a send completion queue the way the library does: owner bit of the pass, opcode 0xF
// for no entry, doorbell record with the consumer counter's low 16 bits.
class CqPoller {
public:
    explicit CqPoller(CompletionQueue& cq) : m_cq(cq) {}
    std::optional<Completion> poll();
    uint32_t consumed() const { return m_counter; }

private:
    CompletionQueue& m_cq;
    uint32_t m_counter = 0;
};

class EngineTest : public PlatformTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Settings a derived fixture adds before the adapter is built.
    virtual void extra_settings(EnvGuard&) {}

    AdapterModel& model() { return adapter().model(); }
    Engine& engine() { return model().engine(); }
    SendQueue& make_queue(uint32_t wqes = 64, uint32_t cqe_size = 64);
    void drop_queue(SendQueue& sq);
    Buffer& buffer(std::vector<uint8_t> bytes);
    Seg seg(const Buffer& b, size_t offset, uint32_t len) const {
        return {len, b.lkey, b.addr() + offset};
    }
    void set_rate_limit(SendQueue& sq, uint32_t kbps, uint32_t burst_bytes, uint16_t typical) {
        sq.set_rate_limit(RateLimit{kbps, burst_bytes, typical});
    }

    EnvGuard m_env;
    FrameTap m_tap;

private:
    std::vector<std::unique_ptr<SendQueue>> m_queues;
    std::vector<std::unique_ptr<Buffer>> m_buffers;
};

} // namespace kestavox::swa::test
