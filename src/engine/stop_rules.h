#pragma once

// When the engine's stop may destroy the stack, as plain facts in and a decision out, so that it
// can be checked without a SIP stack.

namespace kalto::stop_rules {

// What stop() sees while it waits for the registrar's answers and the calls' ends.
struct SettleFacts {
    bool registrationOpen = false; // a registration session is left: bound, in flight or being removed
    bool registerInFlight = false; // one of its REGISTERs (an un-REGISTER too) awaits its final answer
    bool callsLeft = false;        // the stack still holds calls
    bool awaited = true;           // someone still waits for stop() to return
    bool pastBound = false;        // stop()'s own bound, counted from its start, has passed
};

// Whether stop() keeps waiting before it destroys the stack. Within its bound it waits for the
// registration to be removed and the calls to end. Past it, only while nobody waits for it and a
// REGISTER is in flight: the stack's transaction then ends it (the registrar answers, or the stack
// gives up on it), and a stack destroyed before the answer would leave the binding at the
// registrar, which keeps routing the user's calls here until it expires. The un-REGISTER that
// follows an answer is waited for the same way.
inline bool keepSettling(const SettleFacts& facts) {
    if (!facts.registrationOpen && !facts.callsLeft)
        return false;
    if (!facts.pastBound)
        return true;
    return !facts.awaited && facts.registerInFlight;
}

} // namespace kalto::stop_rules
