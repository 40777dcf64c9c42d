// Runs in signal handlers: no Qt, no allocation, no locks, no stdio. Every
// buffer is on the caller's stack and fixed in size.

#include "elfsymbols.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

namespace guard {

namespace {

// Symbols read per pread: 8 KiB of them.
constexpr size_t kChunkBytes = 8192;

// Returns true only once all size bytes are in: pread may deliver fewer than asked, so the loop
// goes on where it stopped. Reaching the end of the file counts as failure, and the buffer may
// then be partly filled.
bool readAt(int fd, void *buffer, size_t size, uint64_t offset)
{
    char *out = static_cast<char *>(buffer);
    while (size > 0) {
        const ssize_t n = pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        out += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool isFunction(const ElfW(Sym) &symbol)
{
    const unsigned type = ELF32_ST_TYPE(symbol.st_info); // the same macro's value for both classes
    // An undefined symbol has its code in another module, and one of size zero covers no address
    // that findIn could match.
    return (type == STT_FUNC || type == STT_GNU_IFUNC) && symbol.st_shndx != SHN_UNDEF && symbol.st_size > 0;
}

uint64_t symbolStart(const ElfW(Sym) &symbol)
{
    uint64_t value = symbol.st_value;
#if defined(__arm__)
    value &= ~uint64_t(1); // the Thumb bit
#endif
    return value;
}

// Scans linearly, since symbol tables need not be sorted by address; the first function whose
// range covers the address decides. start is written only on success, but name may be overwritten
// even when the result is false.
bool findIn(const ElfFile &file, const ElfFile::Table &table, uint64_t address, char (&name)[kSymbolNameBytes],
            uint64_t &start)
{
    if (table.size == 0 || table.entrySize != sizeof(ElfW(Sym)))
        return false;
    alignas(ElfW(Sym)) char chunk[kChunkBytes];
    constexpr size_t perChunk = kChunkBytes / sizeof(ElfW(Sym));
    const uint64_t count = table.size / sizeof(ElfW(Sym));
    for (uint64_t first = 0; first < count; first += perChunk) {
        // The last chunk is usually short. With 24-byte entries a chunk holds 341, so 1000 symbols
        // are read as 341, 341 and 318.
        const size_t n = static_cast<size_t>(count - first < perChunk ? count - first : perChunk);
        if (!readAt(file.fd, chunk, n * sizeof(ElfW(Sym)), table.offset + first * sizeof(ElfW(Sym))))
            return false;
        const auto *symbols = reinterpret_cast<const ElfW(Sym) *>(chunk);
        for (size_t i = 0; i < n; ++i) {
            const ElfW(Sym) &symbol = symbols[i];
            if (!isFunction(symbol))
                continue;
            const uint64_t begin = symbolStart(symbol);
            // The first test keeps the unsigned subtraction from wrapping. A function at 0x1000 of
            // size 0x20 matches 0x1000 to 0x101f.
            if (address < begin || address - begin >= symbol.st_size)
                continue;
            if (symbol.st_name == 0 || symbol.st_name >= table.stringsSize)
                return false;
            // The length of the name is not known, so this reads as much as fits. The string's own
            // zero byte ends it, and a longer name is cut. Near the end of the string table the
            // read shrinks, so that it does not run past it.
            size_t want = sizeof name - 1;
            if (table.stringsSize - symbol.st_name < want)
                want = static_cast<size_t>(table.stringsSize - symbol.st_name);
            if (!readAt(file.fd, name, want, table.stringsOffset + symbol.st_name))
                return false;
            name[want] = '\0';
            if (name[0] == '\0')
                return false;
            start = begin;
            return true;
        }
    }
    return false;
}

} // namespace

// Overwrites file without closing a descriptor it holds, so close it first, as moduleFile does. On
// success file owns the descriptor until closeElf. True promises only a matching header: segments
// or symbol tables that could not be read are left out.
bool openElf(const char *path, ElfFile &file)
{
    file = ElfFile();
    if (path == nullptr)
        return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ElfW(Ehdr) header;
    if (!readAt(fd, &header, sizeof header, 0) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0
        || header.e_ident[EI_CLASS] != (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32)
        || header.e_phentsize != sizeof(ElfW(Phdr))) {
        close(fd);
        return false;
    }
    file.fd = fd;
    // The lowest loadable segment fixes where file offset 0 lies.
    bool haveLoad = false;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        if (!readAt(fd, &segment, sizeof segment, header.e_phoff + uint64_t(i) * sizeof segment))
            break;
        if (segment.p_type == PT_LOAD) {
            // A segment at address 0x11000 and offset 0x1000 gives 0x10000. A later one mapped
            // with an extra gap gives more and is ignored.
            const uint64_t start = uint64_t(segment.p_vaddr) - uint64_t(segment.p_offset);
            if (!haveLoad || start < file.bias)
                file.bias = start;
            haveLoad = true;
        } else if (segment.p_type == PT_NOTE && file.noteCount < ElfFile::kNoteSegments) {
            ElfFile::Notes &notes = file.notes[file.noteCount++];
            notes.offset = segment.p_offset;
            notes.size = segment.p_filesz;
            notes.align = segment.p_align == 8 ? 8 : 4;
        }
    }
    // Still a success: the build ID is found through the program headers, without any sections.
    if (header.e_shoff == 0 || header.e_shentsize != sizeof(ElfW(Shdr)))
        return true;
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        ElfW(Shdr) section;
        if (!readAt(fd, &section, sizeof section, header.e_shoff + uint64_t(i) * sizeof section))
            break;
        if (section.sh_type != SHT_SYMTAB && section.sh_type != SHT_DYNSYM)
            continue;
        ElfW(Shdr) strings;
        if (section.sh_link >= header.e_shnum
            || !readAt(fd, &strings, sizeof strings, header.e_shoff + uint64_t(section.sh_link) * sizeof strings)
            || strings.sh_type != SHT_STRTAB)
            continue;
        ElfFile::Table &table = section.sh_type == SHT_SYMTAB ? file.symtab : file.dynsym;
        table.offset = section.sh_offset;
        table.size = section.sh_size;
        table.entrySize = section.sh_entsize;
        table.stringsOffset = strings.sh_offset;
        table.stringsSize = strings.sh_size;
    }
    return true;
}

void closeElf(ElfFile &file)
{
    if (file.fd >= 0)
        close(file.fd);
    file = ElfFile();
}

bool functionAt(const ElfFile &file, uint64_t moduleOffset, char (&name)[kSymbolNameBytes], uint64_t &start)
{
    if (file.fd < 0)
        return false;
    // File offsets become link-time addresses here and go back below: with a bias of 0x10000,
    // offset 0x1500 is looked up as 0x11500, and a function found at 0x11480 is returned as
    // 0x1480.
    const uint64_t address = moduleOffset + file.bias;
    uint64_t begin = 0;
    // The full table comes first because it also names local functions; a stripped file usually
    // has only the dynamic one.
    if (!findIn(file, file.symtab, address, name, begin) && !findIn(file, file.dynsym, address, name, begin))
        return false;
    start = begin - file.bias;
    return true;
}

// Keeps one module open, so a run of lookups in the same module opens it once. The path is kept as
// a pointer, so its string must outlive the entry. A failed open is remembered too and not retried
// until the path changes.
const ElfFile &moduleFile(OpenModule &open, const char *path)
{
    if (path == nullptr || open.path == nullptr || (path != open.path && strcmp(path, open.path) != 0)) {
        closeElf(open.file);
        open.path = path;
        if (path != nullptr)
            openElf(path, open.file);
    }
    return open.file;
}

void closeModule(OpenModule &open)
{
    closeElf(open.file);
    open.path = nullptr;
}

BuildId readBuildId(const ElfFile &file, char (&hex)[kBuildIdTextBytes])
{
    hex[0] = '\0';
    if (file.fd < 0)
        return BuildId::Unreadable;
    static const char digits[] = "0123456789abcdef";
    for (int s = 0; s < file.noteCount; ++s) {
        const ElfFile::Notes &notes = file.notes[s];
        uint64_t at = 0;
        while (at + 12 <= notes.size) {
            uint32_t head[3]; // name size, description size, type
            if (!readAt(file.fd, head, sizeof head, notes.offset + at))
                return BuildId::Unreadable;
            const uint64_t mask = notes.align - 1;
            const uint64_t nameAt = at + 12;
            // For a name of 4 bytes and an ID of 20 with alignment 4, a note at 0 has its name at
            // 12, its ID at 16 and the next note at 36.
            const uint64_t descAt = nameAt + ((uint64_t(head[0]) + mask) & ~mask);
            const uint64_t next = descAt + ((uint64_t(head[1]) + mask) & ~mask);
            // A note that overruns its segment ends the walk there; the next segment is still
            // tried.
            if (next > notes.size || next <= at)
                break;
            char owner[4];
            // Note types are numbered per owner, so the name must match as well, its final zero
            // included. The size test leaves room for two digits per byte and the closing zero.
            if (head[2] == NT_GNU_BUILD_ID && head[0] == 4 && head[1] > 0 && 2 * size_t(head[1]) < sizeof hex
                && readAt(file.fd, owner, 4, notes.offset + nameAt) && memcmp(owner, "GNU", 4) == 0) {
                unsigned char id[64];
                if (!readAt(file.fd, id, head[1], notes.offset + descAt))
                    return BuildId::Unreadable;
                for (uint32_t i = 0; i < head[1]; ++i) {
                    hex[2 * i] = digits[id[i] >> 4];
                    hex[2 * i + 1] = digits[id[i] & 15];
                }
                hex[2 * head[1]] = '\0';
                return BuildId::Found;
            }
            at = next;
        }
    }
    return BuildId::None;
}

} // namespace guard
