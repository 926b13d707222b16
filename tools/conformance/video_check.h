// The ST 2110-21 sender check of a video stream: the departures of its packets against the
// network compatibility model and the virtual receiver buffer model, frame (or field) by frame,
// with a verdict per frame and for the stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/conformance/rtp_packet.h"
#include "tools/conformance/st2110_21_model.h"

namespace kestavox::conformance {

// Where the receiver's read schedule of a frame starts (TPR0).
enum class Alignment {
    // ST 2110-21: the frame's epoch plus TRO, the epoch being the one the frame's RTP timestamp
    // names (ST 2110-10: the 90 kHz media clock at the frame's epoch, counted like the
    // capture's clock from the time scale's origin of ST 2059-1). For senders on PTP time
    // captured on PTP time.
    epoch,
    // The frame's first packet. For senders (or captures) whose clock is not the media clock:
    // VRX then measures each frame's shape, and the frame period is checked separately.
    first_packet,
};

// Ordered from best to worst.
enum class Verdict { narrow, wide, not_compliant };
std::string_view verdict_name(Verdict verdict);
// Whether a measured verdict is what the declared sender type promises.
bool meets(Verdict verdict, SenderType declared);

struct Location {
    size_t frame = 0;
    uint32_t packet = 0; // within the frame
    uint64_t time_ns = 0;
};

struct FrameFigures {
    uint32_t rtp_timestamp = 0;
    uint32_t packets = 0;
    uint64_t first_ns = 0;
    // Epoch alignment: from the epoch the RTP timestamp names to the first packet (compare
    // with TRO; negative for a frame that starts before its epoch).
    double first_after_epoch_ns = 0;
    double interval_ns = 0; // since the previous frame's first packet; 0 for the first
    uint32_t cinst_max = 0;
    int64_t vrx_max = 0;
    int64_t vrx_min = 0;
    uint32_t late_packets = 0; // read before they arrived (the buffer ran dry)
    bool packet_count_ok = true;
    // The capture holds only part of the frame: it began after the frame's first packets, or
    // ended before its last. Its figures are shown but it is not judged.
    bool cut = false;
    Verdict verdict = Verdict::narrow;
};

// The stream's figures are those of the frames it is judged by: every frame the capture holds
// whole.
struct VideoReport {
    ModelParams model;
    std::vector<FrameFigures> frames; // fields for interlaced video
    bool cut_first = false;           // the first frame began before the capture
    bool cut_last = false;            // the last frame ended after it
    uint32_t cinst_max = 0;
    Location cinst_at;
    int64_t vrx_max = 0;
    Location vrx_at;
    int64_t vrx_min = 0;
    uint64_t late_packets = 0;
    double latest_ns = 0; // the largest lateness
    Location late_at;
    double interval_mean_ns = 0;
    double interval_min_ns = 0;
    double interval_max_ns = 0;
    uint32_t wrong_count_frames = 0;
    // First-packet alignment: frames that start off the period by more than a narrow (wide)
    // receiver's buffer, VRX_FULL x TRS.
    uint32_t off_period_narrow = 0;
    uint32_t off_period_wide = 0;
    Verdict verdict = Verdict::not_compliant;
};

struct VideoCheckSettings {
    VideoFormat format; // packets_per_frame 0: the most common count in the capture
    SenderType type = SenderType::narrow;
    Alignment alignment = Alignment::epoch;
    // Of the time stamps. A stamp stands for a departure less than one unit from it, whichever
    // way it was rounded: a packet is judged late only when its stamp is at least one unit after
    // its read, that is when it is late for certain.
    uint32_t time_resolution_ns = 1;
};

// Empty on success, else why the stream cannot be checked (with epoch alignment, also when an RTP
// timestamp names an epoch more than a second from its frame: the capture's clock is then not
// the media clock's).
std::string check_video(const std::vector<RtpPacket>& packets, const std::vector<FrameSpan>& frames,
                        const VideoCheckSettings& settings, VideoReport& out);

} // namespace kestavox::conformance
