/*
 * Turns exceptions and refused arguments into the C status an entry point returns, each one logged
 * under the entry point's site. status_of_current_exception rethrows the exception in flight and
 * picks the status from its type together with the entry point's kind, so one exception type can
 * give different statuses for creation, commit and chunk calls. The refusal helpers log at warning
 * or error level and hand back the status they were given. not_ready answers a call made while the
 * library is not ready.
 */
#include "api/api_frame.h"

#include <new>
#include <stdexcept>

#include "core/forked_child.h"
#include "core/kestavox_exceptions.h"

namespace kestavox::api {

// The bare throw below is only valid while an exception is being handled; called outside a catch
// block, it ends the program through std::terminate.
kvox_status_t status_of_current_exception(log_site site, entry_kind kind) noexcept {
    // The two commit kinds are treated alike only in the KestaVoxException handler; the
    // out_of_range handler still tells them apart.
    const bool commit = kind == entry_kind::commit || kind == entry_kind::commit_chunk_to;
    try {
        throw;
    } catch (const std::bad_alloc& e) {
        KLOG_AT(site, spdlog::level::critical, "failed allocating memory {}", e.what());
        return KVOX_ERR_NO_MEMORY;
    } catch (const HwException& e) {
        switch (kind) {
        case entry_kind::create:
            KLOG_AT(site, spdlog::level::critical, "bad arguments {}", e.what());
            break;
        case entry_kind::rx_get_chunk:
            KLOG_AT(site, spdlog::level::critical, "had a hardware issue {}", e.what());
            break;
        default:
            KLOG_AT(site, spdlog::level::critical, "{}", e.what());
        }
        return e.status();
    } catch (const KestaDevNotSupp& e) {
        KLOG_AT(site, spdlog::level::critical, "{}", e.what());
        return e.status();
    } catch (const KestaVoxException& e) {
        // For either commit kind, any library exception, a memory-registration one included, gives
        // KVOX_ERR_BAD_PARAM_2 in place of the exception's own status.
        if (commit) {
            KLOG_AT(site, spdlog::level::critical, "{}", e.what());
            return KVOX_ERR_BAD_PARAM_2;
        }
        // A registration failure also logs the address and length it carries; the status is the
        // exception's own in both branches.
        if (const auto* mem = dynamic_cast<const MemRegException*>(&e))
            KLOG_AT(site, spdlog::level::critical, "failed registering memory {} length {} {} ",
                    mem->address(), mem->length(), e.what());
        else
            KLOG_AT(site, spdlog::level::critical, "bad argument {}", e.what());
        return e.status();
    } catch (const std::invalid_argument& e) {
        if (kind == entry_kind::create) {
            KLOG_AT(site, spdlog::level::critical, "bad argument {}", e.what());
            return KVOX_ERR_BAD_PARAM_MIX;
        }
        KLOG_AT(site, spdlog::level::critical, "{}", e.what());
        return KVOX_ERR_INTERNAL;
    } catch (const std::out_of_range& e) {
        KLOG_AT(site, spdlog::level::critical, "{}", e.what());
        // Example: an out_of_range from kvox_out_commit logs two lines and gives BAD_PARAM_2; from
        // commit_chunk_to it gives BAD_PARAM_MIX; from any other kind, INTERNAL.
        if (kind == entry_kind::commit) {
            KLOG_AT(site, spdlog::level::err,
                    "timeout is only supported for TPN and Audio sessions");
            return KVOX_ERR_BAD_PARAM_2;
        }
        return kind == entry_kind::commit_chunk_to ? KVOX_ERR_BAD_PARAM_MIX : KVOX_ERR_INTERNAL;
    } catch (const std::exception& e) {
        KLOG_AT(site, spdlog::level::critical, "{}", e.what());
        return KVOX_ERR_INTERNAL;
    } catch (...) {
        KLOG_AT(site, spdlog::level::critical, "Unknown exception");
        return KVOX_ERR_INTERNAL;
    }
}

void log_refusal(log_site site, std::string_view reason) noexcept {
    KLOG_AT(site, spdlog::level::warn, "{}", reason);
}

kvox_status_t refuse_null(log_site site, kvox_status_t status, const char* argument) noexcept {
    KLOG_AT(site, spdlog::level::warn, "{} is null", argument);
    return status;
}

kvox_status_t refuse_verified(log_site site, kvox_status_t status) noexcept {
    KLOG_AT(site, spdlog::level::err, "Bad argument param, ret = {}", static_cast<int>(status));
    return status;
}

kvox_status_t refuse_stream_id(log_site site, kvox_status_t status, int id, bool rx) noexcept {
    // A non-negative id whose direction bit disagrees with rx is reported as the other
    // direction's. A negative id, or one of the right direction that the map lacks, is reported as
    // not found. The given status is returned in every case.
    if (id >= 0 && is_rx_stream_id(id) != rx)
        KLOG_AT(site, spdlog::level::warn, "id {} is a {} stream's id; this call takes a {} stream",
                id, rx ? "transmit" : "receive", rx ? "receive" : "transmit");
    else
        KLOG_AT(site, spdlog::level::warn, "id {} wasn't found in map", id);
    return status;
}

namespace detail {

kvox_status_t not_ready(log_site site, const rules& r) noexcept {
    // In a forked child the forked-child refusal answers instead of KVOX_ERR_NOT_INITIALIZED, and
    // the rules' message is not logged.
    if (is_forked_child())
        return refuse_in_forked_child(site.func);
    if (r.not_ready)
        KLOG_AT(site, spdlog::level::warn, "{}", r.not_ready);
    return KVOX_ERR_NOT_INITIALIZED;
}

} // namespace detail

} // namespace kestavox::api
