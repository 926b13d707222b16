/* Loads libqsa.so by name, fetches its extra interface and lists the adapters through entry
   0xa0, naming them through the verbs provider that the socket library brings in. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "platform/qsa/qsa_extra_api.h"
#include "platform/verbs/qfab_verbs_provider.h"

int main(void) {
    void* lib = dlopen("libqsa.so", RTLD_NOW | RTLD_GLOBAL);
    if (!lib) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    int (*get_opt)(int, int, int, void*, socklen_t*) =
        (int (*)(int, int, int, void*, socklen_t*))dlsym(lib, "getsockopt");
    struct qsa_extra_api* api = NULL;
    socklen_t len = sizeof(api);
    if (!get_opt || get_opt(-1, SOL_SOCKET, QSA_SO_EXTRA_API, &api, &len) != 0 || !api) {
        fprintf(stderr, "no extra interface\n");
        return 1;
    }
    /* The entry is taken by its byte offset, as a caller that knows only the offsets would. */
    int (*list)(void**, size_t*);
    memcpy(&list, (const char*)api + 0xa0, sizeof(list));
    size_t count = 0;
    if (list(NULL, &count) != 0 || count == 0) {
        fprintf(stderr, "no adapter listed\n");
        return 1;
    }
    void* adapters[16] = {0};
    if (count > 16)
        count = 16;
    if (list(adapters, &count) != 0 || !adapters[0]) {
        fprintf(stderr, "listing failed\n");
        return 1;
    }
    const struct qfab_verbs_ops* ops =
        (const struct qfab_verbs_ops*)dlsym(RTLD_DEFAULT, "qfab_verbs_provider");
    int n = 0;
    struct ibv_device** devs = ops ? ops->get_device_list(&n) : NULL;
    for (size_t i = 0; i < count; ++i)
        printf("adapter %zu: %s\n", i, devs && (int)i < n ? ops->get_device_name(devs[i]) : "?");
    if (devs)
        ops->free_device_list(devs);
    dlclose(lib);
    return 0;
}
