/*
 * Relays each bus call, arguments unchanged, to the EmailUi slot of the same name. All but
 * activateWindow end in dispatchRequest there, which holds them until setReady has run.
 */
#include "emailuiadaptor.h"

#include "emailui.h"

EmailUiAdaptor::EmailUiAdaptor(EmailUi *parent) : QDBusAbstractAdaptor(parent) {}

EmailUiAdaptor::~EmailUiAdaptor() = default;

EmailUi *EmailUiAdaptor::emailUi() const
{
    // The cast is unchecked: it holds because the constructor takes only an EmailUi as parent, so
    // the adaptor must not be reparented.
    return static_cast<EmailUi *>(parent());
}

void EmailUiAdaptor::openMessage(int messageId)
{
    emailUi()->openMessage(messageId);
}

void EmailUiAdaptor::openCombinedInbox()
{
    emailUi()->openCombinedInbox();
}

void EmailUiAdaptor::openInbox(int accountId)
{
    emailUi()->openInbox(accountId);
}

void EmailUiAdaptor::replyToMessage(int messageId)
{
    // EmailUi turns this into a plain openMessage request.
    emailUi()->replyToMessage(messageId);
}

void EmailUiAdaptor::replyAllToMessage(int messageId)
{
    emailUi()->replyAllToMessage(messageId);
}

void EmailUiAdaptor::compose(const QString &emailSubject, const QString &emailTo, const QString &emailCc,
                             const QString &emailBcc, const QString &emailBody)
{
    emailUi()->compose(emailSubject, emailTo, emailCc, emailBcc, emailBody);
}

void EmailUiAdaptor::mailto(const QStringList &content)
{
    emailUi()->mailto(content);
}

void EmailUiAdaptor::activateWindow(const QStringList &dummy)
{
    emailUi()->activateWindow(dummy);
}
