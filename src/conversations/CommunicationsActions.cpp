// The conversation column's action bar and the screen's actions: attachments, downloads, the
// attendant's availability, support tickets and the JSON POST they share.

#include "CommunicationsView.h"

#include "CheckedSave.h"
#include "DialButton.h"
#include "HttpReply.h"
#include "PreviewPlayback.h"
#include "SessionClient.h"
#include "VoiceRecorder.h"
#include "ActionRules.h"
#include "AttachmentDownload.h"
#include "AttachmentRules.h"
#include "DownloadRules.h"
#include "PresenceRules.h"
#include "SupportTicketRules.h"
#include "kalto_build_config.h"

#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QInputDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <limits>
#include <memory>
#include <utility>

namespace kalto::linux_app {

namespace {

// Base of every chat URL built in this file: the build's chat host, always over https.
QString chatBaseUrl() {
    return QStringLiteral("https://") + QString::fromUtf8(build::kChatHost);
}

// Converts the UTF-8 text of decoded payload structs, passing the string's own size so that
// embedded zero bytes do not cut the text short.
QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// An action's answer is a short JSON object; nothing may keep an action busy for ever.
constexpr HttpLimits kActionLimits{1024 * 1024, 60000};

} // namespace

// Builds the ticket row, the attachment row and the draft label under the history, in that order,
// and wires each button to its action. The history view must already exist, because its
// anchorClicked signal is connected here; the constructor creates it before calling this.
void CommunicationsView::setupActions(QVBoxLayout* column) {
    auto* supportRow = new QHBoxLayout;
    claimButton = new QPushButton(QStringLiteral("Assumir"));
    finishButton = new QPushButton(QStringLiteral("Finalizar"));
    transferButton = new QPushButton(QStringLiteral("Transferir atendimento"));
    const QIcon headphones = appIcon(QStringLiteral("figma-headphones-dark"));
    // All three ticket buttons share one icon; updateComposer sets their visibility, texts and
    // enabled state later.
    for (QPushButton* button : {claimButton, finishButton, transferButton}) {
        button->setIcon(headphones);
        supportRow->addWidget(button);
    }
    supportRow->addStretch();
    column->addLayout(supportRow);

    // Claim and finish are the same state change with targets 1 and 2; supportChange decides
    // whether the selected ticket may take it.
    connect(claimButton, &QPushButton::clicked, this, [this] { changeSupportState(1); });
    connect(finishButton, &QPushButton::clicked, this, [this] { changeSupportState(2); });
    connect(transferButton, &QPushButton::clicked, this, [this] { transferSupport(); });

    auto* attachmentRow = new QHBoxLayout;
    attachButton = new QPushButton(QStringLiteral("Anexar"));
    recordButton = new QPushButton(QStringLiteral("Gravar áudio"));
    discardButton = new QPushButton(QStringLiteral("Descartar"));
    previewButton = new QPushButton(QStringLiteral("Ouvir"));
    attachButton->setIcon(appIcon(QStringLiteral("figma-message-square-dark")));
    recordButton->setIcon(appIcon(QStringLiteral("mic-black")));
    for (QPushButton* button : {attachButton, recordButton, discardButton, previewButton})
        attachmentRow->addWidget(button);
    attachmentRow->addStretch();
    column->addLayout(attachmentRow);

    draftLabel = new QLabel;
    // Plain text, so whatever the composer rules put on the draft line is shown as written and
    // never read as markup.
    draftLabel->setTextFormat(Qt::PlainText);
    draftLabel->setWordWrap(true);
    column->addWidget(draftLabel);

    connect(attachButton, &QPushButton::clicked, this, [this] { chooseAttachment(); });
    connect(recordButton, &QPushButton::clicked, this, [this] { recordAudio(); });
    connect(discardButton, &QPushButton::clicked, this, [this] { discardAttachment(); });
    // Every link click in the history lands here; downloadAttachment ignores any URL that is not a
    // registered attachment link.
    connect(history, &QTextBrowser::anchorClicked, this,
            [this](const QUrl& url) { downloadAttachment(url); });

    // The player and the recorder are made at their first use (previewPlayer, audioRecorder):
    // creating either starts Qt Multimedia's backend and audio devices, which would slow every
    // start of the program for a feature most sessions never touch.
    connect(previewButton, &QPushButton::clicked, this, [this] { previewAttachment(); });
}

// Made on first use and parented to the screen; every later call returns the same player.
PreviewPlayback* CommunicationsView::previewPlayer() {
    if (!player)
        player = new PreviewPlayback(this);
    return player;
}

// The recorder, its two signal connections and the cap timer are made together on first use.
// recordingTimer therefore exists only after this call, which is why cancelRecording checks it for
// null.
VoiceRecorder* CommunicationsView::audioRecorder() {
    if (!recorder) {
        recorder = new VoiceRecorder(this);
        connect(recorder, &VoiceRecorder::durationChanged, this,
                [this](qint64 elapsedMs) { recordingDurationChanged(elapsedMs); });
        connect(recorder, &VoiceRecorder::ended, this,
                [this](const QString& path, VoiceRecorder::Fault fault, qint64 keptMs) {
                    recordingEnded(path, fault, keptMs);
                });
        // Single-shot cap timer: if it fires while a recording runs, the recording is stopped even
        // when no durations arrive.
        recordingTimer = new QTimer(this);
        recordingTimer->setSingleShot(true);
        connect(recordingTimer, &QTimer::timeout, this, [this] {
            // An empty recordingKey means the recording was already stopped or cancelled, so a
            // late timeout does nothing.
            if (!recordingKey.isEmpty())
                stopRecording();
        });
    }
    return recorder;
}

// ---- Chat actions over POST ----

void CommunicationsView::post(const QString& path, const QJsonObject& body, std::function<void()> followUp) {
    // Only one action runs at a time. Without a session, after a refusal or while another action
    // is busy, the call is dropped silently and followUp never runs.
    if (chatUserId.isEmpty() || socketRejected || actionBusy)
        return;
    // Set before the request so that updateComposer disables the controls that could start a
    // second action.
    actionBusy = true;
    updateComposer();

    QNetworkRequest action =
        request(QUrl(QStringLiteral("https://") + QString::fromUtf8(build::kChatHost) + path));
    action.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    // The reply is kept in pendingReplies, which clear() and a renewed session abort through
    // abortReplies.
    QNetworkReply* reply = apiNetwork.post(action, QJsonDocument(body).toJson(QJsonDocument::Compact));
    trackReply(
        this, reply, pendingReplies, generation,
        [this, followUp = std::move(followUp)](const HttpAnswer& answer, QNetworkReply* finished) {
            // Cleared before followUp runs, because followUp may post the next step of a chain
            // (see changePresence), and that post would otherwise be dropped by the busy check.
            actionBusy = false;
            const int error = int(finished->error());
            qInfo("%s", qUtf8Printable(actionLogLine(answer.status, error, answer.body)));
            // actionOutcome sorts the answer into three cases. Only success runs followUp and then
            // reloads the list and the history, so the change shows on screen.
            switch (actionOutcome(error, answer.status, answer.body)) {
            case ActionOutcome::Refused:
                rejectSocket();
                // The status line keeps telling the user how to renew the session.
                headerLabel->setText(actionFailedText());
                break;
            case ActionOutcome::Succeeded:
                followUp();
                loadList(ListLoadCause::User);
                loadMessages(false);
                break;
            case ActionOutcome::Failed:
                fail(actionFailedText());
                break;
            }
            // Runs after every outcome, so the controls that were disabled at the start come back.
            updateComposer();
        },
        kActionLimits);
}

void CommunicationsView::loadPresence() {
    // presenceLoading keeps a second profile request out until this one ends, whether it succeeds
    // or fails; a running action also blocks it.
    if (chatUserId.isEmpty() || socketRejected || presenceLoading || actionBusy)
        return;
    presenceLoading = true;
    updateComposer();
    get(
        QStringLiteral("/user/logged-user"),
        [this](const QByteArray& body) {
            presenceLoading = false;
            // A body that is not JSON, or that has no object under "data", yields an empty object
            // here.
            applyPresence(QJsonDocument::fromJson(body).object().value(QLatin1String("data")).toObject());
            updateComposer();
        },
        [this] {
            presenceLoading = false;
            updateComposer();
        },
        {});
}

void CommunicationsView::applyPresence(const QJsonObject& data) {
    // When no presence can be read from the profile, nothing changes: the last known attendant
    // state and the box's item stay.
    const std::optional<Presence> presence = presenceFromProfile(data, chatUserId);
    if (!presence)
        return;
    isAttendant = presence->isAttendant;
    attendantStatus = presence->attendantStatus;
    // Set by the program: not the user's choice, so no change is asked for.
    presenceCombo->setCurrentIndex(presenceItemIndex(attendantStatus));
    updateComposer();
}

// Called from the box's activated signal with the chosen item's data. That signal fires only on a
// user choice, unlike the setCurrentIndex calls.
void CommunicationsView::changePresence(int status) {
    // The box shows what the platform confirmed until it confirms the change.
    presenceCombo->setCurrentIndex(presenceItemIndex(attendantStatus));
    // presenceChange returns the POSTs to make, in order. An empty list means there is nothing to
    // do, or that the change is not allowed now.
    const QList<PresencePost> posts =
        presenceChange(Presence{isAttendant, attendantStatus}, status, socketRejected, actionBusy);
    if (posts.isEmpty())
        return;
    // Each action starts only after the previous one succeeded; the last one's success confirms.
    std::function<void()> next = [this] {
        statusLabel->setText(presenceConfirmedText());
        loadPresence();
    };
    // Builds the chain from the back. With posts A, B and C, next first becomes "post C, then
    // confirm", then "post B, then that", and A is posted directly. Each step therefore starts
    // only as the previous step's followUp.
    for (qsizetype i = posts.size() - 1; i > 0; --i)
        next = [this, step = posts[i], next] { post(step.path, step.body, next); };
    post(posts.first().path, posts.first().body, next);
}

// ---- Support tickets ----

void CommunicationsView::claimNextSupport() {
    // Obeys the enabled state that updateComposer gave the button from the composer rules.
    if (!claimNextButton->isEnabled())
        return;
    post(QStringLiteral("/supports/set-state"), claimNextBody(), [this] {
        statusLabel->setText(QStringLiteral("Próximo atendimento assumido. Atualizando a lista…"));
    });
}

void CommunicationsView::changeSupportState(int target) {
    // Acts only on a selected support ticket when no action is running. The key and the generation
    // are kept because the confirmation box below runs its own event loop.
    const auto found = conversations.constFind(selectedKey);
    if (found == conversations.constEnd() || !found->isSupport || actionBusy)
        return;
    const QString key = selectedKey;
    const int started = generation;
    // supportChange decides from the ticket, the target and the locked ids whether the change is
    // allowed, and supplies the dialog's texts and the request to send.
    const SupportChange change = supportChange(*found, target, lockedSupportIds);
    if (!change.allowed)
        return;

    QMessageBox box(QMessageBox::Question, change.title, change.question, QMessageBox::Yes | QMessageBox::No,
                    this);
    // The ticket's name comes from the customer: never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("Sim"));
    box.button(QMessageBox::No)->setText(QStringLiteral("Não"));
    box.setDefaultButton(QMessageBox::No);
    // While the box was open, the session may have been cleared or renewed, or another row
    // selected; either case drops the change.
    if (box.exec() != QMessageBox::Yes || generation != started || selectedKey != key)
        return;

    // The change is captured by value, so its success text and label choice survive until the
    // answer comes.
    post(change.path, change.body, [this, change] {
        (change.successOnHeader ? headerLabel : statusLabel)->setText(change.successText);
    });
}

// Loads the possible targets from two lists at once, lets the user pick one and posts the
// transfer. actionBusy is held while the lists load, so no other action can start.
void CommunicationsView::transferSupport() {
    const auto found = conversations.constFind(selectedKey);
    if (found == conversations.constEnd() || !found->isSupport || actionBusy)
        return;
    const QString key = selectedKey;
    // Copied now, because a list reload may replace the conversation map before the answers come.
    const RecentConversation ticket = *found;
    const int started = generation;

    // Shared by the two list requests; goes with the last of them.
    struct Targets {
        TransferTargets entries;
        // One count per request; complete acts only when the count reaches 0.
        int pending = 2;
        bool failed = false;
    };
    auto targets = std::make_shared<Targets>();
    actionBusy = true;
    updateComposer();

    // Runs once per answer. If the generation has changed, it does nothing and leaves actionBusy
    // to the clear() or session renewal that changed it, since both reset actionBusy themselves.
    const auto complete = [this, targets, key, ticket, started] {
        if (generation != started || --targets->pending > 0)
            return;
        actionBusy = false;
        updateComposer();
        // The busy flag is released even if the selection moved, but the dialog is shown only for
        // the ticket that asked for it.
        if (selectedKey != key)
            return;
        const QStringList labels = targets->entries.labels;
        // One failed list is enough to give up, even when the other list brought targets.
        if (targets->failed || labels.isEmpty()) {
            fail(QStringLiteral("Nenhum destino disponível. Atualize e verifique suas permissões."));
            return;
        }
        bool chosen = false;
        const QString label = QInputDialog::getItem(this, QStringLiteral("Transferir atendimento"),
                                                    QStringLiteral("Destino"), labels, 0, false, &chosen);
        if (!chosen || generation != started || selectedKey != key)
            return;
        // Maps the label back to its payload by position. If two targets share a label, indexOf
        // returns the first, so the first one's payload is sent.
        const qsizetype index = labels.indexOf(label);
        if (index < 0)
            return;
        // actionBusy was cleared above, so this post is not refused as busy. On success the ticket
        // is closed on screen.
        post(QStringLiteral("/supports/transfer"), transferBody(targets->entries.payloads.at(index), ticket),
             [this] {
                 select(QString());
                 statusLabel->setText(QStringLiteral("Transferência confirmada. Atualizando atendimento…"));
             });
    };
    // A failed request counts as an answer too, so pending still reaches 0 and the busy flag is
    // released.
    const auto failed = [targets, complete] {
        targets->failed = true;
        complete();
    };
    get(QStringLiteral("/supports/transfer-users"),
        [targets, complete](const QByteArray& body) {
            readTransferTargets(body, TransferList::Agents, targets->entries);
            complete();
        },
        failed, {});
    get(QStringLiteral("/supports/queues"),
        [targets, complete](const QByteArray& body) {
            readTransferTargets(body, TransferList::Queues, targets->entries);
            complete();
        },
        failed, {});
}

// ---- Attachment downloads ----

void CommunicationsView::downloadAttachment(const QUrl& url) {
    const QString key = attachmentLinkKey(url);
    // Only links that renderMessages registered in attachmentLinks are followed, and only while a
    // conversation is open; any other URL is ignored.
    if (key.isEmpty() || !attachmentLinks.contains(key) || !conversations.contains(selectedKey))
        return;
    // Both values are copied because the save dialog below runs its own event loop, during which
    // the maps may change.
    const Message::Attachment attachment = attachmentLinks.value(key);
    const RecentConversation conversation = conversations.value(selectedKey);
    const int started = generation;

    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Salvar anexo"),
                                                      safeName(fromUtf8(attachment.name)));
    // Ends here if the dialog is cancelled, or if the session changed while it was open.
    if (path.isEmpty() || generation != started)
        return;
    const QUrl source =
        attachmentDownloadUrl(attachment.id, attachment.messageId, conversation.isSupport, chatBaseUrl());
    if (source.isEmpty())
        return;
    fetchDownload(source, path, started, 0);
}

// The download client follows redirects and envelopes itself and counts their hops, so a download
// always starts here at hop 0.
void CommunicationsView::fetchDownload(const QUrl& url, const QString& target, int requestGeneration, int) {
    // A download from an older generation is refused with the rules' text rather than dropped
    // silently.
    if (requestGeneration != generation) {
        fail(downloadRefusedText());
        return;
    }
    // Each download gets its own AttachmentDownload on downloadNetwork, whose cookies the
    // constructor disabled. Chat URLs are built with the screen's request(), which adds the
    // session headers only for the chat host.
    auto* download = new AttachmentDownload(
        downloadNetwork, DownloadHosts::fromBuild(), [this](const QUrl& chatUrl) { return request(chatUrl); },
        this);
    // Kept in downloads so that stopDownloads can abort it; the finished handler removes it again.
    downloads.insert(download);
    connect(download, &AttachmentDownload::finished, this,
            [this, download, target, requestGeneration](const QByteArray& body, const QString& failText) {
                downloads.remove(download);
                download->deleteLater();
                // After a clear() or a session renewal the body is discarded without saving.
                if (requestGeneration != generation)
                    return;
                if (!failText.isEmpty()) {
                    fail(failText);
                    return;
                }
                // A failed write is reported in the same way as a failed download.
                if (!saveWhole(target, body)) {
                    fail(QStringLiteral("Não foi possível salvar o anexo."));
                    return;
                }
                headerLabel->setText(QStringLiteral("Anexo salvo."));
                statusLabel->setText(QStringLiteral("Anexo salvo."));
            });
    download->start(url);
}

void CommunicationsView::stopDownloads() {
    // Takes the whole set first, so a finished handler that runs during abort() removes from the
    // now-empty member instead of the set being walked.
    const QSet<AttachmentDownload*> running = std::exchange(downloads, {});
    for (AttachmentDownload* download : running) {
        download->abort();
        download->deleteLater();
    }
}

// ---- Attachment drafts and upload ----

namespace {

// The stored file id of an accepted upload: "data" itself when it is a number or a string,
// otherwise the first id found anywhere in the answer.
int uploadedFileId(const QByteArray& body) {
    // Examples: {"data": 42} gives 42, {"data": "17"} gives 17, and {"data": {}} falls back to the
    // first storageId, file_id or id that field() finds.
    const QJsonObject answer = QJsonDocument::fromJson(body).object();
    const QJsonValue data = answer.value(QLatin1String("data"));
    qint64 id = 0;
    if (data.isDouble())
        id = qint64(data.toDouble());
    else if (data.isString())
        id = data.toString().toLongLong();
    else
        id = field(answer, {QStringLiteral("storageId"), QStringLiteral("file_id"), QStringLiteral("id")})
                 .toLongLong();
    // Zero, negative and values above the int range become 0, which the caller treats as no
    // confirmation. A fractional number is truncated, and a non-numeric string reads as 0.
    return id > 0 && id <= std::numeric_limits<int>::max() ? int(id) : 0;
}

} // namespace

void CommunicationsView::chooseAttachment() {
    // The file dialog runs its own event loop; the file is staged only if the same conversation is
    // still open in the same generation.
    const QString key = selectedKey;
    const int started = generation;
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Anexar arquivo"));
    if (!path.isEmpty() && generation == started && selectedKey == key)
        stageFile(path);
}

void CommunicationsView::stageFile(const QString& path) {
    stageDraft(path, false);
}

bool CommunicationsView::stageDraft(const QString& path, bool recorded) {
    // Refuses and returns false with no open conversation, while a delivery is pending, or after a
    // refusal. A successful stage replaces any earlier draft of the conversation, because insert
    // overwrites it.
    if (!conversations.contains(selectedKey) || deliveryId != 0 || socketRejected)
        return false;
    // recorded selects the recording rules over the plain file rules; both report a non-empty
    // error instead of a draft when the file cannot be used.
    const StagedAttachment staged = recorded ? stageRecording(path) : stageAttachment(path);
    if (!staged.error.isEmpty()) {
        fail(staged.error);
        return false;
    }
    attachmentDrafts.insert(selectedKey, AttachmentDraft{staged.fileName, staged.mimeType, staged.data});
    updateComposer();
    return true;
}

void CommunicationsView::discardAttachment() {
    // Also cancels a running recording and stops the preview, since both belong to the draft being
    // thrown away.
    cancelRecording();
    if (player)
        player->stop();
    attachmentDrafts.remove(selectedKey);
    updateComposer();
}

void CommunicationsView::previewAttachment() {
    // The draft is held only in memory, so it is written to the temporary folder and played from
    // there. An invalid folder, a failed open or a short write ends quietly; each preview of the
    // same name overwrites the last one.
    const auto draft = attachmentDrafts.constFind(selectedKey);
    if (draft == attachmentDrafts.constEnd() || !tempDir.isValid())
        return;
    const QString path = tempDir.filePath(QStringLiteral("preview-") + safeName(draft->fileName));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(draft->data) != draft->data.size())
        return;
    file.close();
    PreviewPlayback* preview = previewPlayer();
    preview->setSource(QUrl::fromLocalFile(path));
    preview->play();
}

void CommunicationsView::uploadAttachment(int clientId, const RecentConversation& conversation,
                                          const AttachmentDraft& draft) {
    UploadFacts facts;
    facts.clientId = clientId;
    facts.conversationId = conversation.id;
    facts.entityType = conversation.entityType;
    facts.isSupport = conversation.isSupport;
    facts.chatUserId = chatUserId;
    facts.fileName = draft.fileName;
    facts.mimeType = draft.mimeType;
    facts.data = draft.data;
    facts.boundary = uploadBoundary();
    const UploadRequest upload = buildUpload(facts);

    QNetworkRequest uploadRequest = request(QUrl(chatBaseUrl() + upload.path));
    // 60 s per transfer, instead of the 20 s that request() sets.
    uploadRequest.setTransferTimeout(60000);
    uploadRequest.setHeader(QNetworkRequest::ContentTypeHeader, upload.contentType);
    QNetworkReply* reply = apiNetwork.post(uploadRequest, upload.body);

    // A large file on a slow line takes longer than the delivery's fixed time-out: while its bytes
    // keep moving the delivery waits. Once the delivery is given up anyway, the upload is ended too,
    // so that no file arrives for a message the user was told is unconfirmed.
    connect(reply, &QNetworkReply::uploadProgress, this, [this, clientId](qint64 sent, qint64) {
        // Restarts the delivery timer with the interval that sendMessage gave it, but only while
        // this delivery is still pending and timing.
        if (sent > 0 && deliveryId == clientId && deliveryTimer->isActive())
            deliveryTimer->start();
    });
    // The reply is the context object, so this connection ends with the reply. deliveryTimedOut is
    // connected earlier, so it has already set deliveryId to 0 by the time this runs, and the
    // comparison finds the delivery given up.
    connect(deliveryTimer, &QTimer::timeout, reply, [this, reply, clientId] {
        if (deliveryId != clientId && reply->isRunning())
            reply->abort();
    });

    trackReply(this, reply, pendingReplies, generation,
               [this, clientId](const HttpAnswer& answer, QNetworkReply* finished) {
                   // Drops an answer for a delivery that has timed out or been replaced.
                   if (deliveryId != clientId)
                       return;
                   const int id = apiSuccess(int(finished->error()), answer.status, answer.body)
                                      ? uploadedFileId(answer.body)
                                      : 0;
                   // The attachment is confirmed; finishDelivery still waits if the text
                   // confirmation has not arrived yet.
                   if (id > 0) {
                       attachmentConfirmed = true;
                       finishDelivery();
                       return;
                   }
                   // No usable id: the delivery is given up at once. Both drafts stay, because
                   // only finishDelivery removes them.
                   deliveryId = 0;
                   deliveryTimer->stop();
                   statusLabel->setText(QStringLiteral("Anexo sem confirmação. Confira o histórico antes de "
                                                       "reenviar; arquivo e texto preservados."));
                   updateComposer();
               });
}

// ---- Recording ----

void CommunicationsView::recordAudio() {
    // The same button starts and stops; while a recording runs, a press stops it.
    if (!recordingKey.isEmpty()) {
        stopRecording();
        return;
    }
    if (!conversations.contains(selectedKey) || deliveryId != 0 || socketRejected || !tempDir.isValid())
        return;
    // Whether there is a microphone at all is the recorder's to find out, on its own thread: asking
    // here would hold the window while a stalled sound server does not answer.
    if (player)
        player->stop();
    // The key and the generation are kept so that recordingEnded can tell whether the file still
    // belongs where the recording started.
    recordingKey = selectedKey;
    recordingGeneration = generation;
    recordingHeard = false;
    recordingPath = tempDir.filePath(recordingFileName(QStringLiteral("ogg")));
    recordButton->setText(QStringLiteral("Parar gravação"));
    audioRecorder()->record(recordingPath, kRecordingLongestMs + 1);
    // A microphone that stops giving sound without a fault reports no more durations: the cap holds
    // by this clock too, counted again from the first sound.
    recordingTimer->start(kRecordingCapMs);
    updateComposer();
}

void CommunicationsView::recordingDurationChanged(qint64 elapsedMs) {
    if (recordingKey.isEmpty())
        return;
    // The first positive duration restarts the cap timer, so the time the microphone took to start
    // does not count. std::exchange makes this happen only once per recording.
    if (elapsedMs > 0 && !std::exchange(recordingHeard, true))
        recordingTimer->start(kRecordingCapMs);
    recordButton->setText(recordingCaption(elapsedMs));
    if (recordingOverCap(elapsedMs))
        stopRecording();
}

// The recording ends on screen at once; its file, which a slow stream still owes sound to, comes
// with the recorder's end.
void CommunicationsView::stopRecording() {
    // The path is kept with its conversation and generation, because the recorder's ended signal
    // arrives later, after recordingKey has already been cleared here.
    stoppedRecordings.insert(recordingPath, StoppedRecording{recordingKey, recordingGeneration});
    recordingKey.clear();
    recordingTimer->stop();
    recordButton->setText(QStringLiteral("Gravar áudio"));
    recorder->stop();
    updateComposer();
}

void CommunicationsView::recordingEnded(const QString& path, VoiceRecorder::Fault fault, qint64 keptMs) {
    // A recording ends while still running when the recorder stops it by itself and the path
    // matches; otherwise the path is looked up among the stopped ones.
    const bool running = !recordingKey.isEmpty() && path == recordingPath;
    StoppedRecording recording;
    if (running) {
        recording = StoppedRecording{std::exchange(recordingKey, QString()), recordingGeneration};
        recordingTimer->stop();
        recordButton->setText(QStringLiteral("Gravar áudio"));
    } else {
        // take also removes the entry. An unknown path yields an empty record, whose empty key
        // makes it unwanted.
        recording = stoppedRecordings.take(path);
    }
    // A stopped recording's outcome matters where it would be staged; a running one's always.
    const bool wanted =
        recording.generation == generation && recording.key == selectedKey && !recording.key.isEmpty();
    // Cut still has sound: the draft is kept, with a warning shown below.
    const bool hasSound = fault == VoiceRecorder::Fault::None || fault == VoiceRecorder::Fault::Cut;
    // A failure is reported for a running recording even after the user moved on, but for a
    // stopped one only where it would have been staged.
    if (!hasSound && (running || wanted)) {
        fail(fault == VoiceRecorder::Fault::NoMicrophone
                 ? QStringLiteral("Nenhum microfone disponível.")
                 : QStringLiteral("Não foi possível gravar. Verifique o microfone e tente novamente."));
    } else if (hasSound && wanted && stageDraft(path, true)) {
        const RecordedDraftName name = recordedDraftName(QDateTime::currentDateTimeUtc(), true);
        // The staged draft takes the recorded name and type in place of the temporary file's own.
        AttachmentDraft& draft = attachmentDrafts[recording.key];
        draft.fileName = name.fileName;
        draft.mimeType = name.mimeType;
        // Kept as a draft, but the user must know it is not all they said.
        if (fault == VoiceRecorder::Fault::Cut)
            fail(recordingCutText(keptMs));
    }
    // The temporary file is removed whatever the outcome, because the draft already holds its
    // bytes. Only paths inside the temporary folder are removed.
    if (tempDir.isValid() && !path.isEmpty() && insideFolder(tempDir.path(), path))
        QFile::remove(path);
    updateComposer();
}

void CommunicationsView::cancelRecording() {
    // Unlike stopRecording, nothing is kept in stoppedRecordings. When ended arrives later, the
    // empty record makes its outcome unwanted, and the file is removed here at once.
    recordingKey.clear();
    if (recordingTimer)
        recordingTimer->stop();
    if (recorder && recorder->isRecording()) {
        recorder->cancel();
        if (tempDir.isValid() && insideFolder(tempDir.path(), recordingPath))
            QFile::remove(recordingPath);
    }
    recordButton->setText(QStringLiteral("Gravar áudio"));
}

} // namespace kalto::linux_app
