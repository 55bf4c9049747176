/*
 * Derives every widget property of the conversations screen from one ComposerFacts snapshot in a
 * single pass, with no widget access and no stored state. Two shared conditions drive most
 * controls. closedTicket is a selected support row in the finished state. actionsAllowed is a
 * selected row with no pending delivery, no rejected socket and no running action.
 */
#include "ComposerState.h"

namespace kalto::linux_app::conversation_rules {

namespace {

// Support ticket states as the chat platform numbers them.
constexpr int kTicketWaiting = 0;
constexpr int kTicketFinished = 2;
constexpr int kTicketReturned = 5;
constexpr int kTicketResumable = 8;

} // namespace

ComposerLook composerLook(const ComposerFacts& f) {
    ComposerLook look;
    const bool closedTicket = f.selected && f.rowIsSupport && f.rowState == kTicketFinished;
    // actionsAllowed needs neither a signed-in user nor an authenticated socket; only a rejected
    // socket blocks it.
    const bool actionsAllowed = f.selected && f.deliveryId == 0 && !f.socketRejected && !f.actionBusy;

    look.presenceVisible = f.supportList && f.isAttendant;
    // The route plays no part: outside the support list the box is hidden anyway.
    look.presenceEnabled =
        f.isAttendant && !f.socketRejected && !f.actionBusy && !f.presenceLoading && f.signedIn;
    look.queueVisible = f.supportList;
    look.queueText = QStringLiteral("%1 atendimento(s) aguardando").arg(f.queueWaiting);
    // Taking the next ticket needs an attendant whose status is exactly 0 and at least one waiting
    // ticket.
    look.claimNextEnabled = f.supportList && f.isAttendant && f.attendantStatus == 0 && f.queueWaiting > 0 &&
                            !f.socketRejected && !f.actionBusy && f.signedIn;

    look.composerEnabled = f.selected && !closedTicket && f.deliveryId == 0 && !f.socketRejected;
    // Sending needs an authenticated socket on top of what the composer needs, plus either
    // non-blank text or a draft. The limit counts untrimmed units, so 15990 characters followed by
    // 20 spaces (16010 units) disable it.
    look.sendEnabled = f.selected && !closedTicket && f.socketAuthenticated && f.deliveryId == 0 &&
                       !f.socketRejected && (!f.composerText.trimmed().isEmpty() || f.hasDraft) &&
                       f.composerText.size() <= kLongestMessage && !f.recording;
    look.refreshEnabled = f.signedIn;

    look.attachEnabled = actionsAllowed && !closedTicket && !f.recording;
    // Stays usable while recording: it is also the stop button.
    look.recordEnabled = actionsAllowed && !closedTicket;
    look.discardEnabled = actionsAllowed && (f.hasDraft || f.recording);
    look.previewEnabled = actionsAllowed && f.hasDraft && f.draftMimeType.startsWith(QLatin1String("audio/"));
    if (f.hasDraft)
        look.draftText = f.draftFileName + QStringLiteral(" · %1 KB").arg((f.draftBytes + 1023) / 1024);

    look.ticketButtonsVisible = f.selected && f.rowIsSupport;
    // Any state other than finished or resumable reads "Assumir", including states that
    // claimEnabled rejects.
    look.claimText = f.rowState == kTicketFinished    ? QStringLiteral("Finalizado")
                     : f.rowState == kTicketResumable ? QStringLiteral("Retomar")
                                                      : QStringLiteral("Assumir");
    // The locked hint takes precedence over the finished one; in every other case the tooltip
    // stays empty.
    if (f.rowLocked)
        look.claimToolTip = QStringLiteral("A fila usa distribuição automática. Use Assumir próximo.");
    else if (f.rowState == kTicketFinished)
        look.claimToolTip = QStringLiteral("Este atendimento foi encerrado. Um novo contato deve iniciar "
                                           "outro atendimento pelo canal de origem.");
    // Only waiting, returned and resumable tickets can be claimed by hand, and a locked row cannot
    // be claimed at all.
    look.claimEnabled =
        actionsAllowed && !f.rowLocked &&
        (f.rowState == kTicketWaiting || f.rowState == kTicketReturned || f.rowState == kTicketResumable);
    // Finish and transfer apply the state test to any selected row, not only to support rows.
    look.finishEnabled = actionsAllowed && f.rowState != kTicketFinished;
    look.transferEnabled = actionsAllowed && f.rowState != kTicketFinished;
    return look;
}

} // namespace kalto::linux_app::conversation_rules
