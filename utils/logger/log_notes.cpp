/*
 * Keeps start-up lines about the log set-up until a logger can take them, and reads log settings
 * from the environment. log_note either prints at once or appends to s_notes under s_notes_mutex.
 * write_log_notes later drains those lines into the new logger, and drop_log_notes discards them.
 */
#include "utils/logger/log_notes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

#include "core/kestavox_envs.h"
#include "utils/os_helpers.h"

namespace kestavox {

namespace {

// The site is kept so the written line carries the prefix of where the note was made.
struct LogNote {
    log_site site;
    spdlog::level::level_enum level;
    std::string line;
};

// Guards s_notes; taken alone, never while logging.
std::mutex s_notes_mutex;
std::vector<LogNote> s_notes;

// The value of a log setting; false when its text is no decimal int.
bool parse_log_setting(const std::string& name, int def, int& value, SettingRange<int> range = {}) {
    const std::string text = kestavox_getenv(name);
    value = def;
    if (text.empty())
        return true;
    errno = 0;
    char* end = nullptr;
    // strtol accepts a sign and stops at the first non-digit, so "12abc" reads as 12 while "abc"
    // is refused; a refused text leaves value at def.
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX ||
        !range.contains(static_cast<int>(parsed)))
        return false;
    value = static_cast<int>(parsed);
    return true;
}

} // namespace

int read_log_setting(const std::string& name, int def, bool console, SettingRange<int> range) {
    int value = def;
    if (!parse_log_setting(name, def, value, range))
        log_note(console, KLOG_HERE, spdlog::level::warn,
                 "Warning: Wrong format for " + name + " environment variable." +
                     " Default value will be used.");
    return value;
}

// Any int other than 0, a negative one included, turns the console off.
bool console_log_enabled() {
    int value = 0;
    parse_log_setting(KestaVoxEnvs::disable_stdout_log, 0, value);
    return value == 0;
}

void console_line(std::string_view line) {
    if (console_log_enabled())
        std::cout << line << std::endl;
}

void log_note(bool console, const log_site& site, spdlog::level::level_enum level,
              std::string line) {
    if (console) {
        std::cout << line << std::endl;
        return;
    }
    std::lock_guard lock(s_notes_mutex);
    s_notes.push_back({site, level, std::move(line)});
}

void write_log_notes() {
    std::vector<LogNote> notes;
    {
        std::lock_guard lock(s_notes_mutex);
        // Lines added while these are being logged wait for the next call.
        notes.swap(s_notes);
    }
    for (const LogNote& note : notes)
        KLOG_AT(note.site, note.level, "{}", note.line);
}

void drop_log_notes() {
    std::lock_guard lock(s_notes_mutex);
    s_notes.clear();
}

} // namespace kestavox
