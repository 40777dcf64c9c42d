#pragma once

#include <QObject>
#include <QString>

class QDBusPendingCallWatcher;

// Restarts the platform mail server unit through the user's service manager.
// The outcome arrives as finished(ok); lastError() says why it failed.
class MailService : public QObject
{
    Q_OBJECT
public:
    explicit MailService(QObject *parent = nullptr);
    ~MailService() override;

    Q_INVOKABLE QString lastError() const;
    // Returns at once; without a bus, finished(false) comes before it returns.
    Q_INVOKABLE void restart();

signals:
    void finished(bool ok);

private:
    void restartFinished(QDBusPendingCallWatcher *watcher);

    QString errorText;
};
