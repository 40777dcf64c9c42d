// Runs from the C runtime at exit, possibly after Qt is gone: no Qt, no
// allocation, raw writes only.

#include "exitrecord.h"

#include "guardstate.h"
#include "guardtexts.h"
#include "rawwrite.h"

namespace guard {

void exitRecord()
{
    if (!debugLogging.load())
        return;
    char stamp[kTimestampBytes];
    timestampText(stamp);
    rawWrite(rawLogFd, stamp);
    rawWrite(rawLogFd, text::kExitRecord);
}

} // namespace guard
