/*
 * Checks the version calls and the guard that runs an entry point's body. When the body returns,
 * the guard passes its status through. When the body throws, the guard turns the thrown object
 * into a status, and that status depends on the entry kind. The table below pins this mapping for
 * each kind and each thrown type, and status_for is how every case makes its body throw.
 */
#include <new>
#include <stdexcept>

#include <gtest/gtest.h>

#include "api/api_frame.h"
#include "core/kestavox_exceptions.h"

using kestavox::api::entry_kind;

namespace {

// Throws a copy of `exception` from inside the guarded body, so the answer is whatever status the
// guard picks for that type under `kind`.
template <typename E> kvox_status_t status_for(entry_kind kind, E exception) {
    return kestavox::api::guarded(KLOG_HERE, kind, [&]() -> kvox_status_t { throw exception; });
}

// A type outside every exception hierarchy, used to reach the guard's catch-all branch.
struct UnknownThing {};

} // namespace

TEST(ApiVersion, StringIsBuiltOnceAndStaysValid) {
    const char* first = kvox_get_version_string();
    EXPECT_STREQ(first, "14.1.13.9");
    // The second call returns the same pointer, so the string is not rebuilt and a caller may keep
    // it.
    EXPECT_EQ(first, kvox_get_version_string());
}

TEST(ApiVersion, NullPointerWritesNothing) {
    unsigned major = 7, release = 7;
    // The second pointer is null, and the unchanged 7s show that the call fails before writing
    // through the other pointers.
    EXPECT_EQ(kvox_get_version(&major, nullptr, &release, nullptr), KVOX_ERR_BAD_PARAM_2);
    EXPECT_EQ(major, 7u);
    EXPECT_EQ(release, 7u);
}

TEST(ApiFrame, PassesTheBodysStatusThrough) {
    EXPECT_EQ(kestavox::api::guarded(KLOG_HERE, entry_kind::plain, [] { return KVOX_ERR_BUSY; }),
              KVOX_ERR_BUSY);
}

TEST(ApiFrame, MapsEveryExceptionOfTheFamily) {
    using namespace kestavox;
    const auto param = ParamException("packet size is 0", KVOX_ERR_BAD_PARAM_2);
    const auto hw = HwException("poll failed", KVOX_ERR_HW_ISSUE);
    const auto memreg = MemRegException("dup", KVOX_ERR_MEM_REGISTRATION, 0x1000, 64);
    const auto stat = KestaVoxException("No memory for session stat buffer", KVOX_ERR_NO_MEMORY);
    const auto notsupp = KestaDevNotSupp(0x1234, 0x5678);

    struct Case {
        entry_kind kind;
        kvox_status_t param, hw, memreg, stat, notsupp, invalid, range, std_error, unknown;
    };
    // Rows differ only where a kind remaps a type. create turns std::invalid_argument into
    // KVOX_ERR_BAD_PARAM_MIX. commit turns the memory-registration, plain library and
    // std::out_of_range cases into KVOX_ERR_BAD_PARAM_2. commit_chunk_to sends std::out_of_range
    // to KVOX_ERR_BAD_PARAM_MIX.
    const Case cases[] = {
        {entry_kind::plain, KVOX_ERR_BAD_PARAM_2, KVOX_ERR_HW_ISSUE, KVOX_ERR_MEM_REGISTRATION,
         KVOX_ERR_NO_MEMORY, KVOX_ERR_NO_SUITABLE_DEVICE, KVOX_ERR_INTERNAL, KVOX_ERR_INTERNAL,
         KVOX_ERR_INTERNAL, KVOX_ERR_INTERNAL},
        {entry_kind::create, KVOX_ERR_BAD_PARAM_2, KVOX_ERR_HW_ISSUE, KVOX_ERR_MEM_REGISTRATION,
         KVOX_ERR_NO_MEMORY, KVOX_ERR_NO_SUITABLE_DEVICE, KVOX_ERR_BAD_PARAM_MIX, KVOX_ERR_INTERNAL,
         KVOX_ERR_INTERNAL, KVOX_ERR_INTERNAL},
        {entry_kind::commit, KVOX_ERR_BAD_PARAM_2, KVOX_ERR_HW_ISSUE, KVOX_ERR_BAD_PARAM_2,
         KVOX_ERR_BAD_PARAM_2, KVOX_ERR_NO_SUITABLE_DEVICE, KVOX_ERR_INTERNAL, KVOX_ERR_BAD_PARAM_2,
         KVOX_ERR_INTERNAL, KVOX_ERR_INTERNAL},
        {entry_kind::commit_chunk_to, KVOX_ERR_BAD_PARAM_2, KVOX_ERR_HW_ISSUE, KVOX_ERR_BAD_PARAM_2,
         KVOX_ERR_BAD_PARAM_2, KVOX_ERR_NO_SUITABLE_DEVICE, KVOX_ERR_INTERNAL,
         KVOX_ERR_BAD_PARAM_MIX, KVOX_ERR_INTERNAL, KVOX_ERR_INTERNAL},
        {entry_kind::rx_get_chunk, KVOX_ERR_BAD_PARAM_2, KVOX_ERR_HW_ISSUE,
         KVOX_ERR_MEM_REGISTRATION, KVOX_ERR_NO_MEMORY, KVOX_ERR_NO_SUITABLE_DEVICE,
         KVOX_ERR_INTERNAL, KVOX_ERR_INTERNAL, KVOX_ERR_INTERNAL, KVOX_ERR_INTERNAL},
    };
    for (const Case& c : cases) {
        // Names the row's kind as a number, so a failure shows which row it came from.
        SCOPED_TRACE(static_cast<int>(c.kind));
        EXPECT_EQ(status_for(c.kind, param), c.param);
        EXPECT_EQ(status_for(c.kind, hw), c.hw);
        EXPECT_EQ(status_for(c.kind, memreg), c.memreg);
        EXPECT_EQ(status_for(c.kind, stat), c.stat);
        EXPECT_EQ(status_for(c.kind, notsupp), c.notsupp);
        EXPECT_EQ(status_for(c.kind, std::invalid_argument("mix")), c.invalid);
        EXPECT_EQ(status_for(c.kind, std::out_of_range("no group")), c.range);
        EXPECT_EQ(status_for(c.kind, std::runtime_error("os call")), c.std_error);
        EXPECT_EQ(status_for(c.kind, UnknownThing{}), c.unknown);
        // std::bad_alloc gives KVOX_ERR_NO_MEMORY under every kind, so it needs no column.
        EXPECT_EQ(status_for(c.kind, std::bad_alloc()), KVOX_ERR_NO_MEMORY);
    }
}
