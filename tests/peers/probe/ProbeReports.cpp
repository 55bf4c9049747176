/*
 * Reads the probe's report file bit by bit. read appends only the bytes past what received already
 * holds. take splits the complete lines after parsed and keeps those that carry this probe's tag.
 * Both positions only grow, so each report is returned once.
 */
#include "ProbeReports.h"

#include <QFile>

namespace kalto::test {

ProbeReports::ProbeReports(const char* tag)
    : tag(QByteArray(tag) + ": "), path(folder.filePath(QStringLiteral("reports"))) {}

void ProbeReports::addTo(QProcessEnvironment& environment) const {
    environment.insert(QString::fromLatin1(kProbeReportsVariable), path);
}

void ProbeReports::read() {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return; // not written yet
    // The file is opened anew on each call. Seeking to received.size() reads only what was written
    // since the last call.
    if (file.seek(received.size()))
        received += file.readAll();
}

QStringList ProbeReports::take() {
    read();
    QStringList reports;
    qsizetype end = 0;
    // A line without its end is still being written: it waits for the next call.
    while ((end = received.indexOf('\n', parsed)) >= 0) {
        const QByteArray line = received.mid(parsed, end - parsed);
        parsed = end + 1;
        if (line.startsWith(tag))
            reports.append(
                QString::fromUtf8(line.mid(tag.size())).replace(QLatin1String("\\n"), QLatin1String("\n")));
    }
    return reports;
}

QString ProbeReports::text(qsizetype atMost) {
    read();
    return QString::fromUtf8(received.right(atMost));
}

} // namespace kalto::test
