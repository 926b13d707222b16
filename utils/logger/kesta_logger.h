#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include <kestavox_export.h>

#include "utils/call_gate.h"

// The library's one spdlog logger, "kestalogger". Start-up creates it, every subsystem logs
// through it, shut-down deletes it. Any thread may log at any time, also while the logger is
// being made or deleted: a message that finds no logger is dropped.
class KestaLogger {
public:
    KestaLogger() = default;
    // Deleting the global logger first takes it out of `klogger` and waits for the messages
    // being written through it.
    virtual ~KestaLogger();
    KestaLogger(const KestaLogger&) = delete;
    KestaLogger& operator=(const KestaLogger&) = delete;

    static constexpr const char* k_logger_name = "kestalogger";
    static constexpr const char* k_pattern = "[%C-%m-%d %T.%f] Tid: %t %l %v";

    // Creates the global logger `klogger`; true when it can log (or needs no file).
    static bool InitLogger(const std::string& log_file, const std::string& default_log_file,
                           int max_file_size_mb, int max_files, bool enable_console,
                           spdlog::level::level_enum level);
    // Appends a rotating file sink for `path`, or a null sink when the file cannot be made.
    static bool create_log_file(std::vector<spdlog::sink_ptr>& sinks, const std::string& path,
                                int max_file_size_mb, int max_files);

    std::shared_ptr<spdlog::logger>& GetSpdlogger();
    // The logger, or null while there is none.
    spdlog::logger* logger() const noexcept { return m_logger.get(); }
    // Changes the threshold of the global logger; use this rather than the spdlog logger's own
    // set_level, which the logging macros' quick test does not see.
    static void set_level(spdlog::level::level_enum level);

private:
    std::shared_ptr<spdlog::logger> m_logger;
};

// Read by a logging thread only from inside `g_logger_gate`; written only while it is shut.
extern KVOX_API KestaLogger* klogger;

namespace kestavox {

// Where a message comes from: the "[{}:{}] " prefix of every line.
struct log_site {
    const char* func;
    int line;
};

// The level of the global logger, `off` while there is none: a message below it costs one
// relaxed load and nothing else.
extern KVOX_API std::atomic<int> g_log_threshold;
// Passed by every message written; shut while `klogger` is replaced or deleted.
extern KVOX_API CallGate g_logger_gate;

inline bool log_wanted(spdlog::level::level_enum level) noexcept {
    return level >= g_log_threshold.load(std::memory_order_relaxed);
}

// The logger for a message of `level`; call only from inside `g_logger_gate`.
inline spdlog::logger* active_logger(spdlog::level::level_enum level) noexcept {
    KestaLogger* kl = klogger;
    spdlog::logger* l = kl ? kl->logger() : nullptr;
    return (l && l->should_log(level)) ? l : nullptr;
}

} // namespace kestavox

// Messages logged while no logger exists are dropped.
#define KLOG_AT(site, level, fmt_, ...)                                                            \
    do {                                                                                           \
        if (::kestavox::log_wanted(level)) {                                                       \
            ::kestavox::GatePass kvox_log_pass_(::kestavox::g_logger_gate);                        \
            spdlog::logger* kvox_log_ =                                                            \
                kvox_log_pass_ ? ::kestavox::active_logger(level) : nullptr;                       \
            if (kvox_log_)                                                                         \
                kvox_log_->log(level, "[{}:{}] " fmt_, (site).func,                                \
                               (site).line __VA_OPT__(, ) __VA_ARGS__);                            \
        }                                                                                          \
    } while (0)

#define KLOG_HERE (::kestavox::log_site{__func__, __LINE__})
#define KLOG(level, fmt_, ...) KLOG_AT(KLOG_HERE, level, fmt_ __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_TRACE(fmt_, ...) KLOG(spdlog::level::trace, fmt_ __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_DEBUG(fmt_, ...) KLOG(spdlog::level::debug, fmt_ __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_INFO(fmt_, ...) KLOG(spdlog::level::info, fmt_ __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_WARN(fmt_, ...) KLOG(spdlog::level::warn, fmt_ __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_ERROR(fmt_, ...) KLOG(spdlog::level::err, fmt_ __VA_OPT__(, ) __VA_ARGS__)
#define KLOG_CRITICAL(fmt_, ...) KLOG(spdlog::level::critical, fmt_ __VA_OPT__(, ) __VA_ARGS__)
