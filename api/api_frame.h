#pragma once

// What every C entry point shares: the exception-to-status mapping, written once.

#include <cstring>
#include <type_traits>

#include <kestavox.h>

#include "core/library_state.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox::api {

// The families of entry points whose catch lists differ.
enum class entry_kind {
    plain,           // most entry points
    create,          // stream creation: std::invalid_argument is a bad mix of arguments
    commit,          // kvox_out_commit: library exceptions mean a bad time or chunk
    commit_chunk_to, // kvox_out_commit_chunk(_to)
    rx_get_chunk,    // kvox_in_get_next_chunk
};

// Turns the exception being handled into the entry point's status, logging it at critical
// level under the entry point's name. Call only from inside a catch block.
kvox_status_t status_of_current_exception(log_site site, entry_kind kind) noexcept;

// One call of an entry point that uses what start-up makes, from its state check to its
// return: shut-down waits for it before releasing anything. False when the library is not
// ready (the entry point answers KVOX_ERR_NOT_INITIALIZED). Costs an atomic increment and
// decrement; an entry point that does not declare one pays nothing. Never hold one while
// waiting for g_init_mutex: shut-down holds that mutex while it waits for the calls inside.
class LibraryCall : public GatePass {
public:
    LibraryCall() noexcept : GatePass(g_api_gate) {}
};

// The raw value of an enumeration argument of a C entry point. A C caller may pass any number:
// converting one that names no enumerator to the C++ enumeration (or loading it as one) is
// undefined, so an entry point takes the bytes as the underlying integer, checks the range and
// only then uses the enumeration.
template <typename Enum> std::underlying_type_t<Enum> raw_enum(const Enum& value) noexcept {
    static_assert(std::is_enum_v<Enum>);
    std::underlying_type_t<Enum> raw;
    std::memcpy(&raw, &value, sizeof(raw));
    return raw;
}

// Runs `body` (returning kvox_status_t) so that no exception leaves the entry point.
template <typename Body>
kvox_status_t guarded(log_site site, entry_kind kind, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return status_of_current_exception(site, kind);
    }
}

} // namespace kestavox::api
