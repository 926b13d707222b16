// The pointer vector and two-dimensional array of the SDP parser's C interface.
#include <kestavox_sdp.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t k_initial_capacity = 4;

// Capacity needed to store at index n: 4 x the largest power of two not above n (4 for n = 0),
// so the capacity stays at least twice the count from the third item on.
uint32_t needed_capacity(uint32_t n) {
    n |= n >> 1;
    n |= n >> 2;
    n |= n >> 4;
    n |= n >> 8;
    n |= n >> 16;
    return ((n >> 1) + 1) * k_initial_capacity;
}

// Makes room for index n; -1 leaves the vector unchanged.
int vec_grow(vec* v, uint32_t n) {
    if (n >= VEC_MAX_INDEX)
        return -1; // 4 x 2^30 no longer fits the 32-bit capacity
    const uint32_t need = needed_capacity(n);
    if (v->capacity >= need)
        return 0;
    void** items = static_cast<void**>(realloc(v->items, sizeof(void*) * need));
    if (!items)
        return -1;
    memset(items + v->capacity, 0, sizeof(void*) * (need - v->capacity));
    v->items = items;
    v->capacity = need;
    return 0;
}

} // namespace

extern "C" {

vec* vec_init(void (*free_item)(void*)) {
    vec* v = static_cast<vec*>(calloc(1, sizeof(vec)));
    if (!v)
        return nullptr;
    v->items = static_cast<void**>(calloc(k_initial_capacity, sizeof(void*)));
    if (!v->items) {
        free(v);
        return nullptr;
    }
    v->capacity = k_initial_capacity;
    v->free_item = free_item;
    return v;
}

void vec_uninit(vec* v) {
    if (!v)
        return;
    if (v->free_item) {
        for (uint32_t i = v->capacity; i-- > 0;) {
            if (v->items[i])
                v->free_item(v->items[i]);
        }
    }
    free(v->items);
    free(v);
}

int vec_push_back(vec* v, void* item) {
    if (!v || !item || vec_grow(v, v->count) != 0)
        return -1;
    v->items[v->count++] = item;
    return 0;
}

int vec_insert(vec* v, void* item, uint32_t index) {
    if (!v || !item || vec_grow(v, index) != 0)
        return -1;
    void*& slot = v->items[index];
    if (slot && slot != item && v->free_item)
        v->free_item(slot);
    slot = item;
    if (index >= v->count)
        v->count = index + 1;
    return 0;
}

void vec_erase(vec* v, uint32_t index) {
    if (!v || index >= v->capacity)
        return;
    void*& slot = v->items[index];
    if (slot && v->free_item)
        v->free_item(slot);
    slot = nullptr;
}

void* vec_at(vec* v, uint32_t index) {
    if (!v || index >= v->capacity)
        return nullptr;
    return v->items[index];
}

uint32_t vec_size(vec* v) {
    return v ? v->count : 0;
}

uint32_t vec_capacity(vec* v) {
    return v ? v->capacity : 0;
}

void** vec_idx2addr(vec* v, uint32_t index) {
    // index == count is the next free slot, which always exists (count < capacity).
    if (!v || index > v->count || index >= v->capacity)
        return nullptr;
    return &v->items[index];
}

uint32_t vec_for_each(vec* v, int (*cb)(void*, va_list), ...) {
    if (!v || !cb)
        return 0;
    va_list args;
    va_start(args, cb);
    uint32_t i = 0;
    for (; i < v->capacity; ++i) {
        if (!v->items[i])
            continue;
        va_list copy;
        va_copy(copy, args);
        const int stop = cb(v->items[i], copy);
        va_end(copy);
        if (stop)
            break;
    }
    va_end(args);
    return i;
}

void** alloc_array2d(uint64_t rows, uint64_t columns, uint64_t element_size) {
    const uint64_t max = UINT64_MAX;
    if (element_size && columns > max / element_size)
        return nullptr;
    const uint64_t row_bytes = columns * element_size;
    if (row_bytes > max - sizeof(void*))
        return nullptr;
    if (rows && row_bytes + sizeof(void*) > max / rows)
        return nullptr;
    const uint64_t total = rows * (row_bytes + sizeof(void*));
    if (total > SIZE_MAX)
        return nullptr;
    // calloc of 0 bytes may answer null; one byte keeps "zero rows give the bare block".
    void** block = static_cast<void**>(calloc(1, total ? total : 1));
    if (!block)
        return nullptr;
    char* data = reinterpret_cast<char*>(block) + rows * sizeof(void*);
    for (uint64_t i = 0; i < rows; ++i)
        block[i] = data + i * row_bytes;
    return block;
}

void free_array2d(void** array) {
    free(array);
}

} // extern "C"
