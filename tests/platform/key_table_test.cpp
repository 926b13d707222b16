// Memory keys: every kind translates (key, address, length) to the right host memory, and
// refuses what lies outside it.
#include <array>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "platform/adapter/adapter_model.h"
#include "platform/adapter/engine_keys.h"
#include "platform/adapter/faults.h"
#include "tests/platform/platform_fixture.h"

namespace kestavox::swa::test {
namespace {

using KeyPtr = std::unique_ptr<qfab::mkey>;

// Each test creates keys through the fixture's adapter and translates them through both its key
// table and a KeyCache.
class KeyTableTest : public PlatformTest {
protected:
    // Returns an empty pointer if creation fails, after recording the failure.
    KeyPtr direct(void* addr, size_t len, uint32_t flags = qfab::MKEY_FLAGS_NONE) {
        qfab::mkey* k = nullptr;
        EXPECT_EQ(adapter().create_direct_mkey(addr, len, flags, k), qfab::STATUS_OK);
        return KeyPtr(k);
    }
    // Returns 0, after recording a failure, if the key cannot give its id.
    static uint32_t id(const KeyPtr& k) {
        uint32_t v = 0;
        EXPECT_EQ(k->get_id(v), qfab::STATUS_OK);
        return v;
    }
    // Translates through the table, and through the engine's cache of it (kept from call to
    // call, as the engine keeps it), which must give the same segments.
    bool translate(uint32_t lkey, uint64_t addr, uint64_t len, std::vector<HostSegment>& out) {
        // Cleared first, so a refused translation leaves `out` empty, which the tests check.
        out.clear();
        const bool ok = adapter().model().keys().translate(lkey, addr, len, out);
        // Built from the table on the first call and kept after that, so later calls test a cache
        // that lives across changes to the table, such as a released parent.
        if (!m_cache)
            m_cache.emplace(adapter().model().keys());
        std::vector<HostSegment> cached;
        const bool cached_ok = m_cache->segments(lkey, addr, len, cached) == GatherResult::ok;
        EXPECT_EQ(cached_ok, ok) << "the engine's cache and the table disagree";
        if (ok && cached_ok) {
            // The cache may give zero-length segments. They are dropped so that only real segments
            // are compared with the table's.
            std::erase_if(cached, [](const HostSegment& s) { return s.len == 0; });
            EXPECT_EQ(cached.size(), out.size());
            for (size_t i = 0; i < std::min(cached.size(), out.size()); ++i) {
                EXPECT_EQ(cached[i].host, out[i].host) << "segment " << i;
                EXPECT_EQ(cached[i].len, out[i].len) << "segment " << i;
            }
        }
        return ok;
    }

    std::optional<KeyCache> m_cache;
};

// The address-based key covers base to base + 256, and the zero-based one covers offsets 0 to 256.
// base + 200 with length 56 ends at 256 exactly; length 57 ends one byte past it. Offset 250 with
// length 7 reaches 257. A zero-based key also refuses the real address `base` as an offset.
TEST_F(KeyTableTest, DirectKeysTranslateByAddressOrByOffset) {
    std::array<uint8_t, 256> mem{};
    auto va = direct(mem.data(), mem.size());
    auto zb = direct(mem.data(), mem.size(), qfab::MKEY_FLAGS_ZERO_BASED);
    const auto base = reinterpret_cast<uint64_t>(mem.data());
    struct Case {
        const KeyPtr* key;
        uint64_t addr;
        uint64_t len;
        bool ok;
        size_t host_offset;
    } cases[] = {
        {&va, base, 256, true, 0},       {&va, base + 200, 56, true, 200},
        {&va, base + 200, 57, false, 0}, {&va, base - 1, 1, false, 0},
        {&zb, 0, 256, true, 0},          {&zb, 16, 8, true, 16},
        {&zb, 250, 7, false, 0},         {&zb, base, 1, false, 0},
    };
    std::vector<HostSegment> segs;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "addr " << c.addr << " len " << c.len);
        ASSERT_EQ(translate(id(*c.key), c.addr, c.len, segs), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(segs.empty());
            continue;
        }
        ASSERT_EQ(segs.size(), 1u);
        EXPECT_EQ(segs[0].host, mem.data() + c.host_offset);
        EXPECT_EQ(segs[0].len, c.len);
    }
    // No key was created with this id.
    EXPECT_FALSE(translate(0xdead00, 0, 1, segs)) << "unknown key";
}

// Like a kernel driver pinning the pages of a registration, the adapter refuses memory that
// cannot be used: the engine would fault on it, or write where it must not.
TEST_F(KeyTableTest, MemoryThatCannotBeUsedIsNotRegistered) {
    // Four pages in one mapping. The mprotect calls below split it into mappings with different
    // access.
    const size_t page = static_cast<size_t>(getpagesize());
    auto* area = static_cast<uint8_t*>(
        mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    // Page 0: read-write; page 1: read-write-execute (a mapping of its own); page 2: no access;
    // page 3: read-only. The page after them is unmapped.
    ASSERT_EQ(mprotect(area + page, page, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
    ASSERT_EQ(mprotect(area + 2 * page, page, PROT_NONE), 0);
    ASSERT_EQ(mprotect(area + 3 * page, page, PROT_READ), 0);
    // Mapped and then unmapped at once, so the test holds an address where no mapping lies.
    auto* gone = static_cast<uint8_t*>(
        mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(gone, MAP_FAILED);
    ASSERT_EQ(munmap(gone, page), 0);
    std::array<uint8_t, 64> stack_bytes{};

    struct Case {
        const char* what;
        void* addr;
        size_t len;
        bool ok;
    };
    // The half page in page 0 plus the half in page 1 spans two separate mappings and is accepted.
    // Starting at page 1 with a length of two pages reaches page 2, which has no access. area +
    // SIZE_MAX wraps around, and the top address less 15, plus 32, ends past the top.
    const Case cases[] = {
        {"read-write page", area, page, true},
        {"across two read-write mappings", area + page / 2, page, true},
        {"on the stack", stack_bytes.data(), stack_bytes.size(), true},
        {"into a page without access", area + page, 2 * page, false},
        {"page without access", area + 2 * page, 1, false},
        {"read-only page", area + 3 * page, 16, false},
        {"unmapped page", gone, 64, false},
        {"kernel half", reinterpret_cast<void*>(0xffff800000000000ull), 4096, false},
        {"wraps past the top", area, SIZE_MAX, false},
        {"ends past the top", reinterpret_cast<void*>(~uintptr_t{0} - 15), 32, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Direct and extern keys must refuse the same memory.
        for (const bool extern_key : {false, true}) {
            // The table's size before the call, so a refusal can be shown to have added no entry.
            const size_t keys = adapter().model().keys().size();
            qfab::mkey* raw = nullptr;
            const qfab::status st = extern_key
                                        ? adapter().create_extern_mkey(c.addr, c.len, 0x777, raw)
                                        : adapter().create_direct_mkey(c.addr, c.len, 0, raw);
            // Owns the key when one was created; otherwise it holds nullptr.
            KeyPtr key(raw);
            EXPECT_EQ(st == qfab::STATUS_OK, c.ok) << (extern_key ? "extern" : "direct");
            if (!c.ok) {
                EXPECT_EQ(st, qfab::STATUS_INVALID_PARAM);
                EXPECT_EQ(adapter().model().keys().size(), keys) << "nothing left behind";
            }
        }
    }
    munmap(area, 4 * page);
}

TEST_F(KeyTableTest, ReservedKeyIsASinkAtAnyOffset) {
    uint8_t buf[128];
    qfab::mkey* raw = nullptr;
    ASSERT_EQ(
        adapter().create_reserved_mkey(qfab::RESERVED_MKEY_TYPE_SINK, buf, sizeof(buf), 0, raw),
        qfab::STATUS_OK);
    KeyPtr sink(raw);
    std::vector<HostSegment> segs;
    // An address and a length far beyond `buf` are still accepted: the sink gives one segment with
    // no host memory and the full length.
    ASSERT_TRUE(translate(id(sink), 1ull << 40, 1 << 20, segs));
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].host, nullptr);
    EXPECT_EQ(segs[0].len, 1u << 20);
    EXPECT_NE(adapter().create_reserved_mkey(2, buf, sizeof(buf), 0, raw), qfab::STATUS_OK)
        << "only the sink type exists";
}

TEST_F(KeyTableTest, ReferenceKeysStayInsideTheirParent) {
    std::array<uint8_t, 4096> mem{};
    // The reference below covers offsets 1024 to 1536 of this parent.
    auto parent = direct(mem.data(), mem.size());
    qfab::mkey* raw = nullptr;
    ASSERT_EQ(adapter().create_ref_mkey(parent.get(), mem.data() + 1024, 512, raw),
              qfab::STATUS_OK);
    KeyPtr ref(raw);
    std::vector<HostSegment> segs;
    ASSERT_TRUE(translate(id(ref), reinterpret_cast<uint64_t>(mem.data()) + 1100, 10, segs));
    EXPECT_EQ(segs[0].host, mem.data() + 1100);
    // Offset 1000 lies before the reference's start at 1024.
    EXPECT_FALSE(translate(id(ref), reinterpret_cast<uint64_t>(mem.data()) + 1000, 10, segs));
    // 4000 + 512 = 4512, past the parent's 4096 bytes.
    EXPECT_EQ(adapter().create_ref_mkey(parent.get(), mem.data() + 4000, 512, raw),
              qfab::STATUS_OUT_OF_RANGE);
    // Read now, because the key itself is still needed after its parent is released.
    uint32_t ref_id = id(ref);
    parent.reset();
    EXPECT_FALSE(translate(ref_id, reinterpret_cast<uint64_t>(mem.data()) + 1100, 10, segs))
        << "a reference outliving its parent no longer reaches memory";
}

TEST_F(KeyTableTest, ExternKeysKeepTheForeignValue) {
    std::array<uint8_t, 64> mem{};
    qfab::mkey* raw = nullptr;
    ASSERT_EQ(adapter().create_extern_mkey(mem.data(), mem.size(), 0x777, raw), qfab::STATUS_OK);
    KeyPtr ext(raw);
    KeyEntry entry;
    // The table entry keeps the foreign value 0x777 given at creation, while the key's own id is a
    // different number.
    ASSERT_TRUE(adapter().model().keys().lookup(id(ext), entry));
    EXPECT_EQ(entry.foreign_lkey, 0x777u);
    EXPECT_NE(id(ext), 0x777u);
    std::vector<HostSegment> segs;
    ASSERT_TRUE(translate(id(ext), reinterpret_cast<uint64_t>(mem.data()) + 8, 8, segs));
    EXPECT_EQ(segs[0].host, mem.data() + 8);
}

// Header stride 64 (40 bytes used) and payload stride 1024 (1000 used), repeated 4 times: the
// layout a receive ring builds for header-data split, with the sink taking 24 padding bytes.
TEST_F(KeyTableTest, PatternKeysWalkTheirRepetitions) {
    std::vector<uint8_t> headers(4 * 64), payload(4 * 1024);
    auto hk = direct(headers.data(), headers.size());
    auto pk = direct(payload.data(), payload.size(), qfab::MKEY_FLAGS_ZERO_BASED);
    uint8_t pad[128];
    qfab::mkey* raw = nullptr;
    // Type 1 is accepted here, and below it translates to a segment with no host memory, as the
    // sink does.
    ASSERT_EQ(adapter().create_reserved_mkey(1, pad, sizeof(pad), 0, raw), qfab::STATUS_OK);
    KeyPtr sink(raw);
    const qfab::pattern_mkey_element elements[] = {
        {hk.get(), 40, 64}, {sink.get(), 24, 0}, {pk.get(), 1000, 1024}};
    for (uint32_t flags : {0u, 1u}) {
        SCOPED_TRACE(flags ? "zero based" : "by address");
        // The pattern starts at the header buffer and has 4 repetitions of the 3 elements.
        ASSERT_EQ(adapter().create_pattern_mkey(headers.data(), flags, 4, 3, elements, raw),
                  qfab::STATUS_OK);
        KeyPtr pattern(raw);
        uint64_t start = flags ? 0 : reinterpret_cast<uint64_t>(headers.data());
        // Each repetition takes 40 + 24 + 1000 = 1064 bytes of the key. Repetition 2 starts at
        // 2128. Ten bytes in, the key gives 30 header bytes at headers + 128 + 10, then the 24
        // sink bytes, then 5 bytes at payload + 2048.
        const uint64_t period = 1064;
        std::vector<HostSegment> segs;
        // Repetition 2, from 10 bytes into its header to 5 bytes into its payload.
        ASSERT_TRUE(translate(id(pattern), start + 2 * period + 10, 30 + 24 + 5, segs));
        ASSERT_EQ(segs.size(), 3u);
        EXPECT_EQ(segs[0].host, headers.data() + 2 * 64 + 10);
        EXPECT_EQ(segs[0].len, 30u);
        EXPECT_EQ(segs[1].host, nullptr);
        EXPECT_EQ(segs[1].len, 24u);
        EXPECT_EQ(segs[2].host, payload.data() + 2 * 1024);
        EXPECT_EQ(segs[2].len, 5u);
        // Repetition 3 is the last, and a whole period from its start ends at 4 * 1064, the key's
        // end.
        EXPECT_TRUE(translate(id(pattern), start + 3 * period, period, segs));
        EXPECT_FALSE(translate(id(pattern), start + 3 * period + 1, period, segs))
            << "past the last repetition";
    }
}

TEST_F(KeyTableTest, ReleasingAKeyAPatternStillUsesIsReported) {
    std::vector<uint8_t> mem(1024);
    auto base = direct(mem.data(), mem.size());
    // Each of the 16 repetitions takes 64 bytes of `base`, stride 64, so the pattern covers all
    // 1024 bytes.
    const qfab::pattern_mkey_element element{base.get(), 64, 64};
    qfab::mkey* raw = nullptr;
    ASSERT_EQ(adapter().create_pattern_mkey(mem.data(), 0, 16, 1, &element, raw), qfab::STATUS_OK);
    KeyPtr pattern(raw);
    std::vector<HostSegment> segs;
    EXPECT_TRUE(translate(id(pattern), reinterpret_cast<uint64_t>(mem.data()), 8, segs));
    // Releasing `base` while the pattern still uses it must raise this counter by one.
    long before = keys_released_while_used();
    base.reset();
    EXPECT_EQ(keys_released_while_used(), before + 1);
    // After the release the pattern reaches no memory, both through the table and through the kept
    // cache.
    EXPECT_FALSE(translate(id(pattern), reinterpret_cast<uint64_t>(mem.data()), 8, segs));
    const qfab::pattern_mkey_element nested{pattern.get(), 8, 8};
    EXPECT_EQ(adapter().create_pattern_mkey(mem.data(), 0, 1, 1, &nested, raw),
              qfab::STATUS_INVALID_PARAM)
        << "a pattern inside a pattern is refused";
}

} // namespace
} // namespace kestavox::swa::test
