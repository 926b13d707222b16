#pragma once

// The frame that every C entry point runs in, written once: the exit state, argument
// verification, the shut-down gate, the stream lookup by direction and the exception-to-status
// map. An entry point states how its frame differs (`rules`) and gives its own work as a body;
// the frame does the rest in one fixed order:
//
//   exit state (70) -> verification -> library state, by the shut-down gate (6) ->
//   checks before the lookup -> stream lookup (unknown id, or an id of the other direction) ->
//   body, under the catch list
//
// The gate pass lasts until the entry point returns, after the frame's copy of a stream is
// released, so shut-down never unloads what a stream's last reference needs. Start-up and
// shut-down own the gate (they open and shut it under the start-up mutex); the one entry point
// that replaces what start-up made holds that mutex instead of a pass (`serialised`). A process
// forked from the library's owner finds the gate shut for good, and the refusal answers for it
// (core/forked_child.h).

#include <cstring>
#include <memory>
#include <type_traits>

#include <kestavox.h>

#include "core/forked_child.h"
#include "core/library_init.h"
#include "core/library_state.h"
#include "core/session_collection.h"
#include "utils/logger/kesta_logger.h"

// Inside an entry point's lambdas, where __func__ names the lambda: the entry point's name from
// its `site` (the frame's first argument, a local variable of that name), with the current line.
#define API_HERE (::kestavox::log_site{site.func, __LINE__})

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

// Runs `body` (returning kvox_status_t) so that no exception leaves the entry point.
template <typename Body>
kvox_status_t guarded(log_site site, entry_kind kind, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return status_of_current_exception(site, kind);
    }
}

// When an entry point tests the exit state a caught signal leaves.
enum class exit_test {
    first,       // before anything else: 70 even for bad arguments
    after_state, // after the library-state test: 6 once the library is down
    never,       // calls that release what the application holds keep working after a signal
};

// How one entry point's frame differs from the common one.
struct rules {
    exit_test exit = exit_test::first;
    entry_kind catches = entry_kind::plain;
    // The answer to an id that names no stream of the entry point's direction.
    kvox_status_t unknown_id = KVOX_ERR_BAD_PARAM_1;
    // Logged when the library is not ready; null: nothing is.
    const char* not_ready = nullptr;
};

// One call of an entry point through the shut-down gate, from its state check to its return:
// shut-down waits for it before releasing anything. False when the library is not ready. Never
// hold one while waiting for g_init_mutex: shut-down holds that mutex while it waits.
class LibraryCall : public ThreadGate::Pass {
public:
    LibraryCall() noexcept : ThreadGate::Pass(g_api_gate) {}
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

// The refusals' log lines, at warning level: the application learns which argument, with which
// value, made the call fail.
void log_refusal(log_site site, std::string_view reason) noexcept;
template <typename... Args>
kvox_status_t refuse(log_site site, kvox_status_t status, fmt::format_string<Args...> reason,
                     Args&&... args) noexcept {
    if (log_wanted(spdlog::level::warn)) {
        try {
            log_refusal(site, fmt::format(reason, std::forward<Args>(args)...));
        } catch (...) { // no memory for the message: the status still says it
        }
    }
    return status;
}
// "<argument> is null".
kvox_status_t refuse_null(log_site site, kvox_status_t status, const char* argument) noexcept;
// Passes verification's refusal on, with the line that says verification made it.
kvox_status_t refuse_verified(log_site site, kvox_status_t status) noexcept;
// The answer to a stream id that names no stream of `rx`'s direction, saying whether it is the
// other direction's.
kvox_status_t refuse_stream_id(log_site site, kvox_status_t status, int id, bool rx) noexcept;

// For entry points that verify nothing, or check nothing before the lookup.
inline constexpr auto nothing_to_check = []() noexcept { return KVOX_OK; };

namespace detail {

kvox_status_t not_ready(log_site site, const rules& r) noexcept;

// The steps before an entry point's own work: the exit state, verification and the library
// state (`ready`, the gate pass or, for `serialised`, the state read under the start-up mutex).
template <typename Verify>
kvox_status_t prologue(log_site site, const rules& r, Verify& verify, bool ready) noexcept {
    return guarded(site, r.catches, [&] {
        if (r.exit == exit_test::first && is_exiting())
            return KVOX_ERR_SIGNAL_EXIT;
        if (const kvox_status_t rc = verify(); rc != KVOX_OK)
            return refuse_verified(site, rc);
        if (!ready)
            return not_ready(site, r);
        if (r.exit == exit_test::after_state && is_exiting())
            return KVOX_ERR_SIGNAL_EXIT;
        return KVOX_OK;
    });
}

template <typename Session> std::shared_ptr<Session> find(int id) {
    if constexpr (std::is_same_v<Session, SessionRX>)
        return find_rx_session(id);
    else
        return find_tx_session(id);
}

} // namespace detail

// An entry point that names no stream: `verify` (the verification step), then `body` inside the
// gate and the catch list.
template <typename Verify, typename Body>
kvox_status_t call(log_site site, const rules& r, Verify&& verify, Body&& body) noexcept {
    const LibraryCall pass;
    if (const kvox_status_t rc = detail::prologue(site, r, verify, bool(pass)); rc != KVOX_OK)
        return rc;
    return guarded(site, r.catches, body);
}

// An entry point that replaces what start-up made (the library clock): instead of passing the
// gate, it holds the start-up mutex for its whole work, as start-up and shut-down do.
template <typename Verify, typename Body>
kvox_status_t serialised(log_site site, const rules& r, Verify&& verify, Body&& body) noexcept {
    return guarded(site, r.catches, [&] {
        // A forked child may have the mutex locked by a thread of the parent that it lacks.
        if (is_forked_child()) [[unlikely]]
            return refuse_in_forked_child(site.func);
        std::lock_guard lock(g_init_mutex);
        if (const kvox_status_t rc = detail::prologue(site, r, verify, kvox_library_ready());
            rc != KVOX_OK)
            return rc;
        return body();
    });
}

// An entry point on the stream `id` of one direction (`Session` is SessionTX or SessionRX):
// `verify`, then inside the gate `before_lookup` (argument checks the lookup must not precede),
// the lookup, and `body(session)` under the catch list. An id of the other direction is an
// unknown id: its stream is not touched.
template <typename Session, typename Verify, typename Before, typename Body>
kvox_status_t on_stream(log_site site, const rules& r, int id, Verify&& verify,
                        Before&& before_lookup, Body&& body) noexcept {
    const LibraryCall pass; // outlives `session` below
    if (const kvox_status_t rc = detail::prologue(site, r, verify, bool(pass)); rc != KVOX_OK)
        return rc;
    return guarded(site, r.catches, [&] {
        if (const kvox_status_t rc = before_lookup(); rc != KVOX_OK)
            return rc;
        const std::shared_ptr<Session> session = detail::find<Session>(id);
        if (!session)
            return refuse_stream_id(site, r.unknown_id, id, std::is_same_v<Session, SessionRX>);
        return body(*session);
    });
}

template <typename Session, typename Verify, typename Body>
kvox_status_t on_stream(log_site site, const rules& r, int id, Verify&& verify,
                        Body&& body) noexcept {
    return on_stream<Session>(site, r, id, verify, nothing_to_check, body);
}

// An entry point that serves a stream of either direction, told apart by bit 0x800 of the id:
// `body` is called with the SessionTX or the SessionRX.
template <typename Before, typename Body>
kvox_status_t on_any_stream(log_site site, const rules& r, int id, Before&& before_lookup,
                            Body&& body) noexcept {
    if (is_rx_stream_id(id))
        return on_stream<SessionRX>(site, r, id, nothing_to_check, before_lookup, body);
    return on_stream<SessionTX>(site, r, id, nothing_to_check, before_lookup, body);
}

} // namespace kestavox::api
