#pragma once

// Collects the Qt messages raised while it lives, as "D text" / "W text"
// lines, so a test can check both what was logged and what was not.

#include <QStringList>
#include <QtGlobal>

class LogCapture
{
public:
    LogCapture() { s_previous = qInstallMessageHandler(&LogCapture::handle); s_lines.clear(); }
    ~LogCapture() { qInstallMessageHandler(s_previous); }

    // Lines from the hand-off itself; Qt's own chatter is left out.
    QStringList handoffLines() const
    {
        QStringList out;
        for (const QString &l : s_lines)
            if (l.mid(2).startsWith(QLatin1String("[dovrik][dbus]")))
                out << l;
        return out;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        static const char letters[] = {'D', 'W', 'C', 'F', 'I'};
        QString line = QString(QLatin1Char(letters[type])) + QLatin1Char(' ') + text;
        // The shell's own lines carry no file or line and the default
        // category; anything else shows up in the comparison.
        if (context.file)
            line += QStringLiteral(" @%1:%2").arg(QLatin1String(context.file)).arg(context.line);
        if (context.category && qstrcmp(context.category, "default") != 0)
            line += QStringLiteral(" #") + QLatin1String(context.category);
        s_lines << line;
        if (s_previous)
            s_previous(type, context, text);
    }

    static inline QStringList s_lines;
    static inline QtMessageHandler s_previous = nullptr;
};
