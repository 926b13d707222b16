#pragma once

// A device over the first adapter of the software adapter, with the adapter's knobs reset and
// its live objects checked after every test.

#include <memory>

#include <gtest/gtest.h>

#include "core/device/device_qfab.h"
#include "platform/adapter/swa_test_api.h"

namespace kestavox::test {

class SwaDeviceTest : public testing::Test {
protected:
    void SetUp() override {
        swa::clear_faults();
        const auto adapters = swa::adapters();
        ASSERT_FALSE(adapters.empty()) << "the software adapter serves no interface";
        adapter_ = adapters.front();
        baseline_ = swa::live_total();
    }
    void TearDown() override {
        device_.reset();
        swa::clear_faults();
        EXPECT_EQ(swa::live_total(), baseline_) << swa::live_report();
        EXPECT_EQ(swa::keys_released_while_used(), 0);
        // Capability and identity knobs a test turned go back to the settings' values.
        EXPECT_TRUE(swa::reset_platform());
    }
    std::shared_ptr<Device> make_device(const char* ip = "127.0.0.1") {
        qfab::adapter* a = adapter_;
        return std::make_shared<LinuxDeviceQFAB>(a, ip);
    }

    qfab::adapter* adapter_ = nullptr;
    std::shared_ptr<Device> device_;
    long baseline_ = 0;
};

} // namespace kestavox::test
