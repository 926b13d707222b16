#include "utils/logger/kesta_logger.h"

#include <iostream>
#include <sys/stat.h>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "utils/logger/log_notes.h"
#include "utils/os_helpers.h"

KestaLogger* klogger = nullptr;

namespace kestavox {
std::atomic<int> g_log_threshold{spdlog::level::off};
CallGate g_logger_gate{true};
} // namespace kestavox

namespace {

// Changes what logging threads see, once none of them is inside: `change` runs with the gate
// shut. Only start-up and shut-down call this, one at a time.
template <typename Change> void while_nobody_logs(Change&& change) {
    kestavox::g_logger_gate.close();
    change();
    kestavox::g_logger_gate.open();
}

// The folder a log file goes into. A bare file name lives in the current folder and a file
// directly under "/" in the root, which get_dirpath reports as the name itself and "".
std::string log_folder_of(const std::string& path) {
    const auto sep = path.find_last_of("/\\");
    if (sep == std::string::npos)
        return ".";
    if (sep == 0)
        return path.substr(0, 1);
    return kestavox::get_dirpath(path);
}

} // namespace

bool KestaLogger::create_log_file(std::vector<spdlog::sink_ptr>& sinks, const std::string& path,
                                  int max_file_size_mb, int max_files) {
    if (!kestavox::file_exists(log_folder_of(path), S_IFDIR)) {
        std::cerr << "Failed initializing the logger using log file " << path
                  << ", path does not exist." << std::endl;
        sinks.push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
        return false;
    }
    // Opening a FIFO for writing waits for a reader, forever if none comes, and a socket or a
    // folder takes no log: only a regular file (or a new one) and a character device such as
    // /dev/null are log files.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode)) {
        std::cerr << "Log initialization failed with file " << path
                  << " error: not a regular file or a character device" << std::endl;
        sinks.push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
        return false;
    }
    try {
        const size_t max_bytes = static_cast<size_t>(max_file_size_mb) << 20;
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            path, max_bytes, static_cast<size_t>(max_files)));
    } catch (const std::exception& e) {
        std::cerr << "Log initialization failed with file " << path << " error: " << e.what()
                  << std::endl;
        sinks.push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
        return false;
    }
    return true;
}

bool KestaLogger::InitLogger(const std::string& log_file, const std::string& default_log_file,
                             int max_file_size_mb, int max_files, bool enable_console,
                             spdlog::level::level_enum level) {
    if (klogger) {
        kestavox::write_log_notes();
        return true;
    }
    KestaLogger* created = new KestaLogger();
    while_nobody_logs([created] { klogger = created; });

    std::vector<spdlog::sink_ptr> sinks;
    if (enable_console)
        sinks.push_back(std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>());

    if (level <= spdlog::level::critical) {
        const std::string* file = &log_file;
        if (!create_log_file(sinks, log_file, max_file_size_mb, max_files)) {
            file = &default_log_file;
            if (default_log_file == log_file ||
                !create_log_file(sinks, default_log_file, max_file_size_mb, max_files)) {
                kestavox::drop_log_notes();
                return false;
            }
        }
        kestavox::log_note(enable_console, KLOG_HERE, spdlog::level::info,
                           "Created log file: " + *file);
    }

    auto logger = std::make_shared<spdlog::logger>(k_logger_name, sinks.begin(), sinks.end());
    logger->set_pattern(k_pattern, spdlog::pattern_time_type::local);
    logger->set_level(level);
    try {
        spdlog::register_logger(logger);
    } catch (const spdlog::spdlog_ex& e) {
        std::cerr << "failed registering logger " << e.what() << std::endl;
        kestavox::drop_log_notes();
        return false;
    }
    while_nobody_logs([created, &logger, level] {
        created->m_logger = std::move(logger);
        kestavox::g_log_threshold.store(level);
    });
    kestavox::write_log_notes();
    KLOG_INFO("Logger started");
    return true;
}

void KestaLogger::set_level(spdlog::level::level_enum level) {
    kestavox::GatePass pass(kestavox::g_logger_gate);
    if (spdlog::logger* l = pass && klogger ? klogger->logger() : nullptr) {
        l->set_level(level);
        kestavox::g_log_threshold.store(level);
    }
}

std::shared_ptr<spdlog::logger>& KestaLogger::GetSpdlogger() {
    if (!m_logger)
        std::cerr << "logger not initialized\n" << std::endl;
    return m_logger;
}

KestaLogger::~KestaLogger() {
    if (klogger == this) {
        while_nobody_logs([] {
            kestavox::g_log_threshold.store(spdlog::level::off);
            klogger = nullptr;
        });
    }
    if (!m_logger)
        return;
    if (m_logger->should_log(spdlog::level::info))
        m_logger->info("[{}:{}] logger closing", __func__, __LINE__);
    m_logger->flush();
    // Only our own logger leaves the registry: the application may have loggers of its own.
    spdlog::drop(k_logger_name);
    m_logger.reset();
}
