// Runs in signal handlers: no Qt, no allocation, no locks, no stdio. Every
// buffer is on the (alternate) signal stack and fixed in size.

#include "stacktrace.h"

#include "procmaps.h"
#include "rawwrite.h"
#include "stackscan.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

namespace guard {

namespace {

// Frames of the handler and the signal trampoline passed over before the
// faulting one; past that the unwinder has lost its way.
constexpr int kMaxSkippedFrames = 32;
constexpr size_t kPathArenaBytes = 8192;
constexpr size_t kMapsLineBytes = 4096;
constexpr size_t kTraceLineBytes = kMapsLineBytes + 64;
// After a frame found by the stack scan: it may be a stale value.
constexpr char kScannedMark[] = " (scanned)";

uintptr_t programCounter(const void *signalContext)
{
    const auto *uc = static_cast<const ucontext_t *>(signalContext);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#elif defined(__arm__)
    return static_cast<uintptr_t>(uc->uc_mcontext.arm_pc);
#elif defined(__i386__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#else
#error "stack trace: reading the program counter of a signal context is written for x86-64, AArch64, ARM and i386 only"
#endif
}

uintptr_t stackPointer(const void *signalContext)
{
    const auto *uc = static_cast<const ucontext_t *>(signalContext);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.sp);
#elif defined(__arm__)
    return static_cast<uintptr_t>(uc->uc_mcontext.arm_sp);
#elif defined(__i386__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_ESP]);
#endif
}

// The stack pointer of the frame the unwinder is at: with DWARF unwinding
// the CFA of the frame below it, which is this frame's stack pointer.
uintptr_t frameStackPointer(struct _Unwind_Context *context)
{
#if defined(__arm__)
    return static_cast<uintptr_t>(_Unwind_GetGR(context, 13));
#else
    return static_cast<uintptr_t>(_Unwind_GetCFA(context));
#endif
}

struct Frames
{
    uintptr_t pc = 0;     // the faulting instruction, to find where to start
    bool found = false;
    bool outermost = false; // the unwinder came to the thread's first frame
    int skipped = 0;
    int count = 0;
    uintptr_t address[kTraceFrames] = {};
    uintptr_t sp[kTraceFrames] = {};
};

_Unwind_Reason_Code collectFrame(struct _Unwind_Context *context, void *arg)
{
    auto &frames = *static_cast<Frames *>(arg);
    int beforeInstruction = 0;
    const uintptr_t ip = _Unwind_GetIPInfo(context, &beforeInstruction);
    if (!frames.found) {
        // The handler's own frames and the trampoline come first.
        if (ip != frames.pc)
            return ++frames.skipped > kMaxSkippedFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
        frames.found = true;
    } else if (ip == 0) {
        // What the thread's first frame gives as its caller.
        frames.outermost = true;
        return _URC_END_OF_STACK;
    }
    frames.sp[frames.count] = frameStackPointer(context);
    frames.address[frames.count++] = ip;
    return frames.count < kTraceFrames ? _URC_NO_REASON : _URC_END_OF_STACK;
}

_Unwind_Reason_Code countFrame(struct _Unwind_Context *context, void *arg)
{
    int beforeInstruction = 0;
    _Unwind_GetIPInfo(context, &beforeInstruction);
    return ++*static_cast<int *>(arg) < 4 ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// Fills a fixed buffer; what does not fit is cut off.
struct LineText
{
    char text[kTraceLineBytes];
    size_t length = 0;

    void append(const char *s)
    {
        while (*s != '\0' && length + 1 < sizeof text)
            text[length++] = *s++;
        text[length] = '\0';
    }

    void appendHex(uintptr_t value)
    {
        static const char digits[] = "0123456789abcdef";
        char reversed[2 * sizeof value];
        int n = 0;
        do {
            reversed[n++] = digits[value & 15];
            value >>= 4;
        } while (value != 0);
        char out[2 * sizeof value + 3] = {'0', 'x'};
        int pos = 2;
        while (n > 0)
            out[pos++] = reversed[--n];
        out[pos] = '\0';
        append(out);
    }
};

void writeFrame(int fd, int index, uintptr_t address, const ModuleRef &module, bool scanned)
{
    LineText line;
    const char number[] = {'#', char('0' + index / 10), char('0' + index % 10), ' ', '\0'};
    line.append("  ");
    line.append(number);
    line.appendHex(address);
    line.append(" ");
    if (module.path != nullptr) {
        line.append(module.path);
        line.append("+");
        line.appendHex(address - module.base);
    } else {
        line.append("?");
    }
    if (scanned)
        line.append(kScannedMark);
    line.append("\n");
    rawWrite(fd, line.text);
}

// One pass over the memory map as it is now, so libraries loaded after
// start-up (QML plugins) are found too.
void resolve(const uintptr_t *addresses, int count, ModuleRef *out, char (&arena)[kPathArenaBytes])
{
    for (int i = 0; i < count; ++i)
        out[i] = ModuleRef();
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0)
        return;
    char lineBuffer[kMapsLineBytes];
    resolveModules(maps, addresses, count, out, arena, sizeof arena, lineBuffer, sizeof lineBuffer);
    close(maps);
}

struct StackScan
{
    uintptr_t faultSp = 0;
    uintptr_t from = 0; // where the unwinder's frames end
    uintptr_t *out = nullptr;
    int maxOut = 0;
    int found = 0;
    int maps = -1; // open while the scan runs; a fault leaves it open
};

void scanStack(void *arg)
{
    auto &scan = *static_cast<StackScan *>(arg);
    char lineBuffer[kMapsLineBytes];
    StackRange stack;
    if ((scan.maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC)) < 0)
        return;
    const bool known = findStack(scan.maps, scan.faultSp, stack, lineBuffer, sizeof lineBuffer);
    close(scan.maps);
    scan.maps = -1;
    if (!known)
        return;
    uintptr_t begin = scan.from >= stack.begin && scan.from < stack.end ? scan.from : scan.faultSp;
    if (begin < stack.begin)
        begin = stack.begin;
    const uintptr_t end = stack.end - begin > kStackScanBytes ? begin + kStackScanBytes : stack.end;
    if ((scan.maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC)) < 0)
        return;
    // A fault in here leaves found at 0: the frames would have gaps.
    scan.found = scanForReturnAddresses(scan.maps, begin, end, scan.out, scan.maxOut, lineBuffer, sizeof lineBuffer);
    close(scan.maps);
    scan.maps = -1;
}

} // namespace

void prepareStackTrace()
{
    int frames = 0;
    _Unwind_Backtrace(countFrame, &frames);
}

void writeStackTrace(int fd, const void *signalContext, const WalkDeadline &deadline)
{
    if (fd < 0 || signalContext == nullptr)
        return;
    char arena[kPathArenaBytes];
    Frames frames;
    frames.pc = programCounter(signalContext);

    // The faulting frame goes out before the unwinder runs: if it faults on
    // a broken stack, at least this line is there.
    ModuleRef first;
    resolve(&frames.pc, 1, &first, arena);
    writeFrame(fd, 0, frames.pc, first, false);
    // The unwinder reads the instructions at an address it has no unwind
    // data for; at an address that cannot be read it would fault at once.
    if (!first.mapped || !first.readable)
        return;

    // On a wrecked stack the unwinder faults: the frames found until then
    // go out, and a line that says where the walk stopped.
    WalkResult walk = guardedWalk(collectFrame, &frames, deadline);
    frames.address[0] = frames.pc;
    const int unwound = frames.count > 0 ? frames.count : 1;
    int total = unwound;
    // The unwinder stopped short of the thread's first frame (it faulted,
    // ran out of time, or found no unwind entry: on ARM32 for any library
    // built without them, and at a recursion's entry push): what lies
    // further up the stack may still say how the thread got here.
    if (walk.end != WalkEnd::Busy && !frames.outermost && unwound < kTraceFrames) {
        StackScan scan;
        scan.faultSp = stackPointer(signalContext);
        scan.from = scan.faultSp;
        // Past the frames the unwinder found, as long as their stack
        // pointers climb; the first frame's may be on the signal stack.
        for (int i = 1; i < unwound && frames.sp[i] >= scan.from; ++i)
            scan.from = frames.sp[i];
        scan.out = frames.address + unwound;
        scan.maxOut = kTraceFrames - unwound;
        const WalkResult scanned = guardedRun(scanStack, &scan, deadline);
        if (scan.maps >= 0)
            close(scan.maps);
        total += scan.found;
        if (scanned.end != WalkEnd::Finished)
            walk = scanned;
    }
    if (total > 1) {
        ModuleRef modules[kTraceFrames];
        resolve(frames.address + 1, total - 1, modules, arena);
        for (int i = 1; i < total; ++i)
            writeFrame(fd, i, frames.address[i], modules[i - 1], i >= unwound);
    }
    writeWalkEnd(fd, walk);
}

} // namespace guard
