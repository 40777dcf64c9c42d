// Start-up benchmark: the time from spawning a process to its first frame,
// for the shell against the least program that shows the same page, started
// alternately, round after round, so that the load of a shared machine
// falls on both sides alike. Two kinds of start:
//
// - direct: the shell against qmlscene --fullscreen (or, without qmlscene,
//   the least application started directly);
// - booster-style: both loaded by the tests' booster-style launcher, the
//   shell against the least application a booster can start (bench/
//   leastapp.cpp), which links the same Qt libraries.
//
// It prints the median of the pair ratios against the targets, the shell's
// start-up timeline (further runs per round with it switched on: each step's
// median time from spawn and its median cost, beside the least
// application's for the steps it has), and the libraries the shell
// has mapped at its first frame beyond those of the least program.
//
// Run by scripts/bench, under a session bus of its own, from a build against
// the look-alike of the platform library.
//
// With --baseline, it measures a change instead: the shell against another
// build of it (the executable given), both through the launcher, with both
// timelines.
//
// usage: bench_startup [-n ROUNDS] [--baseline EXECUTABLE]

#include "benchfiles.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <set>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr double kTarget = 1.03;
constexpr int kFrameTimeoutMs = 20000;
constexpr int kExitTimeoutMs = 10000;

int64_t nowUs()
{
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

struct Step
{
    std::string name;
    int64_t fromSpawnUs;
};

struct Run
{
    bool ok = false;
    std::string error;
    int64_t frameUs = 0;      // spawn to the page's first-frame line
    int64_t handoverUs = -1;  // spawn to the launcher's hand-over, if marked
    std::vector<Step> steps;  // the shell's timeline, from spawn
    std::set<std::string> libraries;
};

struct Program
{
    std::string label;
    std::vector<std::string> argv;
    std::vector<std::string> env;  // added to the common environment
};

std::set<std::string> mappedLibraries(pid_t pid, const std::string &ownFolder)
{
    std::set<std::string> names;
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly))
        return names;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const int slash = line.indexOf('/');
        if (slash < 0)
            continue;
        const std::string path = line.mid(slash).trimmed().toStdString();
        // The program itself.
        if (path.compare(0, ownFolder.size(), ownFolder) == 0)
            continue;
        const std::string name = QFileInfo(QString::fromStdString(path)).fileName().toStdString();
        if (name.find(".so") != std::string::npos)
            names.insert(name);
    }
    return names;
}

// Starts the program, reads its standard error until the page reports its
// first frame, then asks it to end and collects the rest of what it wrote.
Run runOnce(const Program &program, const std::vector<std::string> &commonEnv, bool readMaps,
            const std::string &ownFolder)
{
    Run run;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        run.error = "pipe failed";
        return run;
    }
    std::vector<std::string> envStrings = commonEnv;
    envStrings.insert(envStrings.end(), program.env.begin(), program.env.end());
    std::vector<char *> envp;
    for (std::string &e : envStrings)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = program.argv;
    std::vector<char *> argv;
    for (std::string &a : argStrings)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int64_t spawned = nowUs();
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        run.error = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
        return run;
    }

    std::string pending;
    bool framed = false;
    bool askedToEnd = false;
    int64_t deadline = spawned + int64_t(kFrameTimeoutMs) * 1000;
    for (;;) {
        const int64_t left = (deadline - nowUs()) / 1000;
        if (left <= 0)
            break;
        pollfd p = {fds[0], POLLIN, 0};
        const int r = poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        const int64_t readAt = nowUs();
        if (n <= 0)
            break; // the program closed standard error: it has ended
        pending.append(buf, size_t(n));
        size_t eol;
        while ((eol = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            long long mono = 0;
            char step[64];
            if (line.find("bench: first frame") != std::string::npos && !framed) {
                framed = true;
                run.frameUs = readAt - spawned;
                if (readMaps)
                    run.libraries = mappedLibraries(pid, ownFolder);
            } else if (std::sscanf(line.c_str(), "dovrik.startup %63s %*s %lld", step, &mono) == 2) {
                run.steps.push_back({step, mono - spawned});
            } else if (std::sscanf(line.c_str(), "booster-launcher: handover %lld", &mono) == 1) {
                run.handoverUs = mono - spawned;
                run.steps.push_back({"launcher-handover", run.handoverUs});
            }
        }
        if (framed && !askedToEnd) {
            // The shell's own last line, the timeline's first frame, follows
            // the page's: read on until the program has ended.
            kill(pid, SIGTERM);
            askedToEnd = true;
            deadline = nowUs() + int64_t(kExitTimeoutMs) * 1000;
        }
    }
    close(fds[0]);
    if (!askedToEnd)
        kill(pid, SIGTERM);
    int status = 0;
    const int64_t waitUntil = nowUs() + int64_t(kExitTimeoutMs) * 1000;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (nowUs() > waitUntil) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(2000);
    }
    // In the order they happened: the launcher's line comes before the
    // shell's first, process-start, which lies before the spawn.
    std::stable_sort(run.steps.begin(), run.steps.end(),
                     [](const Step &a, const Step &b) { return a.fromSpawnUs < b.fromSpawnUs; });
    run.ok = framed;
    if (!framed)
        run.error = program.label + ": no first frame within the time allowed";
    return run;
}

// The value below which the given share of the samples lie.
double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[size_t(q * double(v.size() - 1) + 0.5)];
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Comparison
{
    std::string title;
    std::string against;
    Program shell;
    Program floor;
    Program timeline;       // the shell again, with its timeline on
    Program floorTimeline;  // the least application, with the same marks on
    std::string floorTimelineLabel;
    std::vector<double> ratios, shellMs, floorMs, shellHandoverToFrameMs, floorHandoverToFrameMs;
    std::vector<std::vector<Step>> timelines, floorTimelines;
    std::set<std::string> shellLibraries, floorLibraries;
};

void printComparison(const Comparison &c)
{
    const double ratio = median(c.ratios);
    std::printf("\n%s: shell against %s, %zu pairs\n", c.title.c_str(), c.against.c_str(), c.ratios.size());
    std::printf("  spawn to first frame, median: shell %.1f ms, %s %.1f ms\n", median(c.shellMs), c.against.c_str(),
                median(c.floorMs));
    std::printf("  median of the pair ratios: %.3f  (target <= %.2f) %s; the middle half of them %.3f to %.3f\n",
                ratio, kTarget, ratio <= kTarget ? "met" : "NOT MET", quantile(c.ratios, 0.25),
                quantile(c.ratios, 0.75));
    if (!c.shellHandoverToFrameMs.empty()) {
        std::vector<double> r;
        for (size_t i = 0; i < c.shellHandoverToFrameMs.size(); ++i)
            r.push_back(c.shellHandoverToFrameMs[i] / c.floorHandoverToFrameMs[i]);
        std::printf("  from the launcher's hand-over to first frame, median: shell %.1f ms, %s %.1f ms, "
                    "median ratio %.3f\n",
                    median(c.shellHandoverToFrameMs), c.against.c_str(), median(c.floorHandoverToFrameMs),
                    median(r));
    }

    // Steps in the order of the longest of the shell's timelines.
    std::vector<std::string> order;
    for (const auto &t : c.timelines) {
        if (t.size() > order.size()) {
            order.clear();
            for (const Step &s : t)
                order.push_back(s.name);
        }
    }
    std::printf("  the timelines, %zu runs each (ms from spawn to the step's end, median; its cost, the time since "
                "the line before, median):\n",
                c.timelines.size());
    std::printf("    %-22s %10s %10s   %10s %10s  (%s)\n", "step", "shell at", "cost", "floor at", "cost",
                c.floorTimelineLabel.c_str());
    for (const std::string &name : order) {
        std::printf("    %-22s", name.c_str());
        for (const auto *runs : {&c.timelines, &c.floorTimelines}) {
            std::vector<double> at, cost;
            for (const auto &t : *runs) {
                for (size_t j = 0; j < t.size(); ++j) {
                    if (t[j].name != name)
                        continue;
                    at.push_back(t[j].fromSpawnUs / 1000.0);
                    // process-start lies before the spawn, at clock-tick
                    // precision: no cost of its own, nor for the line after.
                    if (name != "process-start")
                        cost.push_back((t[j].fromSpawnUs - (j > 0 && t[j - 1].name != "process-start"
                                                                    ? t[j - 1].fromSpawnUs
                                                                    : 0)) / 1000.0);
                }
            }
            if (at.empty())
                std::printf(" %10s %10s  ", "", "");
            else if (cost.empty())
                std::printf(" %10.1f %10s  ", median(at), "");
            else
                std::printf(" %10.2f %10.2f  ", median(at), median(cost));
        }
        std::printf("\n");
    }

    std::vector<std::string> extra;
    std::set_difference(c.shellLibraries.begin(), c.shellLibraries.end(), c.floorLibraries.begin(),
                        c.floorLibraries.end(), std::back_inserter(extra));
    std::printf("  libraries mapped by the shell at its first frame beyond %s's (%zu against %zu):", c.against.c_str(),
                c.shellLibraries.size(), c.floorLibraries.size());
    if (extra.empty())
        std::printf(" none");
    for (const std::string &name : extra)
        std::printf("\n    %s", name.c_str());
    std::printf("\n");
}

// Lays out an executable as installed: prefix/bin/NAME and its page in
// prefix/share/NAME/qml/harbour-dovrik.qml.
bool install(const QString &prefix, const QString &executable, const QByteArray &page)
{
    const QString name = QFileInfo(executable).fileName();
    QDir().mkpath(prefix + QStringLiteral("/bin"));
    const QString target = prefix + QStringLiteral("/bin/") + name;
    QFile::remove(target);
    return QFile::copy(executable, target)
            && bench::writeFile(prefix + QStringLiteral("/share/") + name + QStringLiteral("/qml/harbour-dovrik.qml"), page);
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 31;
    QString baseline;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--baseline") == 0 && i + 1 < argc) {
            baseline = QFile::decodeName(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [-n ROUNDS] [--baseline EXECUTABLE]\n", argv[0]);
            return 2;
        }
    }

    QFile pageFile(QStringLiteral(DOVRIK_STARTUP_PAGE));
    if (!pageFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", DOVRIK_STARTUP_PAGE);
        return 1;
    }
    const QByteArray page = pageFile.readAll();

    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/dovrik-bench-startup.XXXXXX"));
    const QString root = dir.path();
    const QString prefix = root + QStringLiteral("/prefix");
    if (!install(prefix, QStringLiteral(DOVRIK_SHELL_EXE), page)
        || !install(prefix, QStringLiteral(DOVRIK_LEAST_APP), page)) {
        std::fprintf(stderr, "cannot lay out the programs under %s\n", qPrintable(root));
        return 1;
    }
    // The other build in a prefix of its own, under the same name.
    const QString baselinePrefix = root + QStringLiteral("/baseline");
    if (!baseline.isEmpty() && !install(baselinePrefix, baseline, page)) {
        std::fprintf(stderr, "cannot lay out %s\n", qPrintable(baseline));
        return 1;
    }
    // The page for qmlscene, outside the prefix.
    const QString qmlscenePage = root + QStringLiteral("/qmlscene/harbour-dovrik.qml");
    bench::writeFile(qmlscenePage, page);
    for (const char *d : {"home", "data", "cache", "config", "runtime", "tmp"})
        QDir().mkpath(root + QLatin1Char('/') + QLatin1String(d));
    QFile::setPermissions(root + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    const std::string r = root.toStdString();
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string s = *e;
        const std::string key = s.substr(0, s.find('='));
        if (key == "HOME" || key.compare(0, 4, "XDG_") == 0 || key.compare(0, 3, "QT_") == 0 || key == "TMPDIR"
            || key == "QML2_IMPORT_PATH" || key == "LANG" || key == "LC_ALL" || key == "LANGUAGE"
            || key == "LD_LIBRARY_PATH")
            continue;
        env.push_back(s);
    }
    for (const std::string &s :
         {"HOME=" + r + "/home", "XDG_DATA_HOME=" + r + "/data", "XDG_CACHE_HOME=" + r + "/cache",
          "XDG_CONFIG_HOME=" + r + "/config", "XDG_RUNTIME_DIR=" + r + "/runtime", "TMPDIR=" + r + "/tmp",
          std::string("QT_QPA_PLATFORM=offscreen"), std::string("QT_QUICK_BACKEND=software"),
          std::string("LANG=C.UTF-8"), std::string("LD_LIBRARY_PATH=") + DOVRIK_LOOKALIKE_LIBDIR})
        env.push_back(s);
    if (qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty())
        std::printf("no session bus: the shell's claim fails at once (run under dbus-run-session)\n");

    const std::string shellExe = (prefix + QStringLiteral("/bin/") + QFileInfo(QStringLiteral(DOVRIK_SHELL_EXE)).fileName()).toStdString();
    const std::string leastExe = (prefix + QStringLiteral("/bin/") + QFileInfo(QStringLiteral(DOVRIK_LEAST_APP)).fileName()).toStdString();
    const std::string launcher = DOVRIK_BOOSTER_LAUNCHER;
    const std::string timelineOn = "QT_LOGGING_RULES=dovrik.startup.debug=true";
    const std::string handover = "DOVRIK_LAUNCHER_MARK_HANDOVER=1";

    Comparison direct;
    direct.title = "direct start";
    // Qt's own, not a wrapper that would add its start to the floor.
    QString qmlscene = QLibraryInfo::location(QLibraryInfo::BinariesPath) + QStringLiteral("/qmlscene");
    if (QFileInfo(qmlscene).isExecutable()) {
        direct.against = "qmlscene --fullscreen";
        direct.floor = {"qmlscene", {qmlscene.toStdString(), "--fullscreen", qmlscenePage.toStdString()}, {}};
    } else {
        direct.against = "the least application (no qmlscene found)";
        direct.floor = {"least application", {leastExe}, {}};
    }
    direct.shell = {"shell", {shellExe}, {}};
    direct.timeline = {"shell, timeline on", {shellExe}, {timelineOn}};
    direct.floorTimeline = {"least application, timeline on", {leastExe}, {timelineOn}};
    direct.floorTimelineLabel = "floor: the least application started directly";

    Comparison booster;
    booster.title = "booster-style launch";
    booster.against = "the least application";
    booster.shell = {"shell under the launcher", {launcher, shellExe}, {handover}};
    booster.floor = {"least application under the launcher", {launcher, leastExe}, {handover}};
    booster.timeline = {"shell under the launcher, timeline on", {launcher, shellExe}, {handover, timelineOn}};
    booster.floorTimeline = {"least application under the launcher, timeline on", {launcher, leastExe},
                             {handover, timelineOn}};
    booster.floorTimelineLabel = "floor: the least application under the launcher";

    Comparison change;
    change.title = "the change, booster-style launch";
    change.against = "the baseline";
    change.shell = booster.shell;
    change.timeline = booster.timeline;
    const std::string baselineExe =
            (baselinePrefix + QStringLiteral("/bin/") + QFileInfo(baseline).fileName()).toStdString();
    change.floor = {"baseline under the launcher", {launcher, baselineExe}, {handover}};
    change.floorTimeline = {"baseline under the launcher, timeline on", {launcher, baselineExe},
                            {handover, timelineOn}};
    change.floorTimelineLabel = "floor: the baseline build of the shell";
    std::vector<Comparison *> comparisons = {&direct, &booster};
    if (!baseline.isEmpty())
        comparisons = {&change};

    std::printf("start-up benchmark: %d rounds; each round starts, per kind of start, the shell and its floor "
                "(the order swapped every round), then both with their timelines on\n",
                rounds);
    // A shared machine: the load says how far to trust the figures.
    std::printf("load average at the start: %s\n", bench::loadAverage().c_str());
    std::fflush(stdout);
    // The programs themselves, and the launcher's loadable copies under TMPDIR.
    const std::string own = r + "/";
    for (int round = 0; round < rounds; ++round) {
        for (Comparison *c : comparisons) {
            const bool maps = round == 0;
            Run shell, floor;
            if (round % 2 == 0) {
                shell = runOnce(c->shell, env, maps, own);
                floor = runOnce(c->floor, env, maps, own);
            } else {
                floor = runOnce(c->floor, env, maps, own);
                shell = runOnce(c->shell, env, maps, own);
            }
            Run timeline = runOnce(c->timeline, env, false, own);
            Run floorTimeline = runOnce(c->floorTimeline, env, false, own);
            for (const Run *run : {&shell, &floor, &timeline, &floorTimeline}) {
                if (!run->ok) {
                    std::printf("%s\n", run->error.c_str());
                    return 1;
                }
            }
            c->ratios.push_back(double(shell.frameUs) / double(floor.frameUs));
            c->shellMs.push_back(shell.frameUs / 1000.0);
            c->floorMs.push_back(floor.frameUs / 1000.0);
            if (shell.handoverUs >= 0 && floor.handoverUs >= 0) {
                c->shellHandoverToFrameMs.push_back((shell.frameUs - shell.handoverUs) / 1000.0);
                c->floorHandoverToFrameMs.push_back((floor.frameUs - floor.handoverUs) / 1000.0);
            }
            c->timelines.push_back(timeline.steps);
            c->floorTimelines.push_back(floorTimeline.steps);
            if (maps) {
                c->shellLibraries = shell.libraries;
                c->floorLibraries = floor.libraries;
            }
        }
    }
    std::printf("load average at the end: %s\n", bench::loadAverage().c_str());
    for (const Comparison *c : comparisons)
        printComparison(*c);
    return 0;
}
