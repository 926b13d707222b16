/*
 * Checks the model tables: each of the seven real-time-clock device ids is at or above
 * k_first_rt_clock_device_id and maps to granularity 8192. The map holds only those ids, and the
 * three named other models appear in neither table.
 */
#include <gtest/gtest.h>

#include "core/device/adapter_models.h"

using namespace kestavox;

TEST(AdapterModels, EveryClockModelHasItsGranularity) {
    EXPECT_EQ(ptp_rt_clock_device_ids.size(), 7u);
    for (int id : ptp_rt_clock_device_ids) {
        EXPECT_GE(id, k_first_rt_clock_device_id);
        ASSERT_TRUE(device_time_granularity_by_id.count(id)) << id;
        EXPECT_EQ(device_time_granularity_by_id.at(id), 8192u);
    }
    EXPECT_EQ(device_time_granularity_by_id.size(), ptp_rt_clock_device_ids.size());
    for (int id : {int{KVOX_SWA_DEVICE_LEGACY}, int{KVOX_SWA_DEVICE_FIRST_SUPPORTED},
                   int{KVOX_SWA_DEVICE_M2}}) {
        EXPECT_FALSE(ptp_rt_clock_device_ids.count(id)) << id;
        EXPECT_FALSE(device_time_granularity_by_id.count(id)) << id;
    }
}
