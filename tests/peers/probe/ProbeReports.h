#pragma once

// The channel of a probe plugin's reports, read by the test that started the program. The probe
// writes them to a file of their own, named to it in KALTO_PROBE_REPORTS: the program's stderr is
// shared with every library it loads, and those write there whatever they like, a line in pieces
// too (a sound plugin's warning under load), which can run into a report and hide it.
// Used on the test's thread only.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kalto::test {

// The variable that names the probe's report file to the program; without it the probe writes to
// stderr (runs by hand).
inline constexpr char kProbeReportsVariable[] = "KALTO_PROBE_REPORTS";

class ProbeReports {
public:
    // A new report file in a folder of its own; `tag` is the probe's ("kalto-e2e", "kalto-probe").
    explicit ProbeReports(const char* tag);
    ProbeReports(const ProbeReports&) = delete;
    ProbeReports& operator=(const ProbeReports&) = delete;

    // Points the probe of a program started with `environment` at this file.
    void addTo(QProcessEnvironment& environment) const;

    // The reports that are complete since the last call, in order, each without its "<tag>: " and
    // with its line breaks back (the probe writes them as "\n").
    QStringList take();

    // Everything the probe wrote so far, as written, for failure messages (its end when long).
    QString text(qsizetype atMost = 20000);

private:
    void read();

    QByteArray tag;
    QTemporaryDir folder;
    QString path;
    QByteArray received;
    qsizetype parsed = 0;
};

} // namespace kalto::test
