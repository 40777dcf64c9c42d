/*
 * Qt's handler is a plain function without an object, so a static function passes each message
 * through a static pointer to the current instance, which stores it for the count overloads to
 * tally. This allows one instance at a time, and the list has no lock of its own.
 */
#pragma once

// Records the Qt messages raised while it exists, in place of the test
// library's own handler.

#include <QList>
#include <QPair>
#include <QString>
#include <QtGlobal>

class MessageCapture
{
public:
    MessageCapture()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&MessageCapture::handle);
    }
    ~MessageCapture()
    {
        // The handler is restored before the pointer is cleared, the reverse of the constructor's
        // order, so the capture is never installed without an instance behind it.
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;

    int count(QtMsgType type, const QString &text) const
    {
        int n = 0;
        for (const auto &m : m_messages)
            n += (m.first == type && m.second == text) ? 1 : 0;
        return n;
    }
    int count(QtMsgType type) const
    {
        int n = 0;
        for (const auto &m : m_messages)
            n += m.first == type ? 1 : 0;
        return n;
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        if (s_current)
            s_current->m_messages.append({type, text});
    }

    static inline MessageCapture *s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    QList<QPair<QtMsgType, QString>> m_messages;
};
