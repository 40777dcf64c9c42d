#pragma once

// Shared by the MailService tests: catches what the code under test logs,
// without passing it to any other handler.

#include <QList>
#include <QString>
#include <QtGlobal>

struct CaughtMessage
{
    QtMsgType type;
    QString text;
    bool hasFile;
};

class MessageCatcher
{
public:
    MessageCatcher() { s_caught.clear(); m_previous = qInstallMessageHandler(&MessageCatcher::handle); }
    ~MessageCatcher() { qInstallMessageHandler(m_previous); }
    MessageCatcher(const MessageCatcher &) = delete;
    MessageCatcher &operator=(const MessageCatcher &) = delete;

    // Only the shell's own diagnostics lines; Qt may have its own to say.
    QList<CaughtMessage> ours() const
    {
        QList<CaughtMessage> out;
        for (const CaughtMessage &m : s_caught) {
            if (m.text.startsWith(QLatin1String("[sync]")))
                out.append(m);
        }
        return out;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        s_caught.append({type, text, context.file != nullptr && context.file[0] != '\0'});
    }

    static inline QList<CaughtMessage> s_caught;
    QtMessageHandler m_previous = nullptr;
};
