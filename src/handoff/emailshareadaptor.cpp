/*
 * Passes shares from the bus to an EmailUi given separately, since the adaptor's parent is another
 * object.
 */
#include "emailshareadaptor.h"

#include "emailui.h"

EmailShareAdaptor::EmailShareAdaptor(QObject *parent, EmailUi *ui) : QDBusAbstractAdaptor(parent), emailUi(ui) {}

EmailShareAdaptor::~EmailShareAdaptor() = default;

void EmailShareAdaptor::share(const QVariantMap &shareActionConfiguration)
{
    emailUi->share(shareActionConfiguration);
}
