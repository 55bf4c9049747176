// The conversation column's action bar and the screen's actions: attachments, downloads, the
// attendant's availability, support tickets and the JSON POST they share.

#include "CommunicationsView.h"

#include "DialButton.h"
#include "HttpReply.h"
#include "conversations/ActionRules.h"
#include "conversations/PresenceRules.h"
#include "kalto_build_config.h"

#include <QAudioOutput>
#include <QComboBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMediaPlayer>
#include <QMediaRecorder>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace kalto::linux_app {

namespace {

// An action's answer is a short JSON object; nothing may keep an action busy for ever.
constexpr HttpLimits kActionLimits{1024 * 1024, 60000};

} // namespace

// The strict success rule of a finished action or upload: no network error, HTTP 2xx and a JSON
// object whose "status" is exactly "0".
bool apiSuccess(QNetworkReply* reply, const QByteArray& body) {
    return apiSuccess(int(reply->error()), reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                      body);
}

void CommunicationsView::setupActions(QVBoxLayout* column) {
    auto* supportRow = new QHBoxLayout;
    claimButton = new QPushButton(QStringLiteral("Assumir"));
    finishButton = new QPushButton(QStringLiteral("Finalizar"));
    transferButton = new QPushButton(QStringLiteral("Transferir atendimento"));
    const QIcon headphones = appIcon(QStringLiteral("figma-headphones-dark"));
    for (QPushButton* button : {claimButton, finishButton, transferButton}) {
        button->setIcon(headphones);
        supportRow->addWidget(button);
    }
    supportRow->addStretch();
    column->addLayout(supportRow);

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
    draftLabel->setTextFormat(Qt::PlainText);
    draftLabel->setWordWrap(true);
    column->addWidget(draftLabel);

    connect(attachButton, &QPushButton::clicked, this, [this] { chooseAttachment(); });
    connect(recordButton, &QPushButton::clicked, this, [this] { recordAudio(); });
    connect(discardButton, &QPushButton::clicked, this, [this] { discardAttachment(); });
    connect(history, &QTextBrowser::anchorClicked, this,
            [this](const QUrl& url) { downloadAttachment(url); });

    // The player and the recorder are made at their first use (previewPlayer, audioRecorder):
    // creating either starts Qt Multimedia's backend and audio devices, which would slow every
    // start of the program for a feature most sessions never touch.
    connect(previewButton, &QPushButton::clicked, this, [this] { previewAttachment(); });
}

QMediaPlayer* CommunicationsView::previewPlayer() {
    if (!player) {
        player = new QMediaPlayer(this);
        audioOutput = new QAudioOutput(this);
        player->setAudioOutput(audioOutput);
    }
    return player;
}

QMediaRecorder* CommunicationsView::audioRecorder() {
    if (!recorder) {
        recorder = new QMediaRecorder(this);
        connect(recorder, &QMediaRecorder::durationChanged, this,
                [this](qint64 elapsedMs) { recordingDurationChanged(elapsedMs); });
        connect(recorder, &QMediaRecorder::errorOccurred, this, [this] { recordingFailed(); });
        connect(recorder, &QMediaRecorder::recorderStateChanged, this,
                [this](QMediaRecorder::RecorderState state) { recordingStateChanged(state); });
    }
    return recorder;
}

// ---- Operations still to be built; each keeps its final signature so callers need not change. ----

void CommunicationsView::post(const QString& path, const QJsonObject& body, std::function<void()> followUp) {
    if (chatUserId.isEmpty() || socketRejected || actionBusy)
        return;
    actionBusy = true;
    updateComposer();

    QNetworkRequest action =
        request(QUrl(QStringLiteral("https://") + QString::fromUtf8(build::kChatHost) + path));
    action.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QNetworkReply* reply = apiNetwork.post(action, QJsonDocument(body).toJson(QJsonDocument::Compact));
    trackReply(
        this, reply, pendingReplies, generation,
        [this, followUp = std::move(followUp)](const HttpAnswer& answer, QNetworkReply* finished) {
            actionBusy = false;
            qInfo("%s", qUtf8Printable(actionLogLine(answer.status, int(finished->error()), answer.body)));
            if (answer.status == 401) {
                rejectSocket();
                // The status line keeps telling the user how to renew the session.
                headerLabel->setText(actionFailedText());
            } else if (answer.status != 0 && apiSuccess(finished, answer.body)) {
                followUp();
                loadList();
                loadMessages(false);
            } else {
                fail(actionFailedText());
            }
            updateComposer();
        },
        kActionLimits);
}

void CommunicationsView::loadPresence() {
    if (chatUserId.isEmpty() || socketRejected || presenceLoading || actionBusy)
        return;
    presenceLoading = true;
    updateComposer();
    get(
        QStringLiteral("/user/logged-user"),
        [this](const QByteArray& body) {
            presenceLoading = false;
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
    const std::optional<Presence> presence = presenceFromProfile(data, chatUserId);
    if (!presence)
        return;
    isAttendant = presence->isAttendant;
    attendantStatus = presence->attendantStatus;
    // Set by the program: not the user's choice, so no change is asked for.
    presenceCombo->setCurrentIndex(presenceItemIndex(attendantStatus));
    updateComposer();
}

void CommunicationsView::changePresence(int status) {
    // The box shows what the platform confirmed until it confirms the change.
    presenceCombo->setCurrentIndex(presenceItemIndex(attendantStatus));
    const QList<PresencePost> posts =
        presenceChange(Presence{isAttendant, attendantStatus}, status, socketRejected, actionBusy);
    if (posts.isEmpty())
        return;
    // Each action starts only after the previous one succeeded; the last one's success confirms.
    std::function<void()> next = [this] {
        statusLabel->setText(presenceConfirmedText());
        loadPresence();
    };
    for (qsizetype i = posts.size() - 1; i > 0; --i)
        next = [this, step = posts[i], next] { post(step.path, step.body, next); };
    post(posts.first().path, posts.first().body, next);
}

void CommunicationsView::chooseAttachment() {}
void CommunicationsView::stageFile(const QString&) {}
void CommunicationsView::recordAudio() {}
void CommunicationsView::cancelRecording() {}
void CommunicationsView::discardAttachment() {}
void CommunicationsView::previewAttachment() {}
void CommunicationsView::recordingDurationChanged(qint64) {}
void CommunicationsView::recordingFailed() {}
void CommunicationsView::recordingStateChanged(QMediaRecorder::RecorderState) {}
void CommunicationsView::uploadAttachment(int, const RecentConversation&, const AttachmentDraft&) {}

void CommunicationsView::downloadAttachment(const QUrl&) {}
void CommunicationsView::fetchDownload(const QUrl&, const QString&, int, int) {}

void CommunicationsView::claimNextSupport() {}
void CommunicationsView::changeSupportState(int) {}
void CommunicationsView::transferSupport() {}

} // namespace kalto::linux_app
