// Start-up's log file: where it goes, what the log set-up says, and what it never writes into.
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "startup/startup_fixture.h"

using namespace kestavox;
using test::StartupTest;
namespace fs = std::filesystem;

namespace {

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// This process's logs at the default location, /tmp/kestavox_<time>_<pid>.log, and (with
// `beside`) those made beside a taken default name, /tmp/kestavox_<time>_<pid>.XXXXXX.log.
std::vector<fs::path> default_logs(bool plain = true, bool beside = true) {
    const std::string tail = "_" + std::to_string(getpid()) + ".log";
    const std::string stem = "_" + std::to_string(getpid()) + ".";
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator("/tmp")) {
        const std::string name = entry.path().filename();
        if (name.rfind("kestavox_", 0) != 0)
            continue;
        const bool is_beside = ends_with(name, ".log") && name.size() > stem.size() + 10 &&
                               name.compare(name.size() - stem.size() - 10, stem.size(), stem) == 0;
        if ((plain && ends_with(name, tail)) || (beside && is_beside))
            logs.push_back(entry.path());
    }
    return logs;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

// What the log set-up says before the logger exists follows the console switch: on standard
// output with the console on; with it off, into the log, and standard output stays empty.
TEST_F(StartupTest, LogSetUpPaths) {
    struct Case {
        const char* what;
        const char* log_file; // relative to the test folder; nullptr: unset
        const char* level;
        const char* no_stdout;
        const char* note; // what the set-up says; nullptr: nothing, and nothing on stdout
        bool note_on_stdout;
        bool file_written;
    };
    const Case cases[] = {
        {"file in a missing folder falls back to /tmp", "missing/kv.log", nullptr, "1",
         "Created log file: /tmp/kestavox_", false, false},
        {"the same with the console on", "missing/kv.log", nullptr, "0",
         "Created log file: /tmp/kestavox_", true, false},
        {"level above critical writes no file", "kv.log", "7", "1", nullptr, false, false},
        {"level that is no number", "kv.log", "loud", "1",
         "Warning: Wrong format for KESTAVOX_LOG_LEVEL environment variable. Default value will "
         "be used.",
         false, true},
        {"level that is no number, console on", "kv.log", "loud", "0",
         "Warning: Wrong format for KESTAVOX_LOG_LEVEL environment variable.", true, true},
        {"console switch that is no number leaves the console on", "kv.log", nullptr, "x",
         "Warning: Wrong format for KESTAVOX_DISABLE_STDOUT_LOG environment variable.", true, true},
        {"level beyond int", "kv.log", "99999999999", "1",
         "Warning: Wrong format for KESTAVOX_LOG_LEVEL", false, true},
        {"no file setting uses the default", nullptr, nullptr, "1",
         "Writing log to default location: /tmp/kestavox_", false, false},
        {"no file setting, console on", nullptr, nullptr, "0",
         "Writing log to default location: /tmp/kestavox_", true, false},
        {"no file setting and a level without a file", nullptr, "6", "0", nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const fs::path& old : default_logs())
            fs::remove(old);
        const fs::path file = c.log_file ? dir_ / c.log_file : fs::path();
        if (c.log_file)
            setenv("KESTAVOX_LOG_FILE", file.c_str(), 1);
        else
            unsetenv("KESTAVOX_LOG_FILE");
        if (c.level)
            setenv("KESTAVOX_LOG_LEVEL", c.level, 1);
        else
            unsetenv("KESTAVOX_LOG_LEVEL");
        setenv("KESTAVOX_DISABLE_STDOUT_LOG", c.no_stdout, 1);
        testing::internal::CaptureStdout();
        const kvox_status_t rc = start();
        kvox_cleanup();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, KVOX_OK);
        if (c.log_file) {
            EXPECT_EQ(fs::exists(file), c.file_written);
        }
        const std::vector<fs::path> defaults = default_logs();
        const fs::path written = c.file_written ? file : defaults.empty() ? "" : defaults[0];
        if (!c.note || !c.note_on_stdout) {
            EXPECT_EQ(out, "");
        }
        if (c.note && c.note_on_stdout) {
            EXPECT_NE(out.find(c.note), std::string::npos) << out;
        }
        if (c.note && !c.note_on_stdout) {
            const std::string text = written.empty() ? "" : read_file(written);
            EXPECT_NE(text.find(c.note), std::string::npos) << written << ": " << text;
        }
        for (const fs::path& log : defaults)
            fs::remove(log);
        fs::remove(file);
    }
}

namespace {

// The name start-up gives its log when KESTAVOX_LOG_FILE is unset, `ahead` seconds from now.
std::string default_log_name(int ahead) {
    const time_t when = time(nullptr) + ahead;
    tm local{};
    localtime_r(&when, &local);
    char stamp[32] = {};
    strftime(stamp, sizeof(stamp), "%m%d_%H%M%S_", &local);
    return std::string("/tmp/kestavox_") + stamp + std::to_string(getpid()) + ".log";
}

} // namespace

// What another user puts at the guessable default name in /tmp, for the second this process
// starts the library, never takes the log and never stops the start-up: the log goes beside it.
TEST_F(StartupTest, PlantedDefaultLogNameNeverTakesTheLog) {
    struct Case {
        const char* what;
        bool fifo; // else a symbolic link to a private file
    };
    unsetenv("KESTAVOX_LOG_FILE");
    bool missed = false;
    for (const Case c : {Case{"symbolic link to a private file", false}, Case{"fifo", true}}) {
        SCOPED_TRACE(c.what);
        for (const fs::path& old : default_logs())
            fs::remove(old);
        const fs::path victim = dir_ / "private";
        std::ofstream(victim) << "private\n";
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
        // The name holds the second of the start-up: planted for this second and the next two.
        std::vector<std::string> planted;
        for (int ahead = 0; ahead < 3; ++ahead) {
            const std::string at = default_log_name(ahead);
            ASSERT_EQ(c.fifo ? mkfifo(at.c_str(), 0666) : symlink(victim.c_str(), at.c_str()), 0);
            planted.push_back(at);
            if (geteuid() == 0) { // as another user would have it
                EXPECT_EQ(lchown(at.c_str(), 65534, 65534), 0);
            }
        }
        const kvox_status_t rc = start();
        kvox_cleanup();
        const std::vector<fs::path> plain = default_logs(true, false);
        const std::vector<fs::path> beside = default_logs(false, true);

        EXPECT_EQ(rc, KVOX_OK);
        EXPECT_EQ(read_file(victim), "private\n");
        for (const std::string& at : planted) {
            const fs::file_status st = fs::symlink_status(at);
            EXPECT_EQ(st.type(), c.fifo ? fs::file_type::fifo : fs::file_type::symlink) << at;
            fs::remove(at);
        }
        if (beside.empty() && plain.size() == 1 && rc == KVOX_OK &&
            std::find(planted.begin(), planted.end(), plain[0].string()) == planted.end()) {
            missed = true; // the start-up came after the planted names
        } else {
            ASSERT_EQ(beside.size(), 1u);
            const std::string text = read_file(beside[0]);
            EXPECT_NE(text.find(" is taken, writing log to " + beside[0].string() + "\n"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("starting Kestavox version"), std::string::npos);
        }
        for (const fs::path& log : default_logs())
            fs::remove(log);
    }
    if (missed)
        GTEST_SKIP() << "the machine held the start-up past the three seconds of planted names";
}

// KESTAVOX_LOG_FILE naming a symbolic link: the log is not written through it, nor is the link
// replaced; the log goes to the default location.
TEST_F(StartupTest, LogFileSettingIsNotFollowedThroughALink) {
    const fs::path target = dir_ / "private", link = dir_ / "kv.log";
    for (const bool target_exists : {true, false}) {
        SCOPED_TRACE(target_exists ? "link to a private file" : "link to a file not yet there");
        for (const fs::path& old : default_logs())
            fs::remove(old);
        if (target_exists) {
            std::ofstream(target) << "private\n";
            ASSERT_EQ(chmod(target.c_str(), 0600), 0);
        }
        fs::create_symlink(target, link);
        setenv("KESTAVOX_LOG_FILE", link.c_str(), 1);
        testing::internal::CaptureStderr();
        const kvox_status_t rc = start();
        kvox_cleanup();
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(rc, KVOX_OK);
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::exists(target), target_exists);
        if (target_exists) {
            EXPECT_EQ(read_file(target), "private\n");
        }
        EXPECT_NE(err.find("Log initialization failed with file " + link.string() +
                           " error: a symbolic link, not followed"),
                  std::string::npos)
            << err;
        const std::vector<fs::path> defaults = default_logs();
        ASSERT_EQ(defaults.size(), 1u);
        EXPECT_NE(read_file(defaults[0]).find("starting Kestavox version"), std::string::npos);
        for (const fs::path& log : defaults)
            fs::remove(log);
        fs::remove(link);
        fs::remove(target);
    }
}

TEST_F(StartupTest, ExistingLogFileIsReplaced) {
    const fs::path file = dir_ / "kv.log";
    std::ofstream(file) << "old contents\n";
    ASSERT_EQ(start(), KVOX_OK);
    ASSERT_EQ(kvox_cleanup(), KVOX_OK);
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("old contents"), std::string::npos);
    EXPECT_NE(text.find("starting Kestavox version 14.1.13.9"), std::string::npos);
    EXPECT_NE(text.find("Cleanup called"), std::string::npos);
}
