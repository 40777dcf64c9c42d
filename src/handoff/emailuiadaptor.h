#pragma once

#include <QDBusAbstractAdaptor>
#include <QStringList>

class EmailUi;

// The platform's e-mail UI interface on the bus; every call goes straight to
// the EmailUi that is its parent. The slot parameter names are the argument
// names other components see in the introspection data.
class EmailUiAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.jolla.email.ui")

public:
    explicit EmailUiAdaptor(EmailUi *parent);
    ~EmailUiAdaptor() override;

public slots:
    void openMessage(int messageId);
    void openCombinedInbox();
    void openInbox(int accountId);
    void replyToMessage(int messageId);
    void replyAllToMessage(int messageId);
    void compose(const QString &emailSubject, const QString &emailTo, const QString &emailCc,
                 const QString &emailBcc, const QString &emailBody);
    void mailto(const QStringList &content);
    Q_NOREPLY void activateWindow(const QStringList &dummy);

private:
    EmailUi *emailUi() const;
};
