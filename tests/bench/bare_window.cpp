// The floor for the start-up benchmark (tools/bench-startup.sh): a bare Qt Widgets window of the
// program's size, nothing else. Prints "shown <wall-clock microseconds>" on stderr at its first
// expose and "answered <wall-clock microseconds>" when the key it then sends itself reaches the
// window (as the probe does for kalto), and ends when stdin closes or says "quit".
//
// Built a second time as bare_window_parts (BARE_WINDOW_PARTS, linked with Qt Multimedia), whose
// options add one piece of what kalto does at start-up at a time, to find what costs:
//   --text       (both builds) a label and a number field: fonts, glyphs and input method
//   --share-gl   Qt::AA_ShareOpenGLContexts (a global OpenGL context made with the application)
//   --media      a QMediaPlayer with a QAudioOutput, as for a ring tone (Qt Multimedia's backend
//                and audio devices are set up)

#include "FirstKey.h"

#include <QApplication>
#ifdef BARE_WINDOW_PARTS
#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>
#endif
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWindow>

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string_view>

namespace {

void report(const char* what, qint64 micros) {
    std::fprintf(stderr, "%s %lld\n", what, static_cast<long long>(micros));
    std::fflush(stderr);
}

class FirstExpose : public QObject {
public:
    explicit FirstExpose(QMainWindow* window)
        : window(window), key([](qint64 micros) { report("answered", micros); }) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!shown && event->type() == QEvent::Expose && watched == window->windowHandle() &&
            window->windowHandle()->isExposed()) {
            shown = true;
            report("shown", kalto::test::wallMicros());
            key.send(window->windowHandle());
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QMainWindow* window;
    kalto::test::FirstKey key;
    bool shown = false;
};

} // namespace

int main(int argc, char** argv) {
    bool shareGl = false;
    bool media = false;
    // A window with one line of text and a number field: what any window with words pays first
    // (the font configuration, the first glyphs, the input method), without the program.
    bool text = false;
    for (int i = 1; i < argc; ++i) {
        shareGl = shareGl || std::string_view(argv[i]) == "--share-gl";
        media = media || std::string_view(argv[i]) == "--media";
        text = text || std::string_view(argv[i]) == "--text";
    }
    if (shareGl)
        QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QMainWindow window;
#ifdef BARE_WINDOW_PARTS
    std::unique_ptr<QMediaPlayer> player;
    std::unique_ptr<QAudioOutput> output;
    if (media) {
        player = std::make_unique<QMediaPlayer>();
        output = std::make_unique<QAudioOutput>();
        player->setAudioOutput(output.get());
        player->setSource(QUrl(QStringLiteral("file:///nonexistent-ring.mp3")));
    }
#else
    (void)media;
#endif
    if (text) {
        auto* central = new QWidget;
        auto* layout = new QVBoxLayout(central);
        layout->addWidget(new QLabel(QStringLiteral("Entre com sua conta Kalto para começar.")));
        layout->addWidget(new QLineEdit);
        window.setCentralWidget(central);
    }
    window.setWindowTitle(QStringLiteral("bare"));
    window.resize(1100, 760);
    FirstExpose probe(&window);
    application.installEventFilter(&probe);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&input] {
        char buffer[64];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0)
            input.setEnabled(false);
        if (got <= 0 || std::string_view(buffer, static_cast<std::size_t>(got)).substr(0, 4) == "quit")
            QApplication::quit();
    });

    window.show();
    return QApplication::exec();
}
