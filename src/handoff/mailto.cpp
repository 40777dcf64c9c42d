// Turns the elements of mailto: links into one compose request.

#include "emailui.h"

#include <QUrl>
#include <QUrlQuery>

void EmailUi::mailto(const QStringList &content)
{
    QStringList recipients;
    QString subject, body, cc, bcc;

    for (const QString &element : content) {
        const QString text = element.trimmed();
        if (text.isEmpty())
            continue;
        if (!text.startsWith(QLatin1String("mailto:"), Qt::CaseInsensitive)) {
            // Some senders pass bare addresses next to the links.
            recipients.append(text);
            continue;
        }
        const QUrl url(text, QUrl::TolerantMode);
        const QString path = url.path(QUrl::FullyDecoded);
        if (!path.isEmpty()) {
            QStringList addresses = path.split(QLatin1Char(','));
            addresses.removeAll(QString());
            recipients.append(addresses);
        }

        // The first element that names a field wins.
        const QUrlQuery query(url);
        const auto fill = [&query](QString &value, const char *key) {
            if (value.isEmpty())
                value = query.queryItemValue(QLatin1String(key), QUrl::FullyDecoded);
        };
        fill(subject, "subject");
        fill(body, "body");
        fill(cc, "cc");
        fill(bcc, "bcc");
    }

    compose(subject, recipients.join(QStringLiteral(", ")), cc, bcc, body);
}
