/*
 * Tests os_init_library_post_globals_init and os_close_library. Loading must set the library
 * handle and function pointers, list the adapters and map them into the device collection. The
 * loader must also fill environment presets unless the user already set them or the global
 * switches turn them off. Failure paths cover a missing library, a missing extra interface and
 * adapter-listing faults. The fixture unsets every preset and restores the globals and
 * software-adapter knobs around each test.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/device/device_collection.h"
#include "core/kestavox_envs.h"
#include "platform/adapter/swa_test_api.h"
#include "utils/qsa_library.h"

using namespace kestavox;

namespace {

// Environment variables the loader may set; all are unset before and after each test so users'
// values do not leak between tests.
const char* const k_presets[] = {"RDMAV_HUGEPAGES_SAFE",
                                 "KRX_QP_ALLOC_TYPE",
                                 "KRX_CQ_ALLOC_TYPE",
                                 "QSA_TX_BUFS",
                                 "QSA_TX_PREFETCH_BYTES",
                                 "QSA_RX_BUFS",
                                 "QSA_RX_PREFETCH_BYTES",
                                 "QSA_RX_WRE",
                                 "QSA_TX_WRE",
                                 "QSA_TX_SEGS_TCP",
                                 "QSA_TX_BUF_SIZE",
                                 "QSA_MC_FORCE_FLOWTAG"};

class QsaLibraryTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : k_presets)
            unsetenv(name);
        // These switch values leave every preset active.
        g_reduce_qsa_memory_consumption = true;
        g_is_disable_flow_id = false;
        swa::clear_faults();
        g_p_device_collection = std::make_unique<DeviceCollection>();
    }
    void TearDown() override {
        // The close status is ignored because a test may never have loaded the library.
        os_close_library();
        g_p_device_collection.reset();
        g_qsa_library_name = "libqsa.so";
        swa::set_extra_api_missing(false);
        swa::set_listing_null_entries(0);
        swa::clear_faults();
        for (const char* name : k_presets)
            unsetenv(name);
    }
    // A missing variable reads as "(unset)" so every check compares plain strings.
    static std::string env(const char* name) {
        const char* v = std::getenv(name);
        return v ? v : "(unset)";
    }
};

} // namespace

TEST_F(QsaLibraryTest, LoadsListsAndMapsTheAdapters) {
    ASSERT_EQ(os_init_library_post_globals_init(), KVOX_OK);
    EXPECT_NE(g_qsa_lib_handle, nullptr);
    EXPECT_NE(g_p_qsa_api, nullptr);
    EXPECT_NE(qsa_socket, nullptr);
    EXPECT_NE(qsa_sigaction, nullptr);
    EXPECT_NE(g_p_device_collection->get_device("127.0.0.1"), nullptr);
    // Loaded already: nothing more happens.
    EXPECT_EQ(os_init_library_post_globals_init(), KVOX_OK);
    EXPECT_EQ(os_close_library(), KVOX_OK);
    EXPECT_EQ(os_close_library(), KVOX_ERR_NOT_INITIALIZED);
}

TEST_F(QsaLibraryTest, PresetsKeepTheUsersValues) {
    // The user's value is kept while the loader fills the other presets.
    setenv("QSA_TX_BUFS", "999", 1);
    ASSERT_EQ(os_init_library_post_globals_init(), KVOX_OK);
    EXPECT_EQ(env("QSA_TX_BUFS"), "999");
    EXPECT_EQ(env("RDMAV_HUGEPAGES_SAFE"), "1");
    EXPECT_EQ(env("KRX_CQ_ALLOC_TYPE"), "ALL");
    EXPECT_EQ(env("QSA_RX_WRE"), "8");
    EXPECT_EQ(env("QSA_TX_SEGS_TCP"), "4");
    EXPECT_EQ(env("QSA_MC_FORCE_FLOWTAG"), "1");
}

TEST_F(QsaLibraryTest, SwitchesTurnPresetsOff) {
    // With both switches flipped, KRX_QP_ALLOC_TYPE is set and every QSA preset stays unset.
    g_reduce_qsa_memory_consumption = false;
    g_is_disable_flow_id = true;
    ASSERT_EQ(os_init_library_post_globals_init(), KVOX_OK);
    EXPECT_EQ(env("KRX_QP_ALLOC_TYPE"), "ALL");
    for (const char* name :
         {"QSA_TX_BUFS", "QSA_TX_PREFETCH_BYTES", "QSA_RX_BUFS", "QSA_RX_PREFETCH_BYTES",
          "QSA_RX_WRE", "QSA_TX_WRE", "QSA_TX_SEGS_TCP", "QSA_TX_BUF_SIZE", "QSA_MC_FORCE_FLOWTAG"})
        EXPECT_EQ(env(name), "(unset)") << name;
}

TEST_F(QsaLibraryTest, MissingLibraryIsALoadError) {
    // An unloadable library name gives KVOX_ERR_LIBRARY_LOAD, leaves the handle null, and close
    // then finds nothing to close.
    g_qsa_library_name = "libqsa-not-here.so";
    EXPECT_EQ(os_init_library_post_globals_init(), KVOX_ERR_LIBRARY_LOAD);
    EXPECT_EQ(g_qsa_lib_handle, nullptr);
    EXPECT_EQ(os_close_library(), KVOX_ERR_NOT_INITIALIZED);
}

TEST_F(QsaLibraryTest, MissingExtraInterface) {
    // Without the extra interface, loading reports KVOX_ERR_NOT_INITIALIZED.
    swa::set_extra_api_missing(true);
    EXPECT_EQ(os_init_library_post_globals_init(), KVOX_ERR_NOT_INITIALIZED);
}

TEST_F(QsaLibraryTest, AdapterListingFailures) {
    swa::fail(swa::Fault::qsa_list_adapters);
    EXPECT_EQ(os_init_library_post_globals_init(), KVOX_ERR_NO_SUITABLE_DEVICE);
    EXPECT_EQ(g_p_device_collection->size(), 0u);
    // The library is closed so the next init loads it again instead of returning early.
    os_close_library();
    // Null entries next to the real adapter are passed over.
    swa::clear_faults();
    swa::set_listing_null_entries(2);
    EXPECT_EQ(os_init_library_post_globals_init(), KVOX_OK);
    EXPECT_NE(g_p_device_collection->get_device("127.0.0.1"), nullptr);
}
