// A transmit stream's statistics as the monitoring program sees them.
#include <unistd.h>

#include "stat/reader_process.h"
#include "tests/session/tx_stream_fixture.h"

namespace kestavox::test {
namespace {

class TxStatistics : public TxStreamTest {
protected:
    void extra_settings(swa::test::EnvGuard& env) override {
        env.set("KESTAVOX_ENABLE_STATISTICS", "1");
    }
};

TEST_F(TxStatistics, TheReaderPrintsTheStreamsRecords) {
    MediaBuffer buffer(216, 4, 1220);
    const int id = media(video_sdp(), buffer, 4320);
    ASSERT_GE(id, 0);
    for (int c = 0; c < 4; ++c) {
        next_chunk(id);
        ASSERT_EQ(commit(id), KVOX_OK);
    }
    ASSERT_EQ(frames(864).size(), 864u);
    // The stream stays while the reader attaches: the drain walks the live streams.
    const std::string s = " stream " + std::to_string(id) + " ";
    // The stream's start record, then one run and one ring record per drain (every 100 ms).
    ReaderProcess reader({"-t", "start,run,ring_tx", "-n", "3", std::to_string(getpid())});
    ASSERT_TRUE(reader.started());
    const auto give_up = std::chrono::steady_clock::now() + k_patience;
    while (!reader.pump(10) && std::chrono::steady_clock::now() < give_up) {
    }
    ASSERT_EQ(reader.status(), 0) << reader.err();
    const std::string& out = reader.out();
    EXPECT_NE(out.find(s + "start streams=1 media=1"), std::string::npos) << out;
    EXPECT_NE(out.find(s + "run dir=tx commits=4 packets=864"), std::string::npos) << out;
    EXPECT_NE(out.find(s + "ring_tx packets=864 bytes="), std::string::npos) << out;
}

} // namespace
} // namespace kestavox::test
