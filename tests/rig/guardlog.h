#pragma once

// Shapes of the lines and records the process guard leaves in debug.log and
// on standard error, for the end-to-end tests.

#include <QRegularExpression>
#include <QString>

namespace guardlog {

inline QString stamp()
{
    return QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d");
}

inline QString terminationLine()
{
    return QString::fromUtf8("[W] [dovrik] termination signal \xe2\x80\x94 shutting down\n");
}

inline QRegularExpression forcedExitRecord()
{
    return QRegularExpression(QStringLiteral("^") + stamp()
                                      + QStringLiteral(" === \\[EXIT\\] termination not handled within 3 s"
                                                       " - ending now ===$"),
                              QRegularExpression::MultilineOption);
}

inline QRegularExpression stallRecord()
{
    return QRegularExpression(QStringLiteral("^") + stamp()
                                      + QStringLiteral(" === \\[STALL\\] main loop blocked for (\\d+) s,"
                                                       " waiting in (.*) ===$"),
                              QRegularExpression::MultilineOption);
}

inline QRegularExpression recoveryRecord()
{
    return QRegularExpression(QStringLiteral("^") + stamp()
                                      + QStringLiteral(" === \\[STALL\\] main loop running again ===$"),
                              QRegularExpression::MultilineOption);
}

// One line of a call stack as the crash record and the watchdog write it:
// a frame (its module and offset, or "?"; "(scanned)"; its function), the
// thread's header lines (thread, cause, fatal message, registers), a
// module's build ID, or a note ("  -- ..."). A line that another ran into
// matches none of them.
inline QRegularExpression traceBodyLine()
{
    return QRegularExpression(QStringLiteral(
            "^(?!.*\\d{4}-\\d\\d-\\d\\dT\\d\\d:)(?:"
            "  #\\d+ 0x[0-9a-f]+ (?:\\S+\\+0x[0-9a-f]+|\\?)(?: \\(scanned\\))?(?: \\S+\\+0x[0-9a-f]+)?"
            "|  thread \\d+(?: (?:\"[^\"]*\"|\\?))?"
            "|  cause (?:[A-Z_]+|code -?\\d+)(?: from pid \\d+ uid \\d+)?"
            "|  fatal message: .*"
            "| (?: [a-z][a-z0-9]* 0x[0-9a-f]{8,16})+"
            "|  build-id (?:[0-9a-f]+|none|\\?) /\\S.*"
            "|  -- [a-z0-9][^=]*[a-z0-9)])$"));
}

inline int count(const QRegularExpression &re, const QString &text)
{
    int n = 0;
    for (auto it = re.globalMatch(text); it.hasNext(); it.next())
        ++n;
    return n;
}

} // namespace guardlog
