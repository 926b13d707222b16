// Media streams through the C API: set-up, hand-out, commit and what reaches the wire.
#include "tests/session/tx_stream_fixture.h"

namespace kestavox::test {
namespace {

using TxMedia = TxStreamTest;

TEST_F(TxMedia, FramesOfACommittedChunkReachTheWire) {
    MediaBuffer buffer(216, 40, 1220);
    const int id = media(video_sdp(), buffer, 4320);
    ASSERT_GE(id, 0);
    for (int c = 0; c < 40; ++c) {
        auto* data = static_cast<uint8_t*>(next_chunk(id));
        ASSERT_NE(data, nullptr);
        for (int k = 0; k < 216; ++k)
            std::memset(data + k * 1280, c, 1220);
        ASSERT_EQ(commit(id), KVOX_OK);
    }
    auto out = frames(8640);
    EXPECT_EQ(out.size(), 8640u);
}

} // namespace
} // namespace kestavox::test
