/*
 * Runs the shared gate cases on CallGate with GatePass as its pass, so this gate must keep the
 * same open, close and replace rules as any other.
 */
#include <gtest/gtest.h>

#include "tests/utils/gate_cases.h"
#include "utils/call_gate.h"

using kestavox::CallGate;
using kestavox::GatePass;

TEST(CallGate, ShutGateTurnsCallersAwayUntilOpened) {
    // The text is printed only when a second pass beside the first is refused.
    gate_cases::shut_gate_turns_callers_away<CallGate, GatePass>("callers pass side by side");
}

TEST(CallGateConcurrency, CloseWaitsForTheCallerInside) {
    gate_cases::close_waits_for_the_caller_inside<CallGate, GatePass>();
}

TEST(CallGateConcurrency, OwnerReplacesWhatCallersUse) {
    gate_cases::owner_replaces_what_callers_use<CallGate, GatePass>();
}
