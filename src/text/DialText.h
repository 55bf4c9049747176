#pragma once

#include <QString>

// Text rules shared by the dialer, the SIP worker and the conversations screen; no state, safe on
// any thread.
namespace kalto::linux_app {

// The number to dial, transfer to or put into the dialer: drops a leading "tel:" and the
// separators " ()-.", then accepts an optional "+" and 1 to 25 of 0-9, * and #. Empty when the
// text is no dialable number. Safe on any thread.
QString dialNumber(QString text);

// The caller's display name, or else the SIP user, from the engine's incoming-call text.
QString callerLabel(QString text);

} // namespace kalto::linux_app
