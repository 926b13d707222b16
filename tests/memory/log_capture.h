#pragma once

// Installs the library logger for one test and keeps what it writes in memory.

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "utils/logger/kesta_logger.h"

class LogCapture {
public:
    LogCapture() {
        // A level above critical opens no log file: the logger gets only our sink.
        KestaLogger::InitLogger("", "", 1, 1, false, spdlog::level::off);
        spdlog::logger* log = klogger->logger();
        log->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_st>(m_out));
        log->set_pattern("%l %v");
        KestaLogger::set_level(spdlog::level::trace);
    }
    ~LogCapture() { delete klogger; }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const { return m_out.str(); }
    size_t count(const std::string& what) const {
        const std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1))
            ++n;
        return n;
    }
    void clear() { m_out.str(""); }

private:
    std::ostringstream m_out;
};
