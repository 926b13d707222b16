/*
 * Builds the per-stream convertor for a receive timestamp format: each convertor first undoes the
 * adapter's representation through the shared strategy, then scales or splits the value.
 */
#include "core/time/ts_convertor.h"

#include <stdexcept>

#include "utils/logger/kesta_logger.h"

namespace kestavox {

// The strategy's type is tested once here, so each packet's conversion needs only a flag check.
TSConvertInterface::TSConvertInterface(std::shared_ptr<DevToHostTimeStrategy> strategy)
    : m_strategy(std::move(strategy)),
      m_pelor(dynamic_cast<const DevToHostTimePelor*>(m_strategy.get()) != nullptr) {}

// Runs before factor_of, so the division never sees 0.
static uint32_t checked_frequency(uint32_t frequency_khz) {
    if (frequency_khz == 0)
        throw std::invalid_argument("adapter clock frequency is 0");
    return frequency_khz;
}

RawNanoTsConvertor::RawNanoTsConvertor(uint32_t frequency_khz,
                                       std::shared_ptr<DevToHostTimeStrategy> strategy)
    : TSConvertInterface(std::move(strategy)),
      m_factor(factor_of(checked_frequency(frequency_khz))) {}

std::unique_ptr<TSConvertInterface>
getTSconvertor(kvox_in_timestamp_format_t format, uint32_t frequency_khz,
               std::shared_ptr<DevToHostTimeStrategy> strategy) {
    switch (format) {
    case KVOX_IN_TIMESTAMP_FORMAT_RAW:
        return std::make_unique<RawTsConvertor>(std::move(strategy));
    case KVOX_IN_TIMESTAMP_FORMAT_RAW_NANO:
        // Checked here to return null with a log instead of letting the constructor throw.
        if (frequency_khz == 0) {
            KLOG_ERROR("adapter clock frequency is 0: timestamps cannot be given in ns");
            return nullptr;
        }
        return std::make_unique<RawNanoTsConvertor>(frequency_khz, std::move(strategy));
    case KVOX_IN_TIMESTAMP_FORMAT_RTC:
        return std::make_unique<RTCTsConvertor>(std::move(strategy));
    default:
        return nullptr;
    }
}

} // namespace kestavox
