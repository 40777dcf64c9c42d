// Runs in signal handlers: no Qt, no allocation, no locks, no stdio.

#include "procmaps.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace guard {

namespace {

// The value of one hexadecimal digit in either case, or -1, which is how takeHex notices the end
// of a number.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads hex digits at p (at least one), leaves p after them.
template<typename T>
bool takeHex(const char *&p, const char *end, T &value)
{
    value = 0;
    const char *first = p;
    int d;
    // The bound is tested before the character is read, because the text has no terminating NUL to
    // stop at.
    while (p < end && (d = hexDigit(*p)) >= 0) {
        value = static_cast<T>(value * 16 + static_cast<unsigned>(d));
        ++p;
    }
    return p > first;
}

bool takeDecimal(const char *&p, const char *end, unsigned long long &value)
{
    value = 0;
    const char *first = p;
    while (p < end && *p >= '0' && *p <= '9')
        value = value * 10 + static_cast<unsigned>(*p++ - '0');
    return p > first;
}

// On a mismatch p stays where it was; only a match steps over the character.
bool take(const char *&p, const char *end, char c)
{
    if (p >= end || *p != c)
        return false;
    ++p;
    return true;
}

bool skipSpaces(const char *&p, const char *end)
{
    const char *first = p;
    while (p < end && *p == ' ')
        ++p;
    return p > first;
}

// The length test comes first: a text shorter than the suffix would make memcmp start before the
// text.
bool endsWith(const char *text, size_t length, const char *suffix)
{
    const size_t n = strlen(suffix);
    return length >= n && memcmp(text + length - n, suffix, n) == 0;
}

bool startsWith(const char *text, size_t length, const char *prefix)
{
    const size_t n = strlen(prefix);
    return length >= n && memcmp(text, prefix, n) == 0;
}

// Files recently seen mapped at offset 0: later mappings of the same file
// (same device and inode) count from that start, even with another file's
// mapping in between.
struct ModuleStart
{
    // Keeps an unused slot, whose numbers are all zero, from matching a line with device 0:0 and
    // inode 0.
    bool valid = false;
    unsigned long devMajor = 0;
    unsigned long devMinor = 0;
    unsigned long long inode = 0;
    uintptr_t base = 0;

    bool sameFile(const MapsLine &line) const
    {
        return valid && devMajor == line.devMajor && devMinor == line.devMinor && inode == line.inode;
    }
};

constexpr int kRecentStarts = 8;

// The state of one pass over the maps text. Each line goes through consider, which fills out and,
// if given, code; both share the arena for their paths.
struct Resolver
{
    Resolver(const uintptr_t *addresses, int count, ModuleRef *out, char *arena, size_t arenaBytes, CodeMap *code)
        : addresses(addresses), count(count), out(out), arena(arena), arenaBytes(arenaBytes), code(code)
    {
    }

    const uintptr_t *addresses;
    int count;
    ModuleRef *out;
    char *arena;
    size_t arenaBytes;
    CodeMap *code;
    size_t arenaUsed = 0;
    ModuleStart recentStarts[kRecentStarts];
    // The slot written next, and so the oldest entry once the ring is full.
    int nextStart = 0;

    // Without a mapping at offset 0 before it, the file's start is where
    // offset 0 would lie.
    uintptr_t moduleBase(const MapsLine &line) const
    {
        // Newest entry first, so a file mapped from offset 0 more than once counts from its latest
        // start. With nextStart 2, back 1 looks at slot 1 and back 8 at slot 2, the oldest.
        for (int back = 1; back <= kRecentStarts; ++back) {
            const ModuleStart &start = recentStarts[(nextStart + kRecentStarts - back) % kRecentStarts];
            if (start.sameFile(line))
                return start.base;
        }
        // For example, a mapping at 0x7f0000021000 with offset 0x21000 gives 0x7f0000000000.
        return line.start - line.offset;
    }

    const char *keepPath(const MapsLine &line)
    {
        // The 1 is for the NUL. A path that does not fit uses up nothing, so a shorter one may
        // still fit later.
        if (arenaUsed + line.pathLength + 1 > arenaBytes)
            return nullptr;
        char *copy = arena + arenaUsed;
        memcpy(copy, line.path, line.pathLength);
        copy[line.pathLength] = '\0';
        arenaUsed += line.pathLength + 1;
        return copy;
    }

    static void visit(void *context, const MapsLine &line)
    {
        static_cast<Resolver *>(context)->consider(line);
    }

    void consider(const MapsLine &line)
    {
        const bool fileBacked = isFileBacked(line);
        // Must run before moduleBase is called below: a line at offset 0 then finds its own start.
        if (fileBacked && line.offset == 0) {
            ModuleStart &start = recentStarts[nextStart];
            nextStart = (nextStart + 1) % kRecentStarts;
            start.valid = true;
            start.devMajor = line.devMajor;
            start.devMinor = line.devMinor;
            start.inode = line.inode;
            start.base = line.start;
        }
        const char *path = nullptr;
        if (code != nullptr && fileBacked && line.executable && code->count < code->capacity) {
            // The mappings of one file follow each other: one copy of its path.
            const CodeMapping *last = code->count > 0 ? &code->mappings[code->count - 1] : nullptr;
            // The line's path has no NUL, so lengths are compared before bytes. last->path is
            // never null, since a mapping is kept only with a path.
            if (last != nullptr && strlen(last->path) == line.pathLength
                && memcmp(last->path, line.path, line.pathLength) == 0)
                path = last->path;
            else
                path = keepPath(line);
            if (path != nullptr) {
                CodeMapping &kept = code->mappings[code->count++];
                kept.start = line.start;
                kept.end = line.end;
                kept.base = moduleBase(line);
                kept.path = path;
            }
        }
        // The addresses may come in any order, so each line is tested against all of them. The end
        // is exclusive, and the first mapping that holds an address decides it.
        for (int i = 0; i < count; ++i) {
            if (out[i].mapped || addresses[i] < line.start || addresses[i] >= line.end)
                continue;
            out[i].mapped = true;
            out[i].readable = line.readable;
            if (!fileBacked)
                continue;
            // Copied only once an address needs it, and then shared by the other addresses in this
            // mapping. If the arena is full, the address stays mapped with a null path.
            if (path == nullptr && (path = keepPath(line)) == nullptr)
                continue;
            out[i].path = path;
            out[i].base = moduleBase(line);
        }
    }
};

} // namespace

bool parseMapsLine(const char *line, size_t length, MapsLine &out)
{
    const char *p = line;
    const char *end = line + length;
    out = MapsLine();
    // Each step moves p on only if the one before succeeded. In "00400000-00452000 r-xp 00001000
    // 08:02 173521 /bin/x" this line takes both addresses and leaves p at "r-xp".
    if (!takeHex(p, end, out.start) || !take(p, end, '-') || !takeHex(p, end, out.end) || !skipSpaces(p, end))
        return false;
    if (end - p < 4)
        return false;
    out.readable = p[0] == 'r';
    out.writable = p[1] == 'w';
    out.executable = p[2] == 'x';
    // The fourth character, private or shared, is passed over unread.
    p += 4;
    unsigned long long inode = 0;
    if (!skipSpaces(p, end) || !takeHex(p, end, out.offset) || !skipSpaces(p, end)
        || !takeHex(p, end, out.devMajor) || !take(p, end, ':') || !takeHex(p, end, out.devMinor)
        || !skipSpaces(p, end) || !takeDecimal(p, end, inode))
        return false;
    out.inode = inode;
    // An anonymous mapping's line may end right after the inode. Anything else that follows must
    // be set off by a space, so "12a" is refused as an inode.
    if (p < end && !skipSpaces(p, end))
        return false;
    // The rest of the line, spaces included. It points into the caller's text and lasts only as
    // long as that does.
    out.path = p;
    out.pathLength = static_cast<size_t>(end - p);
    return true;
}

bool isFileBacked(const MapsLine &line)
{
    return line.pathLength > 0 && line.path[0] == '/' && !endsWith(line.path, line.pathLength, " (deleted)")
            && !startsWith(line.path, line.pathLength, "/memfd:");
}

void forEachMapsLine(int fd, char *lineBuffer, size_t lineBytes, void (*each)(void *context, const MapsLine &line),
                     void *context)
{
    const auto consider = [&](const char *text, size_t length) {
        MapsLine line;
        if (parseMapsLine(text, length, line))
            each(context, line);
    };
    size_t have = 0;
    bool skipping = false; // inside a line too long for the buffer
    for (;;) {
        // have is below lineBytes here, because each round ends by emptying a full buffer or
        // moving its rest down. A request for 0 bytes would return 0 and look like the end of the
        // text.
        const ssize_t n = read(fd, lineBuffer + have, lineBytes - have);
        if (n < 0 && errno == EINTR)
            continue;
        // An error ends the loop just as the end of the text does; lines already passed on stay
        // valid.
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
        size_t from = 0;
        for (size_t i = 0; i < have; ++i) {
            if (lineBuffer[i] != '\n')
                continue;
            // While skipping, this line feed ends the overlong line: its tail is dropped, and the
            // next line is taken normally.
            if (!skipping)
                consider(lineBuffer + from, i - from);
            skipping = false;
            from = i + 1;
        }
        // A full buffer without a line feed: the line cannot be completed, so its piece is
        // dropped. The line feed needs room too.
        if (from == 0 && have == lineBytes) {
            skipping = true;
            have = 0;
        } else {
            // Moves the unfinished line to the front, overwriting the lines before it. This is why
            // a callback must copy a path it wants to keep.
            memmove(lineBuffer, lineBuffer + from, have - from);
            have -= from;
        }
    }
    // The last line may lack its line feed.
    if (have > 0 && !skipping)
        consider(lineBuffer, have);
}

void resolveModules(int fd, const uintptr_t *addresses, int count, ModuleRef *out, char *arena,
                    size_t arenaBytes, char *lineBuffer, size_t lineBytes, CodeMap *code)
{
    // Clears old results, so an address that no line holds ends up with mapped false.
    for (int i = 0; i < count; ++i)
        out[i] = ModuleRef();
    if (code != nullptr)
        code->count = 0;
    Resolver resolver(addresses, count, out, arena, arenaBytes, code);
    forEachMapsLine(fd, lineBuffer, lineBytes, Resolver::visit, &resolver);
}

ModuleRef findCode(const CodeMap &code, uintptr_t address)
{
    ModuleRef found;
    // In address order: the last mapping that starts at or below address.
    int low = 0;
    int high = code.count;
    // Mappings before low start at or below address, those from high on start above it. With
    // starts 0x1000, 0x3000, 0x5000 and address 0x3800, low ends at 2, so index 1 is the
    // candidate.
    while (low < high) {
        const int middle = low + (high - low) / 2;
        if (code.mappings[middle].start <= address)
            low = middle + 1;
        else
            high = middle;
    }
    // low 0 means the address is below every mapping or there are none; the end test rejects an
    // address in the gap after the candidate.
    if (low == 0 || address >= code.mappings[low - 1].end)
        return found;
    const CodeMapping &mapping = code.mappings[low - 1];
    found.mapped = true;
    found.readable = true;
    found.executable = true;
    found.path = mapping.path;
    found.base = mapping.base;
    return found;
}

} // namespace guard
