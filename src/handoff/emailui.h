#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QVector>

class QWindow;

// The object through which QML receives requests from other applications,
// and reads and sets the takeover switch. Requests that arrive before the
// user interface calls setReady() are held and delivered in arrival order.
//
// The order of the declarations below fixes the method indices that QML and
// the bus library see; append, never reorder.
class EmailUi : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool takeoverEnabled READ takeoverEnabled WRITE setTakeoverEnabled NOTIFY takeoverChanged)
    Q_PROPERTY(bool takeoverActive READ takeoverActive NOTIFY takeoverChanged)

public:
    struct PendingRequest
    {
        QString name;
        QVariantList args;
    };

    EmailUi(QWindow *window, QObject *parent);
    ~EmailUi() override;

    // The takeover switch, kept in the marker file; read anew every time.
    bool takeoverEnabled() const;
    void setTakeoverEnabled(bool on);
    // Whether this process holds the service name now.
    bool takeoverActive() const;

    // Exports both objects and requests the service name; true when held.
    bool claimService();
    static QString takeoverMarkerPath();

signals:
    void takeoverChanged();
    void openMessageRequested(int messageId);
    void openCombinedInboxRequested();
    void openInboxRequested(int accountId);
    void composeRequested(const QString &subject, const QString &to, const QString &cc, const QString &bcc,
                          const QString &body);
    void shareRequested(const QVariantList &files, const QString &subject, const QString &body);

public slots:
    void openMessage(int messageId);
    void openCombinedInbox();
    void openInbox(int accountId);
    void replyToMessage(int messageId);
    void replyAllToMessage(int messageId);
    void compose(const QString &subject, const QString &to, const QString &cc, const QString &bcc,
                 const QString &body);
    void mailto(const QStringList &content);
    void activateWindow(const QStringList &dummy);
    void share(const QVariantMap &config);

public:
    Q_INVOKABLE void setReady();

private:
    void dispatchRequest(const QString &name, const QVariantList &args);
    void emitRequest(const QString &name, const QVariantList &args);
    void releaseService();

    QWindow *window;
    bool ready = false;
    bool serviceOwned = false;
    QVector<PendingRequest> pendingRequests;
    QObject *shareObject;
};
