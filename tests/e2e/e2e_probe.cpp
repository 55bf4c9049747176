// A Qt generic plugin that the end-to-end test loads into the unchanged kalto binary
// (QT_PLUGIN_PATH + QT_QPA_GENERIC_PLUGINS=kaltoe2e). It plays the user's hands and eyes.
// Started as kaltoe2e:first-key (the start-up benchmark), it also types "5" into the window at its
// first expose, as a user would, and reports when the window answers it.
//
// Reports in the report file the test names in KALTO_PROBE_REPORTS (stderr without one), one
// "kalto-e2e: " line each, whenever what it describes changes (line breaks inside texts are
// written as "\n"):
//   shown <microseconds>                   once, at the main window's first expose (wall clock)
//   answered <microseconds>                once, with first-key: when a widget of the main window
//                                          received the key sent at the first expose (wall clock)
//   status <text>                          the status line above the pages
//   call <text>                            the call line of the phone card
//   account <text>                         the sidebar's account label
//   number <text>                          the dialer's number field
//   page <index>                           the page stack's current page
//   buttons <caption>=<state> ...          the call buttons and the sign-in button: "on",
//                                          "off" (disabled) or "hidden"
//   recents <n> <row>|<row>...             the recent-calls list
//   conversations <n> <row>|<row>...       the conversations screen's list
//   chatheader <text>                      the conversations screen's header line
//   chatstatus <text>                      the conversations screen's status line (under the history)
//   history <text>                         the open conversation's history as plain text
//   chatbuttons <caption>=<state> ...      the conversations screen's action buttons, as "buttons"
//   attachbuttons <caption>=<state> ...    its attachment row: the record button under whatever
//                                          caption it shows, "Descartar" and "Ouvir", as "buttons"
//   held <milliseconds>                    the answer to "held": the longest time the program's
//                                          event loop went without turning since the last "held"
//   closed <microseconds>                  the main window was destroyed (wall clock)
//   messagebox title=<title> text=<text>   a message box appeared (answer it with "box")
//   delivered <microseconds>               a queued call (the SIP worker's signals) reached the
//                                          main window, after its first expose (wall clock)
//   painted <microseconds> <text>          the call line is painted with a new text (wall clock)
//   ringing <microseconds> <0|1>           the window's ring tone started or stopped (wall clock)
//   done <command> / fail <command>: why   the answer to each command
//
// Commands on stdin, one per line:
//   click <caption|accessible name|object name>   clicks the first visible button that matches;
//                                                a caption ending in "*" matches by its start
//   held                                         reports "held" (see above) and starts counting again
//   grab <path>                                  saves a picture of the main window as PNG
//   box yes|no                                   answers the visible message box
//   select <text>                                selects the conversations row whose text starts so
//   type <text>                                  types the text into the message composer
//   file <path>                                  answers the visible file dialog with that file
//   link <text>                                  follows the history's link whose text starts so
//   quit                                         ends the event loop

#include "FirstKey.h"
#include "ProbeSupport.h"
#include "visible_text.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFileDialog>
#include <QGenericPlugin>
#include <QHash>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QObject>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

using kalto::test::probe::mainWindow;
using kalto::test::probe::visibleMessageBox;

void report(const QString& line) {
    kalto::test::probe::report("kalto-e2e", line);
}

using kalto::test::visible;

using kalto::test::wallMicros;

class E2eProbe : public QObject {
    Q_OBJECT

public:
    explicit E2eProbe(bool sendFirstKey) {
        if (sendFirstKey)
            firstKey = new kalto::test::FirstKey(
                [](qint64 micros) { report(QStringLiteral("answered %1").arg(micros)); }, this);
        qApp->installEventFilter(this);
        poll.setInterval(20);
        QObject::connect(&poll, &QTimer::timeout, this, [this] {
            longestTurn = std::max(longestTurn, sinceTick.restart());
            look();
        });
        sinceTick.start();
        poll.start();
    }

private slots:
    void ringerChanged() {
        report(QStringLiteral("ringing %1 %2").arg(wallMicros()).arg(ringer->property("playing").toBool() ? 1 : 0));
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // The first expose of the main window is the moment a user first sees it.
        if (!shown && event->type() == QEvent::Expose && watched->isWindowType()) {
            auto* window = static_cast<QWindow*>(watched);
            QMainWindow* main = mainWindow();
            if (main != nullptr && main->windowHandle() == window && window->isExposed()) {
                shown = true;
                report(QStringLiteral("shown %1").arg(wallMicros()));
                if (firstKey != nullptr)
                    firstKey->send(window);
            }
        } else if (shown && event->type() == QEvent::MetaCall && watched == mainWindow()) {
            report(QStringLiteral("delivered %1").arg(wallMicros()));
        } else if (event->type() == QEvent::Paint && watched->objectName() == QLatin1String("muted")) {
            // The call line is the muted label on the number field's card.
            auto* label = qobject_cast<QLabel*>(watched);
            if (label != nullptr && label->text() != paintedCallLine &&
                label->parentWidget()->findChild<QLineEdit*>(QStringLiteral("number"),
                                                             Qt::FindDirectChildrenOnly) != nullptr) {
                paintedCallLine = label->text();
                report(QStringLiteral("painted %1 %2").arg(wallMicros()).arg(paintedCallLine));
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void changed(const char* key, const QString& value) {
        const QString name = QString::fromLatin1(key);
        const auto previous = last.constFind(name);
        if (previous == last.constEnd() || *previous != value) {
            last.insert(name, value);
            report(name + QLatin1Char(' ') + value);
        }
    }

    // The call buttons are the phone card's; the conversations screen has a "Ligar" of its own.
    static QString buttonState(QMainWindow* window, const QString& caption) {
        QWidget* scope = window;
        if (auto* number = window->findChild<QLineEdit*>(QStringLiteral("number"));
            number != nullptr && caption != QLatin1String("Entrar na Kalto"))
            scope = number->parentWidget();
        for (auto* button : scope->findChildren<QAbstractButton*>()) {
            if (button->text() == caption) {
                if (!button->isVisibleTo(window))
                    return QStringLiteral("hidden");
                return button->isEnabled() ? QStringLiteral("on") : QStringLiteral("off");
            }
        }
        return QStringLiteral("missing");
    }

    void look() {
        if (QMessageBox* box = visibleMessageBox()) {
            if (box != reportedBox) {
                reportedBox = box;
                report(QStringLiteral("messagebox title=%1 text=%2").arg(box->windowTitle(), box->text()));
            }
        }
        QMainWindow* window = mainWindow();
        if (window == nullptr)
            return;
        if (closing.isNull()) {
            closing = window;
            QObject::connect(window, &QObject::destroyed, this,
                             [] { report(QStringLiteral("closed %1").arg(wallMicros())); });
        }
        if (ringer == nullptr) {
            // Made after the window's first frame. Found by its name and read through its
            // meta-object: linking the program's services here would load them into every start
            // this probe watches, the benchmark's too.
            if (QObject* child = window->findChild<QObject*>(QStringLiteral("ringTone"))) {
                ringer = child;
                QObject::connect(child, SIGNAL(playingChanged()), this, SLOT(ringerChanged()));
            }
        }
        if (auto* status = window->findChild<QLabel*>(QStringLiteral("connectionStatus")))
            changed("status", status->text());
        if (auto* account = window->findChild<QLabel*>(QStringLiteral("account")))
            changed("account", account->text());
        if (auto* number = window->findChild<QLineEdit*>(QStringLiteral("number"))) {
            changed("number", number->text());
            // The call line is the muted label on the number field's card.
            if (QWidget* card = number->parentWidget()) {
                for (auto* label :
                     card->findChildren<QLabel*>(QStringLiteral("muted"), Qt::FindDirectChildrenOnly)) {
                    changed("call", label->text());
                    break;
                }
            }
        }
        if (auto* pages = window->findChild<QStackedWidget*>())
            changed("page", QString::number(pages->currentIndex()));
        QString buttons;
        for (const char* caption : {"Entrar na Kalto", "Ligar", "Atender", "Recusar", "Desligar"}) {
            const QString text = QString::fromUtf8(caption);
            buttons += text + QLatin1Char('=') + buttonState(window, text) + QLatin1Char(' ');
        }
        changed("buttons", buttons.trimmed());
        for (auto* list : window->findChildren<QListWidget*>()) {
            const char* key = list->accessibleName() == QLatin1String("Chamadas recentes") ? "recents"
                              : list->accessibleName() == QLatin1String("Conversas e contatos")
                                  ? "conversations"
                                  : nullptr;
            if (key == nullptr)
                continue;
            QStringList rows;
            for (int i = 0; i < list->count(); ++i)
                rows.append(visible(list->item(i)->text()));
            changed(key, QString::number(rows.size()) + QLatin1Char(' ') + rows.join(QLatin1Char('|')));
            // The header line is the conversations screen's first label.
            if (std::strcmp(key, "conversations") == 0) {
                QWidget* screen = list;
                while (screen != nullptr && std::strcmp(screen->metaObject()->className(),
                                                        "kalto::linux_app::CommunicationsView") != 0)
                    screen = screen->parentWidget();
                if (auto* header =
                        screen ? screen->findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly) : nullptr)
                    changed("chatheader", header->text());
                lookAtHistory(screen);
                lookAtChatButtons(screen);
            }
        }
    }

    void lookAtChatButtons(QWidget* screen) {
        if (screen == nullptr)
            return;
        QString states;
        for (const char* caption :
             {"Assumir próximo", "Assumir", "Finalizado", "Finalizar", "Anexar", "Enviar"}) {
            const QString text = QString::fromUtf8(caption);
            QString state = QStringLiteral("missing");
            for (auto* button : screen->findChildren<QAbstractButton*>()) {
                if (button->text() != text)
                    continue;
                state = !button->isVisibleTo(screen) ? QStringLiteral("hidden")
                        : button->isEnabled()        ? QStringLiteral("on")
                                                     : QStringLiteral("off");
                break;
            }
            states += text + QLatin1Char('=') + state + QLatin1Char(' ');
        }
        changed("chatbuttons", states.trimmed());

        QString attachment;
        for (auto* button : screen->findChildren<QAbstractButton*>()) {
            const QString text = button->text();
            if (text == QStringLiteral("Gravar áudio") || text.startsWith(QLatin1String("Parar")))
                attachment.prepend(text + QLatin1Char('=') + buttonState(screen, button) + QLatin1Char(' '));
            else if (text == QLatin1String("Descartar") || text == QLatin1String("Ouvir"))
                attachment += text + QLatin1Char('=') + buttonState(screen, button) + QLatin1Char(' ');
        }
        changed("attachbuttons", attachment.trimmed());
    }

    static QString buttonState(QWidget* scope, QAbstractButton* button) {
        return !button->isVisibleTo(scope) ? QStringLiteral("hidden")
               : button->isEnabled()       ? QStringLiteral("on")
                                           : QStringLiteral("off");
    }

    // The history and, right under it in the conversation column, the status line.
    void lookAtHistory(QWidget* screen) {
        auto* history = screen ? screen->findChild<QTextBrowser*>() : nullptr;
        if (history == nullptr)
            return;
        changed("history", visible(history->toPlainText()));
        QLayout* column = history->parentWidget()->layout();
        const int at = column ? column->indexOf(history) : -1;
        if (QLayoutItem* next = at >= 0 ? column->itemAt(at + 1) : nullptr)
            if (auto* status = qobject_cast<QLabel*>(next->widget()))
                changed("chatstatus", status->text());
    }

    static QListWidget* conversationList() {
        QMainWindow* window = mainWindow();
        for (auto* list : window ? window->findChildren<QListWidget*>() : QList<QListWidget*>())
            if (list->accessibleName() == QLatin1String("Conversas e contatos"))
                return list;
        return nullptr;
    }

    static QAbstractButton* findButton(const QString& spec) {
        QMainWindow* window = mainWindow();
        if (window == nullptr)
            return nullptr;
        for (auto* button : window->findChildren<QAbstractButton*>()) {
            if (!button->isVisibleTo(window))
                continue;
            if (button->text() == spec || button->accessibleName() == spec || button->objectName() == spec)
                return button;
            if (spec.endsWith(QLatin1Char('*')) && button->text().startsWith(spec.chopped(1)))
                return button;
        }
        return nullptr;
    }

    void command(const QString& line) {
        const QString verb = line.section(QLatin1Char(' '), 0, 0);
        const QString argument = line.section(QLatin1Char(' '), 1);
        if (verb == QLatin1String("click")) {
            QAbstractButton* button = findButton(argument);
            if (button == nullptr)
                return report(QStringLiteral("fail %1: no visible button").arg(line));
            if (!button->isEnabled())
                return report(QStringLiteral("fail %1: disabled").arg(line));
            // Later, so that a modal dialog the click opens does not hold up the answer.
            QTimer::singleShot(0, button, [button] { button->click(); });
            return report(QStringLiteral("done ") + line);
        }
        if (verb == QLatin1String("grab")) {
            look();
            QMainWindow* window = mainWindow();
            if (window == nullptr)
                return report(QStringLiteral("fail %1: no window").arg(line));
            if (!window->grab().save(argument, "PNG"))
                return report(QStringLiteral("fail %1: not saved").arg(line));
            return report(QStringLiteral("done ") + line);
        }
        if (verb == QLatin1String("box")) {
            QMessageBox* box = visibleMessageBox();
            if (box == nullptr)
                return report(QStringLiteral("fail %1: no message box").arg(line));
            const QMessageBox::StandardButton answer =
                argument == QLatin1String("yes") ? QMessageBox::Yes : QMessageBox::No;
            QTimer::singleShot(0, box, [box, answer] { box->done(answer); });
            return report(QStringLiteral("done ") + line);
        }
        if (verb == QLatin1String("select")) {
            QListWidget* list = conversationList();
            for (int i = 0; list != nullptr && i < list->count(); ++i) {
                if (visible(list->item(i)->text()).startsWith(argument) &&
                    list->item(i)->flags() & Qt::ItemIsSelectable) {
                    list->setCurrentRow(i);
                    return report(QStringLiteral("done ") + line);
                }
            }
            return report(QStringLiteral("fail %1: no such row").arg(line));
        }
        if (verb == QLatin1String("type")) {
            QMainWindow* window = mainWindow();
            for (auto* editor : window ? window->findChildren<QPlainTextEdit*>() : QList<QPlainTextEdit*>()) {
                if (editor->accessibleName() != QLatin1String("Mensagem"))
                    continue;
                if (!editor->isEnabled())
                    return report(QStringLiteral("fail %1: disabled").arg(line));
                editor->setFocus();
                editor->insertPlainText(argument);
                return report(QStringLiteral("done ") + line);
            }
            return report(QStringLiteral("fail %1: no composer").arg(line));
        }
        if (verb == QLatin1String("file")) {
            for (QWidget* top : QApplication::topLevelWidgets()) {
                auto* dialog = qobject_cast<QFileDialog*>(top);
                if (dialog == nullptr || !dialog->isVisible())
                    continue;
                dialog->selectFile(argument);
                // selectFile leaves the name field alone while it has the focus; typed, as a user would.
                if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                    name->setText(argument);
                QTimer::singleShot(0, dialog, [dialog] { QMetaObject::invokeMethod(dialog, "accept"); });
                return report(QStringLiteral("done ") + line);
            }
            return report(QStringLiteral("fail %1: no file dialog").arg(line));
        }
        if (verb == QLatin1String("link")) {
            QMainWindow* window = mainWindow();
            for (auto* history : window ? window->findChildren<QTextBrowser*>() : QList<QTextBrowser*>()) {
                for (QTextBlock block = history->document()->begin(); block.isValid(); block = block.next()) {
                    for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
                        const QTextCharFormat format = fragment.fragment().charFormat();
                        if (!format.isAnchor() || !visible(fragment.fragment().text()).startsWith(argument))
                            continue;
                        const QUrl url(format.anchorHref());
                        // Later, so that the save dialog the link opens does not hold up the answer.
                        QTimer::singleShot(0, history, [history, url] { emit history->anchorClicked(url); });
                        return report(QStringLiteral("done ") + line);
                    }
                }
            }
            return report(QStringLiteral("fail %1: no such link").arg(line));
        }
        if (verb == QLatin1String("held")) {
            // Until now too: a command read after a long turn comes before the next tick.
            longestTurn = std::max(longestTurn, sinceTick.elapsed());
            report(QStringLiteral("held %1").arg(longestTurn));
            longestTurn = 0;
            return report(QStringLiteral("done ") + line);
        }
        if (verb == QLatin1String("quit")) {
            report(QStringLiteral("done ") + line);
            QTimer::singleShot(0, qApp, [] { QApplication::quit(); });
            return;
        }
        report(QStringLiteral("fail %1: unknown command").arg(line));
    }

    QTimer poll;
    kalto::test::probe::CommandReader commands{[this](const QString& line) { command(line); }};
    QHash<QString, QString> last;
    QPointer<QMessageBox> reportedBox;
    bool shown = false;
    QString paintedCallLine;
    QPointer<QObject> ringer;
    QPointer<QMainWindow> closing;
    QElapsedTimer sinceTick;
    qint64 longestTurn = 0;
    kalto::test::FirstKey* firstKey = nullptr;
};

} // namespace

class KaltoE2eProbePlugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "e2e_probe.json")

public:
    QObject* create(const QString& key, const QString& specification) override {
        if (key.compare(QLatin1String("kaltoe2e"), Qt::CaseInsensitive) != 0)
            return nullptr;
        return new E2eProbe(specification == QLatin1String("first-key"));
    }
};

#include "e2e_probe.moc"
