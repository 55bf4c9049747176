// The keypad key, the number and caller texts and the icon loader, rendered offscreen.

#include "DialButton.h"
#include "DialText.h"

#include <QIcon>
#include <QImage>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QStyleFactory>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using kalto::linux_app::appIcon;
using kalto::linux_app::callerLabel;
using kalto::linux_app::DialButton;
using kalto::linux_app::dialNumber;

namespace {

// One parameter row shared by the DialNumber and CallerLabel suites: `name` becomes the test's
// name and `expected` is the exact text the function under test must return for `input`.
struct TextCase {
    const char* name;
    QString input;
    QString expected;
};

// gtest prints a parameter through this when a case fails, so the report shows the case's name.
std::ostream& operator<<(std::ostream& out, const TextCase& c) {
    return out << c.name;
}

// gtest accepts only letters, digits and underscores in a parameter's name, which is why every
// case name below is written in CamelCase with no blanks.
std::string caseName(const testing::TestParamInfo<TextCase>& info) {
    return info.param.name;
}

} // namespace

// ---- dialNumber ---------------------------------------------------------------------------

class DialNumber : public testing::TestWithParam<TextCase> {};

// Every case that dialNumber rejects expects an empty string, not a partly cleaned number.
TEST_P(DialNumber, Normalises) {
    EXPECT_EQ(dialNumber(GetParam().input), GetParam().expected);
}

// Tracing the first case: the lowercase "tel:" is dropped once, then blanks, brackets, hyphens and
// dots are removed while the leading plus stays, giving "+5511987654321". Twenty-five digits pass
// and twenty-six give "", with separators not counted. Tabs, line breaks, a misplaced or doubled
// plus, an uppercase or repeated prefix and non-ASCII digits all give "".
INSTANTIATE_TEST_SUITE_P(
    Cases, DialNumber,
    testing::Values(
        TextCase{"TelUriWithPlusBracketsBlanksHyphensDots", "tel:+55 (11) 98765-43.21", "+5511987654321"},
        TextCase{"BlanksAround", "  2001  ", "2001"}, TextCase{"PlainExtension", "1002", "1002"},
        TextCase{"UppercasePrefixKeepsLetters", "TEL:201", ""},
        TextCase{"PrefixDroppedOnlyOnce", "tel:tel:201", ""}, TextCase{"PrefixAlone", "tel:", ""},
        TextCase{"Tab", "20\t1", ""}, TextCase{"TrailingLineBreak", "201\n", ""},
        TextCase{"LeadingLineBreak", "\n201", ""}, TextCase{"PlusNotFirst", "55+11", ""},
        TextCase{"TwoLeadingPluses", "++5511", ""}, TextCase{"PlusAlone", "+", ""},
        TextCase{"StarHash", "*#", "*#"}, TextCase{"ServiceCode", "*123#", "*123#"},
        TextCase{"TwentyFiveDigits", "1234567890123456789012345", "1234567890123456789012345"},
        TextCase{"PlusAndTwentyFiveDigits", "+1234567890123456789012345", "+1234567890123456789012345"},
        TextCase{"TwentySixDigits", "12345678901234567890123456", ""},
        TextCase{"SeparatorsDoNotCount", "1-2-3-4-5-6-7-8-9-0-1-2-3-4-5-6-7-8-9-0-1-2-3-4-5",
                 "1234567890123456789012345"},
        TextCase{"Empty", "", ""}, TextCase{"OnlySeparators", " (-.) ", ""},
        TextCase{"SipUri", "sip:1002@host", ""},
        TextCase{"NonAsciiDigits", QStringLiteral("\u0661\u0662\u0663"), ""},
        TextCase{"FullWidthDigits", QStringLiteral("\uff11\uff12"), ""}),
    caseName);

// ---- callerLabel --------------------------------------------------------------------------

class CallerLabel : public testing::TestWithParam<TextCase> {};

// callerLabel prefers a quoted display name, trimmed, and otherwise falls back to the user part of
// a sip or sips address.
TEST_P(CallerLabel, ShowsNameOrUser) {
    EXPECT_EQ(callerLabel(GetParam().input), GetParam().expected);
}

// For example, "\"  Maria Souza \"" yields "Maria Souza", while a quoted name of only blanks
// yields "" rather than the user 1002. The "Chamada recebida" prefix is stripped only at the
// start, and a user part keeps its trailing blank.
INSTANTIATE_TEST_SUITE_P(
    Cases, CallerLabel,
    testing::Values(
        TextCase{"QuotedDisplayNameTrimmed",
                 "Chamada recebida de \"  Maria Souza \" <sip:1002@sip.kalto.com.br>", "Maria Souza"},
        TextCase{"AngleBracketedAddress", "Chamada recebida de <sip:1002@sip.kalto.com.br>", "1002"},
        TextCase{"BareAddressWithParameters", "Chamada recebida de sip:1003@127.0.0.1:5060;transport=udp",
                 "1003"},
        TextCase{"UserWithParameters", "Chamada recebida de <sip:1004;phone-context=x@host>", "1004"},
        TextCase{"SchemeInCapitals", "Chamada recebida de <SIPS:1005@host>", "1005"},
        TextCase{"UserPartNotTrimmed", "Chamada recebida de <sip:ana @host>", "ana "},
        TextCase{"PrefixAlone", "Chamada recebida", ""},
        TextCase{"PrefixWithoutDe", "Chamada recebida   <sip:1006@host>", "1006"},
        TextCase{"BlankDisplayNameHasNoFallback", "Chamada recebida de \"   \" <sip:1002@host>", ""},
        TextCase{"WithoutPrefix", "\"Ana\" <sip:1007@host>", "Ana"},
        TextCase{"QuotedNameWithoutAddressKeepsSipUser", "Chamada recebida de \"Ana\" sip:1008@host", "1008"},
        TextCase{"PlainText", "  Fulano de Tal  ", "Fulano de Tal"},
        TextCase{"PrefixOnlyAtStart", "Oi Chamada recebida de 1009", "Oi Chamada recebida de 1009"}),
    caseName);

// ---- appIcon ------------------------------------------------------------------------------

namespace {

// The icon is read at its first listed size, so the test sees the stored pixels unscaled; an icon
// with no sizes gives a null image.
QImage iconImage(const QIcon& icon) {
    const QList<QSize> sizes = icon.availableSizes();
    return sizes.isEmpty() ? QImage() : icon.pixmap(sizes.first()).toImage();
}

// The bounding box of the pixels that are not fully transparent.
QRect visibleArea(const QImage& image) {
    // Converting to ARGB32 lets qAlpha read every source format the same way; an image without
    // alpha reads as 255 everywhere, so its whole rect counts as visible.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    // A default QRect is null, and uniting a null rect with another yields the other, so the first
    // visible pixel seeds the box. A fully transparent image returns an empty rect.
    QRect area;
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            if (qAlpha(argb.pixel(x, y)) > 0)
                area |= QRect(x, y, 1, 1);
        }
    }
    return area;
}

} // namespace

// Both an unknown name and an empty name must give a null icon rather than a placeholder.
TEST(AppIcon, MissingResourceGivesNullIcon) {
    EXPECT_TRUE(appIcon(QStringLiteral("no-such-icon")).isNull());
    EXPECT_TRUE(appIcon(QString()).isNull());
}

// Checks each shipped icon against its source canvas: the loaded icon must be exactly the canvas's
// visible drawing cut out.
TEST(AppIcon, EveryIconIsCroppedToItsDrawing) {
    const QStringList callControls = {"call-white", "call-green",  "hangup-white",
                                      "mic-black",  "pause-black", "transfer-black"};
    QStringList navigation = {"figma-log-out-dark"};
    for (const QString base : {"figma-grid-3x3", "figma-clock", "figma-users", "figma-message-square",
                               "figma-headphones", "figma-settings"}) {
        navigation << base + QStringLiteral("-dark") << base + QStringLiteral("-orange");
    }
    // 6 call controls plus 1 log-out icon plus 6 bases in two colours each: 6 + 1 + 12 = 19.
    ASSERT_EQ(callControls.size() + navigation.size(), 19);

    for (const QString& name : callControls + navigation) {
        SCOPED_TRACE(name.toStdString());
        const QImage canvas(QStringLiteral(":/kalto/icons/") + name + QStringLiteral(".png"));
        ASSERT_FALSE(canvas.isNull());
        EXPECT_TRUE(canvas.hasAlphaChannel());
        const int side = callControls.contains(name) ? 64 : 68;
        EXPECT_EQ(canvas.size(), QSize(side, side));
        const QRect drawing = visibleArea(canvas);
        ASSERT_FALSE(drawing.isEmpty());
        // If the drawing filled the canvas, cropping would return the canvas unchanged and the
        // comparisons below would prove nothing.
        ASSERT_NE(drawing, canvas.rect()) << "the drawing needs a transparent margin";

        const QImage cropped = iconImage(appIcon(name));
        EXPECT_EQ(cropped.size(), drawing.size());
        // The expected region is converted to the cropped image's format, so a format difference
        // alone cannot fail the comparison.
        EXPECT_EQ(cropped, canvas.copy(drawing).convertToFormat(cropped.format()));
        // No fully transparent row or column may remain at the cropped image's edges.
        EXPECT_EQ(visibleArea(cropped), cropped.rect());
    }
}

// An image without an alpha channel has no transparent margin to find, so it keeps its full 20×20
// and gains no alpha.
TEST(AppIcon, IconWithoutAlphaChannelIsNotCropped) {
    const QImage cropped = iconImage(appIcon(QStringLiteral("test-opaque")));
    ASSERT_FALSE(cropped.isNull());
    EXPECT_EQ(cropped.size(), QSize(20, 20));
    EXPECT_FALSE(cropped.hasAlphaChannel());
}

// The window's own resources live in its library; a static library's resources reach a
// program only when it refers to them.
static void registerWindowResources() {
    // Without this registration, ":/kalto/icon.png" and ":/kalto/logo.png" load as null images in
    // this test program.
    Q_INIT_RESOURCE(kalto_assets);
}

TEST(AppIcon, WindowIconAndLogoAreThere) {
    registerWindowResources();
    const QImage icon(QStringLiteral(":/kalto/icon.png"));
    EXPECT_EQ(icon.size(), QSize(1024, 1024));
    EXPECT_TRUE(icon.hasAlphaChannel());
    const QImage logo(QStringLiteral(":/kalto/logo.png"));
    EXPECT_EQ(logo.size(), QSize(3402, 710));
    EXPECT_TRUE(logo.hasAlphaChannel());
}

// ---- DialButton ---------------------------------------------------------------------------

namespace {

// Pure red and pure blue differ sharply from the white face set below, so caption pixels cannot be
// mistaken for the face.
const QColor kText(255, 0, 0);
const QColor kDisabledText(0, 0, 255);

// A key on a plain style with a light face, pure red text and pure blue disabled text, so
// the caption's pixels can be told from the frame's.
class Key {
public:
    Key(const QString& digit, const QString& letters) : button(digit, letters) {
        // `style` is declared before `button`, so the button is destroyed first and never outlives
        // the style it paints with.
        style.reset(QStyleFactory::create(QStringLiteral("Fusion")));
        button.setStyle(style.get());
        QPalette palette = button.palette();
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            palette.setColor(group, QPalette::Button, Qt::white);
            palette.setColor(group, QPalette::Window, Qt::white);
        }
        palette.setColor(QPalette::Active, QPalette::ButtonText, kText);
        palette.setColor(QPalette::Inactive, QPalette::ButtonText, kText);
        palette.setColor(QPalette::Disabled, QPalette::ButtonText, kDisabledText);
        button.setPalette(palette);
        // At a height of 62, the key's vertical centre is y = 31, the value the paint tests
        // measure against.
        button.resize(86, 62);
    }

    // grab() paints the widget offscreen; RGB32 drops alpha so pixels are compared by colour only.
    QImage render() { return button.grab().toImage().convertToFormat(QImage::Format_RGB32); }

    std::unique_ptr<QStyle> style;
    DialButton button;
};

bool isColour(QRgb pixel, const QColor& colour) {
    const QColor c(pixel);
    // Anti-aliased edges blend with the white face: only clearly tinted pixels count.
    if (colour == kText)
        return c.red() > 160 && c.green() < 140 && c.blue() < 140;
    return c.blue() > 160 && c.red() < 140 && c.green() < 140;
}

// Runs of rows holding caption pixels of that colour: {first row, last row}.
std::vector<std::pair<int, int>> textRows(const QImage& image, const QColor& colour) {
    std::vector<std::pair<int, int>> runs;
    for (int y = 0; y < image.height(); ++y) {
        bool found = false;
        for (int x = 0; x < image.width() && !found; ++x)
            found = isColour(image.pixel(x, y), colour);
        if (!found)
            continue;
        // Adjacent rows merge into one run: caption rows 20, 21, 22 and 40 give {20,22} and
        // {40,40}.
        if (!runs.empty() && runs.back().second == y - 1)
            runs.back().second = y;
        else
            runs.emplace_back(y, y);
    }
    return runs;
}

double centre(const std::pair<int, int>& run) {
    // The +1 measures to the bottom edge of the last row: rows 20..42 give (20 + 42 + 1) / 2 =
    // 31.5.
    return (run.first + run.second + 1) / 2.0;
}

} // namespace

TEST(DialButtonPaint, KeyWithoutLettersDrawsOnlyTheCentredDigit) {
    for (const QString digit : {"1", "*", "#"}) {
        SCOPED_TRACE(digit.toStdString());
        Key key(digit, QString());
        const auto runs = textRows(key.render(), kText);
        ASSERT_EQ(runs.size(), 1u);
        // "*" sits high in its font; the others are centred on the key.
        if (digit != QStringLiteral("*")) {
            EXPECT_NEAR(centre(runs[0]), 31.0, 2.5);
        }
        // Besides the single-run check, the digit must end above y = 45, clear of where letters
        // would sit.
        EXPECT_LT(runs[0].second, 45);
    }
}

TEST(DialButtonPaint, KeyWithLettersRaisesTheDigitAndDrawsTheLettersBelow) {
    Key key(QStringLiteral("5"), QStringLiteral("JKL"));
    const QImage image = key.render();
    const auto runs = textRows(image, kText);
    ASSERT_EQ(runs.size(), 2u);
    // The 24-pixel digit sits 6 pixels above the centre; the letters in the area from y = 30.
    EXPECT_NEAR(centre(runs[0]), 25.0, 2.5);
    // The digit must be at least 14 rows tall, and the letters at most 10, which tells the two
    // captions apart by size.
    EXPECT_GE(runs[0].second - runs[0].first + 1, 14);
    EXPECT_GE(runs[1].first, 30);
    EXPECT_NEAR(centre(runs[1]), 46.0, 2.5);
    EXPECT_LE(runs[1].second - runs[1].first + 1, 10);
}

// Shrinking the widget font to 6 pixels leaves the caption rows unchanged, so painting uses sizes
// of its own.
TEST(DialButtonPaint, PaintedSizesOverrideTheWidgetFont) {
    Key small(QStringLiteral("8"), QStringLiteral("TUV"));
    QFont font = small.button.font();
    font.setPixelSize(6);
    small.button.setFont(font);
    Key normal(QStringLiteral("8"), QStringLiteral("TUV"));
    EXPECT_EQ(textRows(small.render(), kText), textRows(normal.render(), kText));
}

// A disabled key shows no red pixels and two blue runs, one for the digit and one for the letters.
TEST(DialButtonPaint, DisabledKeyUsesTheDisabledTextColour) {
    Key key(QStringLiteral("2"), QStringLiteral("ABC"));
    key.button.setEnabled(false);
    const QImage image = key.render();
    EXPECT_TRUE(textRows(image, kText).empty());
    EXPECT_EQ(textRows(image, kDisabledText).size(), 2u);
}

// The painting changes nothing of QPushButton: text() is the digit, the key has no parent, and one
// click emits clicked once.
TEST(DialButtonPaint, KeepsTheButtonBehaviour) {
    Key key(QStringLiteral("0"), QStringLiteral("+"));
    EXPECT_EQ(key.button.text(), QStringLiteral("0"));
    EXPECT_EQ(key.button.parent(), nullptr);
    int clicks = 0;
    QObject::connect(&key.button, &QPushButton::clicked, [&clicks] { ++clicks; });
    key.button.click();
    EXPECT_EQ(clicks, 1);
}
