// Flows of receive streams: which packets reach a stream, what attaching and detaching answer,
// the flows that need a steering layout, and completion notification.
#include <poll.h>

#include <functional>

#include "core/device/device_resource_collection.h"
#include "core/steering/steering_layout.h"
#include "tests/rx/rx_stream_fixture.h"

namespace kestavox::test {
namespace {

class RxFlow : public RxStreamTest {
protected:
    // Every stream has 1000 elements of at most 1400 bytes; the arguments choose placement, type
    // and header block.
    void stream(uint64_t attr_flags = 0, kvox_in_stream_type_t type = KVOX_APP_PROTOCOL_PACKET,
                int hdr = -1) {
        ASSERT_EQ(create(type, 1000, 1400, hdr, attr_flags), KVOX_OK);
    }
    // Builds count datagrams for the flow, each with a numbered 64-byte pattern, and injects them
    // in one batch. A nonzero src_ip replaces the sender.
    void send(const kvox_in_flow_attr& f, uint32_t count, uint32_t src_ip = 0) {
        std::vector<std::vector<uint8_t>> frames;
        for (uint32_t i = 0; i < count; ++i) {
            Datagram d = datagram(f, pattern_payload(64, i));
            if (src_ip)
                d.src_ip = src_ip;
            frames.push_back(frame(d));
        }
        inject(frames);
    }
    // The flow ids of what waits, in arrival order.
    std::vector<uint32_t> take() {
        // Reads one chunk only, so packets past its limit stay waiting. A later call also hands
        // back the chunk this one took, and NotificationAnswersWhetherCompletionsWait depends on
        // that.
        std::vector<uint32_t> ids;
        kvox_in_completion c{};
        EXPECT_EQ(kvox_in_get_next_chunk(m_id, 0, 4096, 0, 0, &c), KVOX_OK);
        for (uint32_t i = 0; i < c.chunk_size; ++i)
            ids.push_back(c.packet_info_arr[i].flow_id);
        return ids;
    }
};

// Each case gets its own stream and destroys it at the end, so the second case starts with no
// flows.
TEST_F(RxFlow, TwoFlowsThenOneDetached) {
    // The second flow's group: the next one, and one whose low 23 bits (so its Ethernet
    // address) are the first one's: only the address tells their datagrams apart.
    const struct {
        const char* name;
        uint32_t group;
    } seconds[] = {{"the next group", k_group + 1}, {"a group of the same MAC", 0xEF810203}};
    for (const auto& second : seconds) {
        SCOPED_TRACE(second.name);
        stream();
        kvox_in_flow_attr a = flow(k_group, 5006, 1);
        kvox_in_flow_attr b = flow(second.group, 5006, 2);
        ASSERT_EQ(kvox_in_attach_flow(m_id, &a), KVOX_OK);
        ASSERT_EQ(kvox_in_attach_flow(m_id, &b), KVOX_OK);
        send(a, 2);
        send(b, 1);
        send(a, 1);
        // The ids come back in arrival order, not grouped by flow, so both flows feed one queue.
        EXPECT_EQ(take(), (std::vector<uint32_t>{1, 1, 2, 1}));

        ASSERT_EQ(kvox_in_detach_flow(m_id, &a), KVOX_OK);
        // After the detach, a's two packets find no rule and are counted as drops, while b's two
        // still arrive.
        const uint64_t unsteered = rx_counters().drops(swa::RxDrop::no_rule);
        send(a, 2);
        send(b, 2);
        EXPECT_EQ(take(), (std::vector<uint32_t>{2, 2}));
        EXPECT_EQ(rx_counters().drops(swa::RxDrop::no_rule), unsteered + 2);
        // A flow already detached is refused as parameter 1, the same as a flow never attached.
        EXPECT_EQ(kvox_in_detach_flow(m_id, &a), KVOX_ERR_BAD_PARAM_1) << "gone already";
        ASSERT_EQ(kvox_in_destroy_stream(m_id), KVOX_OK);
        m_streams.pop_back();
    }
}

TEST_F(RxFlow, SourceSpecificFlowTakesOnlyItsSender) {
    stream();
    const uint32_t sender = 0xC0000207; // 192.0.2.7
    kvox_in_flow_attr f = flow(k_group, 5006, 3, sender);
    ASSERT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_OK);
    send(f, 2);
    // Three datagrams to the same group and port from another sender are not taken.
    send(f, 3, 0xC0000208);
    EXPECT_EQ(take().size(), 2u);
}

TEST_F(RxFlow, UnicastFlowToTheLocalAddress) {
    stream();
    kvox_in_flow_attr f = flow(k_loopback, 5010, 4);
    ASSERT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_OK);
    send(f, 3);
    EXPECT_EQ(take(), (std::vector<uint32_t>{4, 4, 4}));
}

TEST_F(RxFlow, WhatMakesAFlowDifferent) {
    stream();
    kvox_in_flow_attr f = flow(k_group, 5006, 5);
    ASSERT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_OK);
    // The same attributes twice are refused. A new flow id or a new port makes a different flow,
    // so three flows end up attached in both the session and the ring.
    EXPECT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_ERR_BAD_PARAM_1);
    kvox_in_flow_attr other_tag = f;
    other_tag.flow_id = 6;
    EXPECT_EQ(kvox_in_attach_flow(m_id, &other_tag), KVOX_OK);
    kvox_in_flow_attr other_port = f;
    other_port.local_addr.sin_port = htons(5008);
    EXPECT_EQ(kvox_in_attach_flow(m_id, &other_port), KVOX_OK);
    kvox_in_flow_attr unknown = flow(k_group + 9, 5006, 5);
    EXPECT_EQ(kvox_in_detach_flow(m_id, &unknown), KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(session(m_id).attached_flows(), 3);
    EXPECT_EQ(ring(m_id).attached_flows(), 3u);
}

TEST_F(RxFlow, QueueCreationFailureLeavesNothingAndTheNextAttachWorks) {
    stream();
    kvox_in_flow_attr f = flow(k_group, 5006, 7);
    // After each injected failure the session counts no flow. A normal attach then succeeds and
    // its packets arrive.
    for (swa::Fault fault : {swa::Fault::create_striding_rq, swa::Fault::verbs_create_cq,
                             swa::Fault::create_flow_rule}) {
        SCOPED_TRACE(static_cast<int>(fault));
        swa::fail(fault);
        EXPECT_NE(kvox_in_attach_flow(m_id, &f), KVOX_OK);
        EXPECT_EQ(session(m_id).attached_flows(), 0);
    }
    ASSERT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_OK);
    send(f, 2);
    EXPECT_EQ(take().size(), 2u);
}

TEST_F(RxFlow, FlowsThroughSteeringLayouts) {
    kvox_in_flow_attr_ex ecpri{};
    ecpri.app_layer_type = KVOX_IN_FLOW_APP_LAYER_EX_ECPRI;
    ecpri.ecpri_value.pc_id = 0x42;

    // eCPRI flows need an eCPRI placement stream.
    stream();
    // An eCPRI flow on a plain stream is refused as parameter 1, and on an RTP placement stream as
    // parameter 2. An unknown app layer type 7 is parameter 1 for both attach and detach.
    EXPECT_EQ(kvox_in_attach_flow_ex(m_id, &ecpri), KVOX_ERR_BAD_PARAM_1);
    stream(KVOX_IN_BUFFER_ATTER_STREAM_RTP_SEQN_PLACEMENT_ORDER);
    EXPECT_EQ(kvox_in_attach_flow_ex(m_id, &ecpri), KVOX_ERR_BAD_PARAM_2);
    kvox_in_flow_attr_ex other = ecpri;
    other.app_layer_type = 7;
    EXPECT_EQ(kvox_in_attach_flow_ex(m_id, &other), KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(kvox_in_detach_flow_ex(m_id, &other), KVOX_ERR_BAD_PARAM_1);

    // Without the device configuration there is no layout to attach through.
    stream(KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER,
           KVOX_APP_PROTOCOL_PAYLOAD, 16);
    // With no eCPRI layout created on the device, attaching fails with KVOX_ERR_STEERING and
    // records no flow.
    EXPECT_EQ(kvox_in_attach_flow_ex(m_id, &ecpri), KVOX_ERR_STEERING);
    EXPECT_EQ(kvox_in_detach_flow_ex(m_id, &ecpri), KVOX_ERR_BAD_PARAM_1) << "nothing attached";
    EXPECT_EQ(session(m_id).attached_flows(), 0);

    stream(KVOX_IN_BUFFER_ATTER_STREAM_RTP_DYNAMIC_HDS_ALT, KVOX_APP_PROTOCOL_PACKET, 32);
    kvox_in_flow_attr f = flow(k_group, 5006, 8);
    // An RTP_DYNAMIC_HDS_ALT stream needs a layout even for a plain flow.
    EXPECT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_ERR_STEERING);
    EXPECT_EQ(kvox_in_detach_flow(m_id, &f), KVOX_ERR_BAD_PARAM_1);
}

// A steering layout that records what rings ask of it.
class RecordingLayout : public steering::SteeringLayout {
public:
    using SteeringLayout::SteeringLayout;
    // Every attach returns flow id 5 and records the queue and pc_id. is_empty holds once detaches
    // match attaches in number.
    kvox_status_t create() override { return KVOX_OK; }
    kvox_status_t attach_flow(uint32_t& flow_id, const kvox_in_flow_attr_ex* attr,
                              uint32_t rqn) override {
        flow_id = 5;
        rq = rqn;
        pc_id = attr->ecpri_value.pc_id;
        ++attaches;
        return KVOX_OK;
    }
    kvox_status_t detach_flow(uint32_t flow_id) override {
        detached.push_back(flow_id);
        return KVOX_OK;
    }
    bool is_empty() const override { return attaches == detached.size(); }

    uint32_t rq = 0;
    uint32_t pc_id = 0;
    size_t attaches = 0;
    std::vector<uint32_t> detached;
};

TEST_F(RxFlow, ExtendedFlowsThroughTheAdaptersLayout) {
    // The eCPRI factory is replaced only while the resource is created, so the test keeps the
    // layout it made. The table is restored right after.
    auto saved = DeviceResourceCollection::s_resource_factory_table;
    std::shared_ptr<RecordingLayout> layout;
    DeviceResourceCollection::s_resource_factory_table
        [DeviceResourceType::KVOX_RESOURCE_STEERING_LAYOUT]
        [static_cast<int>(SteeringLayoutType::KVOX_STEERING_LAYOUT_ECPRI)] =
            [&layout](std::shared_ptr<Device> device, uint64_t param) {
                layout = std::make_shared<RecordingLayout>(std::move(device), param);
                return layout;
            };
    const DeviceResourceAttr ecpri_layout{
        DeviceResourceType::KVOX_RESOURCE_STEERING_LAYOUT,
        static_cast<int32_t>(SteeringLayoutType::KVOX_STEERING_LAYOUT_ECPRI), 0};
    ASSERT_TRUE(g_p_device_resource_collection->create_resource(m_device, ecpri_layout));
    DeviceResourceCollection::s_resource_factory_table = saved;

    stream(KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER,
           KVOX_APP_PROTOCOL_PAYLOAD, 16);
    kvox_in_flow_attr_ex ecpri{};
    ecpri.app_layer_type = KVOX_IN_FLOW_APP_LAYER_EX_ECPRI;
    ecpri.ecpri_value.pc_id = 0x42;
    ASSERT_EQ(kvox_in_attach_flow_ex(m_id, &ecpri), KVOX_OK);
    EXPECT_EQ(layout->pc_id, 0x42u);
    EXPECT_NE(layout->rq, 0u) << "the stream's receive queue";
    EXPECT_EQ(session(m_id).attached_flows(), 1);
    // The layout takes one flow per stream; a second attach is KVOX_ERR_UNAVAILABLE.
    EXPECT_EQ(kvox_in_attach_flow_ex(m_id, &ecpri), KVOX_ERR_UNAVAILABLE) << "one flow at a time";
    ASSERT_EQ(kvox_in_detach_flow_ex(m_id, &ecpri), KVOX_OK);
    EXPECT_EQ(layout->detached, (std::vector<uint32_t>{5}));
    // Detached once: neither a second detach nor the stream's end hands the id back again,
    // where it may name another stream's flow by then.
    EXPECT_EQ(kvox_in_detach_flow_ex(m_id, &ecpri), KVOX_ERR_BAD_PARAM_1);
    ASSERT_EQ(kvox_in_destroy_stream(m_id), KVOX_OK);
    m_streams.pop_back();
    // Destroying the stream added no second detach of id 5.
    EXPECT_EQ(layout->detached.size(), 1u);
    EXPECT_TRUE(g_p_device_resource_collection->remove_resource(m_device, ecpri_layout));
}

TEST_F(RxFlow, CompletionNotification) {
    stream();
    int fd = -1;
    // Before a flow is attached there is no queue: both calls answer KVOX_ERR_NOT_READY, and a
    // null fd pointer is parameter 2.
    EXPECT_EQ(kvox_get_event_channel(m_id, &fd), KVOX_ERR_NOT_READY) << "no queue yet";
    EXPECT_EQ(kvox_request_notification(m_id), KVOX_ERR_NOT_READY);
    EXPECT_EQ(kvox_get_event_channel(m_id, nullptr), KVOX_ERR_BAD_PARAM_2);

    kvox_in_flow_attr f = flow(k_group, 5006, 9);
    ASSERT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_OK);
    ASSERT_EQ(kvox_get_event_channel(m_id, &fd), KVOX_OK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(kvox_request_notification(m_id), KVOX_OK);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "armed, nothing arrived";

    send(f, 3);
    // Waits up to 10 s for the injected packets to signal.
    EXPECT_EQ(poll(&p, 1, 10'000), 1) << "the armed queue signals the packets";
    // The request answers BUSY until the waiting packets are taken; it then arms again and stays
    // quiet until one more packet.
    EXPECT_EQ(kvox_request_notification(m_id), KVOX_ERR_BUSY) << "the packets wait";
    EXPECT_EQ(take().size(), 3u);
    EXPECT_EQ(kvox_request_notification(m_id), KVOX_OK);
    EXPECT_EQ(poll(&p, 1, 0), 0);
    send(f, 1);
    EXPECT_EQ(poll(&p, 1, 10'000), 1);
}

// What a request answers is what waits for the application: KVOX_ERR_BUSY while completions
// it has not taken wait (the channel is then not armed: it takes them first), KVOX_OK when
// none does, whatever chunk it still holds and whatever events earlier wake-ups left on the
// channel; and an armed channel wakes for the next packet. Each case ends as the waiting loop
// of an application goes on: what waits taken, a request armed, and a packet waking it.
TEST_F(RxFlow, NotificationAnswersWhetherCompletionsWait) {
    struct Case {
        const char* what;
        std::function<void(const kvox_in_flow_attr&, int fd)> arrange;
        kvox_status_t answer;
    };
    // Armed, then woken by packets that wait.
    const auto woken_by = [this](const kvox_in_flow_attr& f, int fd, uint32_t packets) {
        ASSERT_EQ(kvox_request_notification(m_id), KVOX_OK);
        send(f, packets);
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 0), 1) << "the armed channel woke";
    };
    const Case cases[] = {
        {"nothing waits", [](const kvox_in_flow_attr&, int) {}, KVOX_OK},
        {"three completions wait", [this](const kvox_in_flow_attr& f, int) { send(f, 3); },
         KVOX_ERR_BUSY},
        {"three completions wait after a wake-up",
         [&](const kvox_in_flow_attr& f, int fd) { woken_by(f, fd, 3); }, KVOX_ERR_BUSY},
        {"a chunk taken after a wake-up is held",
         [&](const kvox_in_flow_attr& f, int fd) {
             woken_by(f, fd, 3);
             ASSERT_EQ(take().size(), 3u);
         },
         KVOX_OK},
        {"the held chunk is released",
         [&](const kvox_in_flow_attr& f, int fd) {
             woken_by(f, fd, 3);
             ASSERT_EQ(take().size(), 3u);
             ASSERT_EQ(take().size(), 0u);
         },
         KVOX_OK},
        {"a chunk is held and more completions wait",
         [&](const kvox_in_flow_attr& f, int fd) {
             woken_by(f, fd, 3);
             ASSERT_EQ(take().size(), 3u);
             send(f, 2);
         },
         KVOX_ERR_BUSY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stream();
        kvox_in_flow_attr f = flow(k_group, 5006, 9);
        ASSERT_EQ(kvox_in_attach_flow(m_id, &f), KVOX_OK);
        int fd = -1;
        ASSERT_EQ(kvox_get_event_channel(m_id, &fd), KVOX_OK);
        c.arrange(f, fd);
        // An ASSERT inside arrange only leaves the lambda, so the test is stopped here.
        if (HasFatalFailure())
            return;
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(kvox_request_notification(m_id), c.answer);
        // Lets the simulated adapter process the arming before the channel is checked for no
        // event.
        engine().step(); // the adapter looks at the arming
        EXPECT_EQ(poll(&p, 1, 0), 0) << "armed with a completion waiting, or woken twice";
        if (c.answer == KVOX_OK) {
            send(f, 1);
            EXPECT_EQ(poll(&p, 1, 0), 1) << "the armed channel did not wake";
        }
        // Takes chunks until one comes back empty. The empty take also hands back the last chunk
        // held.
        while (!take().empty()) {
        }
        // Every case ends the same way: nothing waits, a request arms, and one packet wakes the
        // channel.
        EXPECT_EQ(kvox_request_notification(m_id), KVOX_OK);
        send(f, 1);
        EXPECT_EQ(poll(&p, 1, 0), 1) << "the channel armed after the loop did not wake";
        ASSERT_EQ(kvox_in_destroy_stream(m_id), KVOX_OK);
        m_streams.pop_back();
    }
}

} // namespace
} // namespace kestavox::test
