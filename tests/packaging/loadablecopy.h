#pragma once

// A copy of a position-independent executable that this machine's C library
// will dlopen, as the phone's does with the original.
//
// The phone's C library loads a PIE (ELF type ET_DYN with a program
// interpreter) with dlopen; Debian's (glibc 2.30 and later) refuses any object
// whose DT_FLAGS_1 has DF_1_PIE. The copy differs from the file only in that
// flag and lies in a temporary folder of its own under the same file name;
// the file itself is read, never written. Header-only, so that a cross
// compiler can build a single-file loader with it.

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

struct LoadableCopy
{
    enum Status { Made, NotPie, Trouble };
    Status status = Trouble;
    bool hadFlag = false;   // DF_1_PIE was set
    std::string path;       // the copy
    std::string folder;     // its temporary folder
    std::string error;      // why not Made
};

namespace loadablecopy_detail {

struct Patch {
    bool ok = false;
    bool pie = false;       // ET_DYN with PT_INTERP
    bool hadFlag = false;
    std::string error;
};

template <typename Ehdr, typename Phdr, typename Dyn>
Patch clearPieFlag(std::vector<char> &image)
{
    Patch result;
    if (image.size() < sizeof(Ehdr)) {
        result.error = "too short for an ELF header";
        return result;
    }
    Ehdr eh;
    std::memcpy(&eh, image.data(), sizeof eh);
    if (eh.e_phentsize != sizeof(Phdr) || eh.e_phoff + std::size_t(eh.e_phnum) * sizeof(Phdr) > image.size()) {
        result.error = "bad program headers";
        return result;
    }
    bool interp = false;
    std::size_t dynOffset = 0, dynSize = 0;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Phdr ph;
        std::memcpy(&ph, image.data() + eh.e_phoff + i * sizeof(Phdr), sizeof ph);
        if (ph.p_type == PT_INTERP)
            interp = true;
        if (ph.p_type == PT_DYNAMIC) {
            dynOffset = ph.p_offset;
            dynSize = ph.p_filesz;
        }
    }
    result.pie = eh.e_type == ET_DYN && interp;
    if (dynOffset == 0 || dynOffset + dynSize > image.size()) {
        result.error = "no dynamic section";
        return result;
    }
    for (std::size_t off = dynOffset; off + sizeof(Dyn) <= dynOffset + dynSize; off += sizeof(Dyn)) {
        Dyn d;
        std::memcpy(&d, image.data() + off, sizeof d);
        if (d.d_tag == DT_NULL)
            break;
        if (d.d_tag == DT_FLAGS_1 && (d.d_un.d_val & DF_1_PIE)) {
            result.hadFlag = true;
            d.d_un.d_val &= ~decltype(d.d_un.d_val)(DF_1_PIE);
            std::memcpy(image.data() + off, &d, sizeof d);
        }
    }
    result.ok = true;
    return result;
}

} // namespace loadablecopy_detail

// The copy goes into a new folder under $TMPDIR (else /tmp).
inline LoadableCopy makeLoadableCopy(const char *path)
{
    using namespace loadablecopy_detail;
    LoadableCopy copy;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in || image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
        copy.error = "not a readable ELF file";
        return copy;
    }
    // Only this process's own word size can be loaded anyway.
#if __SIZEOF_POINTER__ == 8
    const bool native = image[EI_CLASS] == ELFCLASS64;
    Patch patch = native ? clearPieFlag<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(image) : Patch();
#else
    const bool native = image[EI_CLASS] == ELFCLASS32;
    Patch patch = native ? clearPieFlag<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(image) : Patch();
#endif
    if (!native) {
        copy.error = "not of this machine's ELF class";
        return copy;
    }
    if (!patch.ok) {
        copy.error = patch.error;
        return copy;
    }
    if (!patch.pie) {
        copy.status = LoadableCopy::NotPie;
        copy.error = "not a position-independent executable";
        return copy;
    }
    copy.hadFlag = patch.hadFlag;

    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dovrik-dlopen.XXXXXX";
    if (!mkdtemp(&pattern[0])) {
        copy.error = "cannot make a temporary folder";
        return copy;
    }
    copy.folder = pattern;
    const char *slash = std::strrchr(path, '/');
    copy.path = copy.folder + "/" + (slash ? slash + 1 : path);
    std::ofstream out(copy.path, std::ios::binary);
    out.write(image.data(), std::streamsize(image.size()));
    out.close();
    if (!out) {
        copy.error = "cannot write " + copy.path;
        unlink(copy.path.c_str());
        rmdir(copy.folder.c_str());
        return copy;
    }
    chmod(copy.path.c_str(), 0755);
    copy.status = LoadableCopy::Made;
    return copy;
}

inline void removeLoadableCopy(const LoadableCopy &copy)
{
    if (copy.status != LoadableCopy::Made)
        return;
    unlink(copy.path.c_str());
    rmdir(copy.folder.c_str());
}
