#include <gtest/gtest.h>

#include "tests/utils/gate_cases.h"
#include "utils/call_gate.h"

using kestavox::CallGate;
using kestavox::GatePass;

TEST(CallGate, ShutGateTurnsCallersAwayUntilOpened) {
    CallGate gate(false);
    EXPECT_FALSE(gate.is_open());
    EXPECT_FALSE(GatePass(gate));
    gate.open();
    {
        GatePass pass(gate);
        EXPECT_TRUE(pass);
        EXPECT_TRUE(GatePass(gate)) << "callers pass side by side";
    }
    gate.close(); // nobody inside: returns at once
    EXPECT_FALSE(GatePass(gate));
    gate.open();
    EXPECT_TRUE(GatePass(gate));
}

TEST(CallGateConcurrency, CloseWaitsForTheCallerInside) {
    gate_cases::close_waits_for_the_caller_inside<CallGate, GatePass>();
}

TEST(CallGateConcurrency, OwnerReplacesWhatCallersUse) {
    gate_cases::owner_replaces_what_callers_use<CallGate, GatePass>();
}
