#pragma once

// Decisions the engine takes about its call objects, as plain facts in and a decision out, so that
// they can be checked without a SIP stack.

namespace kalto::call_rules {

// The stack's call slot that an engine call object names, as the stack sees it at that moment.
enum class Slot {
    Free,   // no call in it (never was, or the call ended and the slot was reset)
    Live,   // a call being set up or up
    Ending, // a call over (disconnected or being hung up) whose slot is not reset yet
};

// Whose object the slot names.
enum class SlotOwner { This, Nobody, Other };

struct ReleaseFacts {
    bool hasSlot = false;      // the object was ever given a slot
    bool stackGone = false;    // the stack library is destroyed
    bool stackClosing = false; // the stack library is being destroyed
    Slot slot = Slot::Free;
    SlotOwner owner = SlotOwner::Nobody;
    bool endCallbackReturned = false; // the object's disconnected callback has run to its end
};

enum class Release {
    Delete,         // delete it now, with the stack's lock held so that the slot cannot change hands
    DeleteUnlocked, // its own live call: delete it outside the stack's lock (the destructor hangs up)
    Keep,           // not yet: keep it and try again later
    Leak,           // never: its destructor would run on a stack that is gone
};

// What to do with a call object whose last reference has gone. An object must outlive its own
// disconnected callback: the stack's thread runs that callback on it after the call already reads
// as over, and pjsua2 lets the callback's owner delete the object only once it has returned. And
// it must not outlive its slot's reset into a newer call's life: its destructor clears the user
// data of the slot it names and hangs up the call active there.
inline Release releaseDecision(const ReleaseFacts& facts) {
    if (!facts.hasSlot)
        return Release::Delete;
    if (facts.stackGone)
        return Release::Leak;
    if (facts.stackClosing)
        return Release::Delete;
    switch (facts.slot) {
    case Slot::Free:
        return Release::Delete;
    case Slot::Live:
        return facts.owner == SlotOwner::This ? Release::DeleteUnlocked : Release::Keep;
    case Slot::Ending:
        // Its callback clears the slot's user data as it begins and returns before the reset; a
        // newer call's slot that names another object is left alone.
        return facts.owner == SlotOwner::Nobody && facts.endCallbackReturned ? Release::Delete
                                                                             : Release::Keep;
    }
    return Release::Keep;
}

// One report about a transaction of the call, seen while a hold or resume request is pending.
struct HoldTransactionFacts {
    bool clientInvite = false;     // an INVITE this side sent
    bool justSent = false;         // the transaction's first state: the request has just gone out
    bool onSendingThread = false;  // reported on the thread that is inside the request's send
    bool firstFinalAnswer = false; // the first report of its final answer
    int status = 0;                // the answer's status code
    int cseq = 0;
    int trackedCseq = -1; // the request's re-INVITE, -1 while none is known
    int retriesLeft = 0;  // further sends allowed after a 491
};

enum class HoldStep {
    Ignore,  // not about the request
    Track,   // the request's re-INVITE: remember its CSeq
    Done,    // the peer accepted it
    Retry,   // 491: send it again after the delay of RFC 3261 14.1
    Refused, // the peer refused it (or stopped answering)
};

// The request's own re-INVITE is the one whose first state is reported on the thread that sends it
// (the stack reports it from inside the send). While it is in flight no other INVITE can start in
// the dialog, except the same request sent again with credentials after a challenge.
inline HoldStep holdStep(const HoldTransactionFacts& facts) {
    if (!facts.clientInvite)
        return HoldStep::Ignore;
    if (facts.justSent)
        return facts.onSendingThread || facts.trackedCseq >= 0 ? HoldStep::Track : HoldStep::Ignore;
    if (!facts.firstFinalAnswer || facts.trackedCseq < 0 || facts.cseq != facts.trackedCseq)
        return HoldStep::Ignore;
    if (facts.status / 100 == 2)
        return HoldStep::Done;
    if (facts.status == 491 && facts.retriesLeft > 0)
        return HoldStep::Retry;
    return HoldStep::Refused;
}

// RFC 3261 14.1: after a 491 a re-INVITE may go again after a random time in units of 10 ms,
// 2.1 to 4 s when this side chose the dialog's Call-ID, 0 to 2 s when the peer did. `random` is any
// random number.
inline int requestPendingDelayMs(bool ownsCallId, unsigned random) {
    return ownsCallId ? 2100 + static_cast<int>(random % 191u) * 10 : static_cast<int>(random % 201u) * 10;
}

} // namespace kalto::call_rules
