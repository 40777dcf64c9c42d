/* Fault injector for the end-to-end tests, loaded into the shell with
 * LD_PRELOAD: makes chosen system calls slow or fail as a phone's storage
 * does when it is busy or full, and as a process does that has no
 * descriptors left.
 *
 * DOVRIK_FAULTS holds rules separated by ';', each
 *     call:action[:path=TEXT][:after=N][:times=N]
 * call    fsync fdatasync write open eventfd pipe rename poll unlink lookup
 *         (open covers open, open64, openat and their checked forms; pipe
 *         covers pipe2; unlink covers unlinkat, matched by the name it is
 *         given; lookup is the unwinder's lookup of a frame's unwind
 *         entries: dl_iterate_phdr, where libgcc before GCC 12 makes it,
 *         slowed inside, with the loader's lock held, and _dl_find_object,
 *         where libgcc 12 on makes it without a lock; not ARM32's, which
 *         the C library makes inside its own __gnu_Unwind_Find_exidx)
 * action  slow=MS  waits MS milliseconds with every signal blocked, as a
 *                  flush in uninterruptible sleep does, then makes the call
 *         enospc   fails with ENOSPC, writing nothing
 *         short    writes part of what was asked (at least one byte less),
 *                  then fails every later matching call with ENOSPC: a disk
 *                  that fills up in the middle of a write
 *         emfile   fails with EMFILE
 *         eio      fails with EIO
 *         note     says "faultinject: <call> called" on standard error
 *                  each time, then makes the call: a test can tell where a
 *                  thread of the shell is (the watchdog going to sleep)
 * path    only calls on a path holding TEXT (for calls on a descriptor, the
 *         path it was opened with)
 * from    only calls made from a module (executable or library) whose path
 *         holds TEXT: the shell's own calls, say, and not its libraries'
 *         (not for calls made in signal handlers: it asks the loader)
 * after   lets the first N matching calls through
 * times   applies to N calls at most
 * Each rule that took effect for the first time says so on standard error,
 * "faultinject: <call> <action>", so that a test knows it was reached.
 *
 * Runs in signal handlers too (write): no allocation, no stdio, no locks
 * after start-up. The real calls are made with syscall(2). */

#define _GNU_SOURCE
/* open and open64 are both defined here: neither may stand for the other. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

enum { kFsync, kFdatasync, kWrite, kOpen, kEventfd, kPipe, kRename, kPoll, kUnlink, kLookup, kCalls };
enum { kPass, kSlow, kEnospc, kShort, kEmfile, kEio, kNote };

static const char *const kCallNames[kCalls] = {"fsync", "fdatasync", "write",  "open",  "eventfd",
                                               "pipe",  "rename",    "poll",   "unlink", "lookup"};

struct Rule
{
    int call;
    int action;
    long ms;
    char path[128];
    char from[128];
    long after;
    long times;
    long seen; /* matching calls so far, atomically */
    int announced;
    int filled; /* a short write happened: the disk is full from now on */
};

#define kMaxRules 8
static struct Rule rules[kMaxRules];
static int ruleCount;

static long parseNumber(const char *text)
{
    long n = 0;
    while (*text >= '0' && *text <= '9')
        n = n * 10 + (*text++ - '0');
    return n;
}

static void parseRule(char *text)
{
    if (ruleCount == kMaxRules)
        return;
    struct Rule rule;
    memset(&rule, 0, sizeof rule);
    rule.call = -1;
    rule.times = -1;
    char *save = NULL;
    int field = 0;
    for (char *part = strtok_r(text, ":", &save); part != NULL; part = strtok_r(NULL, ":", &save), ++field) {
        if (field == 0) {
            for (int c = 0; c < kCalls; ++c) {
                if (strcmp(part, kCallNames[c]) == 0)
                    rule.call = c;
            }
        } else if (field == 1) {
            if (strncmp(part, "slow=", 5) == 0) {
                rule.action = kSlow;
                rule.ms = parseNumber(part + 5);
            } else if (strcmp(part, "enospc") == 0) {
                rule.action = kEnospc;
            } else if (strcmp(part, "short") == 0) {
                rule.action = kShort;
            } else if (strcmp(part, "emfile") == 0) {
                rule.action = kEmfile;
            } else if (strcmp(part, "eio") == 0) {
                rule.action = kEio;
            } else if (strcmp(part, "note") == 0) {
                rule.action = kNote;
            }
        } else if (strncmp(part, "path=", 5) == 0) {
            strncpy(rule.path, part + 5, sizeof rule.path - 1);
        } else if (strncmp(part, "from=", 5) == 0) {
            strncpy(rule.from, part + 5, sizeof rule.from - 1);
        } else if (strncmp(part, "after=", 6) == 0) {
            rule.after = parseNumber(part + 6);
        } else if (strncmp(part, "times=", 6) == 0) {
            rule.times = parseNumber(part + 6);
        }
    }
    if (rule.call >= 0 && rule.action != kPass)
        rules[ruleCount++] = rule;
}

/* The lookups' real functions, found at start-up: dlsym takes a lock. */
typedef int (*PhdrCallback)(struct dl_phdr_info *, size_t, void *);
static int (*realIteratePhdr)(PhdrCallback, void *);
struct dl_find_object;
static int (*realFindObject)(void *, struct dl_find_object *);

__attribute__((constructor)) static void readRules(void)
{
    realIteratePhdr = (int (*)(PhdrCallback, void *))dlsym(RTLD_NEXT, "dl_iterate_phdr");
    realFindObject = (int (*)(void *, struct dl_find_object *))dlsym(RTLD_NEXT, "_dl_find_object");
    const char *spec = getenv("DOVRIK_FAULTS");
    if (spec == NULL)
        return;
    static char copy[1024];
    strncpy(copy, spec, sizeof copy - 1);
    char *save = NULL;
    for (char *text = strtok_r(copy, ";", &save); text != NULL; text = strtok_r(NULL, ";", &save))
        parseRule(text);
}

static void say(const char *text)
{
    syscall(SYS_write, 2, text, strlen(text));
}

static int fdPath(int fd, char *out, size_t size)
{
    char link[32] = "/proc/self/fd/";
    char digits[12];
    int n = 0;
    unsigned value = (unsigned)fd;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    size_t at = strlen(link);
    while (n > 0)
        link[at++] = digits[--n];
    link[at] = '\0';
    const long got = syscall(SYS_readlinkat, AT_FDCWD, link, out, size - 1);
    if (got < 0)
        return 0;
    out[got] = '\0';
    return 1;
}

/* Whether the code at caller lies in a module whose path holds text. */
static int calledFrom(const void *caller, const char *text)
{
    Dl_info info;
    return caller != NULL && dladdr(caller, &info) != 0 && info.dli_fname != NULL
            && strstr(info.dli_fname, text) != NULL;
}

/* The rule that applies to this call, made from the code at caller,
 * counted; NULL when none does. */
static struct Rule *ruleFrom(int call, const char *path, int fd, const void *caller)
{
    if (ruleCount == 0)
        return NULL;
    const int savedErrno = errno;
    struct Rule *found = NULL;
    char fromFd[512];
    int resolved = 0;
    for (int i = 0; i < ruleCount; ++i) {
        struct Rule *rule = &rules[i];
        if (rule->call != call)
            continue;
        if (rule->path[0] != '\0') {
            if (path == NULL && fd >= 0 && !resolved)
                resolved = fdPath(fd, fromFd, sizeof fromFd) ? 1 : -1;
            const char *subject = path != NULL ? path : resolved == 1 ? fromFd : NULL;
            if (subject == NULL || strstr(subject, rule->path) == NULL)
                continue;
        }
        if (rule->from[0] != '\0' && !calledFrom(caller, rule->from))
            continue;
        const long seen = __atomic_fetch_add(&rule->seen, 1, __ATOMIC_SEQ_CST);
        if (seen < rule->after)
            continue;
        if (rule->times >= 0 && seen - rule->after >= rule->times)
            continue;
        if (rule->action != kNote && !__atomic_exchange_n(&rule->announced, 1, __ATOMIC_SEQ_CST)) {
            say("faultinject: ");
            say(kCallNames[call]);
            say(rule->action == kSlow ? " slow\n" : rule->action == kShort ? " short\n" : " fails\n");
        }
        found = rule;
        break;
    }
    errno = savedErrno;
    return found;
}

#define ruleFor(call, path, fd) ruleFrom(call, path, fd, __builtin_return_address(0))

static void waitBlocked(long ms)
{
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &saved, _NSIG / 8);
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved, NULL, _NSIG / 8);
}

/* 0: make the real call; -1: fail with errno set. Keeps errno otherwise. */
static int apply(struct Rule *rule)
{
    if (rule == NULL)
        return 0;
    const int saved = errno;
    switch (rule->action) {
    case kSlow:
        waitBlocked(rule->ms);
        errno = saved;
        return 0;
    case kEnospc:
    case kShort:
        errno = ENOSPC;
        return -1;
    case kEmfile:
        errno = EMFILE;
        return -1;
    case kEio:
        errno = EIO;
        return -1;
    case kNote:
        say("faultinject: ");
        say(kCallNames[rule->call]);
        say(" called\n");
        errno = saved;
        return 0;
    }
    return 0;
}

int fsync(int fd)
{
    if (apply(ruleFor(kFsync, NULL, fd)) < 0)
        return -1;
    return (int)syscall(SYS_fsync, fd);
}

int fdatasync(int fd)
{
    if (apply(ruleFor(kFdatasync, NULL, fd)) < 0)
        return -1;
    return (int)syscall(SYS_fdatasync, fd);
}

ssize_t write(int fd, const void *data, size_t size)
{
    struct Rule *rule = size > 0 ? ruleFor(kWrite, NULL, fd) : NULL;
    if (rule != NULL && rule->action == kShort && !__atomic_exchange_n(&rule->filled, 1, __ATOMIC_SEQ_CST)) {
        /* The last free block takes part of it. */
        const size_t part = size > 1 ? size / 2 : 0;
        if (part == 0) {
            errno = ENOSPC;
            return -1;
        }
        return (ssize_t)syscall(SYS_write, fd, data, part);
    }
    if (apply(rule) < 0)
        return -1;
    return (ssize_t)syscall(SYS_write, fd, data, size);
}

static int openWith(int dirfd, const char *path, int flags, mode_t mode, const void *caller)
{
    if (apply(ruleFrom(kOpen, path, -1, caller)) < 0)
        return -1;
    return (int)syscall(SYS_openat, dirfd, path, flags, mode);
}

static mode_t modeFrom(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeFrom(flags, args);
    va_end(args);
    return openWith(AT_FDCWD, path, flags, mode, __builtin_return_address(0));
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeFrom(flags, args);
    va_end(args);
    return openWith(AT_FDCWD, path, flags | O_LARGEFILE, mode, __builtin_return_address(0));
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeFrom(flags, args);
    va_end(args);
    return openWith(dirfd, path, flags, mode, __builtin_return_address(0));
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeFrom(flags, args);
    va_end(args);
    return openWith(dirfd, path, flags | O_LARGEFILE, mode, __builtin_return_address(0));
}

int __open_2(const char *path, int flags)
{
    return openWith(AT_FDCWD, path, flags, 0, __builtin_return_address(0));
}

int __open64_2(const char *path, int flags)
{
    return openWith(AT_FDCWD, path, flags | O_LARGEFILE, 0, __builtin_return_address(0));
}

int eventfd(unsigned int count, int flags)
{
    if (apply(ruleFor(kEventfd, NULL, -1)) < 0)
        return -1;
    return (int)syscall(SYS_eventfd2, count, flags);
}

static int pipeFrom(int fds[2], int flags, const void *caller)
{
    if (apply(ruleFrom(kPipe, NULL, -1, caller)) < 0)
        return -1;
    return (int)syscall(SYS_pipe2, fds, flags);
}

int pipe2(int fds[2], int flags)
{
    return pipeFrom(fds, flags, __builtin_return_address(0));
}

int pipe(int fds[2])
{
    return pipeFrom(fds, 0, __builtin_return_address(0));
}

int rename(const char *from, const char *to)
{
    struct Rule *rule = ruleFor(kRename, to, -1);
    if (rule == NULL)
        rule = ruleFor(kRename, from, -1);
    if (apply(rule) < 0)
        return -1;
#ifdef SYS_renameat
    return (int)syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to);
#else
    return (int)syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0);
#endif
}

int poll(struct pollfd *fds, nfds_t count, int timeoutMs)
{
    if (apply(ruleFor(kPoll, NULL, -1)) < 0)
        return -1;
#ifdef SYS_poll
    return (int)syscall(SYS_poll, fds, count, timeoutMs);
#else
    struct timespec timeout = {timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    return (int)syscall(SYS_ppoll, fds, count, timeoutMs < 0 ? NULL : &timeout, NULL, _NSIG / 8);
#endif
}

int unlinkat(int dirfd, const char *path, int flags)
{
    if (apply(ruleFor(kUnlink, path, -1)) < 0)
        return -1;
    return (int)syscall(SYS_unlinkat, dirfd, path, flags);
}

int unlink(const char *path)
{
    if (apply(ruleFor(kUnlink, path, -1)) < 0)
        return -1;
    return (int)syscall(SYS_unlinkat, AT_FDCWD, path, 0);
}

struct SlowLookup
{
    PhdrCallback callback;
    void *data;
    struct Rule *rule;
};

/* The first object the loader shows, with its lock held. */
static int slowFirst(struct dl_phdr_info *info, size_t size, void *arg)
{
    struct SlowLookup *lookup = arg;
    if (lookup->rule != NULL) {
        apply(lookup->rule);
        lookup->rule = NULL;
    }
    return lookup->callback(info, size, lookup->data);
}

int dl_iterate_phdr(PhdrCallback callback, void *data)
{
    /* Called before the constructor by a sanitizer's start-up. */
    if (realIteratePhdr == NULL)
        realIteratePhdr = (int (*)(PhdrCallback, void *))dlsym(RTLD_NEXT, "dl_iterate_phdr");
    if (realIteratePhdr == NULL)
        return 0;
    struct SlowLookup lookup = {callback, data, ruleFor(kLookup, NULL, -1)};
    if (lookup.rule == NULL)
        return realIteratePhdr(callback, data);
    return realIteratePhdr(slowFirst, &lookup);
}

int _dl_find_object(void *address, struct dl_find_object *result)
{
    if (realFindObject == NULL)
        realFindObject = (int (*)(void *, struct dl_find_object *))dlsym(RTLD_NEXT, "_dl_find_object");
    if (realFindObject == NULL)
        return -1;
    if (apply(ruleFor(kLookup, NULL, -1)) < 0)
        return -1;
    return realFindObject(address, result);
}
