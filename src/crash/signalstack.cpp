// giveStackOnSignal and mapStack run in a signal handler (the request sent
// to threads already running): no Qt, no allocation, no locks; mmap and
// mprotect are plain system calls. The rest runs at start-up and in the
// threads themselves, never in a handler.

#include "signalstack.h"

#include "qobjecthook.h"

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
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
    if (void *base = mapStack())
        saved->uc_stack = stackOf(base);
    errno = savedErrno;
}

// Whether nothing in the process has claimed sig: no handler, not ignored,
// not blocked on this thread (a library that waits for it with sigwait
// blocks it).
bool unclaimed(int sig, const sigset_t &blocked)
{
    struct sigaction current = {};
    return sigaction(sig, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO)
            && current.sa_handler == SIG_DFL && !sigismember(&blocked, sig);
}

// Installs the request handler for good on a real-time signal that nothing
// has claimed and that can be sent: the highest first, since libraries that
// use one mostly take the lowest, and an emulator may have none to carry the
// highest ones. Returns the signal, or 0.
int installRequestSignal()
{
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    struct sigaction action = {};
    action.sa_sigaction = giveStackOnSignal;
    sigemptyset(&action.sa_mask);
    // For good: a request still pending on a thread that blocks it must
    // never meet the default action, which ends the process. SA_RESTART
    // spares most interrupted calls their EINTR.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    const long self = syscall(SYS_gettid);
    for (int sig = SIGRTMAX; sig >= SIGRTMIN; --sig) {
        if (!unclaimed(sig, blocked) || sigaction(sig, &action, nullptr) != 0)
            continue;
        // Tried on this thread first; at worst it gives this one a stack.
        if (syscall(SYS_tgkill, static_cast<long>(getpid()), self, sig) == 0)
            return sig;
        signal(sig, SIG_DFL);
    }
    return 0;
}

} // namespace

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
        if (!hasSignalStack())
            mapSignalStack();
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
        return;
    }
    if (pthread_setspecific(stackKey, stack) != 0) {
        // Could not be remembered, so could not be given back later.
        stack_t off = {};
        off.ss_flags = SS_DISABLE;
        if (sigaltstack(&off, nullptr) == 0)
            giveBackStack(stack);
    }
}

int signalRunningThreads()
{
    pthread_once(&keyOnce, createKey);
    if (requestSignal == 0)
        requestSignal = installRequestSignal();
    if (requestSignal == 0)
        return 0;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return 0;
    const long self = syscall(SYS_gettid);
    const long pid = getpid();
    int signalled = 0;
    while (const dirent *entry = readdir(tasks)) {
        char *end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || tid <= 0 || tid == self)
            continue;
        // A thread that has ended since the listing is simply not there.
        if (syscall(SYS_tgkill, pid, tid, requestSignal) == 0)
            ++signalled;
    }
    closedir(tasks);
    return signalled;
}

void installSignalStacks()
{
    ensureSignalStack();
    // Hooked before the running threads are asked: a thread started in
    // between is not in the listing, but is found at its first QObject.
    pthread_once(&keyOnce, createKey);
    if (keyCreated)
        hookQObjectCreation();
    signalRunningThreads();
}

} // namespace guard
