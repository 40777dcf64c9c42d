#pragma once

// Sends values over the test's private bus from one connection to another
// in this process and hands back what the bus library delivered, still
// wrapped as it arrives at a slot.

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QVariant>

class EchoReceiver : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.dovrik.test.Echo")

public:
    QVariant received;
    int calls = 0;

public slots:
    void map(const QVariantMap &value);
    void variant(const QDBusVariant &value);
};

class BusEcho
{
public:
    BusEcho();
    ~BusEcho();
    BusEcho(const BusEcho &) = delete;
    BusEcho &operator=(const BusEcho &) = delete;

    bool connected() const;
    // The receiver's slot map(QVariantMap): how a share configuration arrives.
    QVariant sendMap(const QVariantMap &value);
    // The receiver's slot variant(QDBusVariant): value goes as one variant.
    QVariant sendVariant(const QVariant &value);

private:
    QVariant send(const QString &method, const QVariant &argument);

    QString m_receiverName;
    QString m_senderName;
    QDBusConnection m_receiver;
    QDBusConnection m_sender;
    EchoReceiver m_echo;
};
