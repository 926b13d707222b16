#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include "utils/logger/kesta_logger.h"
#include "utils/logger/log_notes.h"

namespace fs = std::filesystem;

namespace {

class LoggerTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kvox_log_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        delete klogger;
        klogger = nullptr;
        fs::remove_all(dir_);
    }
    std::string path(const std::string& name) const { return dir_ / name; }
    static std::string read(const std::string& file) {
        std::ifstream in(file);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path dir_;
};

} // namespace

TEST_F(LoggerTest, WritesTheLineFormatToTheFile) {
    const std::string file = path("a.log");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(KestaLogger::InitLogger(file, file, 20, 1, false, spdlog::level::debug));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    KLOG_DEBUG("value {}", 42);
    KLOG_TRACE("below the threshold");
    delete klogger;
    klogger = nullptr;

    const std::string text = read(file);
    EXPECT_NE(text.find("] Tid: "), std::string::npos);
    EXPECT_NE(text.find(" info [InitLogger:"), std::string::npos) << text;
    EXPECT_NE(text.find("] Created log file: " + file + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" debug [TestBody:"), std::string::npos) << text;
    EXPECT_NE(text.find("] value 42\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] logger closing"), std::string::npos) << text;
    EXPECT_EQ(text.find("below the threshold"), std::string::npos);
}

// What the logger says about itself before it exists follows the console switch: printed on
// standard output with the console on, written into the log with it off.
TEST_F(LoggerTest, NotesBeforeTheLoggerFollowTheConsoleSwitch) {
    struct Case {
        bool console;
        bool on_stdout;
        bool in_file;
    };
    for (const Case c : {Case{true, true, false}, Case{false, false, true}}) {
        SCOPED_TRACE(c.console ? "console on" : "console off");
        const std::string file = path(c.console ? "on.log" : "off.log");
        testing::internal::CaptureStdout();
        kestavox::log_note(c.console, KLOG_HERE, spdlog::level::warn, "early word");
        ASSERT_TRUE(KestaLogger::InitLogger(file, file, 20, 1, c.console, spdlog::level::info));
        delete klogger;
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string text = read(file);
        EXPECT_EQ(out.find("early word\n") == 0, c.on_stdout) << out;
        EXPECT_EQ(out.find("Created log file: " + file + "\n") != std::string::npos, c.on_stdout)
            << out;
        EXPECT_EQ(text.find(" warning [TestBody:") != std::string::npos &&
                      text.find("] early word\n") != std::string::npos,
                  c.in_file)
            << text;
        EXPECT_EQ(text.find("] Created log file: " + file) != std::string::npos, c.in_file) << text;
    }
}

// A logger that cannot start takes no notes with it into the next one.
TEST_F(LoggerTest, NotesOfAFailedStartAreDropped) {
    const std::string bad = path("missing/a.log");
    const std::string good = path("a.log");
    kestavox::log_note(false, KLOG_HERE, spdlog::level::warn, "stale word");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(KestaLogger::InitLogger(bad, bad, 20, 1, false, spdlog::level::info));
    testing::internal::GetCapturedStderr();
    delete klogger;
    ASSERT_TRUE(KestaLogger::InitLogger(good, good, 20, 1, false, spdlog::level::info));
    delete klogger;
    EXPECT_EQ(read(good).find("stale word"), std::string::npos);
}

TEST_F(LoggerTest, MissingFolderFallsBackToTheDefault) {
    const std::string bad = path("missing/a.log");
    const std::string def = path("default.log");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(KestaLogger::InitLogger(bad, def, 20, 1, false, spdlog::level::info));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Failed initializing the logger using log file " + bad + ", path does not exist.\n");
    EXPECT_EQ(out, "");
    delete klogger;
    EXPECT_NE(read(def).find("] Created log file: " + def + "\n"), std::string::npos);
}

// Only a regular file or a character device takes the log. Writing to a FIFO would wait for a
// reader (forever, holding start-up, when none comes: here one is open, so that the old
// behaviour shows as a log written into the FIFO rather than as a hang).
TEST_F(LoggerTest, FifoSocketOrFolderFallsBackToTheDefault) {
    struct Case {
        const char* what;
        bool (*make)(const std::string& at, int& keep_fd);
    };
    const Case cases[] = {
        {"fifo",
         [](const std::string& at, int& keep_fd) {
             if (mkfifo(at.c_str(), 0600) != 0)
                 return false;
             keep_fd = open(at.c_str(), O_RDONLY | O_NONBLOCK);
             return keep_fd >= 0;
         }},
        {"socket",
         [](const std::string& at, int& keep_fd) {
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             if (at.size() >= sizeof(addr.sun_path))
                 return false;
             at.copy(addr.sun_path, at.size());
             keep_fd = socket(AF_UNIX, SOCK_STREAM, 0);
             return keep_fd >= 0 &&
                    bind(keep_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
         }},
        {"folder", [](const std::string& at, int&) { return fs::create_directory(at); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string odd = path(c.what);
        const std::string def = path(std::string(c.what) + ".default.log");
        int keep_fd = -1;
        ASSERT_TRUE(c.make(odd, keep_fd));
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const bool ok = KestaLogger::InitLogger(odd, def, 20, 1, false, spdlog::level::info);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        if (keep_fd >= 0)
            close(keep_fd);
        ASSERT_TRUE(ok);
        EXPECT_NE(err.find("Log initialization failed with file " + odd), std::string::npos) << err;
        EXPECT_EQ(out, "");
        EXPECT_TRUE(fs::exists(def));
        delete klogger;
    }
}

TEST_F(LoggerTest, CharacterDeviceTakesTheLog) {
    const std::string def = path("default.log");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(KestaLogger::InitLogger("/dev/null", def, 20, 1, false, spdlog::level::info));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    KLOG_INFO("into the void");
    EXPECT_FALSE(fs::exists(def));
}

TEST_F(LoggerTest, SamePathIsTriedOnce) {
    const std::string bad = path("missing/a.log");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(KestaLogger::InitLogger(bad, bad, 20, 1, false, spdlog::level::info));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("path does not exist"), err.rfind("path does not exist"));
    ASSERT_NE(klogger, nullptr); // kept for shut-down to delete
    EXPECT_EQ(klogger->logger(), nullptr);
}

TEST_F(LoggerTest, BareFileNameGoesIntoTheCurrentFolder) {
    const fs::path old = fs::current_path();
    fs::current_path(dir_);
    testing::internal::CaptureStdout();
    const bool ok = KestaLogger::InitLogger("kv.log", "kv.log", 20, 1, false, spdlog::level::info);
    testing::internal::GetCapturedStdout();
    fs::current_path(old);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(fs::exists(dir_ / "kv.log"));
}

TEST_F(LoggerTest, LevelAboveCriticalNeedsNoFile) {
    const std::string bad = path("missing/a.log");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(KestaLogger::InitLogger(bad, bad, 20, 1, false, spdlog::level::off));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(klogger->logger(), nullptr);
    EXPECT_TRUE(klogger->logger()->sinks().empty());
}

TEST_F(LoggerTest, RestartRegistersAgainAndKeepsOtherLoggers) {
    auto app_logger = std::make_shared<spdlog::logger>(
        "application", std::make_shared<spdlog::sinks::null_sink_mt>());
    spdlog::register_logger(app_logger);
    const std::string file = path("r.log");
    for (int round = 0; round < 2; ++round) {
        testing::internal::CaptureStdout();
        ASSERT_TRUE(KestaLogger::InitLogger(file, file, 20, 1, false, spdlog::level::info));
        testing::internal::GetCapturedStdout();
        EXPECT_NE(spdlog::get(KestaLogger::k_logger_name), nullptr);
        delete klogger;
        klogger = nullptr;
        EXPECT_EQ(spdlog::get(KestaLogger::k_logger_name), nullptr);
    }
    EXPECT_EQ(spdlog::get("application"), app_logger);
    spdlog::drop("application");
}

TEST_F(LoggerTest, SecondInitKeepsTheFirstLogger) {
    const std::string file = path("a.log");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(KestaLogger::InitLogger(file, file, 20, 1, false, spdlog::level::info));
    KestaLogger* first = klogger;
    EXPECT_TRUE(KestaLogger::InitLogger(path("b.log"), file, 20, 1, false, spdlog::level::info));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(klogger, first);
    EXPECT_FALSE(fs::exists(path("b.log")));
}

TEST(LoggerMacros, NoLoggerMeansNoOutputAndNoCrash) {
    ASSERT_EQ(klogger, nullptr);
    testing::internal::CaptureStderr();
    KLOG_ERROR("nobody hears this {}", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Threads log all the time while the logger is made and deleted again and again: each message
// is written whole or dropped, never through a logger being deleted (the sanitizer builds see
// to that).
TEST(LoggerConcurrency, MessagesDuringRestartsAreWrittenOrDropped) {
    const fs::path dir = fs::temp_directory_path() / ("kvox_log_mt_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string file = dir / "mt.log";
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t)
        loggers.emplace_back([&, t] {
            while (!stop.load()) {
                KLOG_INFO("thread {} message {}", t, sent.fetch_add(1));
                KestaLogger::set_level(t % 2 ? spdlog::level::info : spdlog::level::debug);
            }
        });
    testing::internal::CaptureStdout();
    // At least 200 rounds, and on until some message has gone through (a loaded machine may
    // not run the logging threads at first).
    for (int round = 0; round < 200 || (sent.load() == 0 && round < 1'000'000); ++round) {
        ASSERT_TRUE(KestaLogger::InitLogger(file, file, 20, 1, false, spdlog::level::debug));
        delete klogger;
    }
    testing::internal::GetCapturedStdout();
    stop.store(true);
    for (std::thread& t : loggers)
        t.join();
    EXPECT_EQ(klogger, nullptr);
    EXPECT_GT(sent.load(), 0u);
    fs::remove_all(dir);
}
