#pragma once

// Which controls of the conversations screen are visible and usable, and the texts that follow
// from the screen's state: facts in, look out, no widgets. Pure function: any thread.

#include <QString>

namespace kalto::linux_app::conversation_rules {

// The screen's state as the rules read it.
struct ComposerFacts {
    bool signedIn = false;    // a chat user id is known
    bool supportList = false; // the route is "/support/list"
    bool isAttendant = false;
    bool presenceLoading = false;
    int attendantStatus = -1;
    int queueWaiting = 0;
    bool socketRejected = false;
    bool socketAuthenticated = false;
    bool actionBusy = false;
    bool selected = false; // the selected key names a row of the current list
    // The selected row (an empty row when none is selected).
    int rowId = 0;
    bool rowIsSupport = false;
    int rowState = 0;
    bool rowLocked = false; // the row's id is among the tickets that cannot be taken by hand
    int deliveryId = 0;
    bool recording = false;
    bool hasDraft = false; // an attachment is staged for the selected conversation
    QString draftFileName;
    QString draftMimeType;
    qint64 draftBytes = 0;
    QString composerText; // as typed, untrimmed
};

// The widget properties that follow from the facts.
struct ComposerLook {
    bool presenceVisible = false;
    bool presenceEnabled = false;
    bool queueVisible = false; // the queue label and "Assumir próximo"
    QString queueText;
    bool claimNextEnabled = false;
    bool composerEnabled = false;
    bool sendEnabled = false;
    bool refreshEnabled = false;
    bool attachEnabled = false;
    bool recordEnabled = false;
    bool discardEnabled = false;
    bool previewEnabled = false;
    QString draftText;
    bool ticketButtonsVisible = false;
    QString claimText;
    QString claimToolTip;
    bool claimEnabled = false;
    bool finishEnabled = false;
    bool transferEnabled = false;

    bool operator==(const ComposerLook&) const = default;
};

// Longest text, in UTF-16 code units and untrimmed, that leaves "Enviar" usable.
inline constexpr qsizetype kLongestMessage = 16000;

ComposerLook composerLook(const ComposerFacts& facts);

} // namespace kalto::linux_app::conversation_rules
