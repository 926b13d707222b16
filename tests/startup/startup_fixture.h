// The fixture of the start-up tests, shared by their files.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/device/device_collection.h"
#include "core/device/device_resource_collection.h"
#include "core/library_state.h"
#include "core/session_collection.h"
#include "core/time/clock.h"
#include "core/time/event_handler_manager.h"
#include "platform/adapter/swa_test_api.h"
#include "time/child_process.h"
#include "utils/logger/kesta_logger.h"
#include "utils/qsa_library.h"

namespace kestavox::test {

// Starts and stops the library around each test, with its log in a folder of the test's own
// and the console quiet unless a test asks otherwise.
class StartupTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("kvox_startup_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
        setenv("KESTAVOX_LOG_FILE", (dir_ / "kv.log").c_str(), 1);
        setenv("KESTAVOX_DISABLE_STDOUT_LOG", "1", 1);
        unsetenv("KESTAVOX_LOG_LEVEL");
    }
    void TearDown() override {
        kvox_cleanup();
        g_qsa_library_name = "libqsa.so";
        swa::set_extra_api_missing(false);
        swa::clear_faults();
        for (const char* v :
             {"KESTAVOX_LOG_FILE", "KESTAVOX_DISABLE_STDOUT_LOG", "KESTAVOX_LOG_LEVEL"})
            unsetenv(v);
        std::filesystem::remove_all(dir_);
    }

    // Runs `body` in a child of its own (signal state is process-wide); the child's own log
    // folder goes with it, since the child never reaches TearDown.
    void in_child(const std::function<void()>& body) {
        expect_in_child([&] {
            body();
            std::filesystem::remove_all(dir_);
        });
    }

    static kvox_status_t start(uint64_t flags = 0) {
        kvox_init_config config{};
        config.flags = flags;
        return kvox_init_version(14, 1, &config);
    }
    // Nothing that start-up made is left.
    static void expect_clean() {
        EXPECT_EQ(g_library_state.load(), LIBRARY_NOT_INITIALIZED);
        EXPECT_FALSE(kvox_is_initialized());
        EXPECT_EQ(klogger, nullptr);
        EXPECT_EQ(g_p_device_collection, nullptr);
        EXPECT_EQ(g_p_device_resource_collection, nullptr);
        EXPECT_EQ(g_p_tx_session_collection.load(), nullptr);
        EXPECT_EQ(g_p_rx_session_collection.load(), nullptr);
        EXPECT_EQ(g_p_event_handler_manager_high.load(), nullptr);
        EXPECT_EQ(current_clock(), nullptr);
        EXPECT_EQ(g_qsa_lib_handle, nullptr);
    }

    std::filesystem::path dir_;
};

} // namespace kestavox::test
