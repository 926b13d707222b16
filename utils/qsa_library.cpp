/*
 * Loads the socket-acceleration library at start-up and unloads it at shut-down. Start-up first
 * presets environment variables, without overriding any the user set. It then opens the library,
 * binds every qsa_ pointer by name and insists on six socket functions. Next it asks the library's
 * getsockopt for its extra interface, and uses that table's list-adapters entry twice, first to
 * count and then to fill, before handing the adapters to os_map_qfab_devices. g_qsa_lib_handle is
 * the shared state: non-null means loaded, so a second start-up only warns and returns KVOX_OK.
 */
#include "utils/qsa_library.h"

#include <cstdlib>
#include <dlfcn.h>
#include <vector>

#include "core/device/adapter_discovery.h"
#include "core/kestavox_envs.h"
#include "utils/logger/kesta_logger.h"

extern "C" {
// One null-initialised pointer per function in KVOX_QSA_FUNCTIONS, typed as a pointer to the
// system function itself, so calls through qsa_socket and the others type-check exactly like the
// originals.
#define KVOX_DEFINE_QSA_POINTER(name) decltype(&::name) qsa_##name = nullptr;
KVOX_QSA_FUNCTIONS(KVOX_DEFINE_QSA_POINTER)
#undef KVOX_DEFINE_QSA_POINTER

bool kestavox_set_qsa_func_pointers(void* handle) {
    // Every lookup runs even after a miss, so each symbol that exists is bound; `all` only records
    // whether any was absent.
    bool all = true;
#define KVOX_BIND_QSA_POINTER(name)                                                                \
    qsa_##name = reinterpret_cast<decltype(qsa_##name)>(dlsym(handle, #name));                     \
    all = all && qsa_##name != nullptr;
    KVOX_QSA_FUNCTIONS(KVOX_BIND_QSA_POINTER)
#undef KVOX_BIND_QSA_POINTER
    return all;
}
}

namespace kestavox {

void* g_p_qsa_api = nullptr;
void* g_qsa_lib_handle = nullptr;
const char* g_qsa_library_name = "libqsa.so";

namespace {

// Extra-interface entry 0xa0: lists the adapters; with a null array only counts them.
constexpr size_t k_list_adapters_offset = 0xa0;
using list_adapters_fn = int (*)(qfab::adapter** adapters, size_t* count);

void preset_environment() {
    struct preset {
        const char* name;
        const char* value;
    };
    static constexpr preset always[] = {
        {"RDMAV_HUGEPAGES_SAFE", "1"}, {"KRX_QP_ALLOC_TYPE", "ALL"}, {"KRX_CQ_ALLOC_TYPE", "ALL"}};
    static constexpr preset reduced_memory[] = {
        {"QSA_TX_BUFS", "256"},   {"QSA_TX_PREFETCH_BYTES", "32"},
        {"QSA_RX_BUFS", "256"},   {"QSA_RX_PREFETCH_BYTES", "32"},
        {"QSA_RX_WRE", "8"},      {"QSA_TX_WRE", "8"},
        {"QSA_TX_SEGS_TCP", "4"}, {"QSA_TX_BUF_SIZE", "32"}};
    // Values the user set win: nothing is overwritten.
    for (const preset& p : always)
        setenv(p.name, p.value, 0);
    if (g_reduce_qsa_memory_consumption)
        for (const preset& p : reduced_memory)
            setenv(p.name, p.value, 0);
    // Flow tags are forced unless flow ids are disabled, again only when the user has not set the
    // variable.
    if (!g_is_disable_flow_id)
        setenv("QSA_MC_FORCE_FLOWTAG", "1", 0);
}

// The functions the library itself calls through the socket library: without any of them it
// cannot open a send queue or reach the extra interface.
const char* first_missing_required_function() {
    struct required {
        const char* name;
        const void* pointer;
    };
    const required functions[] = {
        {"socket", reinterpret_cast<const void*>(qsa_socket)},
        {"close", reinterpret_cast<const void*>(qsa_close)},
        {"bind", reinterpret_cast<const void*>(qsa_bind)},
        {"connect", reinterpret_cast<const void*>(qsa_connect)},
        {"setsockopt", reinterpret_cast<const void*>(qsa_setsockopt)},
        {"getsockopt", reinterpret_cast<const void*>(qsa_getsockopt)},
    };
    for (const required& f : functions)
        if (!f.pointer)
            return f.name;
    return nullptr;
}

} // namespace

kvox_status_t os_init_library_post_globals_init() {
    if (g_qsa_lib_handle) {
        KLOG_WARN("{} was already loaded", g_qsa_library_name);
        return KVOX_OK;
    }
    preset_environment();

    // RTLD_NOW resolves every symbol at load time, so an unresolved dependency fails here rather
    // than at a later call; RTLD_GLOBAL makes the library's symbols visible to libraries loaded
    // afterwards.
    g_qsa_lib_handle = dlopen(g_qsa_library_name, RTLD_NOW | RTLD_GLOBAL);
    if (!g_qsa_lib_handle) {
        KLOG_ERROR("failed loading {} {}", g_qsa_library_name, dlerror());
        return KVOX_ERR_LIBRARY_LOAD;
    }
    // The result is not used: a library lacking some of the 45 functions still loads, and only the
    // six checked next must be present.
    kestavox_set_qsa_func_pointers(g_qsa_lib_handle);
    KLOG_DEBUG("using {} libary", g_qsa_library_name);
    if (const char* missing = first_missing_required_function()) {
        KLOG_CRITICAL("{} lacks the function {}", g_qsa_library_name, missing);
        return KVOX_ERR_NOT_INITIALIZED;
    }

    // The option writes one pointer into g_p_qsa_api; clearing it first lets the null check catch
    // a call that reports success without writing.
    socklen_t length = sizeof(g_p_qsa_api);
    g_p_qsa_api = nullptr;
    if (qsa_getsockopt(-1, SOL_SOCKET, k_qsa_extra_api_option, &g_p_qsa_api, &length) < 0 ||
        !g_p_qsa_api) {
        KLOG_CRITICAL("could not get qsa extra api");
        return KVOX_ERR_NOT_INITIALIZED;
    }

    // The entry is read as a function pointer stored at that byte offset in the table; a null
    // entry yields rc -1 below.
    const auto list_adapters = *reinterpret_cast<list_adapters_fn*>(
        static_cast<char*>(g_p_qsa_api) + k_list_adapters_offset);
    size_t count = 0;
    int rc = list_adapters ? list_adapters(nullptr, &count) : -1;
    if (rc != 0 || count == 0) {
        KLOG_ERROR("fail finding devices! error {} found devs {}", rc, count);
        return KVOX_ERR_NO_SUITABLE_DEVICE;
    }
    std::vector<qfab::adapter*> adapters(count, nullptr);
    // `listed` goes in as the array's capacity, `count`, and holds the number the library reports
    // afterwards, which is what gets logged.
    size_t listed = count;
    rc = list_adapters(adapters.data(), &listed);
    if (rc != 0) {
        KLOG_ERROR("fail finding devices! {}", rc);
        return KVOX_ERR_NO_SUITABLE_DEVICE;
    }
    KLOG_DEBUG("got {} QFAB devices", listed);
    return os_map_qfab_devices(adapters);
}

// A failing dlclose only warns; the handle is cleared either way, so a later start-up loads the
// library again.
kvox_status_t os_close_library() {
    if (!g_qsa_lib_handle)
        return KVOX_ERR_NOT_INITIALIZED;
    if (dlclose(g_qsa_lib_handle) != 0)
        KLOG_WARN("got error during dlclose {}", dlerror());
    g_qsa_lib_handle = nullptr;
    return KVOX_OK;
}

} // namespace kestavox
