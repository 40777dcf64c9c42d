#pragma once

// Names code addresses from a module's own symbol tables and reads its GNU
// build ID, from the module's file: the dynamic symbol table (what the
// module exports, kept by strip) and the full symbol table where the file
// still has one. Async-signal-safe: open and pread into fixed buffers on the
// caller's stack, no allocation, no locks, no demangling.

#include <cstddef>
#include <cstdint>

namespace guard {

constexpr size_t kSymbolNameBytes = 256;   // a longer (mangled) name is cut
constexpr size_t kBuildIdTextBytes = 2 * 64 + 1; // hex digits of up to 64 bytes, NUL

// One ELF file, open while its frames are named.
struct ElfFile
{
    int fd = -1;
    // File offset 0's virtual address in the file's own numbering (0 for
    // position-independent code): a module offset plus this is an address
    // as the symbol tables give them.
    uint64_t bias = 0;
    struct Table
    {
        uint64_t offset = 0;
        uint64_t size = 0;
        uint64_t entrySize = 0;
        uint64_t stringsOffset = 0;
        uint64_t stringsSize = 0;
    };
    Table symtab; // size 0 when the file has none (stripped)
    Table dynsym;
    struct Notes
    {
        uint64_t offset = 0;
        uint64_t size = 0;
        uint64_t align = 4;
    };
    static constexpr int kNoteSegments = 4;
    Notes notes[kNoteSegments];
    int noteCount = 0;
};

// Opens path and reads its headers. False (and nothing open) for a file
// that cannot be opened or is no ELF file of this process's class.
bool openElf(const char *path, ElfFile &file);
void closeElf(ElfFile &file);

// The function whose extent holds moduleOffset (an address minus the
// module's base): its name, NUL-terminated, and the module offset where it
// starts. The full symbol table is asked first, then the dynamic one; only
// functions with a size count, so an address in a function that neither
// table lists is named by none, never by a neighbour.
bool functionAt(const ElfFile &file, uint64_t moduleOffset, char (&name)[kSymbolNameBytes], uint64_t &start);

// The file of the module last asked for, kept open for the next frame:
// frames of one module mostly follow each other.
struct OpenModule
{
    const char *path = nullptr;
    ElfFile file;
};

// The file of the module at path (fd -1 when it cannot be read), opened
// unless it is the one open already.
const ElfFile &moduleFile(OpenModule &open, const char *path);
void closeModule(OpenModule &open);

enum class BuildId {
    Found,
    None,       // the file has no GNU build ID note
    Unreadable, // its notes could not be read
};

// The GNU build ID, as lowercase hexadecimal digits, NUL-terminated.
BuildId readBuildId(const ElfFile &file, char (&hex)[kBuildIdTextBytes]);

} // namespace guard
