// Prints what the per-thread alternate signal stacks cost: the time to start
// and join a thread with the shell's QObject hook against the same without
// it, as ratios, and the memory each live thread holds for its stack.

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
            guard::hookQObjectCreation();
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
            guard::hookQObjectCreation();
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
    return 0;
}
