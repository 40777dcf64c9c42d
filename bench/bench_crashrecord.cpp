// Prints what the crash record costs from the fault to the record on disk:
// a child process with the crash handler and the shell's usual number of
// other threads faults, and the parent times it from the fault to the
// child's end (the record and every thread's call stack written and
// flushed); then the same with 20 threads more, and, as the floor, the same
// fault meeting the default action. Medians of alternating rounds, as
// ratios.

#include "crashhandler.h"
#include "guardstate.h"
#include "signalstack.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

constexpr int kRounds = 15;
// The shell's own threads besides the main thread: the watchdog, QML's
// loader, the bus thread and a worker or two.
constexpr int kUsualThreads = 4;
constexpr int kMoreThreads = 20;

int64_t nowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Read through a volatile, so the compiler cannot see the null.
int *volatile nowhere = nullptr;

__attribute__((noinline)) void writeNull()
{
    *nowhere = 1;
}

void *idle(void *)
{
    guard::ensureSignalStack();
    for (;;)
        pause();
    return nullptr;
}

// The time from the fault to the child's end, in ns; -1 when it did not
// die of SIGSEGV.
int64_t faultToEnd(bool handled, int threads, const char *logPath)
{
    auto *faultAt = static_cast<std::atomic<int64_t> *>(
            mmap(nullptr, sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (faultAt == MAP_FAILED)
        return -1;
    faultAt->store(0);
    const pid_t child = fork();
    if (child == 0) {
        guard::rawLogFd = open(logPath, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        // The crash line on standard error is not what is measured here.
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(quiet, STDERR_FILENO);
        if (handled) {
            guard::installSignalStacks();
            guard::installCrashHandler();
        }
        for (int i = 0; i < threads; ++i) {
            pthread_t thread;
            pthread_create(&thread, nullptr, idle, nullptr);
        }
        // Every thread asleep in pause() before the fault.
        usleep(50000);
        faultAt->store(nowNs());
        writeNull();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const int64_t end = nowNs();
    const int64_t start = faultAt->load();
    munmap(faultAt, sizeof(std::atomic<int64_t>));
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV || start == 0) {
        std::fprintf(stderr, "bench_crashrecord: status %d, signal %d, fault at %lld\n", status,
                     WIFSIGNALED(status) ? WTERMSIG(status) : 0, static_cast<long long>(start));
        return -1;
    }
    return end - start;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main()
{
    char logPath[] = "/tmp/bench-crashrecord-XXXXXX";
    const int fd = mkstemp(logPath);
    if (fd < 0)
        return 1;
    close(fd);
    std::vector<double> floor, usual, more;
    for (int round = 0; round < kRounds; ++round) {
        const int64_t a = faultToEnd(false, kUsualThreads, logPath);
        const int64_t b = faultToEnd(true, kUsualThreads, logPath);
        const int64_t c = faultToEnd(true, kUsualThreads + kMoreThreads, logPath);
        if (a < 0 || b < 0 || c < 0) {
            std::fprintf(stderr, "bench_crashrecord: a child did not die of its SIGSEGV\n");
            unlink(logPath);
            return 1;
        }
        floor.push_back(double(a));
        usual.push_back(double(b));
        more.push_back(double(c));
    }
    // What the last record holds: the faulting thread and every other.
    int threadLines = 0;
    if (FILE *log = std::fopen(logPath, "r")) {
        char line[8192];
        while (std::fgets(line, sizeof line, log) != nullptr)
            threadLines += std::string(line).rfind("  thread ", 0) == 0 ? 1 : 0;
        std::fclose(log);
    }
    unlink(logPath);
    const double f = median(floor) / 1e6, u = median(usual) / 1e6, m = median(more) / 1e6;
    std::printf("crash record, fault to record on disk (median of %d rounds):\n", kRounds);
    std::printf("  default action, no record, %d other threads: %.2f ms\n", kUsualThreads, f);
    std::printf("  record and every thread, %d other threads:    %.2f ms (ratio to the default action %.1f)\n",
                kUsualThreads, u, u / f);
    std::printf("  record and every thread, %d other threads:   %.2f ms (ratio to %d threads %.2f)\n",
                kUsualThreads + kMoreThreads, m, kUsualThreads, m / u);
    std::printf("  threads in the last record: %d (the faulting one and %d others)\n", threadLines,
                kUsualThreads + kMoreThreads);
    return threadLines == kUsualThreads + kMoreThreads + 1 ? 0 : 1;
}
