// The wires: the in-process segment offers every frame to every adapter of the process and to
// its receive side; the setting chooses the port; the packet wire stays on its own interface.
#include <sys/socket.h>

#include "platform/adapter/wire_packet.h"
#include "tests/engine/engine_fixture.h"

namespace kestavox::swa::test {
namespace {

bool may_open_packet_sockets() {
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

using InprocWire = EngineTest;

TEST_F(InprocWire, EveryFrameReachesEveryAdapterAndItsReceiveSide) {
    // A second adapter of the process, made apart from the served ones.
    AdapterIdentity id;
    id.index = 7;
    id.name = "kswa_other";
    id.ifname = "lo";
    AdapterModel other(id, model().settings());
    other.engine().set_manual(true);
    FrameTap ours, theirs;
    ASSERT_TRUE(engine().subscribe(&ours));
    ASSERT_TRUE(other.engine().subscribe(&theirs));

    SendQueue& sq = make_queue();
    Buffer& b = buffer(udp_frame(100));
    for (uint16_t i = 0; i < 4; ++i)
        write_packet_wqe(sq, i, seg(b, 0, 42), seg(b, 42, 100), false);
    ring_doorbell(sq, 3);
    engine().step(1);
    EXPECT_EQ(ours.take().size(), 3u) << "the sender's own receive side hears it too";
    EXPECT_EQ(theirs.take().size(), 3u);
    EXPECT_EQ(engine().receive_hook().frames(), 3u);
    EXPECT_EQ(other.engine().receive_hook().bytes(), 3u * 142);

    other.engine().subscribe(nullptr);
    ring_doorbell(sq, 4);
    engine().step(2);
    EXPECT_EQ(ours.take().size(), 1u);
    EXPECT_TRUE(theirs.take().empty()) << "unsubscribed";
    EXPECT_EQ(other.engine().receive_hook().frames(), 4u) << "the adapter still counts";
    EXPECT_EQ(engine().wire_stats().sent, 4u);
    engine().subscribe(nullptr);
}

using WireChoice = EngineTest;

TEST_F(WireChoice, TheWireSettingChoosesThePort) {
    bool packet = may_open_packet_sockets();
    struct Case {
        const char* setting;
        const char* port;
    } cases[] = {
        {"inproc", "inproc"},
        // A packet wire chosen by name that cannot open serves no adapter at all.
        {"packet", packet ? "packet" : nullptr},
        {"auto", packet ? "packet" : "inproc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        m_env.set("KVOX_SWA_WIRE", c.setting);
        ASSERT_TRUE(reset_platform());
        if (!c.port) {
            EXPECT_TRUE(adapters().empty());
            continue;
        }
        AdapterModel& m = adapters().front()->model();
        m.engine().set_manual(true);
        EXPECT_EQ(m.engine().wire_kind(), "") << "the port opens with the first queue";
        SendQueue sq(m, 64, 64);
        EXPECT_EQ(m.engine().wire_kind(), c.port);
    }
}

TEST_F(WireChoice, PacketPortOpensOnlyOnTheInterfaceTheAdapterWasMadeFor) {
    ReceiveHook hook;
    std::string why;
    AdapterIdentity id = model().identity();
    id.ifindex += 1000;
    EXPECT_EQ(PacketPort::open(id, false, hook, why), nullptr);
    EXPECT_NE(why.find("not the interface"), std::string::npos) << why;
    id.ifname = "kvx-no-such-if";
    EXPECT_EQ(PacketPort::open(id, false, hook, why), nullptr);
}

TEST_F(WireChoice, APacketWireThatCannotOpenAfterStartUpSaysSoWithoutTheDebugSetting) {
    // An adapter whose interface is gone since it was made (another index took its name).
    AdapterIdentity id = model().identity();
    id.name = "kswa_gone";
    id.ifindex += 1000;
    SwaSettings settings = model().settings();
    settings.wire = Wire::packet;
    AdapterModel gone(id, settings);
    gone.engine().set_manual(true);
    ::testing::internal::CaptureStderr();
    {
        SendQueue sq(gone, 64, 64);
        EXPECT_EQ(gone.engine().wire_kind(), "none");
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kswa_gone: the packet wire on lo cannot open ("), std::string::npos) << err;
}

} // namespace
} // namespace kestavox::swa::test
