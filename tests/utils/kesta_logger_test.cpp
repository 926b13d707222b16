#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

namespace {

constexpr uid_t k_nobody = 65534;

// What a name holds, to see that the logger left it as it was.
struct Entry {
    bool exists = false;
    mode_t mode = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    std::string text; // a regular file's contents
};

Entry entry_at(const std::string& at) {
    Entry e;
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0)
        return e;
    e = {true, st.st_mode, st.st_ino, st.st_uid, ""};
    if (S_ISREG(st.st_mode)) {
        std::ifstream in(at);
        e.text.assign(std::istreambuf_iterator<char>(in), {});
    }
    return e;
}

bool same(const Entry& a, const Entry& b) {
    return a.exists == b.exists && a.mode == b.mode && a.ino == b.ino && a.uid == b.uid &&
           a.text == b.text;
}

// The files beside `path` named like it with a random part: "a.log" gives "a.XXXXXX.log".
std::vector<std::string> beside(const std::string& path) {
    const fs::path p(path);
    const std::string stem = p.stem().string() + ".", ext = p.extension().string();
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(p.parent_path())) {
        const std::string name = e.path().filename().string();
        if (name.size() == stem.size() + 6 + ext.size() && name.rfind(stem, 0) == 0 &&
            name.compare(name.size() - ext.size(), ext.size(), ext) == 0)
            found.push_back(e.path().string());
    }
    return found;
}

mode_t permissions(const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets the umask for a scope: the log's mode must not depend on the process's.
class Umask {
public:
    explicit Umask(mode_t mask) : m_old(umask(mask)) {}
    ~Umask() { umask(m_old); }

private:
    mode_t m_old;
};

bool link_to_private(const std::string& at, const std::string& victim, std::string&) {
    return symlink(victim.c_str(), at.c_str()) == 0;
}

} // namespace

// The default log name is easy to guess, and its folder (/tmp) open to every user: what another
// user (or a link to a file of ours) put there never takes the log and never stops start-up.
// The log then goes to a new file beside it, said in one line; a file the logger makes is 0600.
TEST_F(LoggerTest, PlantedDefaultNameNeverTakesTheLog) {
    struct Case {
        const char* what;
        // Puts the entry at `at`; false: this case cannot be set up here (the reason in `skip`).
        bool (*plant)(const std::string& at, const std::string& victim, std::string& skip);
        bool goes_beside; // false: the log goes into the name itself
        bool console;
    };
    const Case cases[] = {
        {"nothing there", [](const std::string&, const std::string&, std::string&) { return true; },
         false, false},
        {"a regular file of our own, from an earlier start",
         [](const std::string& at, const std::string&, std::string&) {
             std::ofstream(at) << "earlier start\n";
             return true;
         },
         false, false},
        {"symbolic link to a private file", link_to_private, true, false},
        {"the same with the console on", link_to_private, true, true},
        {"symbolic link to a file not yet there",
         [](const std::string& at, const std::string& victim, std::string&) {
             return symlink((victim + ".new").c_str(), at.c_str()) == 0;
         },
         true, false},
        {"second name of a private file",
         [](const std::string& at, const std::string& victim, std::string&) {
             return link(victim.c_str(), at.c_str()) == 0;
         },
         true, false},
        {"fifo with a reader",
         [](const std::string& at, const std::string&, std::string&) {
             // The reader stays open (and leaks) so that a writer would not wait.
             return mkfifo(at.c_str(), 0666) == 0 && open(at.c_str(), O_RDONLY | O_NONBLOCK) >= 0;
         },
         true, false},
        {"regular file of another user",
         [](const std::string& at, const std::string&, std::string& skip) {
             if (geteuid() != 0) {
                 skip = "needs root to give a file to uid 65534";
                 return false;
             }
             std::ofstream(at) << "planted\n";
             return chmod(at.c_str(), 0666) == 0 && chown(at.c_str(), k_nobody, k_nobody) == 0;
         },
         true, false},
    };
    const Umask mask(022);
    std::string skipped; // the cases this machine cannot set up
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path case_dir = dir_ / std::to_string(&c - cases);
        fs::create_directories(case_dir);
        const std::string victim = case_dir / "private";
        std::ofstream(victim) << "private\n";
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
        const std::string def = case_dir / "kestavox_0101_000000_1.log";
        std::string skip;
        if (!c.plant(def, victim, skip)) {
            ASSERT_FALSE(skip.empty()) << "could not plant the entry";
            skipped += std::string(skipped.empty() ? "" : "; ") + c.what + ": " + skip;
            continue;
        }
        const Entry planted = entry_at(def), private_file = entry_at(victim),
                    new_target = entry_at(victim + ".new");

        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const bool ok = KestaLogger::InitLogger(def, def, 20, 1, c.console, spdlog::level::info);
        KLOG_INFO("the log's own line");
        delete klogger;
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok) << err;

        const std::vector<std::string> fresh = beside(def);
        EXPECT_TRUE(same(entry_at(victim), private_file));
        EXPECT_TRUE(same(entry_at(victim + ".new"), new_target));
        std::string log = def;
        if (c.goes_beside) {
            EXPECT_TRUE(same(entry_at(def), planted));
            ASSERT_EQ(fresh.size(), 1u);
            log = fresh[0];
            const std::string line = "Log file " + def + " is taken, writing log to " + log;
            EXPECT_EQ(out.find(line) != std::string::npos, c.console) << out;
            EXPECT_EQ(read(log).find("] " + line + "\n") != std::string::npos, !c.console);
            EXPECT_EQ(err, "") << "the one line is all that is said";
        } else {
            EXPECT_TRUE(fresh.empty());
            EXPECT_EQ(read(def).find(planted.text), 0u) << "an earlier log is kept";
        }
        EXPECT_NE(read(log).find("] the log's own line\n"), std::string::npos);
        if (!planted.exists || c.goes_beside) {
            EXPECT_EQ(permissions(log), 0600u);
        }
    }
    if (!skipped.empty())
        GTEST_SKIP() << "not every case ran: " << skipped;
}

// Rotation moves only names the logger made itself: a link put at the rotated file's name is
// replaced, never written through, and the new file is as private as the first.
TEST_F(LoggerTest, RotationPutsOnlyItsOwnFilesInPlace) {
    const Umask mask(022);
    const std::string file = path("r.log"), rotated = path("r.1.log"), victim = path("private");
    std::ofstream(victim) << "private\n";
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    ASSERT_EQ(symlink(victim.c_str(), rotated.c_str()), 0);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(KestaLogger::InitLogger(file, file, 1, 1, false, spdlog::level::info));
    testing::internal::GetCapturedStdout();
    const std::string pad(200, 'x');
    for (int i = 0; i < 5000; ++i) // some 1.3 MiB: one rotation
        KLOG_INFO("line {} {}", i, pad);
    delete klogger;

    EXPECT_EQ(read(victim), "private\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(rotated)));
    EXPECT_NE(read(rotated).find("] line 0 "), std::string::npos);
    EXPECT_NE(read(file).find("] line 4999 "), std::string::npos);
    EXPECT_EQ(permissions(file), 0600u);
    EXPECT_EQ(permissions(rotated), 0600u);
    EXPECT_TRUE(beside(file).empty()) << "no file of the rotation is left behind";
}

// A character device takes the log but is no file to rotate: renaming it would take the
// device's name away (/dev/null, for root).
TEST_F(LoggerTest, CharacterDeviceIsNeverRotated) {
    const std::string device = path("null");
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(KestaLogger::InitLogger(device, device, 1, 1, false, spdlog::level::info));
    testing::internal::GetCapturedStdout();
    const std::string pad(200, 'x');
    for (int i = 0; i < 5000; ++i)
        KLOG_INFO("line {} {}", i, pad);
    delete klogger;
    struct stat st {};
    ASSERT_EQ(lstat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("null.1"))));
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
