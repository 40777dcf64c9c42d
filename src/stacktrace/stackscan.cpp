// Runs in signal handlers: no Qt, no allocation, no locks, no stdio. Reads
// a stack that may be wrecked and code that another thread may unmap: the
// stack trace runs the scan inside its guarded walk, where a fault ends the
// scan and not the trace.

#include "stackscan.h"

#include "procmaps.h"

#include <cstring>

namespace guard {

namespace {

constexpr size_t kMaxScanWords = kStackScanBytes / sizeof(uintptr_t);

// A stack is anonymous memory, or the main thread's "[stack]"; a file's
// data is not one.
bool couldBeStack(const MapsLine &line)
{
    return line.readable && line.writable && (line.pathLength == 0 || line.path[0] == '[');
}

struct StackFinder
{
    uintptr_t sp = 0;
    StackRange *out = nullptr;
    bool found = false;
    bool decided = false;
    uintptr_t guardEnd = 0; // sp belongs to the mapping starting here, if any

    static void visit(void *context, const MapsLine &line) { static_cast<StackFinder *>(context)->consider(line); }

    void consider(const MapsLine &line)
    {
        if (decided || line.end <= sp)
            return;
        if (guardEnd != 0) {
            // The mapping after the guard page: the stack, if it adjoins it.
            decided = true;
            take(line, line.start == guardEnd);
            return;
        }
        // The first mapping that ends above sp: it holds sp, or sp lies in
        // the gap below it.
        if (line.start > sp && line.start - sp > kStackScanBytes) {
            decided = true;
            return;
        }
        if (!line.readable && !line.writable && !line.executable) {
            guardEnd = line.end;
            return;
        }
        decided = true;
        take(line, true);
    }

    void take(const MapsLine &line, bool adjoins)
    {
        if (!adjoins || !couldBeStack(line))
            return;
        out->begin = line.start;
        out->end = line.end;
        found = true;
    }
};

// Instructions need not be aligned for their size (Thumb-2's 32-bit ones).
template <typename T>
T codeAt(uintptr_t address)
{
    T value;
    memcpy(&value, reinterpret_cast<const void *>(address), sizeof value);
    return value;
}

#if defined(__x86_64__) || defined(__i386__)
// The length of an indirect call (FF /2) from its ModRM and SIB bytes.
size_t indirectCallLength(unsigned modrm, unsigned sib)
{
    const unsigned mod = modrm >> 6;
    const unsigned rm = modrm & 7;
    if (mod == 3)
        return 2;
    const bool hasSib = rm == 4;
    size_t length = 2 + (hasSib ? 1 : 0);
    if (mod == 1)
        length += 1;
    else if (mod == 2 || (mod == 0 && rm == 5) || (mod == 0 && hasSib && (sib & 7) == 5))
        length += 4;
    return length;
}
#endif

} // namespace

bool findStack(int fd, uintptr_t sp, StackRange &out, char *lineBuffer, size_t lineBytes)
{
    StackFinder finder;
    finder.sp = sp;
    finder.out = &out;
    forEachMapsLine(fd, lineBuffer, lineBytes, StackFinder::visit, &finder);
    return finder.found;
}

// Not instrumented: the code bytes before a return address belong to
// whatever module holds them.
__attribute__((no_sanitize("address"))) bool followsCall(uintptr_t address, uintptr_t codeBegin)
{
#if defined(__x86_64__) || defined(__i386__)
    const auto *p = reinterpret_cast<const unsigned char *>(address);
    const size_t before = address - codeBegin;
    if (before >= 5 && p[-5] == 0xe8) // call rel32
        return true;
    // call r/m: FF, a ModRM byte whose reg field is 2, then SIB and
    // displacement as the ModRM asks; a prefix before it changes nothing.
    for (size_t length = 2; length <= 7 && length <= before; ++length) {
        const unsigned char *call = p - length;
        if (call[0] != 0xff || ((call[1] >> 3) & 7) != 2)
            continue;
        if (indirectCallLength(call[1], length >= 3 ? call[2] : 0) == length)
            return true;
    }
    return false;
#elif defined(__aarch64__)
    if (address % 4 != 0 || address - codeBegin < 4)
        return false;
    const uint32_t insn = codeAt<uint32_t>(address - 4);
    return (insn & 0xfc000000u) == 0x94000000u        // BL
            || (insn & 0xfffffc1fu) == 0xd63f0000u     // BLR
            || (insn & 0xfefff800u) == 0xd63f0800u;    // BLRAA, BLRAB, BLRAAZ, BLRABZ
#elif defined(__arm__)
    if ((address & 1) != 0) {
        // A return into Thumb code: BL or BLX (immediate), 32 bits, or a
        // 16-bit BLX (register).
        const uintptr_t at = address - 1;
        const size_t before = at - codeBegin;
        if (before >= 2 && (codeAt<uint16_t>(at - 2) & 0xff87u) == 0x4780u)
            return true;
        if (before < 4)
            return false;
        const uint16_t first = codeAt<uint16_t>(at - 4);
        const uint16_t second = codeAt<uint16_t>(at - 2);
        return (first & 0xf800u) == 0xf000u && ((second & 0xd000u) == 0xd000u || (second & 0xd001u) == 0xc000u);
    }
    if (address % 4 != 0 || address - codeBegin < 4)
        return false;
    const uint32_t insn = codeAt<uint32_t>(address - 4);
    const uint32_t condition = insn >> 28;
    return (condition != 0xf && (insn & 0x0f000000u) == 0x0b000000u)      // BL
            || (insn & 0xfe000000u) == 0xfa000000u                        // BLX (immediate)
            || (condition != 0xf && (insn & 0x0ffffff0u) == 0x012fff30u); // BLX (register)
#else
#error "stack scan: call instructions are known for x86-64, AArch64, ARM and i386 only"
#endif
}

namespace {

struct Scan
{
    const uintptr_t *words = nullptr;
    size_t count = 0;
    unsigned char chosen[kMaxScanWords / 8] = {};

    static void visit(void *context, const MapsLine &line) { static_cast<Scan *>(context)->consider(line); }

    // Not instrumented: under AddressSanitizer a stack's redzones are
    // poisoned, and the scan reads the whole stack.
    __attribute__((no_sanitize("address"))) void consider(const MapsLine &line)
    {
        if (!line.readable || !line.executable)
            return;
        for (size_t i = 0; i < count; ++i) {
            const uintptr_t word = words[i];
            if (word >= line.start && word < line.end && followsCall(word, line.start))
                chosen[i / 8] = static_cast<unsigned char>(chosen[i / 8] | (1u << (i % 8)));
        }
    }
};

} // namespace

__attribute__((no_sanitize("address"))) int scanForReturnAddresses(int fd, uintptr_t begin, uintptr_t end,
                                                                   uintptr_t *out, int maxOut, char *lineBuffer,
                                                                   size_t lineBytes)
{
    begin = (begin + sizeof(uintptr_t) - 1) & ~uintptr_t(sizeof(uintptr_t) - 1);
    if (maxOut <= 0 || begin >= end)
        return 0;
    Scan scan;
    scan.words = reinterpret_cast<const uintptr_t *>(begin);
    scan.count = (end - begin) / sizeof(uintptr_t);
    if (scan.count > kMaxScanWords)
        scan.count = kMaxScanWords;
    forEachMapsLine(fd, lineBuffer, lineBytes, Scan::visit, &scan);

    int written = 0;
    for (size_t i = 0; i < scan.count && written < maxOut; ++i) {
        if ((scan.chosen[i / 8] & (1u << (i % 8))) == 0)
            continue;
        uintptr_t address = scan.words[i];
#if defined(__arm__)
        address &= ~uintptr_t(1);
#endif
        out[written++] = address;
    }
    return written;
}

} // namespace guard
