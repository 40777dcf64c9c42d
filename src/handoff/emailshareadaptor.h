#pragma once

#include <QDBusAbstractAdaptor>
#include <QVariantMap>

class EmailUi;

// The platform share interface on "/share": every call goes on to
// EmailUi::share. Not no-reply: the caller's reply comes once the share
// has been taken in, files written.
class EmailShareAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.sailfishos.share")

public:
    EmailShareAdaptor(QObject *parent, EmailUi *ui);
    ~EmailShareAdaptor() override;

public slots:
    void share(const QVariantMap &shareActionConfiguration);

private:
    EmailUi *emailUi; // not owned
};
