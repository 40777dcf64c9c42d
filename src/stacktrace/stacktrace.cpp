// Runs in signal handlers: no Qt, no allocation, no locks, no stdio. Every
// buffer is on the (alternate) signal stack and fixed in size.

#include "stacktrace.h"

#include "elfsymbols.h"
#include "guardstate.h"
#include "guardtexts.h"
#include "linetext.h"
#include "procmaps.h"
#include "rawwrite.h"
#include "stackscan.h"

#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

namespace guard {

namespace {

// Frames of the handler and the signal trampoline passed over before the
// faulting one; past that the unwinder has lost its way.
constexpr int kMaxSkippedFrames = 32;
// Paths of the modules, and the code mappings kept to name frames without
// reading the memory map after the walk: a QML application maps a few
// hundred libraries.
constexpr size_t kPathArenaBytes = 16384;
constexpr int kCodeMappings = 384;
constexpr size_t kMapsLineBytes = 4096;
constexpr size_t kTraceLineBytes = kMapsLineBytes + 64 + kSymbolNameBytes;
// After a frame found by the stack scan: it may be a stale value.
constexpr char kScannedMark[] = " (scanned)";

// Whether the walk's buffers and the unwinder fit below the current frame.
// Only an alternate signal stack is measured: the shell's own are
// kSignalStackBytes, but a library (or a sanitizer) may have given a thread
// a smaller one, and a walk that overran it would kill the process from a
// stall trace it could have lived through.
bool roomForTrace()
{
    stack_t current = {};
    if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_ONSTACK))
        return true;
    const char here = 0;
    const uintptr_t at = reinterpret_cast<uintptr_t>(&here);
    const uintptr_t bottom = reinterpret_cast<uintptr_t>(current.ss_sp);
    return at > bottom && at - bottom >= kTraceStackBytes;
}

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

// The code a thread's first frame runs, learned at start-up: the C
// library's clone, which every thread the thread library starts returns
// into, and the program's entry, _start, which calls the C library's start
// of main. Nothing on a stack above the return address into one of them
// ever ran: it is argv, the environment and the auxiliary vector, or the
// thread's own bookkeeping. ARM's unwinder stops at these functions (they
// are marked as not to be unwound) without reporting a first frame, just as
// it stops at a function without unwind entries, so the stack scan after it
// has to tell. Their calls lie within the first kStartBytes (the symbol's
// own size leaves out clone's child path, which is where it calls); what
// follows them in the C library and in a program calls nothing a crash
// passes through. Written once before any handler reads it.
constexpr uintptr_t kStartBytes = 128;
struct CodeRange
{
    uintptr_t begin = 0;
    uintptr_t end = 0;
};
CodeRange threadStarts[2];

// Without the Thumb bit, as the scan gives addresses.
uintptr_t codeAddress(uintptr_t address)
{
#if defined(__arm__)
    address &= ~uintptr_t(1);
#endif
    return address;
}

void learnThreadStarts()
{
    const uintptr_t starts[] = {codeAddress(reinterpret_cast<uintptr_t>(dlsym(RTLD_DEFAULT, "clone"))),
                                codeAddress(uintptr_t(getauxval(AT_ENTRY)))};
    for (int i = 0; i < 2; ++i) {
        if (starts[i] != 0)
            threadStarts[i] = {starts[i], starts[i] + kStartBytes};
    }
}

bool returnsIntoThreadStart(uintptr_t address)
{
    for (const CodeRange &range : threadStarts) {
        if (address > range.begin && address <= range.end)
            return true;
    }
    return false;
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

using LineText = LineBuffer<kTraceLineBytes>;

// A frame's function, from its module's own symbol tables, as
// "<function>+0x<offset>". A return address (every frame but #00) is looked
// up one byte back, on the call: a call that never returns may be a
// function's last instruction.
void appendFunction(LineText &line, int index, uintptr_t address, const ModuleRef &module, OpenModule &files)
{
    const uint64_t offset = address - module.base;
    const uint64_t lookup = index > 0 && offset > 0 ? offset - 1 : offset;
    char name[kSymbolNameBytes];
    uint64_t start = 0;
    if (!functionAt(moduleFile(files, module.path), lookup, name, start))
        return;
    line.append(" ");
    line.append(name);
    line.append("+");
    line.appendHex(offset - start);
}

// files null: the frame goes without its function's name.
void writeFrame(int fd, int index, uintptr_t address, const ModuleRef &module, bool scanned, OpenModule *files)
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
    if (module.path != nullptr && files != nullptr)
        appendFunction(line, index, address, module, *files);
    line.append("\n");
    rawWrite(fd, line.text);
}

// One line per module that a frame names, in the order of their first
// frame: its build ID, then its path.
void writeBuildIds(int fd, const char *const *paths, int count, OpenModule &files)
{
    for (int i = 0; i < count; ++i) {
        if (paths[i] == nullptr)
            continue;
        bool seen = false;
        for (int j = 0; j < i && !seen; ++j)
            seen = paths[j] != nullptr && (paths[j] == paths[i] || strcmp(paths[j], paths[i]) == 0);
        if (seen)
            continue;
        char hex[kBuildIdTextBytes];
        LineText line;
        line.append(text::kBuildIdHead);
        switch (readBuildId(moduleFile(files, paths[i]), hex)) {
        case BuildId::Found: line.append(hex); break;
        case BuildId::None: line.append(text::kBuildIdNone); break;
        case BuildId::Unreadable: line.append(text::kBuildIdUnknown); break;
        }
        line.append(" ");
        line.append(paths[i]);
        line.append("\n");
        rawWrite(fd, line.text);
    }
}

// One pass over the memory map as it is now, so libraries loaded after
// start-up (QML plugins) are found too: names pc, and keeps the code
// mappings in code for the frames the walk finds.
void resolve(uintptr_t pc, ModuleRef &out, CodeMap &code, char (&arena)[kPathArenaBytes])
{
    out = ModuleRef();
    code.count = 0;
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0)
        return;
    char lineBuffer[kMapsLineBytes];
    resolveModules(maps, &pc, 1, &out, arena, sizeof arena, lineBuffer, sizeof lineBuffer, &code);
    close(maps);
}

struct StackScan
{
    uintptr_t faultSp = 0;
    uintptr_t from = 0; // where the unwinder's frames end
    // ARM32: the link register of the interrupted frame, when the unwinder
    // got no further than that frame; 0 otherwise.
    uintptr_t linkRegister = 0;
    const CodeMap *code = nullptr;
    uintptr_t *out = nullptr;
    int maxOut = 0;
    int found = 0;
    int maps = -1; // open while the scan runs; a fault leaves it open
};

// The caller of a frame that calls nothing is in no stack word on ARM32:
// its return address stays in the link register. Taken when it returns
// just after a call in known code; read under the scan's guard.
int linkRegisterCaller(const StackScan &scan, uintptr_t *out)
{
    if (scan.linkRegister == 0 || scan.code == nullptr || scan.maxOut < 1)
        return 0;
    const uintptr_t address = codeAddress(scan.linkRegister);
    for (int i = 0; i < scan.code->count; ++i) {
        const CodeMapping &mapping = scan.code->mappings[i];
        if (address >= mapping.start && address < mapping.end) {
            if (!followsCall(scan.linkRegister, mapping.start))
                return 0;
            out[0] = address;
            return 1;
        }
    }
    return 0;
}

void scanStack(void *arg)
{
    auto &scan = *static_cast<StackScan *>(arg);
    const int fromLink = linkRegisterCaller(scan, scan.out);
    scan.found = fromLink;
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
    int found = scanForReturnAddresses(scan.maps, begin, end, scan.out + fromLink, scan.maxOut - fromLink, lineBuffer,
                                       sizeof lineBuffer);
    close(scan.maps);
    scan.maps = -1;
    // A leaf that saved the link register after all has it on the stack too.
    if (fromLink == 1 && found > 0 && scan.out[1] == scan.out[0]) {
        for (int i = 1; i < found; ++i)
            scan.out[i] = scan.out[i + 1];
        --found;
    }
    scan.found = fromLink + found;
}

} // namespace

void prepareStackTrace()
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        int frames = 0;
        _Unwind_Backtrace(countFrame, &frames);
        learnThreadStarts();
    });
}

namespace {

// The trace itself; its buffers are this frame's, so the room is measured
// before it is entered.
__attribute__((noinline)) void writeTrace(int fd, const void *signalContext, const WalkDeadline &deadline)
{
    char arena[kPathArenaBytes];
    CodeMapping mappings[kCodeMappings];
    CodeMap code;
    code.mappings = mappings;
    code.capacity = kCodeMappings;
    Frames frames;
    frames.pc = programCounter(signalContext);

    // The faulting frame goes out before the unwinder runs: if it faults on
    // a broken stack, at least this line is there.
    ModuleRef first;
    resolve(frames.pc, first, code, arena);
    // Names and build IDs are read from the modules' files, which a flash
    // that hangs can make wait: only while the walk's time lasts, and not
    // after a walk that ran out of it.
    const auto timeLeft = [&deadline] { return deadline.stopAtMs == 0 || monotonicMs() < deadline.stopAtMs; };
    OpenModule files;
    writeFrame(fd, 0, frames.pc, first, false, timeLeft() ? &files : nullptr);
    // The unwinder reads the instructions at an address it has no unwind
    // data for; at an address that cannot be read it would fault at once.
    if (!first.mapped || !first.readable) {
        if (timeLeft())
            writeBuildIds(fd, &first.path, 1, files);
        closeModule(files);
        return;
    }
    // Not open while the unwinder runs: a walk cut short leaves it open.
    closeModule(files);

    // On a wrecked stack the unwinder faults: the frames found until then
    // go out, and a line that says where the walk stopped.
    WalkResult walk = guardedWalk(collectFrame, &frames, deadline);
    frames.address[0] = frames.pc;
    const int unwound = frames.count > 0 ? frames.count : 1;
    int total = unwound;
    // The unwinder stopped short of the thread's first frame (it faulted,
    // or found no unwind entry: on ARM32 for any library built without
    // them, and at a recursion's entry push): what lies further up the
    // stack may still say how the thread got here. Not once the deadline
    // has passed: the scan reads the memory map, which may wait too.
    if (walk.end != WalkEnd::Busy && walk.end != WalkEnd::OutOfTime && timeLeft() && !frames.outermost
        && unwound < kTraceFrames) {
        StackScan scan;
        scan.faultSp = stackPointer(signalContext);
        scan.from = scan.faultSp;
        // Past the frames the unwinder found, as long as their stack
        // pointers climb; the first frame's may be on the signal stack.
        for (int i = 1; i < unwound && frames.sp[i] >= scan.from; ++i)
            scan.from = frames.sp[i];
        scan.out = frames.address + unwound;
        scan.maxOut = kTraceFrames - unwound;
#if defined(__arm__)
        if (unwound == 1) {
            scan.linkRegister = static_cast<uintptr_t>(static_cast<const ucontext_t *>(signalContext)->uc_mcontext.arm_lr);
            scan.code = &code;
        }
#endif
        const WalkResult scanned = guardedRun(scanStack, &scan, deadline);
        if (scan.maps >= 0)
            close(scan.maps);
        // Up to the return into the thread's first function; none at all
        // when the unwinder's last frame returns there: it came to the
        // thread's start, and only what never ran lies above.
        int kept = 0;
        while (kept < scan.found && !returnsIntoThreadStart(scan.out[kept]))
            ++kept;
        if (kept < scan.found && kept > 0)
            ++kept;
        total += kept;
        if (scanned.end != WalkEnd::Finished)
            walk = scanned;
    }
    // Modules from the code mappings read with #00: nothing after the walk
    // reads the memory map again, so a walk that ran out of time still ends
    // at once, its frames given by module and offset, without functions.
    const bool named = walk.end != WalkEnd::Busy && walk.end != WalkEnd::OutOfTime;
    const char *paths[kTraceFrames];
    paths[0] = first.path;
    for (int i = 1; i < total; ++i) {
        const ModuleRef module = findCode(code, frames.address[i]);
        paths[i] = module.path;
        writeFrame(fd, i, frames.address[i], module, i >= unwound, named && timeLeft() ? &files : nullptr);
    }
    writeWalkEnd(fd, walk);
    if (named && timeLeft())
        writeBuildIds(fd, paths, total, files);
    closeModule(files);
}

} // namespace

void writeStackTrace(int fd, const void *signalContext, const WalkDeadline &deadline)
{
    if (fd < 0 || signalContext == nullptr)
        return;
    if (!roomForTrace()) {
        rawWrite(fd, text::kWalkNoRoom);
        return;
    }
    writeTrace(fd, signalContext, deadline);
}

} // namespace guard
