// Stand-in for the user's service manager on the test's private bus: owns
// org.freedesktop.systemd1 and serves RestartUnit at /org/freedesktop/systemd1.
//
// Usage: fake_systemd MODE
//   job          answer with a job path
//   error        answer with a named error and a message
//   empty-error  answer with a named error and no message
//   silent       never answer
//
// Every call is written to standard output as one tab-separated line:
// "RestartUnit", the interface, the unit name, the job mode. "ready" follows
// once the name is owned.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>

#include <cstdio>

class FakeManager : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.systemd1.Manager")
public:
    explicit FakeManager(const QString &mode) : m_mode(mode) {}

public slots:
    QDBusObjectPath RestartUnit(const QString &name, const QString &mode)
    {
        std::printf("RestartUnit\t%s\t%s\t%s\n", qPrintable(message().interface()), qPrintable(name),
                    qPrintable(mode));
        std::fflush(stdout);
        if (m_mode == QLatin1String("error")) {
            sendErrorReply(QStringLiteral("org.freedesktop.systemd1.NoSuchUnit"),
                           QStringLiteral("Unit \"%1\" not found.").arg(name));
        } else if (m_mode == QLatin1String("empty-error")) {
            sendErrorReply(QStringLiteral("org.freedesktop.systemd1.UnitMasked"), QString());
        } else if (m_mode == QLatin1String("silent")) {
            // Keeps the call open; the caller's timeout has to end it.
            setDelayedReply(true);
            m_unanswered.append(message());
        }
        return QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/job/%1").arg(++m_jobs));
    }

private:
    QString m_mode;
    QList<QDBusMessage> m_unanswered;
    int m_jobs = 0;
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("job");
    QDBusConnection bus = QDBusConnection::sessionBus();
    FakeManager manager(mode);
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/systemd1"), &manager,
                            QDBusConnection::ExportAllSlots)
            || !bus.registerService(QStringLiteral("org.freedesktop.systemd1"))) {
        std::fprintf(stderr, "fake_systemd: cannot serve on the session bus\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

#include "fake_systemd.moc"
