#include "utils/logger/kesta_logger.h"

#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "utils/logger/log_file.h"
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

enum class FileSink { added, taken, failed };

// Puts a file sink over the log file `file` opened at `path`; a file that cannot be opened or
// take a sink gets a null sink and, unless it is taken and `quiet_when_taken`, the failure
// message.
FileSink add_file_sink(std::vector<spdlog::sink_ptr>& sinks, const kestavox::LogFileOpen& file,
                       const std::string& path, int max_file_size_mb, int max_files,
                       bool quiet_when_taken) {
    std::string error = file.error;
    if (file.fd >= 0) {
        try {
            const size_t max_bytes = static_cast<size_t>(max_file_size_mb) << 20;
            sinks.push_back(std::make_shared<kestavox::LogFileSink>(
                file.fd, path, max_bytes, static_cast<size_t>(max_files)));
            return FileSink::added;
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    if (!file.taken || !quiet_when_taken)
        std::cerr << "Log initialization failed with file " << path << " error: " << error
                  << std::endl;
    sinks.push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
    return file.taken ? FileSink::taken : FileSink::failed;
}

FileSink add_file_sink(std::vector<spdlog::sink_ptr>& sinks, const std::string& path,
                       int max_file_size_mb, int max_files, bool quiet_when_taken) {
    if (!kestavox::file_exists(log_folder_of(path), S_IFDIR)) {
        std::cerr << "Failed initializing the logger using log file " << path
                  << ", path does not exist." << std::endl;
        sinks.push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
        return FileSink::failed;
    }
    return add_file_sink(sinks, kestavox::open_log_file(path), path, max_file_size_mb, max_files,
                         quiet_when_taken);
}

} // namespace

bool KestaLogger::create_log_file(std::vector<spdlog::sink_ptr>& sinks, const std::string& path,
                                  int max_file_size_mb, int max_files) {
    return add_file_sink(sinks, path, max_file_size_mb, max_files, false) == FileSink::added;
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
        // A taken default name is spoken of once, below, with where the log goes instead.
        auto attempt = [&](const std::string& path) {
            return add_file_sink(sinks, path, max_file_size_mb, max_files,
                                 path == default_log_file);
        };
        std::string file = log_file;
        FileSink result = attempt(log_file);
        if (result != FileSink::added && default_log_file != log_file) {
            file = default_log_file;
            result = attempt(default_log_file);
        }
        if (result == FileSink::taken) {
            // The last resort: a new file beside the default, under a name with a random part
            // that nobody can have put there first.
            const kestavox::LogFileOpen beside =
                kestavox::create_log_file_beside(default_log_file, file);
            result = add_file_sink(sinks, beside, beside.fd >= 0 ? file : default_log_file,
                                   max_file_size_mb, max_files, false);
            if (result != FileSink::added && beside.fd >= 0)
                unlink(file.c_str());
            if (result == FileSink::added)
                kestavox::log_note(enable_console, KLOG_HERE, spdlog::level::warn,
                                   "Log file " + default_log_file + " is taken, writing log to " +
                                       file);
        }
        if (result != FileSink::added) {
            kestavox::drop_log_notes();
            return false;
        }
        kestavox::log_note(enable_console, KLOG_HERE, spdlog::level::info,
                           "Created log file: " + file);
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
