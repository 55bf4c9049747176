#include "MainWindow.h"

#include "ChatNoticeRule.h"
#include "CheckedSave.h"
#include "CommunicationsView.h"
#include "RingTone.h"
#include "SessionClient.h"
#include "SipWorker.h"
#include "kalto_build_config.h"

#include <QAction>
#include <QApplication>
#include <QBitmap>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDir>
#include <QEventLoopLocker>
#include <QFile>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QInputDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QRect>
#include <QRegion>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSettings>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariantMap>
#include <QWindow>
#include <QtGlobal>

#include <utility>

// Resources compiled into a static library reach a program only when something refers to them;
// Q_INIT_RESOURCE must stand outside any namespace.
static void registerKaltoResources() {
    Q_INIT_RESOURCE(kalto_assets);
    Q_INIT_RESOURCE(kalto_startup_images);
}

// ---- The phone window -------------------------------------------------------------------------

namespace kalto::linux_app {

namespace {

constexpr int kHistoryLimit = 100;
constexpr int kWatchdogIntervalMs = 30000;
constexpr qint64 kRestartSpacingMs = 59999;
constexpr int kNotificationTimeoutMs = 10000;
const QString kNotificationService = QStringLiteral("org.freedesktop.Notifications");
const QString kHistoryNotSaved =
    QStringLiteral("Não foi possível salvar as chamadas recentes neste dispositivo.");
// How long quitting waits for the SIP thread to stop the engine (an un-REGISTER is answered in
// well under a second where the network allows).
constexpr int kShutdownWaitMs = 3000;

const char kStyleSheet[] = R"(
QWidget { font-family: Inter, sans-serif; font-size:14px; color:#242936; }
QWidget#appRoot { background:#f5f6f8; }
QWidget#sidebar { background:white; border-right:1px solid #e5e7eb; }
QWidget#card { background:white; border:1px solid #e5e7eb; border-radius:16px; }
QLabel { background:transparent; border:0; }
QLabel#account, QLabel#muted { color:#697386; font-size:12px; }
QLabel#account { padding:12px 0; }
QLabel#heading { font-size:24px; font-weight:600; margin:0 0 12px 0; }
QLabel#connectionStatus { background:white; border:1px solid #e5e7eb; border-radius:10px; color:#566174; }
QPushButton { padding:10px; background:white; border:1px solid #e0e3e9; border-radius:9px; }
QPushButton:hover { background:#fff8f3; border-color:#ef8b5b; }
QPushButton:focus { border:2px solid #e8520a; }
QPushButton:pressed { background:#ffeadf; }
QPushButton:checked { background:#fff0e7; color:#c2470c; border-color:#f5b38e; }
QPushButton#navigation { text-align:left; padding:13px 12px; border:1px solid transparent; }
QPushButton#navigation:checked { background:#fff0e7; color:#c2470c; font-weight:600; border-color:#ffe0ce; }
QPushButton#primary { background:#e8520a; color:white; border:1px solid #e8520a; font-weight:600; }
QPushButton#primary:hover { background:#cf4909; }
QPushButton#danger { background:#c73d42; color:white; border-color:#c73d42; }
QPushButton:disabled, QPushButton#primary:disabled, QPushButton#danger:disabled { color:#939aaa; background:#f0f2f5; border:1px solid #e5e7eb; }
QPushButton#digit { font-size:18px; padding:8px; background:#f9fafb; }
QPushButton#digit:hover { background:#fff0e7; }
QLineEdit, QComboBox { padding:10px; border:1px solid #dce0e7; border-radius:9px; background:white; }
QLineEdit:focus, QComboBox:focus { border:2px solid #e8520a; }
QLineEdit#number { font-size:27px; }
QListWidget { background:white; border:0; }
QListWidget::item { padding:16px; border-bottom:1px solid #eef0f3; }
QListWidget::item:selected { background:#fff0e7; color:#c2470c; }
QCheckBox { spacing:10px; }
)";

struct NavigationEntry {
    const char* caption;
    const char* key;
    const char* icon;
};

const NavigationEntry kNavigation[] = {
    {"Telefone", "", "figma-grid-3x3"},
    {"Recentes", "recent", "figma-clock"},
    {"Contatos", "/contacts", "figma-users"},
    {"Conversas", "/conversations", "figma-message-square"},
    {"Atendimento", "/support/list", "figma-headphones"},
    {"Configurações", "settings", "figma-settings"},
};

QString navigationIcon(const QString& base, bool checked) {
    return base + (checked ? QStringLiteral("-orange") : QStringLiteral("-dark"));
}

bool isIdle(CallState state) {
    return state == CallState::Idle || state == CallState::Ended;
}

bool isInCall(CallState state) {
    return state == CallState::Incoming || state == CallState::Calling || state == CallState::Connected;
}

QByteArray passwordDigest(const QString& password) {
    return QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256);
}

QString callStateName(CallState state) {
    switch (state) {
    case CallState::Idle:
        return QStringLiteral("Disponível");
    case CallState::Incoming:
        return QStringLiteral("Chamada recebida");
    case CallState::Calling:
        return QStringLiteral("Chamando");
    case CallState::Connected:
        return QStringLiteral("Em chamada");
    case CallState::Ended:
        return QStringLiteral("Chamada encerrada");
    default:
        return QString();
    }
}

// A start that failed for a reason the engine gave says so: a transport that cannot be set up or a
// stack that cannot start must not read like refused credentials.
QString failureText(const QString& operation, const QString& reason) {
    if (operation == QLatin1String("registro SIP") && !reason.isEmpty())
        return QStringLiteral("Não foi possível iniciar o telefone: ") + reason;
    return QStringLiteral("Não foi possível concluir: ") + operation +
           QStringLiteral(". Verifique a conexão e os dispositivos de áudio.");
}

QPushButton* iconButton(const QString& text, const QString& icon, const QString& objectName = QString()) {
    auto* button = new QPushButton(appIcon(icon), text);
    if (!objectName.isEmpty())
        button->setObjectName(objectName);
    return button;
}

// The SIP stack's devices, each in the list of what it can do, after the system defaults.
void fillDeviceLists(QComboBox* microphones, QComboBox* outputs, const QJsonArray& devices) {
    microphones->clear();
    outputs->clear();
    microphones->addItem(QStringLiteral("Microfone padrão do sistema"), -1);
    outputs->addItem(QStringLiteral("Saída padrão do sistema"), -2);
    for (const QJsonValue& element : devices) {
        const QJsonObject device = element.toObject();
        const QString name = device.value(QStringLiteral("name")).toString();
        const int id = device.value(QStringLiteral("id")).toInt();
        if (device.value(QStringLiteral("input")).toInt() > 0)
            microphones->addItem(name, id);
        if (device.value(QStringLiteral("output")).toInt() > 0)
            outputs->addItem(name, id);
    }
}

// ":/kalto/icon.png" in the sizes desktops ask for, scaled when the program was built.
QIcon windowIconSizes() {
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(QPixmap::fromImage(preparedImage(QStringLiteral(":/kalto/icon-%1.argb").arg(size))));
    return icon;
}

// A frameless scroll area whose page grows with it, so short windows can still reach everything.
QScrollArea* scrollPage(QWidget* content) {
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setWidget(content);
    // The page shows the window's background, not the scroll area's own grey.
    area->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    return area;
}

} // namespace

MainWindow::MainWindow(bool smoke)
    : sipThread(new QThread), worker(new SipWorker), smokeRun(smoke) {
    registerKaltoResources();
    elapsedOf = [](const QElapsedTimer& clock) { return clock.elapsed(); };
    trayBalloon = [this](const QString& title, const QString& message) {
        if (tray != nullptr)
            tray->showMessage(title, message, QSystemTrayIcon::Information, kNotificationTimeoutMs);
    };

    // Set before the children exist, each is polished once as it is made instead of all again here.
    setStyleSheet(QString::fromUtf8(kStyleSheet));
    setWindowTitle(QStringLiteral("Kalto"));
    setWindowIcon(windowIconSizes());
    resize(1100, 760);
    setMinimumSize(760, 580);

    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("appRoot"));
    auto* rootLayout = new QHBoxLayout(root);
    rootLayout->setContentsMargins(0, 0, 0, 0);
    rootLayout->setSpacing(0);
    setCentralWidget(root);

    // The connections are made in this order, each builder's where its senders are made: the
    // worker's signals, for one, must be connected after the widgets that they update exist.
    SidebarButtons sidebarButtons;
    rootLayout->addWidget(buildSidebar(sidebarButtons), 0);
    rootLayout->addWidget(buildContentColumn(), 1);
    pages->addWidget(buildPhonePage());
    // Holds page 1's place until the conversations screen is built, after the first frame.
    pages->addWidget(new QWidget);
    pages->addWidget(buildRecentsPage());
    // The settings page's place, too, until after the first frame.
    pages->addWidget(new QWidget);
    buildNavigation(sidebarButtons.navigation);
    connectControls(sidebarButtons.signOut);
    buildWatchdog(smoke);

    updateControls();
    finishStartupAfterFirstFrame();
}

// The user sees the phone page first; whatever else start-up builds waits until it is painted.
// Expose events are painted where they are delivered, so a call queued from there runs after it.
void MainWindow::finishStartupAfterFirstFrame() {
    class FirstFrame : public QObject {
    public:
        explicit FirstFrame(MainWindow* window) : QObject(window), window(window) {
            qApp->installEventFilter(this);
        }

    protected:
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Expose && watched == window->windowHandle() &&
                window->windowHandle()->isExposed()) {
                QMetaObject::invokeMethod(window, &MainWindow::finishStartup, Qt::QueuedConnection);
                deleteLater();
                qApp->removeEventFilter(this);
            }
            return false;
        }

    private:
        MainWindow* window;
    };
    new FirstFrame(this);
}

void MainWindow::finishStartup() {
    if (startupFinished)
        return;
    startupFinished = true;
    // The tray icon is not part of the window's first frame.
    buildTray(smokeRun);
    sessionClient = new SessionClient(this);
    connectSession();
    buildConversations();
    replacePage(3, buildSettingsPage());
    buildRinger();
    // Connection 26 comes with the screen that sends it.
    connect(communications, &CommunicationsView::notification, this, // 26
            [this](const QString& title, const QString& message) { notifyChat(title, message); });
    startSipThread();
    // A quit that came before the first frame restores no session on its way out.
    if (!smokeRun && !quitting)
        QTimer::singleShot(0, sessionClient, &SessionClient::restore);
}

// A page built after the first frame takes its placeholder's place; the page shown stays.
void MainWindow::replacePage(int index, QWidget* page) {
    QWidget* placeholder = pages->widget(index);
    pages->insertWidget(index, page);
    pages->removeWidget(placeholder);
    delete placeholder;
}

// Page 1, with connections 21 and 22.
void MainWindow::buildConversations() {
    communications = new CommunicationsView;
    replacePage(1, communications);
    connect(communications, &CommunicationsView::dialRequested, this, &MainWindow::prepareDial); // 21
    connect(communications, &CommunicationsView::sessionExpired, sessionClient,
            &SessionClient::refresh); // 22
    connect(pages, &QStackedWidget::currentChanged, this, [this] { conversationsLooked(); });
}

// Sidebar: logo, account line, navigation, session buttons.
QWidget* MainWindow::buildSidebar(SidebarButtons& buttons) {
    auto* sidebar = new QWidget;
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(212);
    auto* sidebarLayout = new QVBoxLayout(sidebar);
    sidebarLayout->setContentsMargins(18, 28, 18, 20);
    sidebarLayout->setSpacing(8);
    auto* logo = new QLabel;
    // ":/kalto/logo.png" scaled to width 130 when the program was built.
    logo->setPixmap(QPixmap::fromImage(preparedImage(QStringLiteral(":/kalto/logo-sidebar.argb"))));
    sidebarLayout->addWidget(logo);
    accountLabel = new QLabel(QStringLiteral("Sua comunicação\nem um só lugar"));
    accountLabel->setWordWrap(true);
    accountLabel->setObjectName(QStringLiteral("account"));
    sidebarLayout->addWidget(accountLabel);
    sidebarLayout->addSpacing(24);
    for (const NavigationEntry& entry : kNavigation) {
        const bool first = buttons.navigation.isEmpty();
        auto* button = new QPushButton(appIcon(navigationIcon(QString::fromUtf8(entry.icon), first)),
                                       QString::fromUtf8(entry.caption));
        button->setObjectName(QStringLiteral("navigation"));
        button->setCheckable(true);
        button->setIconSize(QSize(22, 22));
        sidebarLayout->addWidget(button);
        buttons.navigation.append(button);
    }
    sidebarLayout->addStretch();
    signInButton = new QPushButton(QStringLiteral("Entrar na Kalto"));
    signInButton->setObjectName(QStringLiteral("primary"));
    sidebarLayout->addWidget(signInButton);
    buttons.signOut = iconButton(QStringLiteral("Sair da conta"), QStringLiteral("figma-log-out-dark"));
    sidebarLayout->addWidget(buttons.signOut);
    return sidebar;
}

// Content column: the status line over the pages.
QWidget* MainWindow::buildContentColumn() {
    auto* content = new QWidget;
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(24, 20, 24, 20);
    contentLayout->setSpacing(16);
    connectionStatusLabel = new QLabel(QStringLiteral("Entre com sua conta Kalto para começar."));
    connectionStatusLabel->setWordWrap(true);
    connectionStatusLabel->setMargin(12);
    connectionStatusLabel->setObjectName(QStringLiteral("connectionStatus"));
    connectionStatusLabel->setTextFormat(Qt::PlainText);
    contentLayout->addWidget(connectionStatusLabel);
    pages = new QStackedWidget;
    contentLayout->addWidget(pages, 1);
    return content;
}

// The twelve keys, with connection 1.
QLayout* MainWindow::buildKeypad() {
    auto* keypad = new QGridLayout;
    keypad->setSpacing(10);
    static const char* const kLetters[] = {"",     "ABC", "DEF",  "GHI", "JKL", "MNO",
                                           "PQRS", "TUV", "WXYZ", "",    "+",   ""};
    const QString keys = QStringLiteral("123456789*0#");
    for (int i = 0; i < keys.size(); ++i) {
        const QString key(keys.at(i));
        auto* button = new DialButton(key, QString::fromUtf8(kLetters[i]));
        button->setAccessibleName(key);
        button->setMinimumSize(86, 62);
        button->setObjectName(QStringLiteral("digit"));
        keypad->addWidget(button, i / 3, i % 3);
        connect(button, &QPushButton::clicked, this, [this, key] { digitPressed(key); }); // 1
    }
    return keypad;
}

// Page 0: the phone card.
QWidget* MainWindow::buildPhonePage() {
    auto* phonePage = new QWidget;
    auto* phonePageLayout = new QVBoxLayout(phonePage);
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("card"));
    card->setMaximumWidth(460);
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(28, 24, 28, 28);
    cardLayout->setSpacing(14);
    auto* phoneHeading = new QLabel(QStringLiteral("Telefone"));
    phoneHeading->setAlignment(Qt::AlignCenter);
    phoneHeading->setObjectName(QStringLiteral("heading"));
    cardLayout->addWidget(phoneHeading);
    callStatusLabel = new QLabel(QStringLiteral("Nenhuma chamada em andamento"));
    callStatusLabel->setAlignment(Qt::AlignCenter);
    callStatusLabel->setObjectName(QStringLiteral("muted"));
    callStatusLabel->setWordWrap(true);
    callStatusLabel->setTextFormat(Qt::PlainText);
    cardLayout->addWidget(callStatusLabel);
    numberEdit = new QLineEdit;
    numberEdit->setPlaceholderText(QStringLiteral("Número ou ramal"));
    numberEdit->setAccessibleName(QStringLiteral("Número ou ramal"));
    numberEdit->setMaxLength(40);
    numberEdit->setAlignment(Qt::AlignCenter);
    numberEdit->setMinimumHeight(58);
    numberEdit->setObjectName(QStringLiteral("number"));
    cardLayout->addWidget(numberEdit);
    cardLayout->addLayout(buildKeypad());
    auto* callRow = new QHBoxLayout;
    callButton = iconButton(QStringLiteral("Ligar"), QStringLiteral("call-white"), QStringLiteral("primary"));
    answerButton = iconButton(QStringLiteral("Atender"), QStringLiteral("call-green"));
    rejectButton =
        iconButton(QStringLiteral("Recusar"), QStringLiteral("hangup-white"), QStringLiteral("danger"));
    hangupButton =
        iconButton(QStringLiteral("Desligar"), QStringLiteral("hangup-white"), QStringLiteral("danger"));
    for (QPushButton* button : {callButton, answerButton, rejectButton, hangupButton})
        callRow->addWidget(button);
    cardLayout->addLayout(callRow);
    auto* controlRow = new QHBoxLayout;
    muteButton = iconButton(QStringLiteral("Mudo"), QStringLiteral("mic-black"));
    muteButton->setCheckable(true);
    holdButton = iconButton(QStringLiteral("Espera"), QStringLiteral("pause-black"));
    holdButton->setCheckable(true);
    transferButton = iconButton(QStringLiteral("Transferir"), QStringLiteral("transfer-black"));
    for (QPushButton* button : {muteButton, holdButton, transferButton})
        controlRow->addWidget(button);
    cardLayout->addLayout(controlRow);
    cardLayout->addStretch();
    phonePageLayout->addWidget(card, 0, Qt::AlignHCenter);
    phonePageLayout->addStretch();
    return scrollPage(phonePage);
}

// Page 2: the recent calls.
QWidget* MainWindow::buildRecentsPage() {
    auto* recentsPage = new QWidget;
    recentsPage->setObjectName(QStringLiteral("card"));
    auto* recentsLayout = new QVBoxLayout(recentsPage);
    auto* recentsHeading = new QLabel(QStringLiteral("Chamadas recentes neste dispositivo"));
    recentsHeading->setObjectName(QStringLiteral("heading"));
    recentsLayout->addWidget(recentsHeading);
    recentsList = new QListWidget;
    recentsList->setAccessibleName(QStringLiteral("Chamadas recentes"));
    recentsLayout->addWidget(recentsList);
    return recentsPage;
}

// Page 3: settings, with connections 2 to 7 (4 to 6 with the devices). Each sender is connected right after
// it is added, so presetting the transport writes nothing.
QWidget* MainWindow::buildSettingsPage() {
    auto* settingsCard = new QWidget;
    settingsCard->setObjectName(QStringLiteral("card"));
    auto* settingsLayout = new QVBoxLayout(settingsCard);
    settingsLayout->setContentsMargins(28, 24, 28, 24);
    settingsLayout->setSpacing(12);
    auto* settingsHeading = new QLabel(QStringLiteral("Configurações"));
    settingsHeading->setObjectName(QStringLiteral("heading"));
    settingsLayout->addWidget(settingsHeading);
    settingsLayout->addWidget(
        new QLabel(QStringLiteral("Transporte SIP (TLS: 5061; UDP/TCP: 5060; aplicado ao reconectar)")));
    transportBox = new QComboBox;
    transportBox->addItems({QStringLiteral("UDP"), QStringLiteral("TCP"), QStringLiteral("TLS")});
    const int storedTransport = transportBox->findText(
        QSettings().value(QStringLiteral("sipTransport"), QStringLiteral("UDP")).toString());
    transportBox->setCurrentIndex(storedTransport >= 0 ? storedTransport : 0);
    settingsLayout->addWidget(transportBox);
    connect(transportBox, &QComboBox::currentTextChanged, this, [](const QString& text) { // 2
        QSettings().setValue(QStringLiteral("sipTransport"), text);
    });
    auto* doNotDisturbBox = new QCheckBox(QStringLiteral("Não perturbe: recusar chamadas recebidas"));
    settingsLayout->addWidget(doNotDisturbBox);
    connect(doNotDisturbBox, &QCheckBox::toggled, this,
            [this](bool checked) { doNotDisturb = checked; }); // 3
    addAudioDeviceSettings(settingsLayout);
    auto* devicesHint =
        new QLabel(QStringLiteral("PulseAudio e PipeWire podem expor o headset pela saída padrão do sistema. "
                                  "A seleção é aplicada à sessão atual."));
    devicesHint->setWordWrap(true);
    settingsLayout->addWidget(devicesHint);
    auto* reconnectButton = new QPushButton(QStringLiteral("Reconectar"));
    settingsLayout->addWidget(reconnectButton);
    connect(reconnectButton, &QPushButton::clicked, this, &MainWindow::reconnectPressed); // 7
    settingsLayout->addWidget(new QLabel(
        QStringLiteral("Kalto ") + QString::fromUtf8(kalto::build::kVersion) + QStringLiteral(" · Linux")));
    settingsLayout->addStretch();
    return scrollPage(settingsCard);
}

// The device lists and their buttons, connections 4 to 6.
void MainWindow::addAudioDeviceSettings(QVBoxLayout* layout) {
    auto* refreshDevicesButton = new QPushButton(QStringLiteral("Atualizar dispositivos de áudio"));
    layout->addWidget(refreshDevicesButton);
    layout->addWidget(new QLabel(QStringLiteral("Microfone")));
    auto* microphoneBox = new QComboBox;
    microphoneBox->addItem(QStringLiteral("Microfone padrão do sistema"), -1);
    layout->addWidget(microphoneBox);
    layout->addWidget(new QLabel(QStringLiteral("Saída de áudio")));
    auto* outputBox = new QComboBox;
    outputBox->addItem(QStringLiteral("Saída padrão do sistema"), -2);
    layout->addWidget(outputBox);
    auto* applyDevicesButton = new QPushButton(QStringLiteral("Aplicar dispositivos"));
    layout->addWidget(applyDevicesButton);
    connect(applyDevicesButton, &QPushButton::clicked, this, [this, microphoneBox, outputBox] { // 4
        operation(QStringLiteral("Selecionar áudio"), QString::number(microphoneBox->currentData().toInt()) +
                                                          QLatin1Char(',') +
                                                          QString::number(outputBox->currentData().toInt()));
    });
    connect(worker, &SipWorker::audioDevices, this,
            [microphoneBox, outputBox](const QJsonArray& devices) { // 5
                fillDeviceLists(microphoneBox, outputBox, devices);
            });
    connect(refreshDevicesButton, &QPushButton::clicked, this, [this] { // 6
        operation(QStringLiteral("Áudio"), QString());
        operation(QStringLiteral("Dispositivos"), QString());
    });
}

// Navigation, connections 8 and 9: button 0 is checked before its own connections exist.
void MainWindow::buildNavigation(const QList<QPushButton*>& buttons) {
    auto* navigation = new QButtonGroup(this);
    navigation->setExclusive(true);
    for (int id = 0; id < buttons.size(); ++id) {
        QPushButton* button = buttons.at(id);
        const QString icon = QString::fromUtf8(kNavigation[id].icon);
        const QString key = QString::fromUtf8(kNavigation[id].key);
        navigation->addButton(button, id);
        if (id == 0)
            button->setChecked(true);
        connect(button, &QPushButton::toggled, button, [button, icon](bool checked) { // 8
            button->setIcon(appIcon(navigationIcon(icon, checked)));
        });
        connect(button, &QPushButton::clicked, this, [this, key] {
            if (key.isEmpty()) {
                pages->setCurrentIndex(0);
            } else if (key == QLatin1String("recent")) {
                pages->setCurrentIndex(2);
            } else if (key == QLatin1String("settings")) {
                finishStartup();
                pages->setCurrentIndex(3);
            } else {
                finishStartup();
                communications->navigate(key);
                pages->setCurrentIndex(1);
            }
        });
    }
    // Keeps the sidebar right when other code changes the page; the conversations page leaves
    // whichever of its three entries was clicked.
    connect(pages, &QStackedWidget::currentChanged, navigation, [navigation](int index) { // 9
        const int id = index == 0 ? 0 : index == 2 ? 1 : index == 3 ? 5 : -1;
        if (id >= 0)
            navigation->button(id)->setChecked(true);
    });
}

// Connections 10 to 22: the session and call buttons, the recent calls and the conversations
// screen's requests.
void MainWindow::connectControls(QPushButton* signOutButton) {
    connect(signInButton, &QPushButton::clicked, this, [this] { // 10
        finishStartup();
        sessionClient->login();
    });
    connect(signOutButton, &QPushButton::clicked, this, &MainWindow::signOutPressed);    // 11
    connect(callButton, &QPushButton::clicked, this, &MainWindow::dialPressed);          // 12
    connect(numberEdit, &QLineEdit::returnPressed, callButton, &QPushButton::click);     // 13
    connect(answerButton, &QPushButton::clicked, this,
            [this] { operation(QStringLiteral("Atender"), QString()); });
    connect(rejectButton, &QPushButton::clicked, this,
            [this] { operation(QStringLiteral("Recusar"), QString()); });
    connect(hangupButton, &QPushButton::clicked, this,
            [this] { operation(QStringLiteral("Desligar"), QString()); });
    connect(muteButton, &QPushButton::clicked, this, &MainWindow::mutePressed);                 // 17
    connect(holdButton, &QPushButton::clicked, this, &MainWindow::holdPressed);                 // 18
    connect(transferButton, &QPushButton::clicked, this, &MainWindow::transferPressed);         // 19
    connect(recentsList, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) { // 20
        prepareDial(item->data(Qt::UserRole).toString());
    });
}

void MainWindow::buildRinger() {
    // The ring tone is started and stopped by the call handling; it loops until then. It makes its
    // sound at the first ring, so a process that ends before any call never touches audio.
    ringer = new RingTone(this);
}

// The tray icon, connections 23 to 25: hidden for the whole run in the smoke test or without a
// tray, yet connected.
void MainWindow::buildTray(bool smoke) {
    tray = new QSystemTrayIcon(windowIcon(), this);
    tray->setToolTip(QStringLiteral("Kalto"));
    auto* trayMenu = new QMenu(this);
    QAction* openAction = trayMenu->addAction(QStringLiteral("Abrir Kalto"));
    QAction* quitAction = trayMenu->addAction(QStringLiteral("Encerrar aplicativo"));
    tray->setContextMenu(trayMenu);
    connect(openAction, &QAction::triggered, this, &MainWindow::showWindow);   // 23
    connect(quitAction, &QAction::triggered, this, &MainWindow::quit);         // 24
    connect(tray, &QSystemTrayIcon::activated, this, &MainWindow::showWindow); // 25
    if (!smoke && QSystemTrayIcon::isSystemTrayAvailable())
        tray->show();
}

// Connections 27 to 29: the session's reports.
void MainWindow::connectSession() {
    connect(sessionClient, &SessionClient::status, connectionStatusLabel, &QLabel::setText);  // 27
    connect(sessionClient, &SessionClient::failure, this, [this](const QString& text) {       // 28
        accountNotice = text;
        connectionStatusLabel->setText(text);
    });
    connect(sessionClient, &SessionClient::cleared, this, &MainWindow::clearSession);         // 29
}

// The SIP thread with its worker, connections 30 to 35, and what quitting waits for.
void MainWindow::startSipThread() {
    worker->moveToThread(sipThread);
    connect(sipThread, &QThread::finished, worker, &QObject::deleteLater); // 30
    sipThread->start(QThread::InheritPriority);
    // The worker emits on the SIP thread and the stack's threads: these arrive queued, in order.
    connect(worker, &SipWorker::registration, this, &MainWindow::registrationChanged); // 31
    connect(worker, &SipWorker::callState, this, &MainWindow::changedCall);            // 32
    connect(worker, &SipWorker::failed, this, &MainWindow::operationFailed);           // 33
    connect(worker, &SipWorker::completed, this, [this] { updateControls(); });        // 34
    connect(sessionClient, &SessionClient::ready, this, &MainWindow::sessionReady);       // 35
    connect(worker, &SipWorker::stopped, this, [this] { pendingStops = qMax(0, pendingStops - 1); });
    // Quitting ends the event loop once the SIP thread has ended, or when it has waited enough.
    shutdownTimer = new QTimer(this);
    shutdownTimer->setSingleShot(true);
    connect(shutdownTimer, &QTimer::timeout, this, &MainWindow::endQuit);
    connect(sipThread, &QThread::finished, this, [this] {
        if (quitting)
            endQuit();
    });
}

// The registration watchdog, connection 36; never started in the smoke test.
void MainWindow::buildWatchdog(bool smoke) {
    auto* watchdog = new QTimer(this);
    watchdog->setObjectName(QStringLiteral("registrationWatchdog"));
    watchdog->setInterval(kWatchdogIntervalMs);
    connect(watchdog, &QTimer::timeout, this, &MainWindow::watchdogTick); // 36
    if (!smoke)
        watchdog->start();
}

MainWindow::~MainWindow() {
    // Its sink is released on its own thread while the engine stops.
    if (ringer != nullptr)
        ringer->shutDown();
    savePendingHistory();
    shutDownSip();
    const bool sipEnded = sipThread->wait(sipShutdownDeadline);
    // Before the widgets that its signals reach, as when it was a member object.
    delete sessionClient;
    if (sipEnded) {
        delete sipThread;
        return;
    }
    // Still inside the SIP stack, most likely in a name lookup that does not answer; nothing can
    // interrupt it. The thread is left to work through its queue: when the network answers, the
    // engine still stops and unregisters, and the worker is deleted as the thread ends.
    qWarning("Kalto SIP: the SIP thread did not end within %d ms; leaving it to finish", kShutdownWaitMs);
}

// ---- Call control -----------------------------------------------------------------------------

void MainWindow::operation(const QString& name, const QString& argument) {
    if (sentOperation)
        sentOperation(name, argument);
    QMetaObject::invokeMethod(
        worker, [engineWorker = worker, name, argument] { engineWorker->perform(name, argument); },
        Qt::QueuedConnection);
}

void MainWindow::updateControls() {
    const bool idle = isIdle(callState);
    callButton->setEnabled(idle && registered);
    answerButton->setVisible(callState == CallState::Incoming);
    rejectButton->setVisible(callState == CallState::Incoming);
    hangupButton->setEnabled(isInCall(callState));
    muteButton->setEnabled(callState == CallState::Connected);
    holdButton->setEnabled(callState == CallState::Connected);
    transferButton->setEnabled(callState == CallState::Connected);
    if (idle) {
        muteButton->setChecked(false);
        holdButton->setChecked(false);
        stopRinging();
    }
    numberEdit->setReadOnly(isInCall(callState));
}

// play() restarts a sounding tone from its beginning.
void MainWindow::startRinging() {
    ringer->play();
}

void MainWindow::stopRinging() {
    // Nothing rings before the tone is made, after the first frame.
    if (ringer != nullptr)
        ringer->stop();
}

void MainWindow::dialPressed() {
    const QString number = dialNumber(numberEdit->text());
    if (number.isEmpty() || !registered || !isIdle(callState))
        return;
    peer = number;
    callState = CallState::Calling;
    incoming = false;
    startedAt = QDateTime::currentDateTimeUtc();
    connectedAt = QDateTime();
    connectedClock.invalidate();
    updateControls();
    operation(QStringLiteral("Ligar"), number);
}

void MainWindow::digitPressed(const QString& digit) {
    if (callState == CallState::Connected)
        operation(QStringLiteral("DTMF"), digit);
    else
        numberEdit->insert(digit);
}

void MainWindow::mutePressed(bool checked) {
    muteButton->setEnabled(false);
    operation(QStringLiteral("Mudo"), checked ? QStringLiteral("1") : QStringLiteral("0"));
}

void MainWindow::holdPressed(bool checked) {
    holdButton->setEnabled(false);
    operation(QStringLiteral("Espera"), checked ? QStringLiteral("1") : QStringLiteral("0"));
}

void MainWindow::transferPressed() {
    bool accepted = false;
    const QString target = QInputDialog::getText(this, QStringLiteral("Transferir chamada"),
                                                 QStringLiteral("Número ou ramal de destino"),
                                                 QLineEdit::Normal, QString(), &accepted);
    const QString number = dialNumber(target);
    if (accepted && !number.isEmpty())
        operation(QStringLiteral("Transferir"), number);
}

void MainWindow::prepareDial(const QString& number) {
    if (isInCall(callState)) {
        connectionStatusLabel->setText(QStringLiteral("Já existe uma chamada em andamento."));
        return;
    }
    const QString normalised = dialNumber(number);
    if (normalised.isEmpty())
        return;
    pages->setCurrentIndex(0);
    numberEdit->setText(normalised);
    numberEdit->setFocus();
    showNormal();
    raise();
}

void MainWindow::changedCall(int state, const QString& text) {
    if (sipUser.isEmpty() || clearing || pendingStops > 0)
        return;
    const CallState previous = callState;
    // A value outside the known states shows no name; it stays as it came.
    callState = static_cast<CallState>(state);

    if (callState == CallState::Incoming && previous != CallState::Incoming) {
        peer = callerLabel(text);
        numberEdit->setText(peer);
        incoming = true;
        connectedAt = QDateTime();
        connectedClock.invalidate();
        startedAt = QDateTime::currentDateTimeUtc();
        if (doNotDisturb) {
            operation(QStringLiteral("Recusar"), QString());
        } else {
            // From the beginning, also when a tone is still sounding.
            startRinging();
            notify(QStringLiteral("Chamada recebida"), QStringLiteral("Você tem uma chamada no Kalto."));
            pages->setCurrentIndex(0);
            showNormal();
            raise();
        }
    }

    if (callState == CallState::Connected) {
        if (!connectedAt.isValid()) {
            connectedAt = QDateTime::currentDateTimeUtc();
            connectedClock.start();
        }
        stopRinging();
    }

    QString line = callStateName(callState);
    if (!peer.isEmpty())
        line += QStringLiteral(" · ") + peer;
    callStatusLabel->setText(line);

    if (callState == CallState::Ended && startedAt.isValid())
        recordCall();
    updateControls();
    restartIfPending();
}

void MainWindow::registrationChanged(bool active, int code) {
    if (sipUser.isEmpty() || clearing || pendingStops > 0)
        return;
    lastRegistrationCode = code;
    registered = active;
    if (accountNotice.isEmpty())
        connectionStatusLabel->setText(active ? QStringLiteral("Telefone conectado · Ramal ") + sipUser
                                              : QStringLiteral("Telefone desconectado · SIP %1").arg(code));
    updateControls();
}

QString MainWindow::phoneStatus() const {
    if (!accountNotice.isEmpty())
        return accountNotice;
    if (registered)
        return QStringLiteral("Telefone conectado · Ramal ") + sipUser;
    if (lastRegistrationCode != 0)
        return QStringLiteral("Telefone desconectado · SIP %1").arg(lastRegistrationCode);
    return QStringLiteral("Conta conectada · telefone desconectado");
}

void MainWindow::operationFailed(const QString& name, const QString& reason) {
    // Operations queued before a stop still under way belonged to the engine being stopped (a
    // start that waited long on the network, say); the window has moved on since.
    if (pendingStops > 0)
        return;
    connectionStatusLabel->setText(failureText(name, reason));
    if (name == QLatin1String("Ligar")) {
        // Undo only this dial: a call that came in before the engine refused it (it refuses
        // because that call exists) has taken over the window's state and must stay answerable.
        if (callState == CallState::Calling && !incoming) {
            callState = CallState::Ended;
            startedAt = QDateTime();
        }
    } else if (name == QLatin1String("Mudo"))
        muteButton->setChecked(!muteButton->isChecked());
    else if (name == QLatin1String("Espera"))
        holdButton->setChecked(!holdButton->isChecked());
    updateControls();
    restartIfPending();
}

// The engine is switched or restarted only on an idle line: under a call its end would never be
// reported, the ring tone could loop on and the call would go unrecorded.
void MainWindow::restartIfPending() {
    if (!restartPending || !isIdle(callState) || sipUser.isEmpty() || clearing)
        return;
    restartPending = false;
    // The latest session decides: several refreshes may have come during the call.
    const QString extension = sessionClient->session.value(QStringLiteral("linuxSipUser")).toString();
    const QString password = sessionClient->session.value(QStringLiteral("linuxSipPassword")).toString();
    if (extension.isEmpty() || password.isEmpty() || !needsRestart(extension, password))
        return;
    useExtension(extension, password);
    updateControls();
}

// ---- Session wiring and lifetime --------------------------------------------------------------

void MainWindow::sessionReady(const QJsonObject& payload) {
    accountNotice.clear();
    const bool hadExtension = !sipUser.isEmpty();
    const QString extension = payload.value(QStringLiteral("linuxSipUser")).toString();
    const QString password = payload.value(QStringLiteral("linuxSipPassword")).toString();
    communications->setSession(payload);
    signInButton->setEnabled(false);

    // Another extension, or the same one with another password (the running engine would be
    // refused at its next registration refresh, and 401 is never retried).
    if (!hadExtension || (needsRestart(extension, password) && !isInCall(callState))) {
        useExtension(extension, password);
    } else {
        restartPending = restartPending || needsRestart(extension, password);
        connectionStatusLabel->setText(registered
                                           ? QStringLiteral("Telefone conectado · Ramal ") + sipUser
                                           : QStringLiteral("Conta conectada · telefone desconectado"));
    }
    updateControls();
    if (!hadExtension)
        showWindow();
}

bool MainWindow::needsRestart(const QString& extension, const QString& password) const {
    return extension != sipUser || (!password.isEmpty() && passwordDigest(password) != enginePasswordDigest);
}

// Puts this extension in use and (re)starts its engine; its recent calls are loaded when it is
// another extension.
void MainWindow::useExtension(const QString& extension, const QString& password) {
    const bool another = extension != sipUser;
    if (another)
        savePendingHistory();
    sipUser = extension;
    registered = false;
    lastRegistrationCode = 0;
    accountLabel->setText(QStringLiteral("Ramal ") + extension);
    if (another)
        loadHistory();
    startEngine(extension, password);
    connectionStatusLabel->setText(QStringLiteral("Conectando telefone…"));
}

// The functor holds its own copies: it runs later, on the SIP thread.
void MainWindow::startEngine(const QString& extension, const QString& password) {
    const QString transport = transportBox->currentText();
    enginePasswordDigest = passwordDigest(password);
    restartPending = false;
    reconnectClock.start();
    if (sentStart)
        sentStart(extension, password, transport);
    QMetaObject::invokeMethod(
        worker,
        [engineWorker = worker, extension, password, transport] {
            engineWorker->start(extension, password, transport);
        },
        Qt::QueuedConnection);
}

void MainWindow::watchdogTick() {
    // 401 and 403 (the code with its bit of value 2 cleared) mean refused credentials: no retry.
    if (sipUser.isEmpty() || !reconnectClock.isValid() || (lastRegistrationCode & ~2) == 401 || registered ||
        !isIdle(callState) || elapsedOf(reconnectClock) <= kRestartSpacingMs)
        return;
    const QString extension = sessionClient->session.value(QStringLiteral("linuxSipUser")).toString();
    const QString password = sessionClient->session.value(QStringLiteral("linuxSipPassword")).toString();
    if (extension != sipUser || password.isEmpty())
        return;
    startEngine(extension, password);
}

void MainWindow::clearSession() {
    finishStartup();
    accountNotice.clear();
    clearing = true;
    stopEngine();
    savePendingHistory();
    sipUser.clear();
    peer.clear();
    numberEdit->clear();
    historyPath.clear();
    history = QJsonArray();
    recentsList->clear();
    communications->clear();
    registered = false;
    lastRegistrationCode = 0;
    callState = CallState::Idle;
    startedAt = QDateTime();
    connectedAt = QDateTime();
    connectedClock.invalidate();
    enginePasswordDigest.clear();
    restartPending = false;
    signInButton->setEnabled(true);
    accountLabel->setText(QStringLiteral("Entre na sua conta"));
    connectionStatusLabel->setText(QStringLiteral("Sessão encerrada."));
    callStatusLabel->setText(QStringLiteral("Nenhuma chamada em andamento"));
    clearing = false;
    updateControls();
}

void MainWindow::reconnectPressed() {
    finishStartup();
    if (isInCall(callState)) {
        connectionStatusLabel->setText(QStringLiteral("Encerre a chamada antes de reconectar."));
        return;
    }
    // The phone starts again at once with the session in hand, on the transport chosen now, and the
    // window keeps listening to it. Nothing waits for the refresh asked for below: it may be refused
    // at once (no refresh token) or bring no extension, and the phone must not be left stopped, or
    // registered and unheard, meanwhile. Fresh credentials that differ restart it once more.
    const QString extension = sessionClient->session.value(QStringLiteral("linuxSipUser")).toString();
    const QString password = sessionClient->session.value(QStringLiteral("linuxSipPassword")).toString();
    // The account is asked again: what it answered last time no longer holds.
    accountNotice.clear();
    if (!sipUser.isEmpty() && !extension.isEmpty() && !password.isEmpty()) {
        useExtension(extension, password);
        updateControls();
    }
    sessionClient->refresh();
}

void MainWindow::signOutPressed() {
    if (isInCall(callState) &&
        QMessageBox::question(this, QStringLiteral("Sair da conta"),
                              QStringLiteral("Sair encerrará a chamada atual. Continuar?"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton) != QMessageBox::Yes)
        return;
    finishStartup();
    sessionClient->logout();
}

void MainWindow::quit() {
    if (isInCall(callState) &&
        QMessageBox::question(this, QStringLiteral("Encerrar Kalto"),
                              QStringLiteral("Encerrar o App desligará a chamada. Continuar?"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton) != QMessageBox::Yes)
        return;
    quitNow();
}

void MainWindow::quitNow() {
    quitting = true;
    holdLoopUntilSipEnds();
    close();
}

// The engine hangs up and unregisters while the event loop still turns; the loop ends once the
// SIP thread has ended, or after the bound when it is stuck in the stack. The ring ends here too:
// the call's reports are dropped from now on, and nothing else would silence it.
void MainWindow::holdLoopUntilSipEnds() {
    if (ringer != nullptr)
        ringer->shutDown();
    shutDownSip();
    if (sipThread->isFinished()) {
        endQuit();
    } else if (!quitLock) {
        quitLock = std::make_unique<QEventLoopLocker>();
        shutdownTimer->start(int(qMax<qint64>(0, sipShutdownDeadline.remainingTime())));
    }
}

void MainWindow::endQuit() {
    shutdownTimer->stop();
    quitLock.reset();
    QCoreApplication::quit();
}

// Queued behind whatever the SIP thread is doing (a start may wait long on a name lookup): the
// window never waits for it. The worker's stopped, which comes after every report of the stopped
// engine, ends the time in which reports are dropped.
void MainWindow::stopEngine() {
    ++pendingStops;
    QMetaObject::invokeMethod(
        worker, [engineWorker = worker] { engineWorker->stopAndConfirm(); }, Qt::QueuedConnection);
}

// Stops the engine and ends the SIP thread, once; from then on quitting and the destructor wait
// for it until one deadline.
void MainWindow::shutDownSip() {
    if (sipShutdownQueued)
        return;
    // The thread to end must have started.
    finishStartup();
    sipShutdownQueued = true;
    sipShutdownDeadline = QDeadlineTimer(kShutdownWaitMs);
    // Until then the engine's stops keep to their own short bounds; after it, nobody waits for them.
    worker->awaitStopsUntil(sipShutdownDeadline);
    ++pendingStops;
    QMetaObject::invokeMethod(
        worker,
        [engineWorker = worker] {
            engineWorker->stopAndConfirm();
            QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (quitting) {
        event->accept();
    } else if (tray != nullptr && tray->isVisible()) {
        hide();
        event->ignore();
    } else if (isInCall(callState)) {
        event->ignore();
        quit();
    } else {
        // The program ends with its last window: the same orderly quit as from the tray menu.
        quitting = true;
        holdLoopUntilSipEnds();
        event->accept();
    }
}

// ---- Recent calls -----------------------------------------------------------------------------

void MainWindow::loadHistory() {
    recentsList->clear();
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/recents");
    QDir().mkpath(folder);
    historyPath =
        folder + QLatin1Char('/') +
        QString::fromLatin1(QCryptographicHash::hash(sipUser.toUtf8(), QCryptographicHash::Sha256).toHex()) +
        QStringLiteral(".json");

    history = QJsonArray();
    QFile file(historyPath);
    if (file.exists()) {
        QJsonParseError parseError{};
        QJsonDocument document;
        const bool opened = file.open(QIODevice::ReadOnly);
        if (opened) {
            document = QJsonDocument::fromJson(file.readAll(), &parseError);
            file.close();
        }
        if (opened && parseError.error == QJsonParseError::NoError && document.isArray()) {
            history = document.array();
        } else {
            // The next save would replace the file whole: keep what it holds for a person to look
            // at, and start a new list.
            const QString aside =
                historyPath + QStringLiteral(".corrupt-") +
                QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmsszzz"));
            if (QFile::rename(historyPath, aside)) {
                qWarning("Kalto recents: unreadable history kept as %s", qUtf8Printable(aside));
            } else {
                qWarning("Kalto recents: unreadable history %s could not be moved aside; not saving",
                         qUtf8Printable(historyPath));
                historyPath.clear();
            }
        }
    }
    showHistory();
}

void MainWindow::showHistory() {
    static const QRegularExpression sipAddress(QStringLiteral("sip:([^@;>]+)"));
    recentsList->clear();
    for (const QJsonValue& element : std::as_const(history)) {
        const QJsonObject entry = element.toObject();
        const QString entryPeer = entry.value(QStringLiteral("peer")).toString();
        const QDateTime time =
            QDateTime::fromString(entry.value(QStringLiteral("time")).toString(), Qt::ISODate);
        const QString date =
            time.isValid() ? time.toLocalTime().toString(QStringLiteral("dd/MM HH:mm")) : QString();
        const bool wasIncoming = entry.value(QStringLiteral("incoming")).toBool();
        const QString label = !wasIncoming ? QStringLiteral("Efetuada")
                              : entry.value(QStringLiteral("connected")).toBool()
                                  ? QStringLiteral("Recebida")
                                  : QStringLiteral("Não atendida");
        const int seconds = entry.value(QStringLiteral("seconds")).toInt();
        // One multi-argument fill: a peer holding "%1" must not capture the next field.
        auto* item = new QListWidgetItem(
            QStringLiteral("%1   %2\n%3 · %4 s").arg(entryPeer, date, label, QString::number(seconds)));
        const QRegularExpressionMatch match = sipAddress.match(entryPeer);
        item->setData(Qt::UserRole, match.hasMatch() ? match.captured(1) : entryPeer);
        recentsList->addItem(item);
    }
}

bool MainWindow::saveHistory() {
    if (historyPath.isEmpty())
        return false;
    // Whole or not at all: on a full disk the previous file must stay, not an empty one.
    return saveWhole(historyPath, QJsonDocument(history).toJson(QJsonDocument::Compact));
}

void MainWindow::recordCall() {
    QJsonObject entry;
    entry.insert(QStringLiteral("peer"), peer);
    entry.insert(QStringLiteral("time"), startedAt.toString(Qt::ISODate));
    entry.insert(QStringLiteral("incoming"), incoming);
    entry.insert(QStringLiteral("connected"), connectedAt.isValid());
    entry.insert(QStringLiteral("seconds"), connectedAt.isValid() && connectedClock.isValid()
                                                ? connectedClock.elapsed() / 1000
                                                : qint64(0));
    history.prepend(entry);
    while (history.size() > kHistoryLimit)
        history.removeLast();
    startedAt = QDateTime();

    if (saveHistory()) {
        // The calls left over are on disk now: the failure's report no longer holds. Any newer
        // report has replaced it and stays.
        if (std::exchange(historyUnsaved, false) && connectionStatusLabel->text() == kHistoryNotSaved)
            connectionStatusLabel->setText(phoneStatus());
        loadHistory();
    } else {
        // The entry stays in memory and is written with the next successful save.
        historyUnsaved = true;
        connectionStatusLabel->setText(kHistoryNotSaved);
        showHistory();
    }
}

// Before the list leaves memory (another extension, the end of the session or of the program):
// calls whose save failed get one more try, now that the disk may have room again.
void MainWindow::savePendingHistory() {
    if (!historyUnsaved)
        return;
    historyUnsaved = false;
    if (!saveHistory())
        qWarning("Kalto recents: %lld calls could not be saved to %s", static_cast<long long>(history.size()),
                 qUtf8Printable(historyPath));
}

// ---- Notifications and tray -------------------------------------------------------------------

void MainWindow::notify(const QString& title, const QString& message) {
    sendNotification(title, message, 0, QString(), {});
}

void MainWindow::sendNotification(const QString& title, const QString& message, quint32 replacesId,
                                  const QString& service, std::function<void(const NotifyAnswer&)> answered) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        trayBalloon(title, message);
        if (answered)
            answered({0, QString(), true});
        return;
    }
    const bool toWellKnownName = service.isEmpty();
    // A plain asynchronous call: a proxy object would introspect the service synchronously first.
    QDBusMessage call = QDBusMessage::createMethodCall(toWellKnownName ? kNotificationService : service,
                                                       QStringLiteral("/org/freedesktop/Notifications"),
                                                       kNotificationService, QStringLiteral("Notify"));
    call << QStringLiteral("Kalto") << replacesId << QString::fromUtf8(kalto::build::kApplicationId) << title
         << message.toHtmlEscaped() << QStringList() << QVariantMap() << qint32(kNotificationTimeoutMs);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, title, message, toWellKnownName,
             answered = std::move(answered)](QDBusPendingCallWatcher* done) {
                const QDBusPendingReply<quint32> reply = *done;
                const QDBusError::ErrorType error = done->error().type();
                done->deleteLater();
                // Only a missing service is replaced by the balloon; the service's errors are not read.
                const bool gone = error == QDBusError::ServiceUnknown || error == QDBusError::Disconnected ||
                                  error == QDBusError::NoServer;
                if (gone && toWellKnownName)
                    trayBalloon(title, message);
                if (answered && reply.isValid())
                    answered({reply.value(), reply.reply().service(), false});
                else if (answered)
                    answered({0, QString(), gone});
            });
}

void MainWindow::notifyChat(const QString& title, const QString& message) {
    watchNotificationService();
    chatNotice.title = title;
    chatNotice.message = message;
    if (chatNotice.sending > 0) {
        ++chatNotice.waiting;
        return;
    }
    const bool up = chatNotice.sent.isValid() && !chatNotice.sent.hasExpired(kNotificationTimeoutMs);
    if (nextChatNotice({up, chatNotice.closed, chatNotice.serviceGone, chatNotice.seen}) ==
        ChatNoticeStep::StartAnew)
        startChatNoticeAnew();
    ++chatNotice.count;
    chatNotice.waiting = 1;
    sendChatNotice();
}

void MainWindow::startChatNoticeAnew() {
    chatNotice.id = 0;
    chatNotice.service.clear();
    chatNotice.count = 0;
    chatNotice.closed = false;
    chatNotice.serviceGone = false;
    chatNotice.seen = false;
}

// Sends the messages waiting, replacing the notification up when there is one.
void MainWindow::sendChatNotice() {
    chatNotice.sending = chatNotice.waiting;
    chatNotice.waiting = 0;
    chatNotice.sent.start();
    const QString title =
        chatNotice.count == 1 ? chatNotice.title : QStringLiteral("%1 novas mensagens").arg(chatNotice.count);
    sendNotification(title, chatNotice.message, chatNotice.id,
                     chatNotice.id != 0 ? chatNotice.service : QString(),
                     [this](const NotifyAnswer& answer) { chatNoticeAnswered(answer); });
}

void MainWindow::chatNoticeAnswered(const NotifyAnswer& answer) {
    const int carried = std::exchange(chatNotice.sending, 0);
    if (chatNotice.id != 0 && answer.gone) {
        // The service that showed the notification is gone: what this call carried was never shown.
        chatNotice.serviceGone = true;
        chatNotice.waiting += carried;
    } else {
        chatNotice.id = answer.id;
        chatNotice.service = answer.service;
    }
    if (chatNotice.waiting == 0)
        return;
    // What became of the notification while the call was on its way decides for the messages that
    // waited.
    if (nextChatNotice({true, chatNotice.closed, chatNotice.serviceGone, chatNotice.seen}) ==
        ChatNoticeStep::StartAnew) {
        startChatNoticeAnew();
        chatNotice.count = chatNotice.waiting;
    } else {
        chatNotice.count += chatNotice.waiting;
    }
    sendChatNotice();
}

// Watched from the first chat notification on: nothing at start-up waits for the bus.
void MainWindow::watchNotificationService() {
    if (notificationServiceWatched)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    notificationServiceWatched = true;
    auto* owner =
        new QDBusServiceWatcher(kNotificationService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(owner, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString& oldOwner, const QString&) {
                if (!chatNotice.service.isEmpty() && oldOwner == chatNotice.service)
                    chatNotice.serviceGone = true;
            });
    // Any sender: the slot itself checks that the signal comes from the service that gave the id.
    bus.connect(QString(), QStringLiteral("/org/freedesktop/Notifications"), kNotificationService,
                QStringLiteral("NotificationClosed"), this,
                SLOT(chatNotificationClosed(uint, uint, QDBusMessage)));
}

void MainWindow::chatNotificationClosed(uint id, uint /*reason*/, const QDBusMessage& message) {
    // Another program may send the signal too. While a replacement is on its way the service took
    // it after the close: its answer names the notification that is up now.
    if (id == 0 || id != chatNotice.id || message.service() != chatNotice.service || chatNotice.sending > 0)
        return;
    chatNotice.closed = true;
}

// The conversations screen counts as read once it is shown in the active window, as it decides
// itself whether a message needs a notification.
void MainWindow::conversationsLooked() {
    if (communications != nullptr && communications->isVisible() && isActiveWindow())
        chatNotice.seen = true;
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange)
        conversationsLooked();
}

void MainWindow::showWindow() {
    showNormal();
    raise();
    activateWindow();
}

} // namespace kalto::linux_app
