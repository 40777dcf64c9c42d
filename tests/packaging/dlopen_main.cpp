// Loads an executable the way the phone's application launcher (the booster)
// does, dlopen and then dlsym("main"), and says whether main resolves to the
// executable's own definition.
//
// usage: dlopen_main EXECUTABLE
//
// The executable must be a PIE; Debian's C library refuses to dlopen one, so
// this loads a copy with only DF_1_PIE cleared (loadablecopy.h).
//
// Exit status: 0 main resolves in the executable, 1 it does not (or the
// executable cannot be loaded), 2 usage or file trouble.

#include "loadablecopy.h"

#include <dlfcn.h>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s EXECUTABLE\n", argv[0]);
        return 2;
    }
    const char *path = argv[1];
    const LoadableCopy copy = makeLoadableCopy(path);
    if (copy.status != LoadableCopy::Made) {
        std::fprintf(stderr, "dlopen_main: %s: %s\n", path, copy.error.c_str());
        return copy.status == LoadableCopy::NotPie ? 1 : 2;
    }

    // The booster's flags.
    void *handle = dlopen(copy.path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    int status = 1;
    if (!handle) {
        std::fprintf(stderr, "dlopen_main: dlopen failed: %s\n", dlerror());
    } else {
        dlerror();
        void *symbol = dlsym(handle, "main");
        Dl_info info;
        if (!symbol) {
            std::fprintf(stderr, "dlopen_main: %s does not export main: %s\n", path, dlerror());
        } else if (!dladdr(symbol, &info) || !info.dli_fname || copy.path != info.dli_fname) {
            std::fprintf(stderr, "dlopen_main: main resolves outside %s (in %s)\n", path,
                         info.dli_fname ? info.dli_fname : "?");
        } else {
            std::printf("dlopen_main: main of %s resolves at offset 0x%lx%s\n", path,
                        static_cast<unsigned long>(static_cast<char *>(symbol) - static_cast<char *>(info.dli_fbase)),
                        copy.hadFlag ? " (loaded from a copy without DF_1_PIE)" : "");
            status = 0;
        }
    }
    removeLoadableCopy(copy);
    // Leave without running the loaded shell's static destructors.
    std::fflush(stdout);
    _exit(status);
}
