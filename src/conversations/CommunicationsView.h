#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QNetworkAccessManager>
#include <QSet>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>

#include <functional>
#include <vector>

#include "ChatCatalog.h"
#include "ChatText.h"
#include "VoiceRecorder.h"
#include "windows_chat_payload.h"

class QAudioOutput;
class QComboBox;
class QJsonArray;
class QJsonObject;
class QLabel;
class QLineEdit;
class QListWidget;
class QMediaPlayer;
class QNetworkReply;
class QNetworkRequest;
class QPlainTextEdit;
class QPushButton;
class QTextBrowser;
class QTimer;
class QUrl;
class QVBoxLayout;

namespace kalto::linux_app {

class AttachmentDownload;
class ChatSocket;
class PreviewPlayback;

// The screen for conversations, contacts, groups and customer-support tickets, shown by the main
// window as its second page. The window owns it (through its page stack) and talks to it only
// through setSession, clear, navigate and the three signals. GUI thread only.
//
// Signed in exactly while chatUserId is not empty; socketRejected blocks every chat request until
// the next setSession. Every asynchronous callback captures `generation` so that answers started
// for an older identity are dropped.
class CommunicationsView : public QWidget {
    Q_OBJECT

public:
    // The attachment staged for one conversation; sent with that conversation's next message.
    struct AttachmentDraft {
        QString fileName;
        QString mimeType;
        QByteArray data;
    };

    explicit CommunicationsView(QWidget* parent = nullptr);
    ~CommunicationsView() override;

    // The account session's payload after a sign-in or a token refresh.
    void setSession(const QJsonObject& payload);
    // Back to the signed-out state; the route is kept.
    void clear();
    // "/conversations", "/contacts" or "/support/list"; any other text is ignored.
    void navigate(const QString& route);

signals:
    void notification(const QString& title, const QString& message);
    void sessionExpired();
    void dialRequested(const QString& number);

private:
    using RecentConversation = windows_chat_payload::RecentConversation;
    using Message = windows_chat_payload::Message;

    // Lets the tests read and set the screen's state without a chat platform.
    friend struct CommunicationsViewInspector;

    void fail(const QString& text);

    QNetworkRequest request(const QUrl& url) const;
    void get(const QString& path, std::function<void(QByteArray)> onSuccess, std::function<void()> onFailure,
             std::function<bool()> wanted);

    void renderList();
    void select(const QString& key);
    void renderMessages();
    void followHistoryBottom();
    void updateComposer();

    void connectSocket();
    void rejectSocket();
    void scheduleReconnect();
    // The socket's flags changed: the screen's copies and controls follow.
    void socketStateChanged();
    // The platform pushed a new message: reload, and tell the user when they are elsewhere.
    void messageArrived();
    void deliveryConfirmed(int clientId, int serverId, const QString& status);

    void loadList(ListLoadCause cause);
    // After the last answer of a load: the reload asked for meanwhile, or the failure's tick.
    void listLoadEnded(bool failed);
    void loadMessages(bool older);

    void sendMessage();
    void finishDelivery();
    void deliveryTimedOut();

    void post(const QString& path, const QJsonObject& body, std::function<void()> followUp);

    void loadPresence();
    void applyPresence(const QJsonObject& data);
    void changePresence(int status);

    void chooseAttachment();
    void stageFile(const QString& path);
    // stageFile that tells whether the file became the selected conversation's draft; a
    // `recorded` file that came out empty says that nothing was recorded.
    bool stageDraft(const QString& path, bool recorded);
    void recordAudio();
    void cancelRecording();
    void discardAttachment();
    void previewAttachment();
    void stopRecording();
    void recordingDurationChanged(qint64 elapsedMs);
    void recordingEnded(const QString& path, VoiceRecorder::Fault fault, qint64 keptMs);
    void uploadAttachment(int clientId, const RecentConversation& conversation, const AttachmentDraft& draft);

    void downloadAttachment(const QUrl& url);
    void fetchDownload(const QUrl& url, const QString& target, int requestGeneration, int hops);
    // Ends every running download without a word.
    void stopDownloads();

    void claimNextSupport();
    void changeSupportState(int target);
    void transferSupport();

    void setupActions(QVBoxLayout* column);
    // The preview player and the recorder, created at their first use.
    PreviewPlayback* previewPlayer();
    VoiceRecorder* audioRecorder();

    void refreshPressed();
    void callPressed();
    void refreshTick();

    QNetworkAccessManager apiNetwork;
    QNetworkAccessManager downloadNetwork;
    QMap<QString, AttachmentDraft> attachmentDrafts;
    QMap<QString, Message::Attachment> attachmentLinks;
    QTemporaryDir tempDir;
    // Records on a thread of its own, with the microphone's stream and the file it writes.
    VoiceRecorder* recorder = nullptr;
    // Plays on a thread of its own, with its audio output; made at the first preview.
    PreviewPlayback* player = nullptr;
    QString recordingKey;
    int recordingGeneration = 0;
    // The running recording's file.
    QString recordingPath;
    // Recordings stopped on screen whose files the recorder is still finishing, by file.
    struct StoppedRecording {
        QString key;
        int generation = 0;
    };
    QHash<QString, StoppedRecording> stoppedRecordings;
    // Stops a recording at the cap when the microphone stops reporting durations; made with the
    // recorder.
    QTimer* recordingTimer = nullptr;
    // The running recording has reported sound.
    bool recordingHeard = false;
    QSet<AttachmentDownload*> downloads;
    bool actionBusy = false;
    bool attachmentConfirmed = true;
    bool textConfirmed = false;
    QPushButton* attachButton = nullptr;
    QPushButton* recordButton = nullptr;
    QPushButton* discardButton = nullptr;
    QPushButton* previewButton = nullptr;
    QPushButton* claimButton = nullptr;
    QPushButton* finishButton = nullptr;
    QPushButton* transferButton = nullptr;
    QLabel* draftLabel = nullptr;
    QComboBox* presenceCombo = nullptr;
    bool isAttendant = false;
    bool presenceLoading = false;
    int attendantStatus = -1;
    QPushButton* claimNextButton = nullptr;
    QLabel* queueLabel = nullptr;
    QSet<int> lockedSupportIds;
    int queueWaiting = 0;
    QSet<QNetworkReply*> pendingReplies;
    // The live connection: its socket, watchdog, reconnect timer and back-off live there.
    ChatSocket* chatSocket = nullptr;
    QLabel* headerLabel = nullptr;
    QLabel* titleLabel = nullptr;
    QLabel* statusLabel = nullptr;
    QPushButton* refreshButton = nullptr;
    QPushButton* sendButton = nullptr;
    QPushButton* olderButton = nullptr;
    QPushButton* callButton = nullptr;
    QListWidget* conversationList = nullptr;
    QLineEdit* searchEdit = nullptr;
    QPlainTextEdit* composer = nullptr;
    QTextBrowser* history = nullptr;
    QTimer* refreshTimer = nullptr;
    QTimer* deliveryTimer = nullptr;
    int generation = 0;
    int listGeneration = 0;
    int messagesGeneration = 0;
    bool listLoading = false;
    // Another list load was asked for while one was in flight: it follows that one if it succeeds.
    bool listReloadWanted = false;
    // The last list load failed and no load has started since; its failure is on show.
    bool listFailed = false;
    bool messagesLoading = false;
    // Copies of chatSocket's flags, kept by socketStateChanged and rejectSocket.
    bool socketAuthenticated = false;
    bool socketRejected = false;
    QString chatUserId;
    QString sessionId;
    QString route = QStringLiteral("/conversations");
    QString selectedKey;
    QString deliveryKey;
    QByteArray sessionCookie;
    int deliveryId = 0;
    int hiddenQueueCount = 0;
    QMap<QString, RecentConversation> conversations;
    QMap<QString, QString> textDrafts;
    std::vector<Message> messages;
};

// The signed "connect.sid" value of the payload, or empty when it holds no usable signed cookie.
QByteArray signedCookie(const QJsonObject& payload);

} // namespace kalto::linux_app
