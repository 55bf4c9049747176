/*
 * Runs the conversations screen: a list of conversations, contacts or support tickets beside the
 * open conversation's history and a composer. setSession takes the chat identity from the account
 * payload, hands it to ChatSocket, and starts the list, the presence and a 20-second refresh; from
 * then on the socket's signals and the timer drive reloads through loadList and loadMessages.
 * Every read goes through get, which uses request() for the session headers and handles refusals,
 * while generation counters let answers meant for cleared or replaced state be dropped. Sending
 * writes a frame on the socket and waits for its confirmation, plus an upload's when a draft is
 * attached, before the drafts are removed.
 */
#include "CommunicationsView.h"

#include "ChatSocket.h"
#include "DialButton.h"
#include "DialText.h"
#include "HistoryView.h"
#include "HttpReply.h"
#include "PreviewPlayback.h"
#include "SessionClient.h"
#include "VoiceRecorder.h"
#include "AttachmentDownload.h"
#include "ChatIdentity.h"
#include "ChatUrl.h"
#include "ComposerState.h"
#include "ConversationList.h"
#include "DeliveryRules.h"
#include "HistoryHtml.h"
#include "HistoryPages.h"
#include "kalto_build_config.h"

#include <QAbstractTextDocumentLayout>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

namespace kalto::linux_app {

namespace rules = conversation_rules;

namespace {

// The three routes this screen serves; navigate ignores any other.
const QString kConversationsRoute = QStringLiteral("/conversations");
const QString kContactsRoute = QStringLiteral("/contacts");
const QString kSupportRoute = QStringLiteral("/support/list");

// A row's text as painted, each server text in an isolate of its own; its display text, which
// keyboard search and assistive technology read, is the same without the marks.
constexpr int kShownRole = Qt::UserRole + 1;

// Paints the text stored under kShownRole in place of the display text when a row has one; rows
// without it, such as the queue row, paint as usual.
class ShownTextDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        const QVariant shown = index.data(kShownRole);
        if (shown.isValid())
            option->text = displayText(shown, option->locale);
    }
};

QString signInHint() {
    return QStringLiteral("Entre na sua conta para acessar Conversas e Atendimento.");
}
QString noSelectionTitle() {
    return QStringLiteral("Selecione uma conversa");
}

QString chatHost() {
    return QString::fromUtf8(build::kChatHost);
}

// Sent as the Origin header on every https request.
QString chatOrigin() {
    return QStringLiteral("https://") + chatHost();
}

QString fromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The alternative names under which the account payload may carry each value; they are passed to
// field().
const QList<QString> kChatUserIdKeys{QStringLiteral("chatUserId"),   QStringLiteral("userChatId"),
                                     QStringLiteral("tovuUserId"),   QStringLiteral("tovuimUserId"),
                                     QStringLiteral("chat_user_id"), QStringLiteral("tovu_user_id")};
const QList<QString> kSessionIdKeys{QStringLiteral("tovuSessionId"), QStringLiteral("tovuSessionID"),
                                    QStringLiteral("tovu_session_id"), QStringLiteral("tovusessionid")};
const QList<QString> kSessionCookieKeys{
    QStringLiteral("tovuSessionCookie"), QStringLiteral("tovu_session_cookie"),
    QStringLiteral("connectSidCookie"), QStringLiteral("connect_sid_cookie")};

// A slow or endless answer must not keep a load running for ever, nor fill the memory.
constexpr HttpLimits kReadLimits{8 * 1024 * 1024, 60000};

// One line, elided to the width it is given: a name of any length never widens its column, which
// would squeeze the conversation list beside it.
class ElidedLabel : public QLabel {
public:
    using QLabel::QLabel;

    // The preferred size is the minimum, so the layout never asks for the full name's width.
    QSize sizeHint() const override { return minimumSizeHint(); }
    QSize minimumSizeHint() const override {
        // About eight average characters wide plus the margins, and one line high.
        const QMargins margins = contentsMargins();
        return {fontMetrics().averageCharWidth() * 8 + margins.left() + margins.right(),
                fontMetrics().height() + margins.top() + margins.bottom()};
    }

protected:
    // Elides at paint time to the current width, so a resize elides again, while text() keeps the
    // full name.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QRect area = contentsRect();
        style()->drawItemText(&painter, area, int(alignment()), palette(), isEnabled(),
                              fontMetrics().elidedText(text(), Qt::ElideRight, area.width()),
                              foregroundRole());
    }
};

} // namespace

// Builds the header, the queue row, the list and the conversation column, then the timers and
// ChatSocket, and only then connects the signals. updateComposer at the end gives the controls
// their first state.
CommunicationsView::CommunicationsView(QWidget* parent) : QWidget(parent) {
    // Downloads carry the chat session by hand and only where the download rules allow; a cookie a
    // storage host sets must never come back with a later request.
    disableCookies(downloadNetwork);

    auto* mainLayout = new QVBoxLayout(this);
    mainLayout->setContentsMargins(0, 0, 0, 0);

    auto* headerRow = new QHBoxLayout;
    headerLabel = new QLabel(signInHint());
    headerLabel->setTextFormat(Qt::PlainText);
    headerLabel->setWordWrap(true);
    headerRow->addWidget(headerLabel, 1);

    presenceCombo = new QComboBox;
    presenceCombo->setAccessibleName(QStringLiteral("Disponibilidade para atendimento"));
    // Item data -1 is the placeholder shown before presence is known; clear() returns the box to
    // it.
    presenceCombo->addItem(QStringLiteral("Disponibilidade…"), -1);
    presenceCombo->addItem(QStringLiteral("Disponível"), 0);
    presenceCombo->addItem(QStringLiteral("Em pausa"), 1);
    presenceCombo->addItem(QStringLiteral("Indisponível"), 2);
    presenceCombo->hide();
    presenceCombo->setEnabled(false);
    headerRow->addWidget(presenceCombo);

    refreshButton = new QPushButton(QStringLiteral("Atualizar"));
    refreshButton->setIcon(appIcon(QStringLiteral("figma-clock-dark")));
    headerRow->addWidget(refreshButton);
    mainLayout->addLayout(headerRow);

    auto* queueRow = new QHBoxLayout;
    queueLabel = new QLabel;
    queueLabel->setTextFormat(Qt::PlainText);
    queueLabel->setWordWrap(true);
    queueRow->addWidget(queueLabel, 1);
    claimNextButton = new QPushButton(QStringLiteral("Assumir próximo"));
    claimNextButton->setIcon(appIcon(QStringLiteral("figma-headphones-dark")));
    queueRow->addWidget(claimNextButton);
    mainLayout->addLayout(queueRow);

    auto* splitter = new QSplitter(Qt::Horizontal);

    auto* leftPanel = new QWidget;
    auto* leftColumn = new QVBoxLayout(leftPanel);
    leftColumn->setContentsMargins(0, 0, 6, 0);
    searchEdit = new QLineEdit;
    searchEdit->setPlaceholderText(QStringLiteral("Buscar por nome ou ramal"));
    searchEdit->setAccessibleName(QStringLiteral("Buscar conversas"));
    leftColumn->addWidget(searchEdit);
    conversationList = new QListWidget;
    conversationList->setAccessibleName(QStringLiteral("Conversas e contatos"));
    // Every row has the same two lines and icon; uniform sizes keep long lists cheap to lay out.
    conversationList->setUniformItemSizes(true);
    conversationList->setItemDelegate(new ShownTextDelegate(conversationList));
    leftColumn->addWidget(conversationList, 1);
    splitter->addWidget(leftPanel);

    auto* rightPanel = new QWidget;
    auto* column = new QVBoxLayout(rightPanel);
    column->setContentsMargins(6, 0, 0, 0);

    auto* titleRow = new QHBoxLayout;
    titleLabel = new ElidedLabel(noSelectionTitle());
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    titleRow->addWidget(titleLabel, 1);
    callButton = new QPushButton(QStringLiteral("Ligar"));
    callButton->setIcon(appIcon(QStringLiteral("call-green")));
    callButton->setEnabled(false);
    titleRow->addWidget(callButton);
    column->addLayout(titleRow);

    olderButton = new QPushButton(QStringLiteral("Carregar mensagens anteriores"));
    olderButton->hide();
    column->addWidget(olderButton);

    history = new HistoryView;
    // Attachment links are handled by the screen; nothing is ever opened by the view itself.
    history->setOpenLinks(false);
    history->setOpenExternalLinks(false);
    history->setAccessibleName(QStringLiteral("Histórico da conversa"));
    history->setStyleSheet(QStringLiteral(
        "QTextBrowser {background:white;border:1px solid #e5e7eb;border-radius:10px;padding:12px;}"));
    column->addWidget(history, 1);

    statusLabel = new QLabel;
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setWordWrap(true);
    column->addWidget(statusLabel);

    setupActions(column);

    auto* composerRow = new QHBoxLayout;
    composer = new QPlainTextEdit;
    composer->setPlaceholderText(QStringLiteral("Escreva uma mensagem…"));
    composer->setAccessibleName(QStringLiteral("Mensagem"));
    composer->setMaximumHeight(100);
    composer->setStyleSheet(QStringLiteral(
        "QPlainTextEdit {background:white;border:1px solid #dce0e7;border-radius:9px;padding:8px;}"));
    composerRow->addWidget(composer, 1);
    sendButton = new QPushButton(QStringLiteral("Enviar"));
    sendButton->setObjectName(QStringLiteral("primary"));
    sendButton->setIcon(appIcon(QStringLiteral("figma-message-square-dark")));
    composerRow->addWidget(sendButton);
    column->addLayout(composerRow);

    splitter->addWidget(rightPanel);
    // Starting widths in pixels; setChildrenCollapsible(false) keeps either side from collapsing
    // to nothing.
    splitter->setSizes({280, 580});
    splitter->setChildrenCollapsible(false);
    mainLayout->addWidget(splitter, 1);

    // Drives refreshTick once setSession starts it. It is stopped on refusal and in clear().
    refreshTimer = new QTimer(this);
    refreshTimer->setInterval(20000);
    deliveryTimer = new QTimer(this);
    deliveryTimer->setSingleShot(true);
    // 15 s by default. sendMessage restarts it with deliveryWaitMs, and an upload's progress keeps
    // restarting it.
    deliveryTimer->setInterval(15000);
    chatSocket = new ChatSocket(
        chatHost(), [this](const QUrl& url) { return request(url); }, this);

    connect(presenceCombo, &QComboBox::activated, this,
            [this](int index) { changePresence(presenceCombo->itemData(index, Qt::UserRole).toInt()); });
    connect(claimNextButton, &QPushButton::clicked, this, [this] { claimNextSupport(); });
    connect(chatSocket, &ChatSocket::statusChanged, statusLabel, &QLabel::setText);
    connect(chatSocket, &ChatSocket::stateChanged, this, [this] { socketStateChanged(); });
    connect(chatSocket, &ChatSocket::authenticated, this, [this] {
        loadList(ListLoadCause::Change);
        loadMessages(false);
    });
    // A refusal stops the periodic refresh directly, alongside rejectSocket.
    connect(chatSocket, &ChatSocket::rejected, refreshTimer, &QTimer::stop);
    connect(chatSocket, &ChatSocket::attendantStatusChanged, this, [this] { loadPresence(); });
    connect(chatSocket, &ChatSocket::messageArrived, this, [this] { messageArrived(); });
    connect(chatSocket, &ChatSocket::deliveryConfirmation, this,
            [this](int clientId, int serverId, const QString& status) {
                deliveryConfirmed(clientId, serverId, status);
            });
    connect(refreshButton, &QPushButton::clicked, this, [this] { refreshPressed(); });
    // Filtering only redraws the conversations already loaded; nothing is asked of the server.
    connect(searchEdit, &QLineEdit::textChanged, this, [this] { renderList(); });
    connect(conversationList, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* current) {
        // The waiting-queue row can become current by a click or the arrow keys; it has no key and
        // must not close the open conversation.
        const QString key = current ? current->data(Qt::UserRole).toString() : QString();
        if (!key.isEmpty())
            select(key);
    });
    connect(composer, &QPlainTextEdit::textChanged, this, [this] {
        // A pending delivery owns the text it sent until it is confirmed or times out.
        if (!selectedKey.isEmpty() && deliveryId == 0)
            textDrafts.insert(selectedKey, composer->toPlainText());
        updateComposer();
    });
    connect(sendButton, &QPushButton::clicked, this, [this] { sendMessage(); });
    connect(olderButton, &QPushButton::clicked, this, [this] { loadMessages(true); });
    connect(callButton, &QPushButton::clicked, this, [this] { callPressed(); });
    connect(refreshTimer, &QTimer::timeout, this, [this] { refreshTick(); });
    connect(deliveryTimer, &QTimer::timeout, this, [this] { deliveryTimedOut(); });

    updateComposer();
}

CommunicationsView::~CommunicationsView() {
    // clear() stops recording, downloads, replies and the socket while every member is still
    // intact.
    clear();
    // The children outlive the members; none of their last signals may reach this half-destroyed
    // screen.
    const QList<QObject*> children = findChildren<QObject*>();
    for (QObject* child : children)
        QObject::disconnect(child, nullptr, this, nullptr);
}

void CommunicationsView::fail(const QString& text) {
    // Shows the error on both the header and the status line.
    headerLabel->setText(text);
    statusLabel->setText(text);
}

void CommunicationsView::navigate(const QString& newRoute) {
    // Switching route empties everything tied to the old list but keeps the session; asking for
    // the same route again only reloads it.
    if (newRoute != kConversationsRoute && newRoute != kContactsRoute && newRoute != kSupportRoute)
        return;

    if (newRoute != route) {
        route = newRoute;
        queueWaiting = 0;
        hiddenQueueCount = 0;
        lockedSupportIds.clear();
        select(QString());
        conversations.clear();
        renderList();
        // Answers of a load still in flight belong to the old list.
        ++listGeneration;
        listLoading = false;
        listReloadWanted = false;
        updateComposer();
    }

    // Without a session there is nothing to load; setSession loads the list later.
    if (!chatUserId.isEmpty())
        loadList(ListLoadCause::User);
}

void CommunicationsView::refreshPressed() {
    // While refused, only sessionExpired is emitted and nothing is reloaded.
    if (socketRejected) {
        // Only a token refresh can bring a session the platform accepts again.
        emit sessionExpired();
        return;
    }
    loadList(ListLoadCause::User);
    loadMessages(false);
    loadPresence();
    // Reconnects at once instead of waiting for the back-off.
    if (!socketAuthenticated)
        connectSocket();
}

void CommunicationsView::callPressed() {
    const RecentConversation row = conversations.value(selectedKey);
    const QString number = dialNumber(fromUtf8(row.phone));
    // A row without a dialable phone, or no selection at all (value() returns an empty row), dials
    // nothing.
    if (!number.isEmpty())
        emit dialRequested(number);
}

void CommunicationsView::refreshTick() {
    // A hidden screen skips the tick; the first tick after it is shown again catches up.
    if (!isVisible() || socketRejected)
        return;
    loadList(ListLoadCause::Tick);
    loadMessages(false);
}

void CommunicationsView::clear() {
    // Bumped first, so that no answer still in flight acts on the state being emptied below.
    ++generation;

    cancelRecording();
    if (player) {
        player->stop();
        player->setSource(QUrl());
    }

    // Removes every file in the temporary folder, hidden ones too, including previews and
    // recordings left behind.
    if (tempDir.isValid()) {
        const QFileInfoList files =
            QDir(tempDir.path())
                .entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo& file : files)
            QFile::remove(file.absoluteFilePath());
    }

    stopDownloads();
    // Drops the open connections so that the next account starts without the old one's.
    downloadNetwork.clearConnectionCache();

    attachmentDrafts.clear();
    attachmentLinks.clear();

    actionBusy = false;
    // true because, with no delivery pending, there is no attachment to wait for.
    attachmentConfirmed = true;
    textConfirmed = false;
    isAttendant = false;
    presenceLoading = false;
    attendantStatus = -1;
    presenceCombo->setCurrentIndex(0);
    presenceCombo->hide();

    queueWaiting = 0;
    lockedSupportIds.clear();

    ++listGeneration;
    ++messagesGeneration;

    refreshTimer->stop();
    deliveryTimer->stop();

    abortReplies(pendingReplies);

    // Its timers stop, its socket goes at once and the back-off starts from the first delay again.
    chatSocket->clear();

    apiNetwork.clearConnectionCache();
    // A fresh jar, so the old account's cookies cannot carry over; the access manager takes
    // ownership of it.
    apiNetwork.setCookieJar(new QNetworkCookieJar);

    hiddenQueueCount = 0;
    chatUserId.clear();
    sessionId.clear();
    sessionCookie.clear();
    selectedKey.clear();
    deliveryKey.clear();
    deliveryId = 0;

    conversations.clear();
    messages.clear();
    textDrafts.clear();

    conversationList->clear();
    history->clear();
    composer->clear();
    // clear() would be undoable: Ctrl+Z would bring the last account's search back.
    searchEdit->setText(QString());

    listLoading = false;
    listReloadWanted = false;
    listFailed = false;
    messagesLoading = false;
    socketAuthenticated = false;
    socketRejected = false;

    olderButton->hide();
    callButton->setEnabled(false);
    statusLabel->clear();
    titleLabel->setText(noSelectionTitle());
    headerLabel->setText(signInHint());

    updateComposer();
}

QNetworkRequest CommunicationsView::request(const QUrl& url) const {
    // The common request for reads, actions, downloads from the chat host and the socket's
    // handshake: a 20 s transfer time-out and no automatic redirects.
    QNetworkRequest result(url);
    result.setTransferTimeout(20000);
    result.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The session cookie is set by hand: the access manager's jar must neither replace it with one
    // the platform set nor collect cookies of other hosts.
    result.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    result.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    result.setRawHeader("Accept", "application/json");
    // The chat identity goes to the chat host only, and only encrypted.
    if (isChatHostUrl(url, chatHost(), true)) {
        // The signed session cookie and the session id both travel as headers set here.
        result.setRawHeader("Cookie", QByteArrayLiteral("connect.sid=") + sessionCookie);
        result.setRawHeader("tovusessionid", sessionId.toUtf8());
    }
    // Origin is added only for https URLs.
    if (url.scheme() == QLatin1String("https"))
        result.setRawHeader("Origin", chatOrigin().toUtf8());
    result.setRawHeader("User-Agent", QByteArrayLiteral("Kalto-Linux/") + QByteArray(build::kVersion));
    return result;
}

void CommunicationsView::renderList() {
    // Rebuilding never selects: the open conversation and its history stay as they are.
    const QSignalBlocker blocker(conversationList);
    conversationList->clear();

    const QIcon supportIcon = appIcon(QStringLiteral("figma-headphones-dark"));
    const QIcon groupIcon = appIcon(QStringLiteral("figma-users-dark"));
    const QIcon directIcon = appIcon(QStringLiteral("figma-message-square-dark"));

    // listRows decides the rows from the conversations, the route, the hidden queue count and the
    // search text; a row without a key is the waiting-queue line.
    const std::vector<rules::ListRow> rows =
        rules::listRows(conversations, route, hiddenQueueCount, searchEdit->text());
    for (const rules::ListRow& row : rows) {
        if (row.key.isEmpty()) {
            auto* queueItem = new QListWidgetItem(row.text);
            // Enabled but not selectable, and stored without a key, so it never opens a
            // conversation.
            queueItem->setFlags(Qt::ItemIsEnabled);
            conversationList->addItem(queueItem);
            continue;
        }
        const QIcon& icon = row.icon == rules::ListIcon::Support ? supportIcon
                            : row.icon == rules::ListIcon::Group ? groupIcon
                                                                 : directIcon;
        auto* item = new QListWidgetItem(icon, row.text);
        item->setData(Qt::UserRole, row.key);
        item->setData(kShownRole, row.shown);
        conversationList->addItem(item);
        // Marks the open conversation again; the signal blocker keeps this from calling select.
        if (row.key == selectedKey)
            conversationList->setCurrentItem(item);
    }
}

void CommunicationsView::select(const QString& key) {
    // Selecting the same key does nothing. Otherwise the old conversation's text is saved as a
    // draft unless a delivery owns it, its history is dropped, and the new conversation's draft
    // and history come in.
    if (key == selectedKey)
        return;

    if (!selectedKey.isEmpty() && deliveryId == 0)
        textDrafts.insert(selectedKey, composer->toPlainText());

    // A history answer still in flight belongs to the previous conversation.
    ++messagesGeneration;
    messagesLoading = false;

    selectedKey = key;
    messages.clear();
    history->clear();
    olderButton->hide();

    {
        // Blocked so that the composer's handler does not write the loaded text back or run
        // updateComposer an extra time.
        const QSignalBlocker blocker(composer);
        composer->setPlainText(textDrafts.value(key));
    }

    cancelRecording();
    if (player)
        player->stop();

    const RecentConversation row = conversations.value(key);
    // An empty key shows the no-selection title; a missing row has an empty phone, so the call
    // button is disabled.
    titleLabel->setText(key.isEmpty() ? noSelectionTitle() : fromUtf8(row.name));
    callButton->setEnabled(!dialNumber(fromUtf8(row.phone)).isEmpty());

    updateComposer();

    if (!key.isEmpty())
        loadMessages(false);
}

void CommunicationsView::updateComposer() {
    // Gathers every fact that the composer rules read and applies the look they return; this is
    // called after each change of state.
    rules::ComposerFacts facts;
    facts.signedIn = !chatUserId.isEmpty();
    facts.supportList = route == kSupportRoute;
    facts.isAttendant = isAttendant;
    facts.presenceLoading = presenceLoading;
    facts.attendantStatus = attendantStatus;
    facts.queueWaiting = queueWaiting;
    facts.socketRejected = socketRejected;
    facts.socketAuthenticated = socketAuthenticated;
    facts.actionBusy = actionBusy;
    const auto found = conversations.constFind(selectedKey);
    facts.selected = found != conversations.constEnd();
    if (facts.selected) {
        facts.rowId = found->id;
        facts.rowIsSupport = found->isSupport;
        facts.rowState = found->state;
    }
    facts.rowLocked = lockedSupportIds.contains(facts.rowId);
    facts.deliveryId = deliveryId;
    facts.recording = !recordingKey.isEmpty();
    const auto draft = attachmentDrafts.constFind(selectedKey);
    facts.hasDraft = draft != attachmentDrafts.constEnd();
    if (facts.hasDraft) {
        facts.draftFileName = draft->fileName;
        facts.draftMimeType = draft->mimeType;
        facts.draftBytes = draft->data.size();
    }
    facts.composerText = composer->toPlainText();

    const rules::ComposerLook look = rules::composerLook(facts);
    presenceCombo->setVisible(look.presenceVisible);
    presenceCombo->setEnabled(look.presenceEnabled);
    queueLabel->setVisible(look.queueVisible);
    claimNextButton->setVisible(look.queueVisible);
    queueLabel->setText(look.queueText);
    claimNextButton->setEnabled(look.claimNextEnabled);
    composer->setEnabled(look.composerEnabled);
    sendButton->setEnabled(look.sendEnabled);
    refreshButton->setEnabled(look.refreshEnabled);
    attachButton->setEnabled(look.attachEnabled);
    recordButton->setEnabled(look.recordEnabled);
    discardButton->setEnabled(look.discardEnabled);
    previewButton->setEnabled(look.previewEnabled);
    draftLabel->setText(look.draftText);
    claimButton->setVisible(look.ticketButtonsVisible);
    finishButton->setVisible(look.ticketButtonsVisible);
    transferButton->setVisible(look.ticketButtonsVisible);
    claimButton->setText(look.claimText);
    claimButton->setToolTip(look.claimToolTip);
    claimButton->setEnabled(look.claimEnabled);
    finishButton->setEnabled(look.finishEnabled);
    transferButton->setEnabled(look.transferEnabled);
}

QByteArray signedCookie(const QJsonObject& payload) {
    // The signed form of the session cookie found under any of kSessionCookieKeys.
    return signedCookieValue(field(payload, kSessionCookieKeys));
}

void CommunicationsView::setSession(const QJsonObject& payload) {
    // Compares the new identity with the current one. Unusable clears and reports, same does
    // nothing, a new user clears everything, and a renewal keeps the list and drafts; the last two
    // then install the identity, reconnect, reload and restart the timer.
    const ChatIdentity next =
        chatIdentity(field(payload, kChatUserIdKeys), field(payload, kSessionIdKeys), signedCookie(payload));
    SessionChange change =
        sessionChange(ChatIdentity{chatUserId, sessionId, sessionCookie}, next, socketRejected);
    // A user id the message frames cannot carry would send every message as nobody.
    if (change != SessionChange::Unusable && chatUserNumber(next.userId) == 0)
        change = SessionChange::Unusable;
    switch (change) {
    case SessionChange::Unusable:
        clear();
        fail(QStringLiteral("Conta sem sessão válida para Conversas. Use Reconectar."));
        return;
    case SessionChange::Same:
        return;
    case SessionChange::NewUser:
        clear();
        break;
    case SessionChange::Renewed:
        // The list, the selection and the drafts stay; what was in flight belongs to the old session.
        ++generation;
        abortReplies(pendingReplies);
        listLoading = false;
        listReloadWanted = false;
        messagesLoading = false;
        actionBusy = false;
        // A delivery sent with the old session is given up, but its drafts stay.
        deliveryId = 0;
        deliveryTimer->stop();
        cancelRecording();
        stopDownloads();
        break;
    }

    chatUserId = next.userId;
    sessionId = next.sessionId;
    sessionCookie = next.cookie;
    // The refusal is cleared here, and in the socket by setIdentity.
    socketRejected = false;
    presenceLoading = false;
    chatSocket->setIdentity(chatUserId, sessionId);
    connectSocket();
    loadList(ListLoadCause::User);
    loadPresence();
    refreshTimer->start(20000);
    updateComposer();
}

void CommunicationsView::get(const QString& path, std::function<void(QByteArray)> onSuccess,
                             std::function<void()> onFailure, std::function<bool()> wanted) {
    if (chatUserId.isEmpty() || socketRejected) {
        onFailure();
        return;
    }
    const QUrl url = chatReadUrl(chatHost(), path);
    if (url.isEmpty()) {
        onFailure();
        return;
    }
    QNetworkReply* reply = apiNetwork.get(request(url));
    trackReply(
        this, reply, pendingReplies, generation,
        [this, onSuccess = std::move(onSuccess), onFailure = std::move(onFailure),
         wanted = std::move(wanted)](const HttpAnswer& answer, QNetworkReply*) {
            const ReadVerdict verdict = judgeReadAnswer(answer.status, answer.body);
            // The platform refused the session whoever asked: checked before an unwanted answer is dropped.
            if (verdict.outcome == ReadVerdict::SessionRefused) {
                rejectSocket();
                fail(QStringLiteral("Sessão do Chat expirada. Use Atualizar para renovar."));
                // onFailure still runs so that the caller's loading flag clears, unless the answer
                // is no longer wanted.
                if (!wanted || wanted())
                    onFailure();
                return;
            }
            if (wanted && !wanted())
                return;
            if (verdict.outcome == ReadVerdict::Accepted) {
                onSuccess(answer.body);
                return;
            }
            // Only the status and two flags are logged, never the body.
            qWarning("Kalto Chat API: http=%d json=%d success=%d", answer.status, verdict.isObject ? 1 : 0,
                     verdict.statusAccepted ? 1 : 0);
            fail(
                verdict.outcome == ReadVerdict::AccessRefused
                    ? QStringLiteral("O servidor recusou o acesso ao Chat. A sessão e as permissões precisam "
                                     "ser verificadas.")
                    : QStringLiteral("Não foi possível carregar os dados do Chat. Clique em Atualizar para "
                                     "tentar novamente."));
            onFailure();
        },
        kReadLimits);
}

void CommunicationsView::rejectSocket() {
    // The socket says so on the status line and stops its timers and its connection.
    chatSocket->rejectSocket();
    socketAuthenticated = false;
    socketRejected = true;
    refreshTimer->stop();
    updateComposer();
}

void CommunicationsView::connectSocket() {
    chatSocket->connectSocket();
}

void CommunicationsView::scheduleReconnect() {
    chatSocket->scheduleReconnect();
}

void CommunicationsView::socketStateChanged() {
    // Mirrors the socket's flags into the screen's copies, which updateComposer and the load
    // guards read.
    socketAuthenticated = chatSocket->isAuthenticated();
    socketRejected = chatSocket->isRejected();
    updateComposer();
}

void CommunicationsView::messageArrived() {
    // A new message reloads the history and the list; a notification is emitted only when the
    // screen is hidden or its window is not active.
    loadMessages(false);
    loadList(ListLoadCause::Change);
    if (!isVisible() || !window()->isActiveWindow())
        emit notification(QStringLiteral("Nova mensagem"),
                          QStringLiteral("Abra o Kalto para conferir suas conversas."));
}

void CommunicationsView::loadList(ListLoadCause cause) {
    // One load asks all of the route's catalogues in parallel and applies them together when the
    // last answer or failure comes. listLoadStep decides whether to start, skip, or queue a reload
    // behind the running load.
    if (chatUserId.isEmpty() || socketRejected)
        return;
    switch (listLoadStep(cause, listLoading, listFailed)) {
    case ListLoadStep::Skip:
        return;
    case ListLoadStep::Queue:
        listReloadWanted = true;
        return;
    case ListLoadStep::Start:
        break;
    }
    listLoading = true;
    listFailed = false;
    // This load's number; answers of a load overtaken by navigate, clear() or a newer load are
    // dropped.
    const int load = ++listGeneration;
    headerLabel->setText(QStringLiteral("Atualizando…"));

    // Shared by the callbacks of every request of this load; goes with the last of them.
    struct Batch {
        QMap<QString, RecentConversation> conversations;
        int waiting = 0;
        QSet<int> lockedIds;
        qsizetype pending = 0;
        bool failed = false;
        // Stays -1 until a waiting-list answer is read; apply uses it to tell whether the queue
        // was read.
        int hiddenCount = -1;
        QSet<QString> awaitingKeys;
    };
    const QList<CatalogRequest> catalogs = catalogRequests(route);
    auto batch = std::make_shared<Batch>();
    batch->pending = catalogs.size();
    const bool supportRoute = route == kSupportRoute;

    // Closes the open conversation when it is no longer in the list, then redraws.
    const auto showSelection = [this] {
        if (!selectedKey.isEmpty() && !conversations.contains(selectedKey))
            select(QString());
        renderList();
        updateComposer();
    };
    // Example: if the waiting list was read but another catalogue failed, the queue figures are
    // taken and the current list is pruned against the waiting keys, but the list itself stays. If
    // everything was read, the new list, pruned the same way, replaces it.
    const auto apply = [this, batch, showSelection] {
        if (batch->hiddenCount >= 0) {
            // The queue is current even when another catalogue failed.
            hiddenQueueCount = batch->hiddenCount;
            queueWaiting = batch->waiting;
            lockedSupportIds = batch->lockedIds;
            pruneWaiting(conversations, batch->awaitingKeys);
            showSelection();
            if (batch->failed)
                return;
            pruneWaiting(batch->conversations, batch->awaitingKeys);
        }
        if (batch->failed)
            return;
        conversations = batch->conversations;
        showSelection();
        headerLabel->setText(listHeaderText(conversations.size(), hiddenQueueCount));
    };
    // Runs for each answer; only the last answer of the current load applies the batch and ends
    // the load.
    const auto complete = [this, batch, load, apply] {
        if (listGeneration != load || --batch->pending > 0)
            return;
        listLoading = false;
        apply();
        listLoadEnded(batch->failed);
    };

    for (const CatalogRequest& catalog : catalogs) {
        const auto accepted = [this, batch, load, catalog, supportRoute, complete](const QByteArray& body) {
            if (listGeneration != load)
                return;
            try {
                // Read whole before anything is used: half a waiting list would prune every ticket.
                const CatalogAnswer answer = decodeCatalogAnswer(catalog, body);
                if (answer.waitingList) {
                    batch->waiting = answer.queue.total;
                    batch->lockedIds = answer.queue.lockedIds;
                    batch->hiddenCount = answer.hiddenCount;
                }
                for (const RecentConversation& row : answer.rows) {
                    // takesRow filters each row by route and user before its key is computed.
                    if (!takesRow(row, supportRoute, chatUserId))
                        continue;
                    const QString key = chatKey(row);
                    if (answer.waitingList)
                        batch->awaitingKeys.insert(key);
                    // Rows from several catalogues meet under the same chatKey in one batch map.
                    mergeRow(batch->conversations, key, row, answer.countsUnread);
                }
            } catch (const std::exception&) {
                // A decoding error marks the whole batch failed, so apply keeps the current list.
                batch->failed = true;
                fail(QStringLiteral("O Chat retornou uma lista inválida. Use Atualizar."));
            }
            complete();
        };
        get(catalog.path, accepted,
            [batch, complete] {
                batch->failed = true;
                complete();
            },
            {});
    }
}

void CommunicationsView::listLoadEnded(bool failed) {
    // Read by listLoadStep on the next load request.
    listFailed = failed;
    // Run after a failure, the reload would replace the failure with "Atualizando…" at once and,
    // against a platform that keeps failing, for good; the user or the tick bring it instead.
    if (std::exchange(listReloadWanted, false) && !failed)
        loadList(ListLoadCause::User);
    // The failure stays a whole interval: the requests' time-out and deadline are multiples of it,
    // and a tick falling due with them would replace the failure in the same turn.
    if (failed && refreshTimer->isActive())
        refreshTimer->start();
}

void CommunicationsView::renderMessages() {
    // Rebuilds the whole history from messages and keeps the scroll position. attachmentLinks is
    // replaced, so only links in the new document can be downloaded.
    QScrollBar* bar = history->verticalScrollBar();
    const int position = bar->value();
    rules::HistoryDocument document = rules::historyDocument(messages, chatUserId);
    attachmentLinks = std::move(document.links);
    history->setHtml(document.html);
    if (position > 0) {
        // A long document is laid out in steps on the event loop, and until the view hears of
        // the new size its scroll bar spans only the first step, which would pull the reader back
        // near the top on every reload. Lay it out as far as the remembered position shows and
        // let the view take that size now.
        QAbstractTextDocumentLayout* layout = history->document()->documentLayout();
        // Finds the block at the bottom of the viewport at the old position. For example, position
        // 1200 with a 400-pixel viewport hits the block at y 1600, and the document is reported as
        // tall as that block's bottom.
        const int end = layout->hitTest(QPointF(0, position + history->viewport()->height()), Qt::FuzzyHit);
        const QRectF reached = layout->blockBoundingRect(history->document()->findBlock(end));
        emit layout->documentSizeChanged(QSizeF(reached.width(), reached.bottom()));
    }
    bar->setValue(position);
}

// Lays the history out to its end, so that the scroll bar spans all of it, and shows that end.
void CommunicationsView::followHistoryBottom() {
    QTextDocument* document = history->document();
    QAbstractTextDocumentLayout* layout = document->documentLayout();
    const QRectF last = layout->blockBoundingRect(document->lastBlock());
    emit layout->documentSizeChanged(QSizeF(layout->documentSize().width(), last.bottom()));
    history->verticalScrollBar()->setValue(history->verticalScrollBar()->maximum());
}

void CommunicationsView::loadMessages(bool older) {
    // Loads the newest page, or with older the page before the first message shown. Only one load
    // runs at a time, and its answer is dropped if the conversation or messagesGeneration changes.
    const auto found = conversations.constFind(selectedKey);
    if (selectedKey.isEmpty() || found == conversations.constEnd() || messagesLoading || socketRejected)
        return;
    const RecentConversation row = *found;
    const QString key = selectedKey;
    // An older page goes in front of what is shown; with nothing shown it is the newest page.
    const bool olderPage = older && !messages.empty();
    const QString path = historyPagePath(row, olderPage, messages);
    // No path (a row without an id): nothing is asked.
    if (path.isEmpty())
        return;
    messagesLoading = true;
    const int load = messagesGeneration;
    const auto current = [this, load, key] { return messagesGeneration == load && selectedKey == key; };

    const auto accepted = [this, current, olderPage](const QByteArray& body) {
        if (!current())
            return;
        messagesLoading = false;
        windows_chat_payload::MessagePage page;
        try {
            page = windows_chat_payload::decodeMessagePage(body.toStdString());
        } catch (const std::exception&) {
            fail(QStringLiteral("O histórico retornou dados inválidos. Use Atualizar."));
            return;
        }
        keepAskedFor(page);
        QScrollBar* bar = history->verticalScrollBar();
        // Follows the bottom only if the reader was already there before the merge; an older page
        // never scrolls the view.
        const bool followBottom = !olderPage && atHistoryBottom(bar->value(), bar->maximum());
        MergedHistory merged = mergeHistoryPage(messages, page.messages, olderPage);
        messages = std::move(merged.messages);
        // Hidden when nothing is older; when the merge leaves it to the page, hasMore decides;
        // otherwise the button stays as it was.
        if (merged.nothingOlder)
            olderButton->hide();
        else if (merged.pageDecidesMore)
            olderButton->setVisible(page.hasMore);
        renderMessages();
        if (followBottom)
            followHistoryBottom();
    };
    get(
        path, accepted,
        [this, load] {
            // Clears the flag only for its own load, not for a newer one.
            if (messagesGeneration == load)
                messagesLoading = false;
        },
        current);
}

void CommunicationsView::sendMessage() {
    // sendAllowed checks the facts first; only then are a client id drawn and the frame sent. The
    // drafts stay until finishDelivery.
    const auto found = conversations.constFind(selectedKey);
    const auto draft = attachmentDrafts.constFind(selectedKey);
    SendFacts facts;
    facts.socketAuthenticated = socketAuthenticated;
    facts.deliveryId = deliveryId;
    facts.recording = !recordingKey.isEmpty();
    facts.conversationFound = !selectedKey.isEmpty() && found != conversations.constEnd();
    facts.composerText = composer->toPlainText();
    facts.hasAttachmentDraft = draft != attachmentDrafts.constEnd();
    if (facts.conversationFound) {
        facts.isSupport = found->isSupport;
        facts.state = found->state;
    }
    if (!sendAllowed(facts))
        return;

    const RecentConversation row = *found;
    // The drawn id is both the pending delivery's marker and the client id carried in the frame.
    deliveryId = drawDeliveryId();
    deliveryKey = selectedKey;
    OutgoingMessage message;
    message.clientId = deliveryId;
    message.text = facts.composerText.trimmed();
    message.row = row;
    message.userId = chatUserNumber(chatUserId);
    message.datetime = deliveryDatetime(QDateTime::currentDateTimeUtc());
    // The text always needs a confirmation; the attachment needs one only when a draft goes with
    // the message.
    textConfirmed = false;
    std::optional<AttachmentDraft> attachment;
    if (facts.hasAttachmentDraft) {
        attachment = *draft;
        attachmentConfirmed = false;
        message.attachment = AttachmentSummary{attachment->fileName, attachment->data.size()};
    } else {
        attachmentConfirmed = true;
    }

    const QString frame = deliveryFrame(message);
    // Only a frame the socket took whole is worth waiting for; anything else failed now.
    if (!frame.isEmpty() && chatSocket->send(frame)) {
        statusLabel->setText(deliveryWaitingText());
        // Waits longer when an attachment goes with the message, as deliveryWaitMs decides; the
        // upload's progress restarts this timer.
        deliveryTimer->start(deliveryWaitMs(attachment.has_value()));
        if (attachment)
            uploadAttachment(deliveryId, row, *attachment);
    } else {
        // Nothing is waited for: deliveryId returns to 0 and the drafts are kept for another try.
        deliveryId = 0;
        statusLabel->setText(deliveryFailedText());
    }
    updateComposer();
}

void CommunicationsView::deliveryConfirmed(int clientId, int serverId, const QString& status) {
    // confirmsDelivery matches the confirmation against the pending delivery; any other
    // confirmation is ignored.
    if (!confirmsDelivery(DeliveryConfirmation{clientId, serverId, status}, deliveryId))
        return;
    textConfirmed = true;
    finishDelivery();
}

void CommunicationsView::finishDelivery() {
    // Completes only when deliveryComplete sees a pending delivery whose text, and attachment if
    // any, are both confirmed, so whichever confirmation comes second ends it.
    if (!deliveryComplete(deliveryId, textConfirmed, attachmentConfirmed))
        return;
    deliveryTimer->stop();
    // The delivery's own conversation loses its drafts, even if another conversation is open now.
    textDrafts.remove(deliveryKey);
    attachmentDrafts.remove(deliveryKey);
    if (selectedKey == deliveryKey) {
        // The text was sent: no draft is saved for the emptied composer.
        const QSignalBlocker blocker(composer);
        composer->clear();
    }
    deliveryId = 0;
    statusLabel->setText(deliveryConfirmedText());
    updateComposer();
    loadMessages(false);
    loadList(ListLoadCause::User);
}

void CommunicationsView::deliveryTimedOut() {
    // The drafts are left as they are, so the user can check the history and send again.
    statusLabel->setText(deliveryTimedOutText());
    deliveryId = 0;
    updateComposer();
    // Shows whether the message arrived after all.
    loadMessages(false);
}

} // namespace kalto::linux_app
