// Streams whose essence this program does not code: compressed video (ST 2110-22, with the
// RFC 9134 payload header for JPEG XS) and SDI (ST 2022-6, with its media payload header). The
// essence is a stand-in of pattern bytes that change with every frame; the headers around it
// are made as the standards say.
#pragma once

#include "tools/media/format.h"

namespace kestavox::media {

class CodedFormat : public Format {
public:
    static std::unique_ptr<CodedFormat> make(const SdpBlock& block, const StreamIdentity& identity,
                                             std::string& error);

    uint32_t build(uint64_t n, uint8_t* out) const override;

private:
    CodedFormat(Kind kind, const SdpBlock& block, const StreamIdentity& identity)
        : Format(kind, block, identity) {}

    uint64_t m_rate_num = 0;
    uint64_t m_rate_den = 1;
    bool m_jpeg_xs = false;
    uint32_t m_essence_bytes = 0; // per packet
    std::vector<uint8_t> m_noise; // stand-in essence, each packet a window of it
};

} // namespace kestavox::media
