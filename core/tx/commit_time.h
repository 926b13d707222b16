#pragma once

#include <cstdint>

#include <kestavox.h>

#include "utils/logger/kesta_logger.h"

namespace kestavox {

// The send time of a commit as the session takes it: an absolute time of the library clock's
// handler, 0 for "now". The application gives 0, a time relative to now with
// KVOX_COMMIT_RELATIVE_TIME, or an absolute time in the base kvox_get_time answers. An
// absolute time already past, or a relative one that would wrap past the largest time, is
// refused with KVOX_ERR_BAD_PARAM_2 and a warning under `site`.
kvox_status_t resolve_commit_time(log_site site, int id, uint64_t& time,
                                  kvox_commit_flags_t flags);

} // namespace kestavox
