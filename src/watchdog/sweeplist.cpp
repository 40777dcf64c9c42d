/*
 * Builds the four folder paths while Qt may still be used and stores them as plain C strings,
 * which plaintextSweep() later reads on the watchdog thread.
 */
#include "sweeplist.h"

#include "guardstate.h"

#include <QByteArray>
#include <QString>

#include <cstring>

namespace guard {

void fillSweepList(const QString &appData, const QString &downloads)
{
    // The order matters: plaintextSweep() empties slots 0 to 2, but removes work folders inside
    // slot 3.
    const QString paths[kSweepSlots] = {
        appData + QStringLiteral("/decrypted"),
        appData + QStringLiteral("/smime-decrypted"),
        downloads + QStringLiteral("/dovrik"),
        appData + QStringLiteral("/smime"),
    };
    for (int i = 0; i < kSweepSlots; ++i) {
        const QByteArray local = paths[i].toLocal8Bit();
        // A truncated path would name another folder: better none at all.
        if (local.size() < kSweepSlotBytes)
            std::memcpy(sweepList[i], local.constData(), size_t(local.size()) + 1);
        else
            sweepList[i][0] = '\0';
    }
}

} // namespace guard
