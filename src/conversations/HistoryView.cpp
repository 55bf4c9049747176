#include "HistoryView.h"

#include "HistoryHtml.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <utility>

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

using Range = std::pair<int, int>;

// The item of `boundary` around `offset` of the shown text, found as the stock text-edit interface
// finds it: Qt's boundary helper on a cursor in a document of that text. No item but a line reaches
// past its paragraph (a break moves one character on into the next), so that document holds only
// the paragraph of `offset`. Lines come from the view's own layout.
Range itemAt(const QTextEdit& view, const ShownText& shown, int offset,
             QAccessible::TextBoundaryType boundary) {
    const QString& text = shown.text;
    if (boundary == QAccessible::NoBoundary)
        return {0, int(text.size())};
    if (boundary == QAccessible::LineBoundary) {
        QTextCursor cursor(view.document());
        cursor.setPosition(positionOf(shown, *view.document(), offset));
        const auto [start, end] = QAccessible::qAccessibleTextBoundaryHelper(cursor, boundary);
        return {offsetOf(shown, start), offsetOf(shown, end)};
    }
    const int start = offset == 0 ? 0 : int(text.lastIndexOf(QLatin1Char('\n'), offset - 1)) + 1;
    const qsizetype next = text.indexOf(QLatin1Char('\n'), offset);
    const int end = int(next < 0 ? text.size() : next);
    QTextDocument paragraph(text.mid(start, end - start));
    QTextCursor cursor(&paragraph);
    cursor.setPosition(offset - start);
    auto [first, last] = QAccessible::qAccessibleTextBoundaryHelper(cursor, boundary);
    if (boundary == QAccessible::CharBoundary && offset == end && end < text.size())
        ++last; // the break
    return {start + first, start + last};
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

    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset,
                             int* endOffset) const override {
        return textNear(offset, boundary, -1, startOffset, endOffset);
    }

    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset,
                         int* endOffset) const override {
        return textNear(offset, boundary, 0, startOffset, endOffset);
    }

    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int* startOffset,
                            int* endOffset) const override {
        return textNear(offset, boundary, 1, startOffset, endOffset);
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

    // The item before (`step` -1), at (0) or after (1) `offset`, stepping as the stock interface
    // does: from the item's start one character back (the first item has none before it and stands
    // for itself), or from its end. The generic answers of QAccessibleTextInterface spin for good
    // at the end of the text.
    QString textNear(int offset, QAccessible::TextBoundaryType boundary, int step, int* startOffset,
                     int* endOffset) const {
        const ShownText shown = shownOf(*view());
        if (offset == -1) // the interface's name for the end
            offset = int(shown.text.size());
        *startOffset = *endOffset = -1;
        if (offset < 0 || offset > shown.text.size())
            return QString();
        Range item = itemAt(*view(), shown, offset, boundary);
        if (step < 0 && item.first > 0)
            item = itemAt(*view(), shown, item.first - 1, boundary);
        else if (step > 0)
            item = itemAt(*view(), shown, item.second, boundary);
        *startOffset = item.first;
        *endOffset = item.second;
        return shown.text.mid(item.first, item.second - item.first);
    }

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
