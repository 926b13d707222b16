// Ancillary data (ST 2110-40, RFC 8331): one ST 291 packet per frame, of a user-data type or
// the first DID/SDID the SDP names, whose user data words change every frame.
#pragma once

#include "tools/media/format.h"

namespace kestavox::media {

class AncFormat : public Format {
public:
    static std::unique_ptr<AncFormat> make(const SdpBlock& block, const StreamIdentity& identity,
                                           std::string& error);

    uint32_t build(uint64_t n, uint8_t* out) const override;

private:
    AncFormat(const SdpBlock& block, const StreamIdentity& identity)
        : Format(Kind::st2110_40, block, identity) {}

    uint64_t m_rate_num = 0;
    uint64_t m_rate_den = 1;
    uint16_t m_did = 0x51;
    uint16_t m_sdid = 0x01;
};

} // namespace kestavox::media
