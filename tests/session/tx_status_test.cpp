// What a stream's making answers when the process runs out of something: the status names the
// cause (no memory, no descriptors, a memory key that does not hold the stream), never "not
// initialised" or a bad argument.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/session/tx_stream_fixture.h"

namespace kestavox::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool k_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif
#else
constexpr bool k_sanitized = false;
#endif

// Every descriptor the process may open is taken but `spare`, until the object goes.
class Descriptors {
public:
    explicit Descriptors(int spare) {
        getrlimit(RLIMIT_NOFILE, &m_old);
        rlimit low = m_old;
        low.rlim_cur = std::min<rlim_t>(m_old.rlim_cur, highest_open() + 64);
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = dup(STDERR_FILENO)) >= 0;)
            m_taken.push_back(fd);
        for (int i = 0; i < spare && !m_taken.empty(); ++i) {
            close(m_taken.back());
            m_taken.pop_back();
        }
    }
    ~Descriptors() {
        for (int fd : m_taken)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &m_old);
    }
    Descriptors(const Descriptors&) = delete;
    Descriptors& operator=(const Descriptors&) = delete;

private:
    static rlim_t highest_open() {
        rlim_t highest = 0;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (const dirent* e = readdir(d))
                highest = std::max<rlim_t>(highest, std::strtoul(e->d_name, nullptr, 10));
            closedir(d);
        }
        return highest;
    }
    rlimit m_old{};
    std::vector<int> m_taken;
};

class TxStatus : public TxStreamTest {
protected:
    std::string log_text() const {
        std::ifstream in(m_dir / "kv.log");
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
};

// A stream too big for the process's memory: its header memory alone is 2^47 bytes.
TEST_F(TxStatus, AStreamLargerThanMemoryAnswersNoMemory) {
    if (k_sanitized)
        GTEST_SKIP() << "the sanitizers' allocators abort on a request this large";
    GenericParams p(1);
    p.params.flags |= KVOX_OUT_STREAM_CHUNKS_NUM;
    p.params.chunks_num = uint64_t{1} << 40;
    int id = -1;
    EXPECT_EQ(kvox_out_create_gen_stream(&p.params, &id), KVOX_ERR_NO_MEMORY);
    EXPECT_EQ(id, -1);
}

// With a few descriptors left or none, making a stream or attaching a flow either works or
// answers that resources ran out; with none left it is the latter, and never an argument that
// was fine.
TEST_F(TxStatus, WithoutDescriptorsMakingAndAttachingAnswerNoResources) {
    if (k_sanitized)
        GTEST_SKIP() << "the sanitizers' runtime opens a pipe to check a type's memory, and "
                        "finds no descriptor left for it";
    MediaBuffer buffer(216, 4, 1220);
    GenericParams generic(4);
    sockaddr_in local = ipv4("127.0.0.1", 0);
    kvox_in_memblock data{};
    data.max_size = 1400;
    kvox_in_buffer_attr rx_attr{};
    rx_attr.num_of_elems = 1024;
    rx_attr.data = &data;
    int rx = -1;
    ASSERT_EQ(kvox_in_create_stream(KVOX_APP_PROTOCOL_PACKET, &local, &rx_attr,
                                    KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO, kvox_in_flags_t{}, &rx),
              KVOX_OK);
    struct Step {
        const char* name;
        std::function<kvox_status_t(int&)> make;
        std::function<void(int)> undo;
    };
    kvox_in_flow_attr flow{};
    flow.local_addr = ipv4("239.1.2.3", 5006);
    flow.remote_addr.sin_family = AF_INET;
    const Step steps[] = {
        {"a generic stream", [&](int& id) { return kvox_out_create_gen_stream(&generic.params, &id); },
         [](int id) { EXPECT_EQ(kvox_out_destroy_stream(id), KVOX_OK); }},
        {"a media stream",
         [&](int& id) {
             kvox_qos_attr qos{};
             return kvox_out_create_stream(video_sdp().c_str(), &buffer.attr, &qos, 4320, 0, &id);
         },
         [](int id) { EXPECT_EQ(kvox_out_destroy_stream(id), KVOX_OK); }},
        {"the first flow of a receive stream",
         [&](int&) { return kvox_in_attach_flow(rx, &flow); },
         [&](int) { EXPECT_EQ(kvox_in_detach_flow(rx, &flow), KVOX_OK); }},
    };
    for (const Step& step : steps) {
        for (int spare = 0; spare <= 12; ++spare) {
            SCOPED_TRACE(std::string(step.name) + " with " + std::to_string(spare) +
                         " descriptors to spare");
            int id = -1;
            kvox_status_t rc;
            {
                Descriptors exhausted(spare);
                rc = step.make(id);
            }
            if (spare == 0)
                EXPECT_EQ(rc, KVOX_ERR_RESOURCE_LIMIT);
            else
                EXPECT_TRUE(rc == KVOX_OK || rc == KVOX_ERR_RESOURCE_LIMIT) << rc;
            if (rc == KVOX_OK)
                step.undo(id);
        }
    }
    EXPECT_EQ(kvox_in_destroy_stream(rx), KVOX_OK);
    EXPECT_EQ(log_text().find("failed finding device"), std::string::npos)
        << "an interface lookup that had no descriptor is no missing device";
}

// A key the application registered must hold the whole block it is given for; one that does
// not is refused when the stream is made, not packet by packet on the adapter.
TEST_F(TxStatus, AKeyThatDoesNotHoldItsBlockAnswersBadMemoryKey) {
    std::vector<uint8_t> payload(216 * 4 * 1280);
    in_addr lo{htonl(INADDR_LOOPBACK)};
    uint32_t small = 0, whole = 0;
    ASSERT_EQ(kvox_register_memory(payload.data(), payload.size() / 2, lo, &small), KVOX_OK);
    ASSERT_EQ(kvox_register_memory(payload.data(), payload.size(), lo, &whole), KVOX_OK);
    struct Case {
        const char* name;
        uint32_t key;
        kvox_status_t want;
    };
    const Case cases[] = {
        {"a key of half the block", small, KVOX_ERR_MEM_REGISTRATION},
        {"a key never registered", 0x7777, KVOX_ERR_MEM_REGISTRATION},
        {"a key of the whole block", whole, KVOX_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaBuffer buffer(216, 4, 1220);
        buffer.block.data_ptr = payload.data();
        buffer.block.data_mkey[0] = c.key;
        buffer.attr.attr_flags = KVOX_BUFFER_ATTR_USER_MKEYS;
        kvox_qos_attr qos{};
        int id = -1;
        EXPECT_EQ(kvox_out_create_stream(video_sdp().c_str(), &buffer.attr, &qos, 4320, 0, &id),
                  c.want);
        if (id >= 0) {
            EXPECT_EQ(kvox_out_destroy_stream(id), KVOX_OK);
        }
    }
    EXPECT_EQ(kvox_deregister_memory(small, lo), KVOX_OK);
    EXPECT_EQ(kvox_deregister_memory(whole, lo), KVOX_OK);
}

} // namespace
} // namespace kestavox::test
