// What a status of the library means to the person reading a tool's output: its name as the
// public header spells it, and where the library wrote down why it answered so.
#pragma once

#include <string>

#include <kestavox.h>

namespace kestavox::media {

// The name the header gives the status ("KVOX_ERR_BAD_PARAM_MIX"); null for a value it names
// not.
const char* status_name(kvox_status_t rc);
// "<call> answered 50 (KVOX_ERR_BAD_PARAM_MIX)".
std::string status_text(const char* call, kvox_status_t rc);
// The file the library writes its log to in this process (KESTAVOX_LOG_FILE, or the default
// under /tmp it falls back to), found among the process's open files: only while the library
// is started, and empty when it writes no log.
std::string library_log_path();

} // namespace kestavox::media
