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
         eacces   fails with EACCES: a file the process may not read or
                  write, which permissions cannot make for root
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
 * Recording, for the power-cut explorer (tst_powercut): with
 * DOVRIK_FAULT_RECORD=FILE and DOVRIK_FAULT_RECORD_ROOT=FOLDER, every call
 * that changes a file or a folder below FOLDER is appended to FILE once it
 * has succeeded, one entry each, in the order the calls returned. An entry
 * is one line of fields separated by tabs; a write's line is followed by
 * the bytes written:
 *     open FLAGS INO PATH      opened with O_CREAT, O_TRUNC or O_TMPFILE
 *                              (FLAGS in hex, the target's values; for
 *                              O_TMPFILE, PATH is the descriptor's link
 *                              text, "FOLDER/#INO (deleted)")
 *     write INO OFFSET LENGTH PATH, then LENGTH bytes (write, pwrite)
 *     truncate INO LENGTH PATH (ftruncate, truncate)
 *     fsync KIND INO PATH      (fdatasync too; KIND d for a folder, f else)
 *     rename FROM TO           (rename, renameat, renameat2)
 *     link INO TO              (link, linkat: a new name for a file)
 *     mkdir INO PATH
 *     unlink PATH, rmdir PATH
 *     note TEXT                a line holding "fixture: step" that the
 *                              process wrote to standard error: where a
 *                              test's scenario is
 * Paths are absolute as the call named them (relative ones are completed
 * with the folder they were relative to), without a line feed in them.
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
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { kFsync, kFdatasync, kWrite, kOpen, kEventfd, kPipe, kRename, kPoll, kUnlink, kLookup, kCalls };
enum { kPass, kSlow, kEnospc, kShort, kEmfile, kEio, kNote, kEacces };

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
            } else if (strcmp(part, "eacces") == 0) {
                rule.action = kEacces;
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

static int recordFd = -1;
static char recordRoot[512];
static size_t recordRootLength;

static void openRecord(void)
{
    const char *file = getenv("DOVRIK_FAULT_RECORD");
    const char *root = getenv("DOVRIK_FAULT_RECORD_ROOT");
    if (file == NULL || root == NULL || root[0] != '/' || strlen(root) >= sizeof recordRoot)
        return;
    strcpy(recordRoot, root);
    recordRootLength = strlen(recordRoot);
    while (recordRootLength > 1 && recordRoot[recordRootLength - 1] == '/')
        recordRoot[--recordRootLength] = '\0';
    recordFd = (int)syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

__attribute__((constructor)) static void readRules(void)
{
    realIteratePhdr = (int (*)(PhdrCallback, void *))dlsym(RTLD_NEXT, "dl_iterate_phdr");
    realFindObject = (int (*)(void *, struct dl_find_object *))dlsym(RTLD_NEXT, "_dl_find_object");
    openRecord();
    const char *spec = getenv("DOVRIK_FAULTS");
    if (spec == NULL)
        return;
    static char copy[1024];
    strncpy(copy, spec, sizeof copy - 1);
    char *save = NULL;
    for (char *text = strtok_r(copy, ";", &save); text != NULL; text = strtok_r(NULL, ";", &save))
        parseRule(text);
}

/* "faultinject: <call><what>" in one write, so that what other threads
 * write meanwhile cannot land inside it. */
static void say(const char *call, const char *what)
{
    char line[64] = "faultinject: ";
    size_t at = strlen(line);
    for (const char *part = call; *part != '\0' && at < sizeof line - 1; ++part)
        line[at++] = *part;
    for (const char *part = what; *part != '\0' && at < sizeof line - 1; ++part)
        line[at++] = *part;
    syscall(SYS_write, 2, line, at);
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
            say(kCallNames[call], rule->action == kSlow ? " slow\n" : rule->action == kShort ? " short\n" : " fails\n");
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
    case kEacces:
        errno = EACCES;
        return -1;
    case kNote:
        say(kCallNames[rule->call], " called\n");
        errno = saved;
        return 0;
    }
    return 0;
}

/* Recording: see the top of the file. Fixed buffers on the stack; each
 * entry is one writev on a descriptor opened for appending, so entries of
 * threads that record at once do not mix. */

struct Entry
{
    char text[2200];
    size_t length;
};

static void put(struct Entry *entry, const char *text)
{
    const size_t n = strlen(text);
    if (entry->length + n < sizeof entry->text) {
        memcpy(entry->text + entry->length, text, n);
        entry->length += n;
    }
}

static void putField(struct Entry *entry, const char *text)
{
    put(entry, "\t");
    put(entry, text);
}

static void putNumber(struct Entry *entry, unsigned long long value)
{
    char digits[24];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char text[24];
    int at = 0;
    text[at++] = '\t';
    while (n > 0)
        text[at++] = digits[--n];
    text[at] = '\0';
    put(entry, text);
}

static void putHex(struct Entry *entry, unsigned long long value)
{
    char text[24];
    char digits[20];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value % 16];
        value /= 16;
    } while (value != 0);
    int at = 0;
    text[at++] = '\t';
    while (n > 0)
        text[at++] = digits[--n];
    text[at] = '\0';
    put(entry, text);
}

static void record(struct Entry *entry, const void *data, size_t size)
{
    const int savedErrno = errno;
    put(entry, "\n");
    struct iovec parts[2] = {{entry->text, entry->length}, {(void *)data, size}};
    syscall(SYS_writev, recordFd, parts, data != NULL ? 2 : 1);
    errno = savedErrno;
}

/* The absolute form of path, relative to dirfd; 0 when it cannot be had. */
static int absolutePath(int dirfd, const char *path, char *out, size_t size)
{
    if (path == NULL)
        return 0;
    if (path[0] == '/') {
        if (strlen(path) >= size)
            return 0;
        strcpy(out, path);
        return 1;
    }
    if (dirfd == AT_FDCWD) {
        if (syscall(SYS_getcwd, out, size) < 0)
            return 0;
    } else if (!fdPath(dirfd, out, size)) {
        return 0;
    }
    const size_t at = strlen(out);
    if (at + 1 + strlen(path) >= size)
        return 0;
    out[at] = '/';
    strcpy(out + at + 1, path);
    return 1;
}

static int belowRoot(const char *path)
{
    return strncmp(path, recordRoot, recordRootLength) == 0
            && (path[recordRootLength] == '/' || path[recordRootLength] == '\0');
}

/* The path and inode of an open descriptor below the root. */
static int watchedDescriptor(int fd, char *path, size_t size, struct stat64 *st)
{
    return recordFd >= 0 && fd != recordFd && fdPath(fd, path, size) && belowRoot(path) && fstat64(fd, st) == 0;
}

static void recordPathCall(const char *kind, int dirfd, const char *name)
{
    char path[1024];
    if (recordFd < 0 || !absolutePath(dirfd, name, path, sizeof path) || !belowRoot(path))
        return;
    struct Entry entry = {.length = 0};
    put(&entry, kind);
    putField(&entry, path);
    record(&entry, NULL, 0);
}

static void recordOpen(int fd, int flags)
{
    if (fd < 0 || recordFd < 0)
        return;
    const int creates = (flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    char path[1024];
    struct stat64 st;
    if (!creates || !watchedDescriptor(fd, path, sizeof path, &st))
        return;
    struct Entry entry = {.length = 0};
    put(&entry, "open");
    putHex(&entry, (unsigned)flags);
    putNumber(&entry, (unsigned long long)st.st_ino);
    putField(&entry, path);
    record(&entry, NULL, 0);
}

static void recordWrite(int fd, const void *data, long long offset, ssize_t written)
{
    char path[1024];
    struct stat64 st;
    if (written <= 0 || !watchedDescriptor(fd, path, sizeof path, &st) || !S_ISREG(st.st_mode))
        return;
    struct Entry entry = {.length = 0};
    put(&entry, "write");
    putNumber(&entry, (unsigned long long)st.st_ino);
    putNumber(&entry, (unsigned long long)offset);
    putNumber(&entry, (unsigned long long)written);
    putField(&entry, path);
    record(&entry, data, (size_t)written);
}

static void recordTruncate(int fd, long long length)
{
    char path[1024];
    struct stat64 st;
    if (!watchedDescriptor(fd, path, sizeof path, &st))
        return;
    struct Entry entry = {.length = 0};
    put(&entry, "truncate");
    putNumber(&entry, (unsigned long long)st.st_ino);
    putNumber(&entry, (unsigned long long)length);
    putField(&entry, path);
    record(&entry, NULL, 0);
}

static void recordFlush(int fd)
{
    char path[1024];
    struct stat64 st;
    if (!watchedDescriptor(fd, path, sizeof path, &st))
        return;
    struct Entry entry = {.length = 0};
    put(&entry, "fsync");
    putField(&entry, S_ISDIR(st.st_mode) ? "d" : "f");
    putNumber(&entry, (unsigned long long)st.st_ino);
    putField(&entry, path);
    record(&entry, NULL, 0);
}

static void recordRename(int fromDir, const char *from, int toDir, const char *to)
{
    char fromPath[1024];
    char toPath[1024];
    if (recordFd < 0 || !absolutePath(fromDir, from, fromPath, sizeof fromPath)
        || !absolutePath(toDir, to, toPath, sizeof toPath) || !(belowRoot(fromPath) || belowRoot(toPath)))
        return;
    struct Entry entry = {.length = 0};
    put(&entry, "rename");
    putField(&entry, fromPath);
    putField(&entry, toPath);
    record(&entry, NULL, 0);
}

/* kind: "link" or "mkdir", with the inode now at the new name. */
static void recordNewName(const char *kind, int toDir, const char *to)
{
    char toPath[1024];
    struct stat64 st;
    if (recordFd < 0 || !absolutePath(toDir, to, toPath, sizeof toPath) || !belowRoot(toPath)
        || lstat64(toPath, &st) != 0)
        return;
    struct Entry entry = {.length = 0};
    put(&entry, kind);
    putNumber(&entry, (unsigned long long)st.st_ino);
    putField(&entry, toPath);
    record(&entry, NULL, 0);
}

/* A step of a test's scenario, as it told standard error. */
static void recordNote(int fd, const void *data, ssize_t written)
{
    static const char kStep[] = "fixture: step";
    if (fd != 2 || written <= 0 || recordFd < 0 || memmem(data, (size_t)written, kStep, sizeof kStep - 1) == NULL)
        return;
    struct Entry entry = {.length = 0};
    put(&entry, "note\t");
    const char *text = data;
    size_t n = (size_t)written;
    while (n > 0 && text[n - 1] == '\n')
        --n;
    if (entry.length + n + 2 < sizeof entry.text) {
        memcpy(entry.text + entry.length, text, n);
        entry.length += n;
    }
    record(&entry, NULL, 0);
}

static int isAppending(int fd)
{
    const int flags = (int)syscall(SYS_fcntl, fd, F_GETFL);
    return flags >= 0 && (flags & O_APPEND) != 0;
}

static long long offsetOf(int fd)
{
    return (long long)lseek64(fd, 0, SEEK_CUR);
}

int fsync(int fd)
{
    if (apply(ruleFor(kFsync, NULL, fd)) < 0)
        return -1;
    const int result = (int)syscall(SYS_fsync, fd);
    if (result == 0 && recordFd >= 0)
        recordFlush(fd);
    return result;
}

int fdatasync(int fd)
{
    if (apply(ruleFor(kFdatasync, NULL, fd)) < 0)
        return -1;
    const int result = (int)syscall(SYS_fdatasync, fd);
    if (result == 0 && recordFd >= 0)
        recordFlush(fd);
    return result;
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
    if (recordFd < 0)
        return (ssize_t)syscall(SYS_write, fd, data, size);
    const int appending = isAppending(fd);
    const long long before = appending ? 0 : offsetOf(fd);
    const ssize_t written = (ssize_t)syscall(SYS_write, fd, data, size);
    if (written > 0)
        recordWrite(fd, data, appending ? offsetOf(fd) - written : before, written);
    recordNote(fd, data, written);
    return written;
}

/* The C library's own, for the calls whose 64-bit arguments syscall(2)
 * cannot pass alike on every target. Found at start-up, or at the first
 * call when a library's constructor makes it before this one's ran. */
static ssize_t (*realPwrite64)(int, const void *, size_t, off64_t);
static int (*realFtruncate64)(int, off64_t);
static int (*realTruncate64)(const char *, off64_t);

__attribute__((constructor)) static void findRealCalls(void)
{
    realPwrite64 = (ssize_t(*)(int, const void *, size_t, off64_t))dlsym(RTLD_NEXT, "pwrite64");
    realFtruncate64 = (int (*)(int, off64_t))dlsym(RTLD_NEXT, "ftruncate64");
    realTruncate64 = (int (*)(const char *, off64_t))dlsym(RTLD_NEXT, "truncate64");
}

static ssize_t pwriteAt(int fd, const void *data, size_t size, long long offset)
{
    if (realPwrite64 == NULL)
        findRealCalls();
    if (realPwrite64 == NULL) {
        errno = ENOSYS;
        return -1;
    }
    if (apply(size > 0 ? ruleFor(kWrite, NULL, fd) : NULL) < 0)
        return -1;
    const ssize_t written = realPwrite64(fd, data, size, (off64_t)offset);
    if (written > 0 && recordFd >= 0)
        recordWrite(fd, data, isAppending(fd) ? offsetOf(fd) - written : offset, written);
    return written;
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset)
{
    return pwriteAt(fd, data, size, (long long)offset);
}

ssize_t pwrite64(int fd, const void *data, size_t size, off64_t offset)
{
    return pwriteAt(fd, data, size, (long long)offset);
}

static int truncateDescriptor(int fd, long long length)
{
    if (realFtruncate64 == NULL)
        findRealCalls();
    if (realFtruncate64 == NULL) {
        errno = ENOSYS;
        return -1;
    }
    const int result = realFtruncate64(fd, (off64_t)length);
    if (result == 0 && recordFd >= 0)
        recordTruncate(fd, length);
    return result;
}

int ftruncate(int fd, off_t length)
{
    return truncateDescriptor(fd, (long long)length);
}

int ftruncate64(int fd, off64_t length)
{
    return truncateDescriptor(fd, (long long)length);
}

static int truncatePath(const char *path, long long length)
{
    if (realTruncate64 == NULL)
        findRealCalls();
    if (realTruncate64 == NULL) {
        errno = ENOSYS;
        return -1;
    }
    const int result = realTruncate64(path, (off64_t)length);
    if (result == 0 && recordFd >= 0) {
        const int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            recordTruncate(fd, length);
            syscall(SYS_close, fd);
        }
    }
    return result;
}

int truncate(const char *path, off_t length)
{
    return truncatePath(path, (long long)length);
}

int truncate64(const char *path, off64_t length)
{
    return truncatePath(path, (long long)length);
}

static int openWith(int dirfd, const char *path, int flags, mode_t mode, const void *caller)
{
    if (apply(ruleFrom(kOpen, path, -1, caller)) < 0)
        return -1;
    const int fd = (int)syscall(SYS_openat, dirfd, path, flags, mode);
    recordOpen(fd, flags);
    return fd;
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
    const int result = (int)syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to);
#else
    const int result = (int)syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0);
#endif
    if (result == 0 && recordFd >= 0)
        recordRename(AT_FDCWD, from, AT_FDCWD, to);
    return result;
}

static int renameBetween(int fromDir, const char *from, int toDir, const char *to, unsigned flags)
{
    struct Rule *rule = ruleFor(kRename, to, -1);
    if (rule == NULL)
        rule = ruleFor(kRename, from, -1);
    if (apply(rule) < 0)
        return -1;
    int result;
#ifdef SYS_renameat
    if (flags == 0)
        result = (int)syscall(SYS_renameat, fromDir, from, toDir, to);
    else
#endif
        result = (int)syscall(SYS_renameat2, fromDir, from, toDir, to, flags);
    if (result == 0 && recordFd >= 0)
        recordRename(fromDir, from, toDir, to);
    return result;
}

int renameat(int fromDir, const char *from, int toDir, const char *to)
{
    return renameBetween(fromDir, from, toDir, to, 0);
}

int renameat2(int fromDir, const char *from, int toDir, const char *to, unsigned int flags)
{
    return renameBetween(fromDir, from, toDir, to, flags);
}

int linkat(int fromDir, const char *from, int toDir, const char *to, int flags)
{
    const int result = (int)syscall(SYS_linkat, fromDir, from, toDir, to, flags);
    if (result == 0 && recordFd >= 0)
        recordNewName("link", toDir, to);
    return result;
}

int link(const char *from, const char *to)
{
    return linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}

int mkdirat(int dirfd, const char *path, mode_t mode)
{
    const int result = (int)syscall(SYS_mkdirat, dirfd, path, mode);
    if (result == 0 && recordFd >= 0)
        recordNewName("mkdir", dirfd, path);
    return result;
}

int mkdir(const char *path, mode_t mode)
{
    return mkdirat(AT_FDCWD, path, mode);
}

int rmdir(const char *path)
{
    const int result = (int)syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR);
    if (result == 0 && recordFd >= 0)
        recordPathCall("rmdir", AT_FDCWD, path);
    return result;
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
    const int result = (int)syscall(SYS_unlinkat, dirfd, path, flags);
    if (result == 0 && recordFd >= 0)
        recordPathCall((flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink", dirfd, path);
    return result;
}

int unlink(const char *path)
{
    if (apply(ruleFor(kUnlink, path, -1)) < 0)
        return -1;
    const int result = (int)syscall(SYS_unlinkat, AT_FDCWD, path, 0);
    if (result == 0 && recordFd >= 0)
        recordPathCall("unlink", AT_FDCWD, path);
    return result;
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
