/*
 * Filters text by UTF-16 unit, then trims the ends.
 */
#include "cleansharetext.h"

QString cleanShareText(const QString &text)
{
    QString kept;
    kept.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // Line breaks vanish without a space: "a\nb" gives "ab".
        if (u >= 0x20 && u != 0x7f)
            kept.append(c);
    }
    return kept.trimmed();
}
