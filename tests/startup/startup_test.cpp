#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/device/device_collection.h"
#include "core/device/device_resource_collection.h"
#include "core/kestavox_envs.h"
#include "core/library_state.h"
#include "core/time/clock.h"
#include "core/time/event_handler_manager.h"
#include "core/time/signal_handler.h"
#include "platform/adapter/swa_test_api.h"
#include "registry/fake_sessions.h"
#include "startup/startup_fixture.h"
#include "time/child_process.h"
#include "utils/logger/kesta_logger.h"
#include "utils/qsa_library.h"

using namespace kestavox;
using test::StartupTest;
namespace fs = std::filesystem;

TEST_F(StartupTest, ArgumentAndVersionChecks) {
    EXPECT_EQ(kvox_cleanup(), KVOX_ERR_NOT_INITIALIZED);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kvox_init_version(14, 1, nullptr), KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "init_config (the third argument) must be provided\n");
    kvox_init_config config{};
    EXPECT_EQ(kvox_init_version(14, 2, &config), KVOX_ERR_BAD_PARAM_3);
    EXPECT_EQ(kvox_init_version(13, 1, &config), KVOX_ERR_BAD_PARAM_3);
    expect_clean();
    ASSERT_EQ(start(), KVOX_OK);
    // Ready already: the version is not looked at.
    EXPECT_EQ(kvox_init_version(14, 2, &config), KVOX_OK);
}

TEST_F(StartupTest, StartStopAndStartAgain) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(start(), KVOX_OK);
        EXPECT_TRUE(kvox_is_initialized());
        ASSERT_NE(g_p_tx_session_collection.load(), nullptr);
        EXPECT_EQ(g_p_tx_session_collection.load()->count(), 0u);
        EXPECT_NE(g_p_device_collection->get_device("127.0.0.1"), nullptr);

        kvox_device* list = nullptr;
        size_t count = 0;
        ASSERT_EQ(kvox_get_supported_devices_list(&list, &count), KVOX_OK);
        EXPECT_GE(count, 1u);
        EXPECT_EQ(kvox_free_supported_devices_list(list), KVOX_OK);

        uint64_t now = 0;
        EXPECT_EQ(kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, &now), KVOX_OK);
        EXPECT_GT(now, 0u);
        EXPECT_EQ(kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, nullptr), KVOX_ERR_BAD_PARAM_2);

        EXPECT_EQ(kvox_cleanup(), KVOX_OK);
        expect_clean();
        EXPECT_EQ(kvox_cleanup(), KVOX_ERR_NOT_INITIALIZED);
    }
}

TEST_F(StartupTest, EntryPointsAnswerNotReadyWhileDown) {
    kvox_device* list = nullptr;
    size_t count = 0;
    uint64_t now = 0;
    uint32_t key = 0;
    char memory[64];
    kvox_device_caps caps{};
    in_addr lo{htonl(INADDR_LOOPBACK)};
    EXPECT_EQ(kvox_get_supported_devices_list(&list, &count), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, &now), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_register_memory(memory, sizeof(memory), lo, &key), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_deregister_memory(1, lo), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_device_get_caps(lo, 1, &caps), KVOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(kvox_zuna_set_pd(lo, memory), KVOX_ERR_NOT_INITIALIZED);
}

TEST_F(StartupTest, ListTakenBeforeShutDownIsStillReleased) {
    ASSERT_EQ(start(), KVOX_OK);
    kvox_device* list = nullptr;
    size_t count = 0;
    ASSERT_EQ(kvox_get_supported_devices_list(&list, &count), KVOX_OK);
    ASSERT_EQ(kvox_cleanup(), KVOX_OK);
    EXPECT_STREQ(list[0].if_name, "lo"); // still readable
    // Refused with "not initialised", yet released (LeakSanitizer would say otherwise).
    EXPECT_EQ(kvox_free_supported_devices_list(list), KVOX_ERR_NOT_INITIALIZED);
}

// A list is freed once, and only a list the library handed out and still holds: anything else
// is refused with 51 and touched nowhere (the allocator would abort on a double free).
TEST_F(StartupTest, OnlyAListTheLibraryStillHoldsIsFreed) {
    ASSERT_EQ(start(), KVOX_OK);
    kvox_device* freed = nullptr;
    kvox_device* freed_while_down = nullptr;
    size_t count = 0;
    ASSERT_EQ(kvox_get_supported_devices_list(&freed, &count), KVOX_OK);
    ASSERT_EQ(kvox_free_supported_devices_list(freed), KVOX_OK);
    ASSERT_EQ(kvox_get_supported_devices_list(&freed_while_down, &count), KVOX_OK);
    ASSERT_EQ(kvox_cleanup(), KVOX_OK);
    EXPECT_EQ(kvox_free_supported_devices_list(freed_while_down), KVOX_ERR_NOT_INITIALIZED);
    ASSERT_EQ(start(), KVOX_OK);

    kvox_device on_stack[2] = {};
    std::vector<char> heap(4096);
    struct Case {
        const char* what;
        kvox_device* list;
    };
    const Case cases[] = {
        {"freed before", freed},
        {"released while the library was down", freed_while_down},
        {"on the stack", &on_stack[1]},
        {"a heap block", reinterpret_cast<kvox_device*>(heap.data() + 64)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kvox_free_supported_devices_list(c.list), KVOX_ERR_BAD_PARAM_1);
    }
    // Lists still held are still freed, whichever start-up made them.
    kvox_device* kept = nullptr;
    ASSERT_EQ(kvox_get_supported_devices_list(&kept, &count), KVOX_OK);
    ASSERT_EQ(kvox_cleanup(), KVOX_OK);
    ASSERT_EQ(start(), KVOX_OK);
    EXPECT_EQ(kvox_free_supported_devices_list(kept), KVOX_OK);
    EXPECT_EQ(kvox_free_supported_devices_list(kept), KVOX_ERR_BAD_PARAM_1);
}

namespace {
uint64_t fixed_time(void*) {
    return 1234;
}
} // namespace

// A C caller may pass any number as the time type: one that names no time type is refused with
// 51 by every clock (a user clock handler would give its time for anything), and the number is
// never loaded as the enumeration (the undefined-behaviour sanitizer would abort).
TEST_F(StartupTest, TimeTypeOutsideTheEnumerationIsRefused) {
    ASSERT_EQ(start(), KVOX_OK);
    kvox_clock_t user{};
    user.clock_type = KESTAVOX_USER_CLOCK_HANDLER;
    user.clock_u.kvox_user_clock_handler.clock_handler = fixed_time;
    for (const char* clock : {"system", "user"}) {
        SCOPED_TRACE(clock);
        if (std::string(clock) == "user") {
            ASSERT_EQ(kvox_set_clock(&user), KVOX_OK);
        }
        // Called as a C caller calls it, with a plain number (making the enumeration from it
        // here would be undefined already).
        const auto get_time_raw =
            reinterpret_cast<kvox_status_t (*)(uint32_t, uint64_t*)>(&kvox_get_time);
        for (const uint32_t raw : {3u, 4u, 99u, 0x7fffffffu, 0xffffffffu}) {
            SCOPED_TRACE(raw);
            uint64_t now = 7;
            EXPECT_EQ(get_time_raw(raw, &now), KVOX_ERR_BAD_PARAM_1);
        }
        uint64_t now = 0;
        EXPECT_EQ(kvox_get_time(KVOX_TIME_LIBRARY_CLOCK, &now), KVOX_OK);
        EXPECT_NE(now, 0u);
    }
}

// Memory that cannot exist is refused by the adapter as its kernel driver would, and the
// application hears it as a bad argument.
TEST_F(StartupTest, MemoryThatCannotExistIsNotRegistered) {
    ASSERT_EQ(start(), KVOX_OK);
    const size_t page = static_cast<size_t>(getpagesize());
    void* none = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(none, MAP_FAILED);
    char memory[64];
    const in_addr lo{htonl(INADDR_LOOPBACK)};
    struct Case {
        const char* what;
        void* addr;
        size_t len;
    };
    const Case cases[] = {
        {"no access", none, page},
        {"kernel half", reinterpret_cast<void*>(0xffff800000000000ull), page},
        {"wraps past the top", memory, SIZE_MAX},
        {"null", nullptr, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t key = 0;
        EXPECT_EQ(kvox_register_memory(c.addr, c.len, lo, &key), KVOX_ERR_BAD_PARAM_MIX);
    }
    munmap(none, page);
}

TEST_F(StartupTest, DeviceAndMemoryEntryPoints) {
    ASSERT_EQ(start(), KVOX_OK);
    in_addr lo{htonl(INADDR_LOOPBACK)};
    in_addr nowhere{htonl(0xC0000263)}; // 192.0.2.99
    kvox_device* list = nullptr;
    size_t count = 0;
    EXPECT_EQ(kvox_get_supported_devices_list(nullptr, &count), KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(kvox_get_supported_devices_list(&list, nullptr), KVOX_ERR_BAD_PARAM_2);
    EXPECT_EQ(kvox_free_supported_devices_list(nullptr), KVOX_ERR_BAD_PARAM_1);

    kvox_device_caps caps{0xdead};
    EXPECT_EQ(kvox_device_get_caps(nowhere, 1, &caps), KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(caps.supported_caps, 0u);
    EXPECT_EQ(kvox_device_get_caps(lo, 1, nullptr), KVOX_ERR_BAD_PARAM_3);
    EXPECT_EQ(kvox_device_get_caps(lo, KVOX_CAP_PTP_CLOCK | 0x100, &caps), KVOX_OK);
    EXPECT_EQ(caps.supported_caps, uint64_t{KVOX_CAP_PTP_CLOCK});

    std::vector<char> memory(4096);
    uint32_t key = 0;
    EXPECT_EQ(kvox_register_memory_ex(memory.data(), 0, lo, 0, &key), KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(kvox_register_memory(memory.data(), memory.size(), nowhere, &key),
              KVOX_ERR_BAD_PARAM_2);
    EXPECT_EQ(kvox_register_memory(memory.data(), memory.size(), lo, nullptr),
              KVOX_ERR_BAD_PARAM_3);
    ASSERT_EQ(
        kvox_register_memory_ex(memory.data(), memory.size(), lo, KVOX_MEM_REG_ZERO_BASED, &key),
        KVOX_OK);
    EXPECT_EQ(kvox_deregister_memory(key, nowhere), KVOX_ERR_BAD_PARAM_2);
    EXPECT_EQ(kvox_deregister_memory(key, lo), KVOX_OK);
    EXPECT_EQ(kvox_deregister_memory(key, lo), KVOX_ERR_BAD_PARAM_1);

    int pd = 0;
    EXPECT_EQ(kvox_zuna_set_pd(lo, nullptr), KVOX_ERR_BAD_PARAM_2);
    EXPECT_EQ(kvox_zuna_set_pd(nowhere, &pd), KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(kvox_zuna_set_pd(lo, &pd), KVOX_OK);

    // Registrations left at shut-down are released with the devices.
    ASSERT_EQ(kvox_register_memory(memory.data(), memory.size(), lo, &key), KVOX_OK);
}

TEST_F(StartupTest, ShutDownWaitsForStreams) {
    ASSERT_EQ(start(), KVOX_OK);
    test::FakeSetup setup;
    auto* fake = new SessionCollection<SessionTX>(test::fake_factory(setup));
    SessionCollection<SessionTX>* real = g_p_tx_session_collection.exchange(fake);
    int id = -1;
    ASSERT_EQ(fake->add_session(static_cast<kvox_out_gen_stream_params*>(nullptr), id), KVOX_OK);
    EXPECT_EQ(kvox_cleanup(), KVOX_ERR_BUSY);
    EXPECT_TRUE(kvox_is_initialized());
    EXPECT_EQ(fake->remove_session(id), KVOX_OK);
    delete g_p_tx_session_collection.exchange(real);
    EXPECT_EQ(kvox_cleanup(), KVOX_OK);
}

TEST_F(StartupTest, NotificationPicksTheRegistryByTheReceiveBit) {
    int fd = 0;
    EXPECT_EQ(kvox_get_event_channel(0, &fd), KVOX_ERR_NOT_INITIALIZED);
    ASSERT_EQ(start(), KVOX_OK);
    EXPECT_EQ(kvox_get_event_channel(12345, nullptr), KVOX_ERR_BAD_PARAM_2);
    EXPECT_EQ(kvox_get_event_channel(0, &fd), KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(kvox_request_notification(k_rx_stream_id_bit), KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(kvox_request_notification(-1), KVOX_ERR_BAD_PARAM_1);

    // A session kind without notification answers "wrong stream type", not success.
    test::FakeSetup setup;
    auto* fake = new SessionCollection<SessionTX>(test::fake_factory(setup));
    SessionCollection<SessionTX>* real = g_p_tx_session_collection.exchange(fake);
    int id = -1;
    ASSERT_EQ(fake->add_session(static_cast<kvox_out_gen_stream_params*>(nullptr), id), KVOX_OK);
    EXPECT_EQ(kvox_get_event_channel(id, &fd), KVOX_ERR_WRONG_STREAM_TYPE);
    EXPECT_EQ(kvox_request_notification(id), KVOX_ERR_WRONG_STREAM_TYPE);
    EXPECT_EQ(kvox_request_notification(id | k_rx_stream_id_bit), KVOX_ERR_BAD_PARAM_1);
    EXPECT_EQ(fake->remove_session(id), KVOX_OK);
    delete g_p_tx_session_collection.exchange(real);
}

TEST_F(StartupTest, PlatformFailuresLeaveNothingBehind) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        kvox_status_t want;
    };
    const Case cases[] = {
        {"no socket library", [] { g_qsa_library_name = "libqsa-not-here.so"; },
         KVOX_ERR_LIBRARY_LOAD},
        {"no extra interface", [] { swa::set_extra_api_missing(true); }, KVOX_ERR_NOT_INITIALIZED},
        {"no adapter listed", [] { swa::fail(swa::Fault::qsa_list_adapters); },
         KVOX_ERR_NO_SUITABLE_DEVICE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        EXPECT_EQ(start(), c.want);
        expect_clean();
        g_qsa_library_name = "libqsa.so";
        swa::set_extra_api_missing(false);
        swa::clear_faults();
        ASSERT_EQ(start(), KVOX_OK);
        ASSERT_EQ(kvox_cleanup(), KVOX_OK);
    }
}

TEST_F(StartupTest, StatisticsArePublishedForAReader) {
    setenv("KESTAVOX_ENABLE_STATISTICS", "1", 1);
    ASSERT_EQ(start(), KVOX_OK);
    unsetenv("KESTAVOX_ENABLE_STATISTICS");
    const std::string pid = std::to_string(getpid());
    EXPECT_TRUE(fs::exists("/dev/shm/Kestavox_" + pid));
    EXPECT_TRUE(fs::exists("/dev/shm/Kvox_Control_" + pid));

    // The reader program, a separate process, attaches to this one by its id.
    const std::string reader = std::string(KVOX_BIN_DIR) + "/kvox_stat_reader -s 0.3 " + pid;
    FILE* out = popen(reader.c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[512] = {};
    const bool got = std::fgets(line, sizeof(line), out) != nullptr;
    EXPECT_EQ(pclose(out), 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(line).rfind("attached to process " + pid, 0), 0u) << line;
    EXPECT_EQ(kvox_cleanup(), KVOX_OK);

    // A start-up without the setting drops the publisher and its segments.
    ASSERT_EQ(start(), KVOX_OK);
    EXPECT_FALSE(fs::exists("/dev/shm/Kestavox_" + pid));
}

// A caught signal ends the library for the rest of the process: start-up answers 70 from then
// on, while shut-down still works.
TEST_F(StartupTest, CaughtSignalEndsTheLibrary) {
    in_child([] {
        CHILD_CHECK(start(KVOX_INIT_FLAG_HANDLE_SIGNALS) == KVOX_OK);
        raise(SIGINT);
        CHILD_CHECK(start(KVOX_INIT_FLAG_HANDLE_SIGNALS) == KVOX_ERR_SIGNAL_EXIT);
        CHILD_CHECK(SignalHandler::wait_for_reactions(std::chrono::seconds(30)));
        CHILD_CHECK(kvox_cleanup() == KVOX_OK);
        CHILD_CHECK(start() == KVOX_ERR_SIGNAL_EXIT);
        CHILD_CHECK(!kvox_is_initialized());
    });
}

// The handler of a second start-up replaces the first one's; the first one's clean-up must not
// take the new handler's signals away.
TEST_F(StartupTest, SecondStartUpKeepsCatchingSignals) {
    in_child([] {
        CHILD_CHECK(start(KVOX_INIT_FLAG_HANDLE_SIGNALS) == KVOX_OK);
        CHILD_CHECK(kvox_cleanup() == KVOX_OK);
        CHILD_CHECK(start(KVOX_INIT_FLAG_HANDLE_SIGNALS) == KVOX_OK);
        raise(SIGTERM); // the default disposition would end the child here
        CHILD_CHECK(start() == KVOX_ERR_SIGNAL_EXIT);
        CHILD_CHECK(SignalHandler::wait_for_reactions(std::chrono::seconds(30)));
        CHILD_CHECK(kvox_cleanup() == KVOX_OK);
    });
}

namespace {

std::atomic<int> s_app_signal{0};

// The application's own handler, which the library calls after its reaction; it takes its time,
// as a real one may.
void slow_app_handler(int signal) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s_app_signal.store(signal);
}

void install_app_handler(int signal) {
    struct sigaction action {};
    action.sa_handler = slow_app_handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

pid_t thread_id() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// The system call a thread of this process is in and its first argument, as /proc shows them;
// nullopt while it runs outside one.
std::optional<std::pair<long, long>> syscall_of(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string number, first;
    if (!(in >> number >> first) || number == "running")
        return std::nullopt;
    return std::make_pair(std::stol(number), std::stol(first, nullptr, 16));
}

} // namespace

// After a 70 the application shuts down and finds its own handler run: shut-down waits for the
// reaction to the signal, the application's handler included.
TEST_F(StartupTest, ShutDownAfterSeventyFindsTheApplicationHandlerRun) {
    in_child([] {
        install_app_handler(SIGINT);
        CHILD_CHECK(start(KVOX_INIT_FLAG_HANDLE_SIGNALS) == KVOX_OK);
        raise(SIGINT);
        uint32_t key = 0;
        char memory[64];
        CHILD_CHECK(kvox_register_memory(memory, sizeof(memory), in_addr{htonl(INADDR_LOOPBACK)},
                                         &key) == KVOX_ERR_SIGNAL_EXIT);
        CHILD_CHECK(kvox_cleanup() == KVOX_OK);
        CHILD_CHECK(s_app_signal.load() == SIGINT);
    });
}

// A handler installed by the application between two start-ups is saved by the second one and
// called; the library's own handler and its reactor stay across start-ups.
TEST_F(StartupTest, HandlerInstalledBetweenStartUpsIsCalled) {
    in_child([] {
        CHILD_CHECK(start(KVOX_INIT_FLAG_HANDLE_SIGNALS) == KVOX_OK);
        const SignalHandler* first = g_sig_handler.get();
        CHILD_CHECK(kvox_cleanup() == KVOX_OK);
        install_app_handler(SIGTERM);
        CHILD_CHECK(start(KVOX_INIT_FLAG_HANDLE_SIGNALS) == KVOX_OK);
        CHILD_CHECK(g_sig_handler.get() == first);
        raise(SIGTERM);
        CHILD_CHECK(kvox_cleanup() == KVOX_OK);
        CHILD_CHECK(s_app_signal.load() == SIGTERM);
    });
}

// A signal caught while a start-up runs (here while it writes its first line to standard
// output, with the console on, and a full pipe holds it up) ends that start-up with 70, and the
// exit state stays: it is never cleared while a caught signal is pending.
TEST_F(StartupTest, SignalDuringStartUpEndsIt) {
    std::string shown;
    std::ifstream("/proc/self/task/" + std::to_string(thread_id()) + "/syscall") >> shown;
    if (shown.empty())
        GTEST_SKIP() << "/proc shows no system calls of threads here";
    in_child([] {
        install_app_handler(SIGTERM);
        CHILD_CHECK(start(KVOX_INIT_FLAG_HANDLE_SIGNALS) == KVOX_OK);
        CHILD_CHECK(kvox_cleanup() == KVOX_OK);

        // Standard output into a pipe that is already full.
        setenv("KESTAVOX_DISABLE_STDOUT_LOG", "0", 1);
        int out[2];
        CHILD_CHECK(pipe2(out, O_NONBLOCK) == 0);
        fcntl(out[1], F_SETPIPE_SZ, 4096);
        const char fill[512] = {};
        while (write(out[1], fill, sizeof(fill)) > 0) {
        }
        fcntl(out[1], F_SETFL, 0);
        std::fflush(stdout);
        const int console = dup(STDOUT_FILENO);
        dup2(out[1], STDOUT_FILENO);

        const pid_t main_tid = thread_id();
        std::atomic<bool> done{false}, raised{false};
        std::thread helper([&] {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (;;) {
                const auto call = syscall_of(main_tid);
                if (call && call->first == SYS_write && call->second == STDOUT_FILENO)
                    break;
                if (std::chrono::steady_clock::now() > give_up)
                    return;
                std::this_thread::yield();
            }
            raise(SIGTERM); // caught on this thread, in the middle of the start-up
            raised.store(true);
            char sink[4096];
            while (!done.load())
                if (read(out[0], sink, sizeof(sink)) <= 0)
                    std::this_thread::yield();
        });
        const kvox_status_t rc = start(KVOX_INIT_FLAG_HANDLE_SIGNALS);
        done.store(true);
        helper.join();
        dup2(console, STDOUT_FILENO);
        CHILD_CHECK(raised.load());
        CHILD_CHECK(rc == KVOX_ERR_SIGNAL_EXIT);
        CHILD_CHECK(is_exiting());
        CHILD_CHECK(!kvox_is_initialized());
        CHILD_CHECK(kvox_cleanup() == KVOX_ERR_NOT_INITIALIZED);
        CHILD_CHECK(s_app_signal.load() == SIGTERM);
    });
}

// The verification switch is read by start-up after start-up has checked its own argument: a
// process's first start-up never verifies, the next one verifies by what the previous one read.
TEST_F(StartupTest, VerificationActsFromTheNextStartUp) {
    in_child([] {
        setenv("KESTAVOX_ENABLE_API_VERIFICATION", "1", 1);
        CHILD_CHECK(start(0x4) == KVOX_OK);
        CHILD_CHECK(kvox_cleanup() == KVOX_OK);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        CHILD_CHECK(start(0x4) == KVOX_ERR_BAD_PARAM_1);
        CHILD_CHECK(testing::internal::GetCapturedStderr() ==
                    "Param kvox_init_config_flags is invalid, value 0x4 Allowed range is [3,1]\n");
        CHILD_CHECK(testing::internal::GetCapturedStdout() == "Bad argument param, ret = 51\n");
        CHILD_CHECK(!kvox_is_initialized());
        // A start-up that passes reads the setting again: off from then on.
        setenv("KESTAVOX_ENABLE_API_VERIFICATION", "0", 1);
        CHILD_CHECK(start() == KVOX_OK);
        CHILD_CHECK(kvox_cleanup() == KVOX_OK);
        CHILD_CHECK(start(0x4) == KVOX_OK);
    });
}

// With verification on, the device list functions and kvox_set_clock refuse bad arguments
// through their checks, which report on standard error.
TEST_F(StartupTest, VerifiedEntryPoints) {
    // Shut-down leaves the switch on: put it back for the tests after this one.
    struct SwitchOff {
        ~SwitchOff() { g_is_api_verification_enabled = false; }
    } switch_off;
    setenv("KESTAVOX_ENABLE_API_VERIFICATION", "1", 1);
    ASSERT_EQ(start(), KVOX_OK);
    unsetenv("KESTAVOX_ENABLE_API_VERIFICATION");
    ASSERT_TRUE(g_is_api_verification_enabled);

    kvox_device* list = nullptr;
    size_t count = 0;
    kvox_clock_t bad_clock{3, {}};
    struct Case {
        const char* what;
        std::function<kvox_status_t()> call;
        kvox_status_t want;
        const char* err;
    };
    const Case cases[] = {
        {"list without list", [&] { return kvox_get_supported_devices_list(nullptr, &count); },
         KVOX_ERR_BAD_PARAM_1, "Param (void*)supported_devices can't be NULL\n"},
        {"list without count", [&] { return kvox_get_supported_devices_list(&list, nullptr); },
         KVOX_ERR_BAD_PARAM_2, "Param (void*)num_devices can't be NULL\n"},
        {"free nothing", [] { return kvox_free_supported_devices_list(nullptr); },
         KVOX_ERR_BAD_PARAM_1, "Param (void*)supported_devices can't be NULL\n"},
        {"no clock", [] { return kvox_set_clock(nullptr); }, KVOX_ERR_BAD_PARAM_1,
         "Param (void *)clock can't be NULL\n"},
        {"clock 3", [&] { return kvox_set_clock(&bad_clock); }, KVOX_ERR_BAD_PARAM_1,
         "Param clock->clock_type should be of value KESTAVOX_SYSTEM_CLOCK[1], "
         "KESTAVOX_USER_CLOCK_HANDLER[2] or KESTAVOX_PTP_CLOCK[4]. Received 3\n"},
        {"list", [&] { return kvox_get_supported_devices_list(&list, &count); }, KVOX_OK, ""},
        {"free", [&] { return kvox_free_supported_devices_list(list); }, KVOX_OK, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.call(), c.want);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    }
    ASSERT_EQ(kvox_cleanup(), KVOX_OK);

    // The clock's check comes before the library state's, and shut-down leaves the switch on.
    EXPECT_EQ(kvox_set_clock(nullptr), KVOX_ERR_BAD_PARAM_1);
    g_is_api_verification_enabled = false;
    EXPECT_EQ(kvox_set_clock(nullptr), KVOX_ERR_NOT_INITIALIZED);

    // Each refusal is named in the log under its entry point's name; the checks that come
    // after verification never ran.
    std::ifstream in(dir_ / "kv.log");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("supported_devices is null"), std::string::npos);
    std::map<std::string, int> refusals;
    const std::string refusal = "] Bad argument param, ret = 5";
    for (auto at = text.find(refusal); at != std::string::npos; at = text.find(refusal, at + 1)) {
        const size_t open = text.rfind('[', at);
        ++refusals[text.substr(open + 1, text.find(':', open) - open - 1)];
    }
    const std::map<std::string, int> want{{"kvox_get_supported_devices_list", 2},
                                          {"kvox_free_supported_devices_list", 1},
                                          {"kvox_set_clock", 2}};
    EXPECT_EQ(refusals, want) << text;
}
