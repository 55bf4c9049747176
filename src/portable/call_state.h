#pragma once

namespace kalto {

// A call's state as the engine reports it (Incoming to Ended) and the window shows it (from Idle).
// The values travel as plain ints through queued Qt signals, so they are fixed.
enum class CallState : int { Idle = 0, Incoming = 1, Calling = 2, Connected = 3, Ended = 4 };

} // namespace kalto
