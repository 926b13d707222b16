/*
 * Reports the library's version as four numbers through out-parameters, and as a dotted string
 * built once and kept for the life of the process.
 */
#include <string>

#include <kestavox.h>

namespace {
constexpr unsigned k_version[4] = {14, 1, 13, 9};
}

extern "C" kvox_status_t kvox_get_version(unsigned* major, unsigned* minor, unsigned* release,
                                          unsigned* build) {
    unsigned* const out[4] = {major, minor, release, build};
    // Each null pointer is reported by its position, KVOX_ERR_BAD_PARAM_1 plus its index, before
    // anything is written.
    for (int i = 0; i < 4; ++i)
        if (!out[i])
            return static_cast<kvox_status_t>(KVOX_ERR_BAD_PARAM_1 + i);
    for (int i = 0; i < 4; ++i)
        *out[i] = k_version[i];
    return KVOX_OK;
}

extern "C" const char* kvox_get_version_string(void) {
    static const std::string text =
        std::to_string(k_version[0]) + "." + std::to_string(k_version[1]) + "." +
        std::to_string(k_version[2]) + "." + std::to_string(k_version[3]);
    return text.c_str();
}
