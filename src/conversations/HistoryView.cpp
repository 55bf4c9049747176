#include "HistoryView.h"

#include "HistoryHtml.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace kalto::linux_app {

namespace {

using conversation_rules::ShownText;

// One character per cursor position: each block's text and the separator between blocks.
QString documentText(const QTextDocument& document) {
    QString text(std::max(0, document.characterCount() - 1), QChar(QChar::ParagraphSeparator));
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QString own = block.text();
        text.replace(block.position(), own.size(), own);
    }
    return text;
}

ShownText shownOf(const QTextEdit& view) {
    return conversation_rules::shownText(documentText(*view.document()));
}

// The offset in the shown text of a cursor position: the marks before it do not count.
int offsetOf(const ShownText& shown, int position) {
    return int(std::lower_bound(shown.sources.begin(), shown.sources.end(), qsizetype(position)) -
               shown.sources.begin());
}

// The cursor position of an offset in the shown text; the end of the shown text is the document's.
int positionOf(const ShownText& shown, const QTextDocument& document, int offset) {
    if (offset >= 0 && offset < shown.sources.size())
        return int(shown.sources.at(offset));
    return offset < 0 ? 0 : std::max(0, document.characterCount() - 1);
}

// The stock text-edit interface with its offsets and texts taken from the shown text, so that
// screen readers neither read nor count the screen's marks.
class HistoryAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit HistoryAccessible(HistoryView* view) : QAccessibleWidget(view, QAccessible::EditableText) {}

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        state.multiLine = true;
        state.selectableText = true;
        return state;
    }

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value)
            return shownOf(*view()).text;
        return QAccessibleWidget::text(kind);
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    void selection(int selectionIndex, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = 0;
        const QTextCursor cursor = view()->textCursor();
        if (selectionIndex != 0 || !cursor.hasSelection())
            return;
        const ShownText shown = shownOf(*view());
        *startOffset = offsetOf(shown, cursor.selectionStart());
        *endOffset = offsetOf(shown, cursor.selectionEnd());
    }

    int selectionCount() const override { return view()->textCursor().hasSelection() ? 1 : 0; }

    void addSelection(int startOffset, int endOffset) override { setSelection(0, startOffset, endOffset); }

    void removeSelection(int selectionIndex) override {
        if (selectionIndex != 0)
            return;
        QTextCursor cursor = view()->textCursor();
        cursor.clearSelection();
        view()->setTextCursor(cursor);
    }

    void setSelection(int selectionIndex, int startOffset, int endOffset) override {
        if (selectionIndex == 0)
            view()->setTextCursor(cursorOver(startOffset, endOffset));
    }

    int cursorPosition() const override {
        return offsetOf(shownOf(*view()), view()->textCursor().position());
    }

    void setCursorPosition(int offset) override { view()->setTextCursor(cursorOver(offset, offset)); }

    QString text(int startOffset, int endOffset) const override {
        const QString shown = shownOf(*view()).text;
        startOffset = std::clamp(startOffset, 0, int(shown.size()));
        endOffset = std::clamp(endOffset, startOffset, int(shown.size()));
        return shown.mid(startOffset, endOffset - startOffset);
    }

    int characterCount() const override { return int(shownOf(*view()).text.size()); }

    QRect characterRect(int offset) const override {
        QTextCursor cursor = cursorOver(offset, offset);
        const QRect start = view()->cursorRect(cursor);
        cursor.movePosition(QTextCursor::NextCharacter);
        const QRect end = view()->cursorRect(cursor);
        QRect rect = start;
        // From this character's edge to the next one's when both are on one line, either way round.
        if (end.top() == start.top())
            rect = QRect(QPoint(std::min(start.left(), end.left()), start.top()),
                         QPoint(std::max(start.left(), end.left()), start.bottom()));
        return QRect(view()->viewport()->mapToGlobal(rect.topLeft()), rect.size());
    }

    int offsetAtPoint(const QPoint& point) const override {
        const QPoint local = view()->viewport()->mapFromGlobal(point);
        if (!view()->viewport()->rect().contains(local))
            return -1;
        return offsetOf(shownOf(*view()), view()->cursorForPosition(local).position());
    }

    void scrollToSubstring(int startIndex, int endIndex) override {
        view()->setTextCursor(cursorOver(startIndex, endIndex));
        view()->ensureCursorVisible();
    }

    QString attributes(int offset, int* startOffset, int* endOffset) const override {
        // No text attributes are reported: the whole text is one run.
        Q_UNUSED(offset);
        *startOffset = 0;
        *endOffset = characterCount();
        return QString();
    }

private:
    HistoryView* view() const { return static_cast<HistoryView*>(widget()); }

    QTextCursor cursorOver(int startOffset, int endOffset) const {
        const ShownText shown = shownOf(*view());
        QTextCursor cursor = view()->textCursor();
        cursor.setPosition(positionOf(shown, *view()->document(), startOffset));
        cursor.setPosition(positionOf(shown, *view()->document(), endOffset), QTextCursor::KeepAnchor);
        return cursor;
    }
};

QAccessibleInterface* historyAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String(HistoryView::staticMetaObject.className()))
        if (auto* view = qobject_cast<HistoryView*>(object))
            return new HistoryAccessible(view);
    return nullptr;
}

} // namespace

HistoryView::HistoryView(QWidget* parent) : QTextBrowser(parent) {
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(historyAccessible);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
}

QMimeData* HistoryView::createMimeDataFromSelection() const {
    const QTextCursor cursor = textCursor();
    const ShownText shown = shownOf(*this);
    const int from = offsetOf(shown, cursor.selectionStart());
    const int to = offsetOf(shown, cursor.selectionEnd());
    auto* data = new QMimeData;
    data->setText(shown.text.mid(from, to - from));
    return data;
}

} // namespace kalto::linux_app
