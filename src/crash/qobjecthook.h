#pragma once

namespace guard {

// Has Qt call onCreated in every thread that makes a QObject, as it makes
// it, through QtCore's hook table; a hook already there is called after
// ours. Does nothing on a Qt without the table's AddQObject entry. Call from
// the main thread; once is enough (a later call while hooked only replaces
// onCreated). The signal stacks use it (signalstack.h).
void hookQObjectCreation(void (*onCreated)());

// Takes the hook out again, putting back the one it chained; for tests and
// the benchmark. Threads that have a stack keep it.
void unhookQObjectCreation();

// Whether the hook is in place.
bool qobjectCreationHooked();

} // namespace guard
