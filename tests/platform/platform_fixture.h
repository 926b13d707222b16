// Fixture of the software adapter's own tests: a fresh adapter per test, no injected failures,
// and no object left alive at the end.
#pragma once

#include <gtest/gtest.h>

#include "platform/adapter/swa_test_api.h"
#include "platform/qfab/qfab.h"

namespace kestavox::swa::test {

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_faults();
        ASSERT_TRUE(reset_platform());
        auto all = adapters();
        ASSERT_FALSE(all.empty()) << "the loopback interface should get an adapter";
        m_adapter = all.front();
    }
    void TearDown() override {
        clear_faults();
        EXPECT_EQ(live_total(), 0) << "objects left alive: " << live_report();
    }
    qfab::adapter& adapter() { return *m_adapter; }

private:
    qfab::adapter* m_adapter = nullptr;
};

} // namespace kestavox::swa::test
