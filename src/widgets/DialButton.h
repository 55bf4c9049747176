#pragma once

#include <QPushButton>
#include <QString>

class QIcon;
class QPaintEvent;

// Used by the phone window and the conversations screen; GUI thread only.
namespace kalto::linux_app {

// A keypad key: the key's character large, the telephone letters small under it. The frame and
// background come from the style (and the style sheet); only the caption is painted here.
class DialButton : public QPushButton {
public:
    DialButton(const QString& digit, const QString& letters);
    ~DialButton() override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString letters;
};

// The icon ":/kalto/icons/<name>.png" cropped to its visible area, so icons drawn on different
// canvases line up; a null icon when there is no such resource.
QIcon appIcon(const QString& name);
// A picture prepared when the program was built (tools/prescale-image.cpp writes the ".argb"
// resources); a null image when there is no such resource or it is not one.
QImage preparedImage(const QString& path);

} // namespace kalto::linux_app
