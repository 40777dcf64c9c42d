#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// The lines of the shell's standard error in which the QML engine complains:
// its warnings and errors name a QML file or one of its own classes. The
// driving fixture's own lines are left out.
inline QString qmlComplaints(const QByteArray &stderrText)
{
    QString found;
    for (const QByteArray &line : stderrText.split('\n')) {
        if (line.contains("fixture: "))
            continue;
        if (QString::fromUtf8(line).contains(QLatin1String("qml"), Qt::CaseInsensitive))
            found += QString::fromUtf8(line) + QLatin1Char('\n');
    }
    return found;
}
