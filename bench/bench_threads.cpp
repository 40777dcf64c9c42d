// Prints what the per-thread alternate signal stacks cost: the time to start
// and join a thread with the shell's QObject hook against the same without
// it, as ratios, the memory each live thread holds for its stack, what the
// heartbeat's scan for threads without one costs, and what short threads
// that get theirs from the scan leave behind.

#include "qobjecthook.h"
#include "signalstack.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kPairs = 41;
constexpr int kThreads = 100;
constexpr int kLiveThreads = 200;

class EmptyThread : public QThread
{
protected:
    void run() override {}
};

int64_t clockNs(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Batch
{
    double wallNs;
    double cpuNs; // every thread of the process, the ones started included
};

// Per-thread times of one batch.
Batch batch(const std::function<void()> &startAndJoin)
{
    const int64_t wall = clockNs(CLOCK_MONOTONIC);
    const int64_t cpu = clockNs(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < kThreads; ++i)
        startAndJoin();
    return {double(clockNs(CLOCK_MONOTONIC) - wall) / kThreads,
            double(clockNs(CLOCK_PROCESS_CPUTIME_ID) - cpu) / kThreads};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Batches without and with the hook take turns, and each pair gives one
// ratio: the median of those ratios stands against drift in the machine's
// load, which other work on it changes all the time. CPU time (all threads
// of the process) is what the hook adds; wall time also holds the waits
// for a core.
void compare(const char *what, const std::function<void()> &startAndJoin)
{
    std::vector<double> cpuRatio, wallRatio, cpuWith, cpuWithout;
    batch(startAndJoin); // warm-up: the thread library's stack cache
    const auto run = [&](bool hooked) {
        if (hooked)
            guard::hookQObjectCreation(guard::ensureSignalStack);
        else
            guard::unhookQObjectCreation();
        return batch(startAndJoin);
    };
    for (int r = 0; r < kPairs; ++r) {
        // Which goes first changes from pair to pair: the second of two
        // batches is not always the faster or the slower one.
        const bool hookedFirst = r % 2 == 1;
        const Batch first = run(hookedFirst);
        const Batch second = run(!hookedFirst);
        const Batch &with = hookedFirst ? first : second;
        const Batch &without = hookedFirst ? second : first;
        cpuRatio.push_back(with.cpuNs / without.cpuNs);
        wallRatio.push_back(with.wallNs / without.wallNs);
        cpuWith.push_back(with.cpuNs);
        cpuWithout.push_back(without.cpuNs);
    }
    guard::unhookQObjectCreation();
    const double ratio = median(cpuRatio);
    std::printf("%-46s cpu %7.0f ns  unhooked %7.0f ns  ratio %5.2f  (target <= 1.1) %s  wall ratio %5.2f\n",
                what, median(cpuWith), median(cpuWithout), ratio, ratio <= 1.1 ? "ok" : "OVER",
                median(wallRatio));
    std::vector<double> added;
    for (size_t i = 0; i < cpuWith.size(); ++i)
        added.push_back(cpuWith[i] - cpuWithout[i]);
    std::printf("%-46s cpu added per thread %5.0f ns\n", "", median(added));
}

// VmSize and VmRSS of this process in KiB.
void memoryKiB(long &size, long &rss)
{
    size = rss = -1;
    FILE *status = std::fopen("/proc/self/status", "re");
    if (status == nullptr)
        return;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmSize:", 7) == 0)
            size = std::atol(line + 7);
        else if (std::strncmp(line, "VmRSS:", 6) == 0)
            rss = std::atol(line + 6);
    }
    std::fclose(status);
}

// Address space and resident memory per live thread that has made a
// QObject, hooked minus unhooked.
void memoryPerThread()
{
    long size[2] = {}, rss[2] = {};
    for (int hooked = 0; hooked < 2; ++hooked) {
        if (hooked)
            guard::hookQObjectCreation(guard::ensureSignalStack);
        std::mutex m;
        std::condition_variable cv;
        int ready = 0;
        bool release = false;
        std::vector<std::thread> threads;
        for (int i = 0; i < kLiveThreads; ++i) {
            threads.emplace_back([&] {
                QObject first;
                std::unique_lock<std::mutex> lock(m);
                ++ready;
                cv.notify_all();
                cv.wait(lock, [&] { return release; });
            });
        }
        long before[2];
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return ready == kLiveThreads; });
            memoryKiB(before[0], before[1]);
            release = true;
            cv.notify_all();
        }
        for (auto &t : threads)
            t.join();
        size[hooked] = before[0];
        rss[hooked] = before[1];
        guard::unhookQObjectCreation();
    }
    std::printf("memory per live thread, hooked minus unhooked (%d threads): address space %.1f KiB, "
                "resident %.1f KiB\n",
                kLiveThreads, double(size[1] - size[0]) / kLiveThreads, double(rss[1] - rss[0]) / kLiveThreads);
}


// Threads that never touch Qt, waiting until released.
class IdleThreads
{
public:
    explicit IdleThreads(int count)
    {
        for (int i = 0; i < count; ++i) {
            m_threads.emplace_back([this] {
                std::unique_lock<std::mutex> lock(m_m);
                ++m_ready;
                m_cv.notify_all();
                m_cv.wait(lock, [this] { return m_release; });
            });
        }
        std::unique_lock<std::mutex> lock(m_m);
        m_cv.wait(lock, [&] { return m_ready == count; });
    }

    ~IdleThreads()
    {
        {
            std::lock_guard<std::mutex> lock(m_m);
            m_release = true;
        }
        m_cv.notify_all();
        for (auto &t : m_threads)
            t.join();
    }

private:
    std::mutex m_m;
    std::condition_variable m_cv;
    int m_ready = 0;
    bool m_release = false;
    std::vector<std::thread> m_threads;
};

// One heartbeat's scan with so many other threads running, every one of
// them known already (the usual case): the median of many, in wall time on
// the calling thread. The first scan, which asks them all, is printed too.
void scanCost(int threads)
{
    constexpr int kScans = 201;
    IdleThreads idle(threads);
    int64_t start = clockNs(CLOCK_MONOTONIC);
    const int asked = guard::signalRunningThreads();
    const double first = double(clockNs(CLOCK_MONOTONIC) - start);
    std::vector<double> each;
    for (int i = 0; i < kScans; ++i) {
        start = clockNs(CLOCK_MONOTONIC);
        guard::signalRunningThreads();
        each.push_back(double(clockNs(CLOCK_MONOTONIC) - start));
    }
    std::printf("heartbeat scan, %2d other threads: %6.1f us per scan (median of %d); the first, asking %d: %6.1f us\n",
                threads, median(each) / 1000, kScans, asked, first / 1000);
}

// Rounds of short threads that never touch Qt, each round given stacks by
// a scan and then ended: the address space after the last round's scan
// against after the first, which filled the kept stacks.
void lateThreadChurn()
{
    constexpr int kRounds = 40;
    constexpr int kPerRound = 50;
    long size[2] = {}, rss[2] = {};
    for (int round = 0; round < kRounds; ++round) {
        {
            IdleThreads burst(kPerRound);
            guard::signalRunningThreads();
        }
        guard::signalRunningThreads(); // frees the stacks of the ended ones
        if (round == 0)
            memoryKiB(size[0], rss[0]);
    }
    memoryKiB(size[1], rss[1]);
    std::printf("%d late threads in bursts of %d, each given a stack by a scan: address space after minus after "
                "the first burst %ld KiB, resident %ld KiB\n",
                kRounds * kPerRound, kPerRound, size[1] - size[0], rss[1] - rss[0]);
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    guard::ensureSignalStack();
    std::printf("thread start and join, with the signal-stack hook vs without (median of %d pairs of "
                "batches of %d threads)\n",
                kPairs, kThreads);
    compare("QThread: start, wait", [] {
        EmptyThread t;
        t.start();
        t.wait();
    });
    compare("std::thread making one QObject: start, join", [] {
        std::thread([] { QObject first; }).join();
    });
    std::fflush(stdout);
    memoryPerThread();
    scanCost(10);
    scanCost(60);
    lateThreadChurn();
    return 0;
}
