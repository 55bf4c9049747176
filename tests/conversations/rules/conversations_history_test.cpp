/*
 * Tests how a conversation's history is turned into HTML and back. plain escapes one server text
 * and wraps it in a first-strong isolate, and historyDocument puts one paragraph per message
 * inside a fixed html/body frame, numbering attachment links across the whole document. shownText
 * maps a rendered text back to what is copied or read aloud, with a source index for each
 * character. Most comparisons go through visible, which the expected strings show without the
 * isolate marks; serverTextsAreIsolated and the shownText rows spell the marks out.
 */
#include "HistoryHtml.h"
#include "visible_text.h"

#include <QTest>

#include <string>
#include <vector>

using namespace kalto::linux_app::conversation_rules;

namespace {

// Every document must start and end with exactly these strings; body() strips them and flags a
// document that lacks them.
const QString kStart = QStringLiteral("<html><body style='font-family:sans-serif;color:#202734'>");
const QString kEnd = QStringLiteral("</body></html>");

// The default datetime is the one the head() helper in messageParagraph_data expects.
Message message(int sender, const std::string& name, const std::string& content,
                const std::string& datetime = "2026-12-14T10:00:00Z") {
    Message m;
    m.senderId = sender;
    m.senderName = name;
    m.content = content;
    m.datetime = datetime;
    return m;
}

Message::Attachment attachment(int id, const std::string& name) {
    Message::Attachment a;
    a.id = id;
    a.name = name;
    return a;
}

using kalto::test::visible;

// The document's one paragraph, without the document's start and end.
QString body(const HistoryDocument& document) {
    // Returns a marker string instead of failing, so a missing frame shows up as a plain mismatch
    // in the comparison.
    if (!document.html.startsWith(kStart) || !document.html.endsWith(kEnd))
        return QStringLiteral("<not a whole document>");
    return visible(document.html.mid(kStart.size(), document.html.size() - kStart.size() - kEnd.size()));
}

} // namespace

Q_DECLARE_METATYPE(Message)

class HistoryHtmlTest : public QObject {
    Q_OBJECT

private slots:
    // Markup characters, tags and existing entities are escaped rather than interpreted, each line
    // feed becomes <br>, and the bytes are decoded as UTF-8.
    void plainText_data() {
        QTest::addColumn<QByteArray>("utf8");
        QTest::addColumn<QString>("html");

        QTest::newRow("markup characters")
            << QByteArray("a < b & c > \"d\"") << "a &lt; b &amp; c &gt; &quot;d&quot;";
        QTest::newRow("line feeds become breaks") << QByteArray("um\ndois\n") << "um<br>dois<br>";
        QTest::newRow("tags stay text")
            << QByteArray("<img src=x onerror=alert(1)>") << "&lt;img src=x onerror=alert(1)&gt;";
        QTest::newRow("entity stays text") << QByteArray("&amp;") << "&amp;amp;";
        QTest::newRow("UTF-8 decoded") << QByteArray("ol\xc3\xa1") << QString::fromUtf8("ol\xc3\xa1");
        QTest::newRow("empty") << QByteArray() << "";
    }

    void plainText() {
        QFETCH(QByteArray, utf8);
        QFETCH(QString, html);
        QCOMPARE(visible(plain(utf8.toStdString())), html);
    }

    // Every server text keeps its direction inside a span of its own: an override in a sender's
    // name or a message cannot turn an attachment's name around.
    void serverTextsAreIsolated() {
        // Builds first-strong isolate, pop directional isolate and right-to-left override from
        // their code points.
        const QString fsi(QChar(0x2068)), pdi(QChar(0x2069)), rlo(QChar(0x202E));
        QCOMPARE(plain("a < b\nc"), QString(fsi + "a &lt; b<br>c" + pdi));
        // A PDI at the start of the input is removed while the override stays, so the text cannot
        // close its isolate early.
        QCOMPARE(plain("\u2069\u202Ex"), QString(fsi + rlo + "x" + pdi));
        // Name, time, text and attachment name each sit in their own isolate, and the overrides in
        // the name and the text stay inside theirs.
        Message file = message(8, "Ana\u202E", "veja\u202E");
        file.datetime = "hoje";
        file.attachments = {attachment(91, "gnp.exe")};
        QCOMPARE(historyDocument({file}, QStringLiteral("7")).html,
                 kStart + "<p style='background:#f3f5f7;padding:12px'><b>" + fsi + "Ana" + rlo + pdi +
                     "</b> <small style='color:#6b7280'>" + fsi + "hoje" + pdi + "</small><br>" + fsi +
                     "veja" + rlo + pdi + "<br><a href='kalto-attachment:0'>📎 " + fsi + "gnp.exe" + pdi +
                     " — Baixar</a></p>" + kEnd);
    }

    // What is copied and read aloud: the server texts as sent, without the marks the screen put
    // around them, and with the marks a server text holds of its own.
    void shownText_data() {
        // Each row pairs a rendered text with what should be copied from it.
        QTest::addColumn<QString>("document");
        QTest::addColumn<QString>("shown");
        const QString fsi(QChar(0x2068)), pdi(QChar(0x2069)), rlo(QChar(0x202E)), rli(QChar(0x2067));
        const QString lri(QChar(0x2066));
        const QString line(QChar(QChar::LineSeparator)), paragraph(QChar(QChar::ParagraphSeparator));
        // The isolates around server texts are removed and the line separator becomes "\n".
        QTest::newRow("author, time and text")
            << QString(fsi + "Ana" + pdi + " " + fsi + "2026-12-14" + pdi + line + fsi + "bom dia" + pdi)
            << "Ana 2026-12-14\nbom dia";
        QTest::newRow("screen texts between server texts")
            << QString("Você " + fsi + "hoje" + pdi + line + "↪ " + fsi + "Ana" + pdi + ": " + fsi + "oi" +
                       pdi)
            << "Você hoje\n↪ Ana: oi";
        // A sender's own override stays, and so does an isolate pair of its own; only the outer
        // pair the screen added is removed.
        QTest::newRow("an override of its own stays")
            << QString(fsi + "Bia" + rlo + pdi) << QString("Bia" + rlo);
        QTest::newRow("an isolate of its own stays")
            << QString(fsi + "a" + rli + "b" + pdi + "c" + pdi) << QString("a" + rli + "b" + pdi + "c");
        QTest::newRow("an isolate of its own at the end stays")
            << QString(fsi + "a" + fsi + "b" + pdi + pdi) << QString("a" + fsi + "b" + pdi);
        // A paragraph separator between messages becomes "\n".
        QTest::newRow("paragraphs") << QString(fsi + "um" + pdi + paragraph + fsi + "dois" + pdi)
                                    << "um\ndois";
        // A paragraph separator in a server text breaks the document's paragraph inside the screen's
        // isolate; the marks after it are still the sender's.
        QTest::newRow("an isolate of its own after a paragraph break of its own stays")
            << QString(fsi + "a" + paragraph + lri + "b" + pdi + "c" + pdi)
            << QString("a\n" + lri + "b" + pdi + "c");
        // The sender's isolate opened before a paragraph separator of its own still gets its
        // closing mark after it.
        QTest::newRow("an isolate of its own across a paragraph break of its own stays")
            << QString(fsi + "a" + rli + "b" + paragraph + "c" + pdi + "d" + pdi)
            << QString("a" + rli + "b\nc" + pdi + "d");
        // A no-break space becomes a plain space.
        QTest::newRow("no-break space") << QString("a\u00A0b") << "a b";
        // Text with no marks passes through unchanged.
        QTest::newRow("empty history") << "Esta conversa ainda não tem mensagens."
                                       << "Esta conversa ainda não tem mensagens.";
    }

    void shownText() {
        QFETCH(QString, document);
        QFETCH(QString, shown);
        const ShownText result = kalto::linux_app::conversation_rules::shownText(document);
        QCOMPARE(result.text, shown);
        // One source index per output character.
        QCOMPARE(result.sources.size(), result.text.size());
        // Each character comes from where the same character, or the break it stands for, was.
        for (qsizetype i = 0; i < result.text.size(); ++i) {
            // A character may come from a different character only when the source is whitespace,
            // as when a line separator becomes "\n" or a no-break space becomes " ".
            const QChar source = document.at(result.sources.at(i));
            QVERIFY2(source == result.text.at(i) || source.isSpace(), qPrintable(QString::number(i)));
        }
    }

    void messageParagraph_data() {
        QTest::addColumn<Message>("message");
        QTest::addColumn<QString>("paragraph");

        // Builds a paragraph's opening with the given background and author, using the default
        // datetime.
        const auto head = [](const char* background, const char* author) {
            return QStringLiteral("<p style='background:%1;padding:12px'><b>%2</b> "
                                  "<small style='color:#6b7280'>2026-12-14T10:00:00Z</small><br>")
                .arg(QString::fromUtf8(background), QString::fromUtf8(author));
        };
        // The message counts as one's own when senderId matches the "7" passed to historyDocument;
        // then the author is shown as "Você" on the #fff0e7 background. Sender 70 does not match.
        QTest::newRow("own message") << message(7, "Eu mesmo", "oi")
                                     << QString(head("#fff0e7", "Você") + "oi</p>");
        QTest::newRow("other's message")
            << message(8, "Ana <b>", "oi") << QString(head("#f3f5f7", "Ana &lt;b&gt;") + "oi</p>");
        QTest::newRow("sender id must match exactly")
            << message(70, "Setenta", "oi") << QString(head("#f3f5f7", "Setenta") + "oi</p>");
        // A substituted value is never substituted again.
        QTest::newRow("percent sequences in a name stay as written")
            << message(8, "%1 %2 %3", "%1") << QString(head("#f3f5f7", "%1 %2 %3") + "%1</p>");
        QTest::newRow("text escaped with its line breaks")
            << message(8, "Ana", "a < b & c\nfim")
            << QString(head("#f3f5f7", "Ana") + "a &lt; b &amp; c<br>fim</p>");
        // The datetime is escaped but not reformatted.
        QTest::newRow("datetime shown as sent")
            << message(8, "Ana", "oi", "ontem <tarde>")
            << QString("<p style='background:#f3f5f7;padding:12px'><b>Ana</b> "
                       "<small style='color:#6b7280'>ontem &lt;tarde&gt;</small><br>oi</p>");

        // A reply adds an italic line above the text, with the reply's author and content escaped
        // and its line feeds as <br>.
        Message reply = message(8, "Ana", "sim");
        reply.hasReply = true;
        reply.replyAuthor = "Bia & Cia";
        reply.replyContent = "pode ser?\nhoje";
        QTest::newRow("reply line above the text")
            << reply
            << QString(head("#f3f5f7", "Ana") +
                       QStringLiteral("<i>↪ Bia &amp; Cia: pode ser?<br>hoje</i><br>sim</p>"));
        // Without hasReply the reply fields are ignored.
        reply.hasReply = false;
        QTest::newRow("reply fields without the reply flag")
            << reply << QString(head("#f3f5f7", "Ana") + "sim</p>");

        // The link carries the index of the attachment in the document (0), not the attachment id
        // 91.
        Message file = message(8, "Ana", "segue");
        file.attachments = {attachment(91, "nota <fiscal>.pdf")};
        QTest::newRow("attachment link with escaped name")
            << file
            << QString(head("#f3f5f7", "Ana") +
                       QStringLiteral("segue<br><a href='kalto-attachment:0'>📎 nota &lt;fiscal&gt;.pdf — "
                                      "Baixar</a></p>"));
    }

    void messageParagraph() {
        QFETCH(Message, message);
        QFETCH(QString, paragraph);
        // Each row is checked through body(), so the frame must be present and the isolate marks
        // are not compared.
        QCOMPARE(body(historyDocument({message}, QStringLiteral("7"))), paragraph);
    }

    void emptyHistory() {
        const HistoryDocument document = historyDocument({}, QStringLiteral("7"));
        // An empty history gets a fixed placeholder paragraph and no links.
        QCOMPARE(document.html,
                 kStart + QStringLiteral("<p>Esta conversa ainda não tem mensagens.</p>") + kEnd);
        QVERIFY(document.links.isEmpty());
    }

    // Link numbers count on across messages; the map holds exactly this document's attachments.
    void linksNumberedAcrossMessages() {
        Message first = message(8, "Ana", "dois anexos");
        first.attachments = {attachment(11, "a.pdf"), attachment(12, "b.ogg")};
        Message plainMessage = message(7, "Eu", "sem anexo");
        Message second = message(8, "Ana", "um anexo");
        second.attachments = {attachment(13, "c.png")};

        // Two attachments, then a message with none, then one more: keys "0", "1" and "2" map to
        // ids 11, 12 and 13, and the links appear in message order.
        const HistoryDocument document = historyDocument({first, plainMessage, second}, QStringLiteral("7"));
        QCOMPARE(document.links.keys(), (QStringList{"0", "1", "2"}));
        QCOMPARE(document.links.value("0").id, 11);
        QCOMPARE(document.links.value("1").id, 12);
        QCOMPARE(document.links.value("2").id, 13);

        const QString html = visible(document.html);
        const qsizetype link0 = html.indexOf("href='kalto-attachment:0'>📎 a.pdf");
        const qsizetype link1 = html.indexOf("href='kalto-attachment:1'>📎 b.ogg");
        const qsizetype own = html.indexOf("sem anexo");
        const qsizetype link2 = html.indexOf("href='kalto-attachment:2'>📎 c.png");
        QVERIFY(link0 > 0);
        QVERIFY(link1 > link0);
        QVERIFY(own > link1);
        QVERIFY(link2 > own);
        // Counted on the raw HTML: three links, and three paragraphs, one per message.
        QCOMPARE(document.html.count(QStringLiteral("kalto-attachment:")), 3);
        QCOMPARE(document.html.count(QStringLiteral("<p ")), 3);
    }
};

QTEST_GUILESS_MAIN(HistoryHtmlTest)
#include "conversations_history_test.moc"
