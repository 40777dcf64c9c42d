/*
 * Sends a value from one private bus connection to another and returns what the receiving slot was
 * given. send() calls the receiver by its unique name, waits in an event loop, and reads the value
 * that the EchoReceiver slot stored. Both ends live in one thread, so that wait is also what lets
 * the slot run. A failed call gives an invalid QVariant.
 */
#include "busecho.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QSignalSpy>

namespace {

// One counter serves both roles, so the first BusEcho gets echo-receiver-1 and echo-sender-2 and a
// later one never reuses a connection by name.
QString nextConnectionName(const char *role)
{
    static int counter = 0;
    return QStringLiteral("echo-%1-%2").arg(QLatin1String(role)).arg(++counter);
}

} // namespace

void EchoReceiver::map(const QVariantMap &value)
{
    received = value;
    ++calls;
}

void EchoReceiver::variant(const QDBusVariant &value)
{
    received = value.variant();
    ++calls;
}

// The names are declared before the connections in the class, so they are set when connectToBus
// reads them.
BusEcho::BusEcho()
    : m_receiverName(nextConnectionName("receiver")),
      m_senderName(nextConnectionName("sender")),
      m_receiver(QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_receiverName)),
      m_sender(QDBusConnection::connectToBus(QDBusConnection::SessionBus, m_senderName))
{
    m_receiver.registerObject(QStringLiteral("/echo"), &m_echo, QDBusConnection::ExportAllSlots);
}

BusEcho::~BusEcho()
{
    // Taken off the bus before m_echo is destroyed.
    m_receiver.unregisterObject(QStringLiteral("/echo"));
    QDBusConnection::disconnectFromBus(m_senderName);
    QDBusConnection::disconnectFromBus(m_receiverName);
}

bool BusEcho::connected() const
{
    return m_receiver.isConnected() && m_sender.isConnected();
}

QVariant BusEcho::sendMap(const QVariantMap &value)
{
    return send(QStringLiteral("map"), value);
}

QVariant BusEcho::sendVariant(const QVariant &value)
{
    return send(QStringLiteral("variant"), QVariant::fromValue(QDBusVariant(value)));
}

QVariant BusEcho::send(const QString &method, const QVariant &argument)
{
    // Addressed to the other connection's unique name, so the message is
    // marshalled, goes through the daemon and is read back by the library.
    QDBusMessage call = QDBusMessage::createMethodCall(m_receiver.baseService(), QStringLiteral("/echo"),
                                                       QStringLiteral("org.dovrik.test.Echo"), method);
    call << argument;
    const int before = m_echo.calls;
    // Asynchronous, because a blocking call would stop this thread from running the slot it waits
    // for.
    QDBusPendingCallWatcher watcher(m_sender.asyncCall(call));
    QSignalSpy finished(&watcher, &QDBusPendingCallWatcher::finished);
    if (!watcher.isFinished() && !finished.wait(10000))
        return QVariant();
    // The count must rise by exactly one; otherwise received could be left over from an earlier
    // call.
    if (watcher.isError() || m_echo.calls != before + 1)
        return QVariant();
    return m_echo.received;
}
