// Runs from the C runtime at exit, possibly after Qt is gone: no Qt, no
// allocation, raw writes only.

#include "exitrecord.h"

#include "guardstate.h"
#include "guardtexts.h"
#include "rawwrite.h"

#include <string.h>

namespace guard {

void exitRecord()
{
    if (!debugLogging.load())
        return;
    // One write for the whole line, so that a full disk takes all of it or
    // none.
    char stamp[kTimestampBytes];
    timestampText(stamp);
    char record[kTimestampBytes + sizeof text::kExitRecord];
    const size_t stampBytes = strlen(stamp);
    memcpy(record, stamp, stampBytes);
    memcpy(record + stampBytes, text::kExitRecord, sizeof text::kExitRecord);
    rawWrite(rawLogFd, record);
}

} // namespace guard
