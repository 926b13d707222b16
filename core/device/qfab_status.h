#pragma once

#include <kestavox.h>

#include "platform/qfab/qfab.h"

namespace kestavox {

// The C API status for a control-plane status.
kvox_status_t convert_qfab_to_kvox_error(qfab::status status);

} // namespace kestavox
