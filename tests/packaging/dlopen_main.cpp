// Loads an executable the way the phone's application launcher (the booster)
// does, dlopen and then dlsym("main"), and says whether main resolves to the
// executable's own definition.
//
// usage: dlopen_main EXECUTABLE
//
// The executable must be a PIE (ELF type ET_DYN with a program interpreter).
// The phone's C library loads such a file with dlopen; Debian's (glibc 2.30
// and later) refuses any object whose DT_FLAGS_1 has DF_1_PIE. So this loads a
// copy in a temporary folder with only that flag cleared; the file itself is
// read, never written.
//
// Exit status: 0 main resolves in the executable, 1 it does not (or the
// executable cannot be loaded), 2 usage or file trouble.

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

struct Patch {
    bool ok = false;
    bool pie = false;       // ET_DYN with PT_INTERP
    bool hadFlag = false;   // DF_1_PIE was set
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

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s EXECUTABLE\n", argv[0]);
        return 2;
    }
    const char *path = argv[1];
    std::ifstream in(path, std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in || image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
        std::fprintf(stderr, "dlopen_main: %s is not a readable ELF file\n", path);
        return 2;
    }
    // Only this process's own word size and byte order can be loaded anyway.
#if __SIZEOF_POINTER__ == 8
    const bool native = image[EI_CLASS] == ELFCLASS64;
    Patch patch = native ? clearPieFlag<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(image) : Patch();
#else
    const bool native = image[EI_CLASS] == ELFCLASS32;
    Patch patch = native ? clearPieFlag<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(image) : Patch();
#endif
    if (!native) {
        std::fprintf(stderr, "dlopen_main: %s is not of this machine's ELF class\n", path);
        return 2;
    }
    if (!patch.ok) {
        std::fprintf(stderr, "dlopen_main: %s: %s\n", path, patch.error.c_str());
        return 2;
    }
    if (!patch.pie) {
        std::fprintf(stderr, "dlopen_main: %s is not a position-independent executable\n", path);
        return 1;
    }

    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/dovrik-dlopen.XXXXXX";
    if (!mkdtemp(&pattern[0])) {
        std::perror("dlopen_main: mkdtemp");
        return 2;
    }
    const std::string folder = pattern;
    const std::string copy = folder + "/" + (std::strrchr(path, '/') ? std::strrchr(path, '/') + 1 : path);
    {
        std::ofstream out(copy, std::ios::binary);
        out.write(image.data(), std::streamsize(image.size()));
        if (!out) {
            std::fprintf(stderr, "dlopen_main: cannot write %s\n", copy.c_str());
            rmdir(folder.c_str());
            return 2;
        }
    }
    chmod(copy.c_str(), 0755);

    // The booster's flags.
    void *handle = dlopen(copy.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    int status = 1;
    if (!handle) {
        std::fprintf(stderr, "dlopen_main: dlopen failed: %s\n", dlerror());
    } else {
        dlerror();
        void *symbol = dlsym(handle, "main");
        Dl_info info;
        if (!symbol) {
            std::fprintf(stderr, "dlopen_main: %s does not export main: %s\n", path, dlerror());
        } else if (!dladdr(symbol, &info) || !info.dli_fname || copy != info.dli_fname) {
            std::fprintf(stderr, "dlopen_main: main resolves outside %s (in %s)\n", path,
                         info.dli_fname ? info.dli_fname : "?");
        } else {
            std::printf("dlopen_main: main of %s resolves at offset 0x%lx%s\n", path,
                        static_cast<unsigned long>(static_cast<char *>(symbol) - static_cast<char *>(info.dli_fbase)),
                        patch.hadFlag ? " (loaded from a copy without DF_1_PIE)" : "");
            status = 0;
        }
    }
    unlink(copy.c_str());
    rmdir(folder.c_str());
    // Leave without running the loaded shell's static destructors.
    std::fflush(stdout);
    _exit(status);
}
