// Runs at start-up, and as the hook in whatever thread makes a QObject.

#include "qobjecthook.h"

#include <QtGlobal>

#include <atomic>

class QObject;

// QtCore's table of hooks for debugging tools, exported since Qt 5.4 and
// declared in a private header that distributions do not always install:
// [0] version of the table, [1] its number of entries, [3] a function called
// with each QObject as it is constructed, in the constructing thread.
extern quintptr qtHookData[];

namespace guard {

namespace {

constexpr int kHookDataSize = 1;
constexpr int kAddQObject = 3;

using AddQObjectCallback = void (*)(QObject *);

// Set before our hook is published, read by it in any thread.
std::atomic<AddQObjectCallback> chained{nullptr};
std::atomic<void (*)()> called{nullptr};

void onQObjectAdded(QObject *object)
{
    if (void (*const onCreated)() = called.load(std::memory_order_acquire))
        onCreated();
    if (const AddQObjectCallback next = chained.load(std::memory_order_acquire))
        next(object);
}

quintptr ourHook()
{
    return reinterpret_cast<quintptr>(&onQObjectAdded);
}

} // namespace

void hookQObjectCreation(void (*onCreated)())
{
    if (qtHookData[kHookDataSize] <= quintptr(kAddQObject))
        return;
    called.store(onCreated, std::memory_order_release);
    if (qtHookData[kAddQObject] == ourHook())
        return;
    chained.store(reinterpret_cast<AddQObjectCallback>(qtHookData[kAddQObject]), std::memory_order_release);
    // Qt reads the table with plain loads: the fence orders the chained hook
    // before ours is seen.
    std::atomic_thread_fence(std::memory_order_release);
    qtHookData[kAddQObject] = ourHook();
}

void unhookQObjectCreation()
{
    if (qtHookData[kHookDataSize] <= quintptr(kAddQObject) || qtHookData[kAddQObject] != ourHook())
        return;
    qtHookData[kAddQObject] = reinterpret_cast<quintptr>(chained.load(std::memory_order_acquire));
}

bool qobjectCreationHooked()
{
    return qtHookData[kHookDataSize] > quintptr(kAddQObject) && qtHookData[kAddQObject] == ourHook();
}

} // namespace guard
