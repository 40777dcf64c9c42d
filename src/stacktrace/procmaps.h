#pragma once

// Finds the module and offset of code addresses from the process's memory
// map (/proc/self/maps), for the stack trace. Async-signal-safe: open/read
// into fixed buffers supplied by the caller, no allocation, no locks.

#include <cstddef>
#include <cstdint>

namespace guard {

// One line of /proc/<pid>/maps; path points into the line (not
// NUL-terminated), pathLength 0 for an anonymous mapping.
struct MapsLine
{
    uintptr_t start = 0;
    uintptr_t end = 0;
    uintptr_t offset = 0;
    unsigned long devMajor = 0;
    unsigned long devMinor = 0;
    unsigned long long inode = 0;
    bool readable = false;
    bool writable = false;
    bool executable = false;
    const char *path = nullptr;
    size_t pathLength = 0;
};

// Parses "start-end perms offset major:minor inode [path]" (length bytes,
// without the line feed). False for anything else.
bool parseMapsLine(const char *line, size_t length, MapsLine &out);

// A mapping of a file that still has that name: not anonymous, not a
// pseudo-mapping like [vdso] or [stack], not deleted, not a memfd.
bool isFileBacked(const MapsLine &line);

// Where one address lies. path is NUL-terminated in the caller's arena, or
// null when the address is in no file-backed mapping (or the arena was
// full); base is the start of that file's mapping at file offset 0.
struct ModuleRef
{
    bool mapped = false;
    bool readable = false;
    bool writable = false;
    bool executable = false;
    const char *path = nullptr;
    uintptr_t base = 0;
};

// Calls each(context, line) for every line of the maps text read from fd
// that parses, in the order of the text. Lines longer than lineBytes are
// skipped; lineBuffer must hold lineBytes.
void forEachMapsLine(int fd, char *lineBuffer, size_t lineBytes, void (*each)(void *context, const MapsLine &line),
                     void *context);

// A file-backed executable mapping, kept so that code addresses can be named
// later without reading the map again. path lies in the caller's arena.
struct CodeMapping
{
    uintptr_t start = 0;
    uintptr_t end = 0;
    uintptr_t base = 0; // as ModuleRef::base
    const char *path = nullptr;
};

// The caller's room for code mappings; count says how many are filled. Those
// beyond capacity, or whose path no longer fits the arena, are left out.
struct CodeMap
{
    CodeMapping *mappings = nullptr;
    int capacity = 0;
    int count = 0;
};

// Resolves count addresses in one pass over the maps text read from fd.
// Paths are copied into arena (arenaBytes long). Lines longer than
// lineBytes are skipped; lineBuffer must hold lineBytes. When code is given,
// the same pass keeps every file-backed executable mapping in it, in the
// order of the text (by address), their paths in the same arena.
void resolveModules(int fd, const uintptr_t *addresses, int count, ModuleRef *out, char *arena,
                    size_t arenaBytes, char *lineBuffer, size_t lineBytes, CodeMap *code = nullptr);

// Names an address from the kept code mappings alone: reads no file and
// takes no lock. A ModuleRef with mapped false for an address in none of them
// (a mapping that is not code, or not file-backed, or was left out); its
// readable says nothing (execute-only code is rare, and frames after the
// first are not read).
ModuleRef findCode(const CodeMap &code, uintptr_t address);

} // namespace guard
