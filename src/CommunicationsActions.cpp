// The conversation column's action bar and the screen's actions: attachments, downloads, the
// attendant's availability, support tickets and the JSON POST they share.

#include "CommunicationsView.h"

#include "DialButton.h"

#include <QAudioOutput>
#include <QHBoxLayout>
#include <QIcon>
#include <QJsonObject>
#include <QLabel>
#include <QMediaPlayer>
#include <QMediaRecorder>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace kalto::linux_app {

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

void CommunicationsView::post(const QString&, const QJsonObject&, std::function<void()>) {}

void CommunicationsView::loadPresence() {}
void CommunicationsView::applyPresence(const QJsonObject&) {}
void CommunicationsView::changePresence(int) {}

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
