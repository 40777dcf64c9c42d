// Starts an application the way the phone's booster does, for the tests:
// the application object and the view exist before the application is
// loaded; then the executable is dlopened (RTLD_LAZY | RTLD_GLOBAL), its
// main called with the application's path and the user's arguments, and the
// process ended through exit with main's result, so that atexit handlers and
// thread-local destructors run. The look-alike of the platform library
// (tests/platform-lookalike) hands the prepared objects to the application.
//
// usage: booster-launcher EXECUTABLE [ARGUMENT...]
//
// Debian's C library refuses to dlopen a PIE, so this loads a copy with only
// DF_1_PIE cleared (loadablecopy.h), in a folder under $TMPDIR, removed at
// exit. Exit status: main's; 127 when the executable cannot be loaded.
// With DOVRIK_LAUNCHER_MARK_HANDOVER set it writes, just before dlopen, the line
// "booster-launcher: handover <CLOCK_MONOTONIC in µs>" to standard error.

#include "loadablecopy.h"
#include "sailfishapp-booster.h"

#include <QFileInfo>

#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Never destroyed: it is needed in an atexit handler.
const LoadableCopy *s_copy = nullptr;

void removeCopy()
{
    if (s_copy != nullptr)
        removeLoadableCopy(*s_copy);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s EXECUTABLE [ARGUMENT...]\n", argv[0]);
        return 127;
    }

    // What the booster had done long before the user started anything:
    // from its own name only, so Qt takes none of the user's arguments.
    static int boosterArgc = 1;
    static char *boosterArgv[] = {argv[0], nullptr};
    SailfishAppBooster::prepare(boosterArgc, boosterArgv);

    const char *executable = argv[1];
    s_copy = new LoadableCopy(makeLoadableCopy(executable));
    if (s_copy->status != LoadableCopy::Made) {
        std::fprintf(stderr, "booster-launcher: %s: %s\n", executable, s_copy->error.c_str());
        return 127;
    }
    // Before the application registers its own handlers, so it runs after them.
    std::atexit(removeCopy);

    // For the start-up benchmark: when the user's start begins, as a booster
    // sees it (the monotonic clock in microseconds); after the copy, which a
    // booster does not make.
    if (!qEnvironmentVariableIsEmpty("DOVRIK_LAUNCHER_MARK_HANDOVER")) {
        timespec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::fprintf(stderr, "booster-launcher: handover %lld\n",
                     static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
    }

    void *handle = dlopen(s_copy->path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "booster-launcher: dlopen failed: %s\n", dlerror());
        std::exit(127);
    }
    using Main = int (*)(int, char **);
    auto entry = reinterpret_cast<Main>(dlsym(handle, "main"));
    if (entry == nullptr) {
        std::fprintf(stderr, "booster-launcher: %s does not export main\n", executable);
        std::exit(127);
    }
    SailfishAppBooster::setApplicationPath(QFileInfo(QFile::decodeName(executable)).absoluteFilePath());

    // argv[0] of the application is its own path, as the booster passes it.
    std::exit(entry(argc - 1, argv + 1));
}
