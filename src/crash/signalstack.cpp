// giveStackOnSignal, mapStack and the thread table's lookups run in a signal
// handler (the request sent to threads that have no stack): no Qt, no
// allocation, no locks; mmap and mprotect are plain system calls, the table
// is atomics. The rest runs at start-up, on the heartbeat and in the threads
// themselves, never in a handler.

#include "signalstack.h"

#include "qobjecthook.h"
#include "realtimesignal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace guard {

namespace {

// Per-thread bookkeeping without static thread-local storage: the phone's
// launcher dlopens the executable, and its TLS block would not be the one
// the thread library reserved for it. The key's value is the mapping this
// file made for the thread, or one of the markers below.
pthread_key_t stackKey;
bool keyCreated = false;
pthread_once_t keyOnce = PTHREAD_ONCE_INIT;
// Written once under keyOnce, before any handler that reads it is installed.
size_t guardBytes = 4096;

// The thread had a stack already (another library's, or one given by the
// request to running threads): not ours to free.
char foreignStack;
// Mapping failed: not tried again on this thread.
char noStack;

size_t mappingBytes()
{
    return guardBytes + kSignalStackBytes;
}

// Maps a stack with a guard page below it. Returns the mapping, or nullptr.
void *mapStack()
{
    void *base = mmap(nullptr, mappingBytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                      -1, 0);
    if (base == MAP_FAILED)
        return nullptr;
    // Stacks grow down: a handler that outgrows this one faults on the page
    // below it and meets the default action, instead of writing over
    // whatever lies there.
    if (mprotect(base, guardBytes, PROT_NONE) != 0) {
        munmap(base, mappingBytes());
        return nullptr;
    }
    return base;
}

stack_t stackOf(void *mapping)
{
    stack_t stack = {};
    stack.ss_sp = static_cast<char *>(mapping) + guardBytes;
    stack.ss_size = kSignalStackBytes;
    stack.ss_flags = 0;
    return stack;
}

// Maps a stack and makes it the calling thread's alternate signal stack.
// Returns the mapping, or nullptr.
void *mapSignalStack()
{
    void *base = mapStack();
    if (base == nullptr)
        return nullptr;
    const stack_t stack = stackOf(base);
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(base, mappingBytes());
        return nullptr;
    }
    return base;
}

// Threads known to have a signal stack, or to have been asked to give
// themselves one, by kernel thread id: the heartbeat's scan asks each thread
// once only, since every request can cut a library's poll or nanosleep
// short with EINTR, which SA_RESTART does not prevent for those calls. A
// fixed open-addressed table of atomics, so that the request's handler can
// read it. A thread whose stack is in the key frees its slot as it ends, so
// that short threads do not fill the table between two scans; every other
// slot is freed by the scan, once the kernel no longer knows its thread.
struct ThreadSlot
{
    std::atomic<pid_t> tid{0};
    // A stack the request's handler gave the thread: it lives until the
    // scan sees the thread gone.
    std::atomic<void *> mapping{nullptr};
};

constexpr unsigned kSlotBits = 9;
constexpr unsigned kSlots = 1u << kSlotBits;
// Slots looked at for one thread, from the one its id hashes to. A thread
// that finds none free goes unrecorded: the scan asks it (or, for lack of a
// slot, does not) and it keeps whatever stack it has.
constexpr unsigned kProbes = 16;
ThreadSlot threadSlots[kSlots];

pid_t currentTid()
{
    return pid_t(syscall(SYS_gettid));
}

ThreadSlot &probe(pid_t tid, unsigned i)
{
    const uint32_t home = (uint32_t(tid) * 2654435761u) >> (32 - kSlotBits);
    return threadSlots[(home + i) & (kSlots - 1)];
}

ThreadSlot *findSlot(pid_t tid)
{
    for (unsigned i = 0; i < kProbes; ++i) {
        ThreadSlot &slot = probe(tid, i);
        if (slot.tid.load() == tid)
            return &slot;
    }
    return nullptr;
}

// The thread's slot, claimed if it has none; nullptr when all are taken.
// Two claims for one thread at once may leave it two slots: the scan frees
// both when it ends.
ThreadSlot *claimSlot(pid_t tid)
{
    if (ThreadSlot *slot = findSlot(tid))
        return slot;
    for (unsigned i = 0; i < kProbes; ++i) {
        ThreadSlot &slot = probe(tid, i);
        pid_t expected = 0;
        if (slot.tid.compare_exchange_strong(expected, tid))
            return &slot;
    }
    return nullptr;
}

// Stacks of ended threads, kept for the next threads: mapping, protecting
// and unmapping each cost the whole process a TLB flush on every core, and
// made thread start-up measurably slower. Capped, since a stack that a
// handler once ran on keeps its touched pages.
constexpr int kCachedStacks = kKeptSignalStacks;
pthread_mutex_t cacheLock = PTHREAD_MUTEX_INITIALIZER;
void *cachedStacks[kCachedStacks];
int cachedCount = 0;

void *takeStack()
{
    pthread_mutex_lock(&cacheLock);
    void *stack = cachedCount > 0 ? cachedStacks[--cachedCount] : nullptr;
    pthread_mutex_unlock(&cacheLock);
    return stack != nullptr ? stack : mapStack();
}

void giveBackStack(void *stack)
{
    pthread_mutex_lock(&cacheLock);
    const bool kept = cachedCount < kCachedStacks;
    if (kept)
        cachedStacks[cachedCount++] = stack;
    pthread_mutex_unlock(&cacheLock);
    if (!kept)
        munmap(stack, mappingBytes());
}

// Key destructor: runs in the ending thread after its start routine.
void releaseStack(void *value)
{
    if (value == &foreignStack || value == &noStack)
        return;
    // Off the stack before another thread can take it or it is unmapped: a
    // signal in between would run on memory that is no longer this
    // thread's.
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    stack_t old = {};
    if (sigaltstack(&off, &old) != 0)
        return; // still in place: never given back is the safe choice
    const bool ours = !(old.ss_flags & SS_DISABLE) && old.ss_sp == static_cast<char *>(value) + guardBytes;
    if (!ours && !(old.ss_flags & SS_DISABLE))
        sigaltstack(&old, nullptr); // someone replaced ours: theirs stays
    giveBackStack(value);
    // A slot that holds a stack the request gave is the scan's to free.
    pid_t self = currentTid();
    if (ThreadSlot *slot = findSlot(self)) {
        if (slot->mapping.load() == nullptr)
            slot->tid.compare_exchange_strong(self, 0);
    }
}

void createKey()
{
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0)
        guardBytes = static_cast<size_t>(page);
    keyCreated = pthread_key_create(&stackKey, releaseStack) == 0;
}

// The signal sent to threads already running; 0 until chosen.
int requestSignal = 0;

void giveStackOnSignal(int, siginfo_t *, void *context)
{
    // The return from the handler puts back the alternate stack saved in
    // the context, so the new one goes there, not to sigaltstack.
    auto *saved = static_cast<ucontext_t *>(context);
    if (!(saved->uc_stack.ss_flags & SS_DISABLE))
        return;
    const int savedErrno = errno;
    // The scan claimed the slot before it asked. Without one the stack
    // could never be freed: none then. A slot that holds a stack already
    // means the thread took that one off itself: it stays off.
    ThreadSlot *slot = findSlot(currentTid());
    if (slot != nullptr && slot->mapping.load() == nullptr) {
        if (void *base = mapStack()) {
            slot->mapping.store(base);
            saved->uc_stack = stackOf(base);
        }
    }
    errno = savedErrno;
}

// Installs the request handler for good on a free real-time signal
// (realtimesignal.h), tried on this thread first: at worst it gives this one
// a stack. SA_RESTART spares most interrupted calls their EINTR. Returns the
// signal, or 0.
int installRequestSignal()
{
    return guard::claimRealTimeSignal(giveStackOnSignal, SA_RESTART, static_cast<pid_t>(syscall(SYS_gettid)));
}

// The scan's own state; it runs on one thread at a time (the heartbeat's).
struct Listed
{
    pid_t tid;
    uint64_t ino; // the kernel's entry for the thread in /proc/self/task
    uint64_t start; // the thread's start time in clock ticks; 0 unknown

    bool operator<(const Listed &other) const { return tid < other.tid; }
};

// Threads listed at most; the others wait for a scan with room.
constexpr int kListedMax = 1024;
Listed listed[kListedMax];
int listedCount = 0;
Listed listedBefore[kListedMax];
int listedBeforeCount = 0;

bool listThreads()
{
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return false;
    listedCount = 0;
    while (const dirent *entry = readdir(tasks)) {
        char *end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || tid <= 0)
            continue;
        if (listedCount == kListedMax)
            break;
        listed[listedCount++] = {pid_t(tid), uint64_t(entry->d_ino), 0};
    }
    closedir(tasks);
    std::sort(listed, listed + listedCount);
    return true;
}

bool isListed(pid_t tid)
{
    const Listed key = {tid, 0, 0};
    const Listed *found = std::lower_bound(listed, listed + listedCount, key);
    return found != listed + listedCount && found->tid == tid;
}

// Field 22 of the thread's stat line; 0 when it cannot be read.
uint64_t threadStartTime(pid_t tid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[1024];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    // The name in parentheses may hold spaces and parentheses itself.
    const char *field = std::strrchr(text, ')');
    if (field == nullptr)
        return 0;
    // From the state, field 3, on to the start time.
    for (int number = 2; number < 22 && field != nullptr; ++number)
        field = std::strchr(field + 1, ' ');
    return field != nullptr ? std::strtoull(field + 1, nullptr, 10) : 0;
}

// Frees a slot of a thread that the kernel no longer knows, with the stack
// the request gave it. The stack first: once the id is 0, another thread may
// claim the slot and put its own there.
void freeSlot(ThreadSlot &slot, pid_t tid)
{
    if (slot.tid.load() != tid)
        return;
    if (void *stack = slot.mapping.exchange(nullptr))
        giveBackStack(stack);
    slot.tid.compare_exchange_strong(tid, 0);
}

} // namespace

void (*signalRunningThreadsListed)() = nullptr;

bool hasSignalStack()
{
    stack_t current = {};
    return sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
}

void ensureSignalStack()
{
    pthread_once(&keyOnce, createKey);
    if (!keyCreated) {
        // Nothing to remember the stack by: it stays for the thread's life.
        if (hasSignalStack() || mapSignalStack() != nullptr)
            claimSlot(currentTid());
        return;
    }
    if (pthread_getspecific(stackKey) != nullptr)
        return;
    void *stack = takeStack();
    if (stack == nullptr) {
        pthread_setspecific(stackKey, &noStack);
        return;
    }
    // Installs ours and reads what was there in one call; a stack that was
    // there goes back in place.
    const stack_t ours = stackOf(stack);
    stack_t old = {};
    if (sigaltstack(&ours, &old) != 0) {
        giveBackStack(stack);
        pthread_setspecific(stackKey, &noStack);
        return;
    }
    if (!(old.ss_flags & SS_DISABLE)) {
        sigaltstack(&old, nullptr);
        giveBackStack(stack);
        pthread_setspecific(stackKey, &foreignStack);
        claimSlot(currentTid());
        return;
    }
    if (pthread_setspecific(stackKey, stack) != 0) {
        // Could not be remembered, so could not be given back later.
        stack_t off = {};
        off.ss_flags = SS_DISABLE;
        if (sigaltstack(&off, nullptr) == 0)
            giveBackStack(stack);
        return;
    }
    // So that the scan does not ask this thread.
    claimSlot(currentTid());
}

int signalRunningThreads()
{
    pthread_once(&keyOnce, createKey);
    if (requestSignal == 0)
        requestSignal = installRequestSignal();
    if (requestSignal == 0)
        return 0;
    if (!listThreads())
        return 0;
    const long pid = getpid();
    const pid_t self = currentTid();

    for (int i = 0; i < listedCount; ++i) {
        Listed &now = listed[i];
        const Listed *before = std::lower_bound(listedBefore, listedBefore + listedBeforeCount, now);
        if (before == listedBefore + listedBeforeCount || before->tid != now.tid) {
            // First seen: what tells this thread from a later one with its
            // id, read once per thread.
            now.start = threadStartTime(now.tid);
            continue;
        }
        now.start = before->start;
        if (before->ino == now.ino)
            continue;
        // The kernel made a new entry for the id: the thread's cached one
        // was dropped, or the thread ended and its id went to a new thread.
        // The start time tells; unreadable, the thread is taken for the same
        // one, since freeing a stack in use would be far worse than one
        // thread left without.
        const uint64_t start = threadStartTime(now.tid);
        if (start == 0)
            continue;
        const bool same = before->start == 0 || start == before->start;
        now.start = start;
        if (same)
            continue;
        for (ThreadSlot &slot : threadSlots) {
            if (slot.tid.load() == now.tid)
                freeSlot(slot, now.tid);
        }
    }

    // Threads no longer listed: gone once the kernel no longer knows them.
    // A listing can come out short while threads end, so absence alone
    // proves nothing, and a thread may still run a handler on its stack
    // until the kernel lets go of its id.
    for (ThreadSlot &slot : threadSlots) {
        const pid_t tid = slot.tid.load();
        if (tid == 0 || isListed(tid))
            continue;
        if (syscall(SYS_tgkill, pid, long(tid), 0) != 0 && errno == ESRCH)
            freeSlot(slot, tid);
    }

    if (signalRunningThreadsListed != nullptr)
        signalRunningThreadsListed();

    int signalled = 0;
    for (int i = 0; i < listedCount; ++i) {
        const pid_t tid = listed[i].tid;
        if (tid == self || findSlot(tid) != nullptr)
            continue;
        ThreadSlot *slot = claimSlot(tid);
        if (slot == nullptr)
            continue;
        if (syscall(SYS_tgkill, pid, long(tid), requestSignal) != 0) {
            freeSlot(*slot, tid); // ended since the listing
            continue;
        }
        ++signalled;
        // The stack goes to whichever thread held the id when the request
        // was sent, which need not be the one listed: that one may have
        // ended since, and its id gone to a new thread. A thread still
        // running then held the id all along, so the start time read now is
        // its own; one that has ended leaves its stack to be freed with the
        // id. Filed under the listed thread's start, a new thread's stack
        // would be freed at the next scan while it runs on it.
        listed[i].start = threadStartTime(tid);
    }

    std::copy(listed, listed + listedCount, listedBefore);
    listedBeforeCount = listedCount;
    return signalled;
}

void installSignalStacks()
{
    ensureSignalStack();
    // Hooked before the running threads are asked: a thread started in
    // between is not in the listing, but is found at its first QObject or
    // by the heartbeat's scan.
    pthread_once(&keyOnce, createKey);
    if (keyCreated)
        hookQObjectCreation(ensureSignalStack);
    signalRunningThreads();
}

} // namespace guard
