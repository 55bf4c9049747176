/*
 * Runs the smoke test's renderer check in an event loop of its own. It builds a profile, a view
 * and a page, loads a fixed snippet, and after the load asks the page for the text of the 'smoke'
 * element. A failed load, a wrong answer, a renderer that ends, or 20 s without an outcome each
 * end the loop with their own exit code. A right answer passes, after a grab of the window has
 * been saved when a screenshot is asked for.
 */
#include "SmokeRenderer.h"

#include <QApplication>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWidget>

using namespace kalto::linux_app;

namespace {
constexpr int kSmokeTimeoutMs = 20000;
} // namespace

int kalto_smoke_run_renderer_check(QWidget* window, bool screenshot, const QString* screenshotPath) {
    // The path is only read when a screenshot is saved.
    const QString path = screenshotPath != nullptr ? *screenshotPath : QString();

    // No storage name: an off-the-record profile that keeps nothing on disk.
    auto* profile = new QWebEngineProfile();
    auto* view = new QWebEngineView();
    auto* page = new QWebEnginePage(profile, view);
    view->setPage(page);

    // The first outcome decides; later ones (a renderer ending after the answer) change nothing.
    bool decided = false;
    // The lambdas capture locals by reference. This holds because exec runs inside this function's
    // frame.
    const auto finish = [&decided](int code) {
        if (decided)
            return;
        decided = true;
        QApplication::exit(code);
    };

    QObject::connect(view, &QWebEngineView::loadFinished, view, [&, page](bool ok) {
        if (!ok) {
            finish(kSmokeLoadFailed);
            return;
        }
        page->runJavaScript(QStringLiteral("document.getElementById('smoke').textContent"),
                            [&](const QVariant& result) {
                                if (result.toString() != QLatin1String("renderer-ready")) {
                                    finish(kSmokeWrongAnswer);
                                    return;
                                }
                                // A screenshot asked for with no window to grab fails rather than
                                // passes.
                                if (!screenshot || window == nullptr) {
                                    finish(screenshot ? kSmokeScreenshotFailed : kSmokePassed);
                                    return;
                                }
                                const bool saved = window->grab().save(path);
                                finish(saved ? kSmokePassed : kSmokeScreenshotFailed);
                            });
    });
    QObject::connect(page, &QWebEnginePage::renderProcessTerminated, view,
                     [&] { finish(kSmokeRendererEnded); });
    // kSmokeTimeoutMs is 20000, so 20 s without any other outcome gives kSmokeTimedOut.
    QTimer::singleShot(kSmokeTimeoutMs, view, [&] { finish(kSmokeTimedOut); });

    view->setHtml(QStringLiteral("<!doctype html><html><body><p id='smoke'>renderer-ready</p></body></html>"),
                  QUrl());
    // Returns the code that the first finish handed to exit.
    const int code = QApplication::exec();

    // The page is the view's child and goes with it, before its profile.
    delete view;
    delete profile;
    return code;
}
