// Linked into every test program: a test started without tests/isolate
// (build/tests/diagnostics/tst_messagehandler someFunction, a debugger, an
// IDE) would otherwise write into, and clean out, the developer's own
// ~/.local/share, ~/.cache and ~/.config. Before main, the program checks
// that it runs in the home tests/isolate made for it; if not, it starts
// itself again through tests/isolate with the options CTest gives it, so it
// runs in a private home and bus of its own exactly as under CTest.
//
// Runs before main and before Qt: POSIX calls only.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#ifndef DOVRIK_ISOLATE_SCRIPT
#error "DOVRIK_ISOLATE_SCRIPT names tests/isolate"
#endif
#ifndef DOVRIK_ISOLATE_OPTIONS
#error "DOVRIK_ISOLATE_OPTIONS holds tests/isolate's options for this test, separated by |"
#endif

namespace {

const char kRootVariable[] = "DOVRIK_ISOLATE_ROOT";
// Set across the exec, so that a tests/isolate which failed to say where
// its home is ends in a message instead of a loop.
const char kRestartedVariable[] = "DOVRIK_ISOLATE_RESTARTED";

bool inIsolatedHome()
{
    const char *root = getenv(kRootVariable);
    const char *home = getenv("HOME");
    if (!root || !*root || !home)
        return false;
    // A root inherited from an isolated shell that then changed HOME is
    // not enough: the home must be the one tests/isolate made.
    return std::string(home) == std::string(root) + "/home";
}

std::vector<std::string> ownArguments()
{
    std::vector<std::string> args;
    const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return args;
    std::string all;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        all.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t start = 0;
    while (start < all.size()) {
        const size_t end = all.find('\0', start);
        args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return args;
}

std::string ownExecutable()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return std::string();
    path[n] = '\0';
    return path;
}

[[noreturn]] void refuse(const char *why)
{
    fprintf(stderr,
            "This test program must run in a private home: %s.\n"
            "Run it through CTest (cd build && ctest -R NAME) or through\n"
            "  " DOVRIK_ISOLATE_SCRIPT " PROGRAM [FUNCTION...]\n",
            why);
    _exit(2);
}

__attribute__((constructor(101))) void runInPrivateHome()
{
    if (inIsolatedHome()) {
        unsetenv(kRestartedVariable);
        return;
    }
    if (getenv(kRestartedVariable))
        refuse("tests/isolate started it without a home of its own");

    const std::vector<std::string> args = ownArguments();
    const std::string self = ownExecutable();
    if (args.empty() || self.empty())
        refuse("it cannot read its own command line under /proc/self");

    std::vector<std::string> command{DOVRIK_ISOLATE_SCRIPT};
    const std::string options = DOVRIK_ISOLATE_OPTIONS;
    size_t start = 0;
    while (start < options.size()) {
        const size_t end = options.find('|', start);
        command.push_back(options.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    command.push_back(self);
    command.insert(command.end(), args.begin() + 1, args.end());

    std::vector<char *> argv;
    for (std::string &arg : command)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    fprintf(stderr, "%s: not in a home of tests/isolate; starting again in a private one:\n ",
            args.front().c_str());
    for (const std::string &arg : command)
        fprintf(stderr, " %s", arg.c_str());
    fputc('\n', stderr);
    fflush(stderr);

    setenv(kRestartedVariable, "1", 1);
    execv(argv.front(), argv.data());
    const int err = errno;
    fprintf(stderr, "cannot run %s: %s\n", argv.front(), strerror(err));
    refuse("tests/isolate could not be started");
}

} // namespace
