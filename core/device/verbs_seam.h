#pragma once

// Every libibverbs call the library makes goes through one table with libibverbs' own
// signatures (the platform's verbs-provider convention). By default the table is bound to
// libibverbs; when the platform exports a provider table of its own, the library uses that one
// for the platform's adapters.

#include "platform/verbs/qfab_verbs_provider.h"

namespace kestavox {

using kvox_verbs_ops = qfab_verbs_ops;

// The table in use: the platform's when it exports a usable one, else libibverbs'. Chosen once.
const kvox_verbs_ops& verbs();

// libibverbs' own table.
const kvox_verbs_ops& libibverbs_ops();

} // namespace kestavox
