// The main of every test program. The suites run on the software adapter's in-process wire
// unless a test (or the caller) names another: it keeps them deterministic and off every
// interface, and the tests of the packet wire ask for that wire themselves.
#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    setenv("KVOX_SWA_WIRE", "inproc", 0);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
