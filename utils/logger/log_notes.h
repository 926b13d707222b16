#pragma once

#include <string>
#include <string_view>

#include "core/kestavox_envs.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

// What start-up has to say about the log itself before the logger exists: a log setting that
// is no number, the log file it could not replace, where the log goes. The console switch
// (KESTAVOX_DISABLE_STDOUT_LOG) decides where such lines go, as it decides for the log: with the
// console on they are printed on standard output at once; with it off they wait and are written
// into the log as soon as the logger starts, so a quiet console prints nothing and loses nothing.

// A log setting read as a decimal int: `def` when it is unset or empty, and also (with a note,
// see above) when it is no number, does not fit in an int or lies outside `range`.
int read_log_setting(const std::string& name, int def, bool console, SettingRange<int> range = {});
// Whether the console log is on: KESTAVOX_DISABLE_STDOUT_LOG unset, empty, 0 or no number.
bool console_log_enabled();
// A line on standard output from a moment when no logger exists and none will start (a refused
// or failed start-up, its shut-down): printed only while the console log is on.
void console_line(std::string_view line);

// A line about the log set-up, from `site`, at `level`: see above.
void log_note(bool console, const log_site& site, spdlog::level::level_enum level,
              std::string line);
// Writes the waiting lines into the logger that has just started, in the order they were made.
void write_log_notes();
// Forgets the waiting lines: no logger will take them.
void drop_log_notes();

} // namespace kestavox
