// Runs on the watchdog thread: no Qt, no allocation, no locks, no stdio but
// snprintf into fixed buffers. prepareBlockingCall runs at start-up, with the
// same means.

#include "blockingcall.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace guard {

namespace {

struct CallName
{
    long number;
    const char *name;
    bool firstIsDescriptor;
};

// The calls a main loop is found blocked in: reading and writing files,
// pipes and sockets, flushing to storage, file locks, waiting for events,
// for a lock, for time and for children. Any other shows as its number.
const CallName kNative[] = {
    {SYS_read, "read", true},
    {SYS_write, "write", true},
    {SYS_readv, "readv", true},
    {SYS_writev, "writev", true},
    {SYS_pread64, "pread64", true},
    {SYS_pwrite64, "pwrite64", true},
    {SYS_ioctl, "ioctl", true},
    {SYS_fcntl, "fcntl", true},
#ifdef SYS_fcntl64
    {SYS_fcntl64, "fcntl64", true},
#endif
    {SYS_flock, "flock", true},
    {SYS_fsync, "fsync", true},
    {SYS_fdatasync, "fdatasync", true},
    {SYS_msync, "msync", false},
    {SYS_ftruncate, "ftruncate", true},
    {SYS_fallocate, "fallocate", true},
    {SYS_getdents64, "getdents64", true},
    {SYS_close, "close", true},
#ifdef SYS_open
    {SYS_open, "open", false},
#endif
    // The first argument is a directory descriptor, mostly AT_FDCWD: the
    // path, which says more, is in memory the watchdog does not read.
    {SYS_openat, "openat", false},
    {SYS_sendfile, "sendfile", true},
    {SYS_connect, "connect", true},
#ifdef SYS_accept
    {SYS_accept, "accept", true},
#endif
    {SYS_accept4, "accept4", true},
    {SYS_sendto, "sendto", true},
    {SYS_recvfrom, "recvfrom", true},
    {SYS_sendmsg, "sendmsg", true},
    {SYS_recvmsg, "recvmsg", true},
#ifdef SYS_send
    {SYS_send, "send", true},
#endif
#ifdef SYS_recv
    {SYS_recv, "recv", true},
#endif
#ifdef SYS_poll
    {SYS_poll, "poll", false},
#endif
    {SYS_ppoll, "ppoll", false},
#ifdef SYS_ppoll_time64
    {SYS_ppoll_time64, "ppoll_time64", false},
#endif
#ifdef SYS_select
    {SYS_select, "select", false},
#endif
#ifdef SYS__newselect
    {SYS__newselect, "_newselect", false},
#endif
    {SYS_pselect6, "pselect6", false},
#ifdef SYS_pselect6_time64
    {SYS_pselect6_time64, "pselect6_time64", false},
#endif
#ifdef SYS_epoll_wait
    {SYS_epoll_wait, "epoll_wait", true},
#endif
    {SYS_epoll_pwait, "epoll_pwait", true},
    {SYS_futex, "futex", false},
#ifdef SYS_futex_time64
    {SYS_futex_time64, "futex_time64", false},
#endif
    {SYS_nanosleep, "nanosleep", false},
    {SYS_clock_nanosleep, "clock_nanosleep", false},
#ifdef SYS_clock_nanosleep_time64
    {SYS_clock_nanosleep_time64, "clock_nanosleep_time64", false},
#endif
    {SYS_wait4, "wait4", false},
    {SYS_waitid, "waitid", false},
};

// The same calls as an x86-64 kernel numbers them: what the kernel shows
// for a program of another architecture that qemu-user runs there, since
// the emulator makes the host's calls.
constexpr CallName kX86_64[] = {
    {0, "read", true},          {1, "write", true},         {2, "open", false},
    {3, "close", true},         {7, "poll", false},         {16, "ioctl", true},
    {17, "pread64", true},      {18, "pwrite64", true},     {19, "readv", true},
    {20, "writev", true},       {23, "select", false},      {26, "msync", false},
    {35, "nanosleep", false},   {40, "sendfile", true},     {42, "connect", true},
    {43, "accept", true},       {44, "sendto", true},       {45, "recvfrom", true},
    {46, "sendmsg", true},      {47, "recvmsg", true},      {61, "wait4", false},
    {72, "fcntl", true},        {73, "flock", true},        {74, "fsync", true},
    {75, "fdatasync", true},    {77, "ftruncate", true},    {202, "futex", false},
    {217, "getdents64", true},  {230, "clock_nanosleep", false}, {232, "epoll_wait", true},
    {247, "waitid", false},     {257, "openat", false},     {270, "pselect6", false},
    {271, "ppoll", false},      {281, "epoll_pwait", true}, {285, "fallocate", true},
    {288, "accept4", true},
};

#if defined(__x86_64__) && !defined(__ILP32__)
// Where the table is also the native one, the kernel's headers check it.
constexpr bool sameAsHeaders()
{
    constexpr struct
    {
        const char *name;
        long number;
    } headers[] = {
        {"read", SYS_read},         {"write", SYS_write},         {"open", SYS_open},
        {"close", SYS_close},       {"poll", SYS_poll},           {"ioctl", SYS_ioctl},
        {"pread64", SYS_pread64},   {"pwrite64", SYS_pwrite64},   {"readv", SYS_readv},
        {"writev", SYS_writev},     {"select", SYS_select},       {"msync", SYS_msync},
        {"nanosleep", SYS_nanosleep}, {"sendfile", SYS_sendfile}, {"connect", SYS_connect},
        {"accept", SYS_accept},     {"sendto", SYS_sendto},       {"recvfrom", SYS_recvfrom},
        {"sendmsg", SYS_sendmsg},   {"recvmsg", SYS_recvmsg},     {"wait4", SYS_wait4},
        {"fcntl", SYS_fcntl},       {"flock", SYS_flock},         {"fsync", SYS_fsync},
        {"fdatasync", SYS_fdatasync}, {"ftruncate", SYS_ftruncate}, {"futex", SYS_futex},
        {"getdents64", SYS_getdents64}, {"clock_nanosleep", SYS_clock_nanosleep},
        {"epoll_wait", SYS_epoll_wait}, {"waitid", SYS_waitid},   {"openat", SYS_openat},
        {"pselect6", SYS_pselect6}, {"ppoll", SYS_ppoll},         {"epoll_pwait", SYS_epoll_pwait},
        {"fallocate", SYS_fallocate}, {"accept4", SYS_accept4},
    };
    if (sizeof headers / sizeof headers[0] != sizeof kX86_64 / sizeof kX86_64[0])
        return false;
    for (size_t i = 0; i < sizeof headers / sizeof headers[0]; ++i) {
        if (headers[i].number != kX86_64[i].number)
            return false;
        for (const char *a = headers[i].name, *b = kX86_64[i].name;; ++a, ++b) {
            if (*a != *b)
                return false;
            if (*a == '\0')
                break;
        }
    }
    return true;
}
static_assert(sameAsHeaders(), "the x86-64 table must match the kernel's numbers");
#endif

enum Numbering { Undecided, Native, HostX86_64 };
std::atomic<int> numbering{Undecided};

// The watched thread's syscall file, opened before the process became
// non-dumpable; written once at start-up, before the watchdog starts.
int keptTid = 0;
int keptFd = -1;

template <size_t N>
const CallName *find(const CallName (&table)[N], long number)
{
    for (const CallName &entry : table) {
        if (entry.number == number)
            return &entry;
    }
    return nullptr;
}

// Reads at most size - 1 bytes of path into buf, NUL-terminated; false when
// nothing could be read.
bool readSmallFile(const char *path, char *buf, size_t size)
{
    buf[0] = '\0';
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    return true;
}

void syscallPath(int tid, char (&path)[64])
{
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", tid);
}

// The file's text, read from its start: the kernel makes it anew for each
// read from offset 0.
bool readFrom(int fd, char *buf, size_t size)
{
    buf[0] = '\0';
    const ssize_t n = pread(fd, buf, size - 1, 0);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    return true;
}

SyscallState stateOf(int tid)
{
    char text[256];
    if (tid == keptTid && keptFd >= 0) {
        if (!readFrom(keptFd, text, sizeof text))
            return SyscallState();
        return parseSyscallState(text);
    }
    char path[64];
    syscallPath(tid, path);
    if (!readSmallFile(path, text, sizeof text))
        return SyscallState();
    return parseSyscallState(text);
}

bool isPread(const CallName *entry)
{
    return entry != nullptr && std::strcmp(entry->name, "pread64") == 0;
}

} // namespace

SyscallState parseSyscallState(const char *text)
{
    SyscallState state;
    if (std::strncmp(text, "running", 7) == 0) {
        state.kind = SyscallState::Running;
        return state;
    }
    char *end = nullptr;
    const long number = std::strtol(text, &end, 10);
    if (end == text || (*end != ' ' && *end != '\n' && *end != '\0'))
        return state;
    if (number == -1) {
        state.kind = SyscallState::Outside;
        return state;
    }
    if (number < 0)
        return state;
    const char *argument = end;
    while (*argument == ' ')
        ++argument;
    if (std::strncmp(argument, "0x", 2) != 0)
        return state;
    char *argumentEnd = nullptr;
    state.firstArgument = std::strtoull(argument + 2, &argumentEnd, 16);
    if (argumentEnd == argument + 2)
        return state;
    state.kind = SyscallState::InCall;
    state.number = number;
    return state;
}

const char *syscallName(long number, bool *firstIsDescriptor)
{
    const CallName *entry = numbering.load() == HostX86_64 ? find(kX86_64, number) : find(kNative, number);
    if (firstIsDescriptor != nullptr)
        *firstIsDescriptor = entry != nullptr && entry->firstIsDescriptor;
    return entry != nullptr ? entry->name : nullptr;
}

void blockingCallText(int tid, char (&out)[kBlockingCallBytes])
{
    const SyscallState state = stateOf(tid);
    switch (state.kind) {
    case SyscallState::Unknown:
        std::snprintf(out, sizeof out, "  blocking call unknown\n");
        return;
    case SyscallState::Running:
        std::snprintf(out, sizeof out, "  running, not in a system call\n");
        return;
    case SyscallState::Outside:
        std::snprintf(out, sizeof out, "  blocked, not in a system call\n");
        return;
    case SyscallState::InCall:
        break;
    }
    bool descriptor = false;
    const char *name = syscallName(state.number, &descriptor);
    if (name == nullptr) {
        std::snprintf(out, sizeof out, "  blocked in system call %ld\n", state.number);
        return;
    }
    // The argument is a register's whole width; a descriptor is an int.
    const int fd = static_cast<int>(state.firstArgument);
    if (!descriptor || fd < 0 || static_cast<unsigned long long>(fd) != state.firstArgument) {
        std::snprintf(out, sizeof out, "  blocked in %s\n", name);
        return;
    }
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[512];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        std::snprintf(target, sizeof target, "?");
    else
        target[n] = '\0';
    std::snprintf(out, sizeof out, "  blocked in %s on %s (fd %d)\n", name, target, fd);
}

void prepareBlockingCall()
{
    const int tid = static_cast<int>(syscall(SYS_gettid));
    char path[64];
    syscallPath(tid, path);
    keptFd = open(path, O_RDONLY | O_CLOEXEC);
    if (keptFd < 0 && errno == EACCES && prctl(PR_GET_DUMPABLE) == 0) {
        // Non-dumpable already (a launcher that changed credentials): made
        // dumpable just for the open, before any mail is read, and back.
        prctl(PR_SET_DUMPABLE, 1);
        keptFd = open(path, O_RDONLY | O_CLOEXEC);
        prctl(PR_SET_DUMPABLE, 0);
    }
    keptTid = tid;
    learnSyscallNumbering();
}

bool learnSyscallNumbering()
{
    if (numbering.load() != Undecided)
        return true;
    const int tid = static_cast<int>(syscall(SYS_gettid));
    const bool kept = tid == keptTid && keptFd >= 0;
    int fd = keptFd;
    if (!kept) {
        char path[64];
        syscallPath(tid, path);
        fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
    }
    // The kernel shows this pread itself, its first argument fd.
    char text[256];
    const bool read = readFrom(fd, text, sizeof text);
    if (!kept)
        close(fd);
    if (!read)
        return false;
    const SyscallState state = parseSyscallState(text);
    if (state.kind != SyscallState::InCall || state.firstArgument != static_cast<unsigned long long>(fd))
        return false;
    if (isPread(find(kNative, state.number))) {
        numbering.store(Native);
        return true;
    }
    if (isPread(find(kX86_64, state.number))) {
        numbering.store(HostX86_64);
        return true;
    }
    // A numbering we have no table for: names stay this architecture's.
    return false;
}

} // namespace guard
