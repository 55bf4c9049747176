#pragma once

// The open conversation's history: a read-only rich-text view of the document that the screen
// builds. The screen wraps every server text in isolate marks so that its direction stays its own
// on screen; what leaves the view, a copied or dragged selection and the text that assistive
// technology reads, is the text as shown, without those marks. GUI thread only.

#include <QTextBrowser>

class QMimeData;

namespace kalto::linux_app {

class HistoryView : public QTextBrowser {
    Q_OBJECT

public:
    explicit HistoryView(QWidget* parent = nullptr);

protected:
    QMimeData* createMimeDataFromSelection() const override;
};

} // namespace kalto::linux_app
