#include "emailui.h"

#include "busnames.h"
#include "emailshareadaptor.h"
#include "emailuiadaptor.h"
#include "shareintake.h"

#include <QDir>
#include <QWindow>

#include <utility>

namespace {

QVariant argAt(const QVariantList &args, int i)
{
    return i < args.size() ? args.at(i) : QVariant();
}

} // namespace

EmailUi::EmailUi(QWindow *window, QObject *parent)
    : QObject(parent), window(window), shareObject(new QObject(this))
{
    new EmailUiAdaptor(this);
    new EmailShareAdaptor(shareObject, this);

    // Files staged by an earlier run are not referred to by anything any more.
    QDir(shareStagingFolder()).removeRecursively();
}

// Held requests die with the object, undelivered. The bus is left alone: the
// process is ending, and the bus drops the name with the connection.
EmailUi::~EmailUi() = default;

void EmailUi::openMessage(int messageId)
{
    dispatchRequest(QStringLiteral("openMessage"), {messageId});
}

void EmailUi::openCombinedInbox()
{
    dispatchRequest(QStringLiteral("openCombinedInbox"), {});
}

void EmailUi::openInbox(int accountId)
{
    dispatchRequest(QStringLiteral("openInbox"), {accountId});
}

// The user interface is not told that a reply was asked for: it opens the
// message, and the user replies from there.
void EmailUi::replyToMessage(int messageId)
{
    dispatchRequest(QStringLiteral("openMessage"), {messageId});
}

void EmailUi::replyAllToMessage(int messageId)
{
    dispatchRequest(QStringLiteral("openMessage"), {messageId});
}

void EmailUi::compose(const QString &subject, const QString &to, const QString &cc, const QString &bcc,
                      const QString &body)
{
    dispatchRequest(QStringLiteral("compose"), {subject, to, cc, bcc, body});
}

void EmailUi::activateWindow(const QStringList &)
{
    if (window) {
        window->raise();
        window->requestActivate();
    }
}

void EmailUi::share(const QVariantMap &config)
{
    const ShareRequest request = takeShare(config);
    dispatchRequest(QStringLiteral("share"), {request.files, request.subject, request.body});
}

void EmailUi::setReady()
{
    // Set first: a handler that makes a new request while the held ones are
    // delivered gets it delivered at once, not queued behind nothing.
    ready = true;
    const QVector<PendingRequest> taken = std::exchange(pendingRequests, {});
    for (const PendingRequest &request : taken)
        emitRequest(request.name, request.args);
}

void EmailUi::dispatchRequest(const QString &name, const QVariantList &args)
{
    if (window) {
        window->raise();
        window->requestActivate();
    }
    if (ready)
        emitRequest(name, args);
    else
        pendingRequests.append({name, args});
}

void EmailUi::emitRequest(const QString &name, const QVariantList &args)
{
    if (name == QLatin1String("openMessage")) {
        emit openMessageRequested(argAt(args, 0).toInt());
    } else if (name == QLatin1String("openInbox")) {
        emit openInboxRequested(argAt(args, 0).toInt());
    } else if (name == QLatin1String("openCombinedInbox")) {
        emit openCombinedInboxRequested();
    } else if (name == QLatin1String("share")) {
        emit shareRequested(argAt(args, 0).toList(), argAt(args, 1).toString(), argAt(args, 2).toString());
    } else if (name == QLatin1String("compose")) {
        emit composeRequested(argAt(args, 0).toString(), argAt(args, 1).toString(), argAt(args, 2).toString(),
                              argAt(args, 3).toString(), argAt(args, 4).toString());
    }
}
