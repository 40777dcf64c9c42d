/*
 * Turns what an EmailUi emits into plain text that a test can compare with a list of strings. The
 * constructor connects one lambda to each request signal, and every lambda appends a single line
 * to the same list as soon as the signal fires. The connections carry no context object and end
 * with the EmailUi, so the log must stay alive, at the same address, for as long as that EmailUi
 * may emit.
 */
#pragma once

// Records every request signal of an EmailUi as one line of text, in the
// order the signals come, so tests can compare whole sequences.

#include "emailui.h"

#include <QStringList>
#include <QVariantMap>

class RequestLog
{
public:
    explicit RequestLog(EmailUi *ui)
    {
        QObject::connect(ui, &EmailUi::openMessageRequested, [this](int id) {
            lines << QStringLiteral("openMessage %1").arg(id);
        });
        QObject::connect(ui, &EmailUi::openInboxRequested, [this](int id) {
            lines << QStringLiteral("openInbox %1").arg(id);
        });
        QObject::connect(ui, &EmailUi::openCombinedInboxRequested, [this] {
            lines << QStringLiteral("openCombinedInbox");
        });
        QObject::connect(ui, &EmailUi::composeRequested,
                         [this](const QString &subject, const QString &to, const QString &cc, const QString &bcc,
                                const QString &body) {
                             lines << QStringLiteral("compose ")
                                             + QStringList{subject, to, cc, bcc, body}.join(QLatin1Char('|'));
                         });
        QObject::connect(ui, &EmailUi::shareRequested,
                         [this](const QVariantList &files, const QString &subject, const QString &body) {
                             // The two-string arg() fills %2 and %3 in one pass, so a subject that
                             // itself contains "%3" is left as it is.
                             lines << QStringLiteral("share %1|%2|%3").arg(files.size()).arg(subject, body);
                         });
    }

    QStringList lines;
};
