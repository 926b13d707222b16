// Diagnostics of the software adapter: written to standard error only when the debug setting
// asks for them (the platform is a separate product and does not use the library's logger),
// but for a notice a user needs.
#pragma once

#include <cstdio>

namespace kestavox::swa {

bool debug_enabled();

#define SWA_DEBUG(...)                                                                             \
    do {                                                                                           \
        if (::kestavox::swa::debug_enabled()) {                                                    \
            std::fprintf(stderr, "[kvox_swa] " __VA_ARGS__);                                       \
            std::fputc('\n', stderr);                                                              \
        }                                                                                          \
    } while (0)

// What a user must know even without the debug setting: said on standard error, once.
#define SWA_NOTICE(...)                                                                            \
    do {                                                                                           \
        std::fprintf(stderr, "[kvox_swa] " __VA_ARGS__);                                           \
        std::fputc('\n', stderr);                                                                 \
    } while (0)

} // namespace kestavox::swa
