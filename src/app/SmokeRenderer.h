#pragma once

#include <QtGlobal>

class QString;
class QWidget;

namespace kalto::linux_app {

// Exit codes of the smoke test, shared by the program and the renderer module.
inline constexpr int kSmokePassed = 0;
inline constexpr int kSmokeScreenshotFailed = 2;
inline constexpr int kSmokeSandboxDisabled = 3;
inline constexpr int kSmokeLoadFailed = 4;
inline constexpr int kSmokeWrongAnswer = 5;
inline constexpr int kSmokeRendererEnded = 6;
inline constexpr int kSmokeTimedOut = 7;

// The web engine lives in a module of its own, loaded only by the smoke test, so that a normal
// start neither maps its libraries nor needs a shared OpenGL context.
inline constexpr char kSmokeRendererEntry[] = "kalto_smoke_run_renderer_check";
using SmokeRendererCheck = int (*)(QWidget* window, bool screenshot, const QString* screenshotPath);

} // namespace kalto::linux_app

// Loads a page in a hidden web view, checks the renderer's answer and, when asked, saves a grab of
// `window` to `screenshotPath`; runs the event loop and returns one of the smoke exit codes. The
// caller has already refused a disabled sandbox and keeps `window` alive for the whole call.
extern "C" Q_DECL_EXPORT int kalto_smoke_run_renderer_check(QWidget* window, bool screenshot,
                                                            const QString* screenshotPath);
