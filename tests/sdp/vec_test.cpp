/*
 * Exercises the `vec` container and the alloc_array2d helpers. A vec holds void* items in slots
 * that may be empty. It grows by powers of two, and an optional release function is called on
 * items that are replaced, erased or left in the vec when it is uninitialised. The tests cover
 * growth, sparse insertion, vec_for_each with a va_list callback, and refusal of indices whose
 * capacity would overflow. The array2d tests check that the row table and the zeroed cells share
 * one allocation, and that oversized requests return null.
 */
#include <kestavox_sdp.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace {

// Counts release calls across a test; the test that uses it resets it to 0 first.
int s_released = 0;
void count_release(void* item) {
    ++s_released;
    free(item);
}

int int_at(void* item) {
    return *static_cast<int*>(item);
}

int* new_int(int v) {
    int* p = static_cast<int*>(malloc(sizeof(int)));
    *p = v;
    return p;
}

// With a null release function, the vec never frees its items, so static storage can be pushed.
TEST(Vec, GrowsToFourTimesThePowerOfTwoBelowTheIndex) {
    vec* v = vec_init(nullptr);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(vec_size(v), 0u);
    EXPECT_EQ(vec_capacity(v), 4u);
    EXPECT_EQ(vec_at(v, 3), nullptr);
    EXPECT_EQ(vec_at(v, 4), nullptr);
    static int items[17];
    // Capacity after each of nine pushes: it starts at 4 and doubles when a push needs a slot past
    // the end, for example 4 to 8 on the third push.
    const uint32_t capacity_after[] = {4, 4, 8, 8, 16, 16, 16, 16, 32};
    for (uint32_t i = 0; i < 9; ++i) {
        ASSERT_EQ(vec_push_back(v, &items[i]), 0);
        EXPECT_EQ(vec_capacity(v), capacity_after[i]) << "after push " << i + 1;
    }
    EXPECT_EQ(vec_size(v), 9u);
    // vec_idx2addr accepts the index equal to the size, the slot the next push fills, but nothing
    // past it.
    EXPECT_EQ(vec_idx2addr(v, 9), &v->items[9]); // the next free slot
    EXPECT_EQ(vec_idx2addr(v, 10), nullptr);
    // A null item cannot be pushed, since an empty slot is itself null.
    EXPECT_EQ(vec_push_back(v, nullptr), -1);
    vec_uninit(v); // no free_item: the static items are not released
}

TEST(Vec, InsertFarOutLeavesTheGapEmptyAndForEachVisitsOnlyItems) {
    s_released = 0;
    vec* v = vec_init(count_release);
    // Index 10 lies past capacity 4. The vec grows to 32, four times 8, the largest power of two
    // not above the index, and the size becomes 11.
    ASSERT_EQ(vec_insert(v, new_int(10), 10), 0);
    EXPECT_EQ(vec_capacity(v), 32u);
    EXPECT_EQ(vec_size(v), 11u);
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(vec_at(v, i), nullptr);
    int visits = 0;
    // The callback takes its counter pointer from the va_list, and a return of 1 stops the walk.
    auto visit = [](void* item, va_list args) {
        int* counter = va_arg(args, int*);
        ++*counter;
        return int_at(item) == 99 ? 1 : 0;
    };
    // No item stops the walk, so vec_for_each returns 32, the capacity here. visits is 1 because
    // the ten empty slots are skipped.
    EXPECT_EQ(vec_for_each(v, visit, &visits), 32u);
    EXPECT_EQ(visits, 1);
    ASSERT_EQ(vec_insert(v, new_int(99), 3), 0);
    // The walk stops at the item 99 and returns its index, 3.
    EXPECT_EQ(vec_for_each(v, visit, &visits), 3u);

    // Replacing an occupied slot releases the old item exactly once.
    ASSERT_EQ(vec_insert(v, new_int(11), 10), 0);
    EXPECT_EQ(s_released, 1);
    vec_erase(v, 3);
    // Erasing a slot releases its item and leaves the slot null.
    EXPECT_EQ(s_released, 2);
    EXPECT_EQ(vec_at(v, 3), nullptr);
    vec_erase(v, 1000); // beyond the slots: ignored
    vec_uninit(v);
    // vec_uninit releases the one item still held, at index 10.
    EXPECT_EQ(s_released, 3);
}

TEST(Vec, IndicesWhoseCapacityWouldWrapAreRefused) {
    vec* v = vec_init(nullptr);
    static int item;
    // Each refused insert returns -1 and leaves both capacity and size unchanged.
    EXPECT_EQ(vec_insert(v, &item, VEC_MAX_INDEX), -1);
    EXPECT_EQ(vec_insert(v, &item, UINT32_MAX), -1);
    EXPECT_EQ(vec_capacity(v), 4u);
    EXPECT_EQ(vec_size(v), 0u);
    vec_uninit(v);
}

TEST(Array2d, RowsPointIntoOneZeroedBlock) {
    void** a = alloc_array2d(3, 5, sizeof(uint32_t));
    ASSERT_NE(a, nullptr);
    // The cells start right after the table of three row pointers, in the same allocation.
    char* data = reinterpret_cast<char*>(a) + 3 * sizeof(void*);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(a[r], data + r * 5 * sizeof(uint32_t));
        for (int c = 0; c < 5; ++c)
            EXPECT_EQ(static_cast<uint32_t*>(a[r])[c], 0u);
    }
    free_array2d(a);
    // Zero rows still give a non-null block, which free_array2d must accept.
    void** bare = alloc_array2d(0, 5, 4);
    EXPECT_NE(bare, nullptr);
    free_array2d(bare);
}

TEST(Array2d, SizesThatOverflowAreRefused) {
    // Each call's rows times columns times element size exceeds 64 bits, so null is returned
    // instead of a short block.
    EXPECT_EQ(alloc_array2d(2, UINT64_MAX / 2, 4), nullptr);
    EXPECT_EQ(alloc_array2d(UINT64_MAX / 8, 2, 8), nullptr);
    EXPECT_EQ(alloc_array2d(1, UINT64_MAX, 1), nullptr);
}

} // namespace
