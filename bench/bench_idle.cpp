// Idle cost: how often the shell wakes up while its page is shown and nothing
// happens, against qmlscene on the same page (where qmlscene is not
// installed, the least application that shows it, bench/leastapp.cpp). On a phone every wake-up of an
// idle process costs battery, and the tools that users run to find what
// drains it list processes by wake-ups a second.
//
// Both programs run at the same time, headless (offscreen platform, software
// Qt Quick), each with its own home and XDG folders, on the session bus the
// benchmark runs on (scripts/bench gives it a private one). Once both have
// shown their first frame and settled, it reads every thread's voluntary and
// involuntary context switches from /proc/PID/task/*/status, waits, reads
// them again, and prints wake-ups a second per thread and in all, with the
// resident memory beside them.
//
// usage: bench_idle [--shell EXECUTABLE] [-s SECONDS] [--settle SECONDS]
//   --shell: another build of the shell (for example the one before a change)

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
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr double kTargetWakeupsPerSecond = 0.75;
constexpr int kFrameTimeoutMs = 30000;
constexpr int kExitTimeoutMs = 10000;

int64_t nowMs()
{
    timespec ts = {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

QByteArray readProcFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The value of a "Key:   value" line of a /proc status file; -1 when absent.
long long statusField(const QByteArray &status, const char *key)
{
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

struct ThreadSample
{
    std::string name;
    long long switches = 0;
};

// Thread id to its name and context switches so far.
std::map<int, ThreadSample> sampleThreads(pid_t pid)
{
    std::map<int, ThreadSample> out;
    const QString taskDir = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &tid : QDir(taskDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray status = readProcFile(taskDir + QLatin1Char('/') + tid + QStringLiteral("/status"));
        const long long voluntary = statusField(status, "voluntary_ctxt_switches");
        const long long involuntary = statusField(status, "nonvoluntary_ctxt_switches");
        if (voluntary < 0 || involuntary < 0)
            continue;
        ThreadSample s;
        s.name = readProcFile(taskDir + QLatin1Char('/') + tid + QStringLiteral("/comm")).trimmed().toStdString();
        s.switches = voluntary + involuntary;
        out[tid.toInt()] = s;
    }
    return out;
}

struct Program
{
    std::string label;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    pid_t pid = -1;
    int err = -1;  // read end of its standard error
    std::string pending;
    bool framed = false;
    std::map<int, ThreadSample> before;
};

bool start(Program &p)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    std::vector<char *> argv, envp;
    for (std::string &a : p.argv)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (std::string &e : p.env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&p.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(rc));
        return false;
    }
    p.err = fds[0];
    return true;
}

// Reads what the programs wrote, for at most ms; notes their first frames.
// Keeps reading so that no program ever waits on a full pipe.
void pump(std::vector<Program *> &programs, int ms)
{
    const int64_t until = nowMs() + ms;
    for (;;) {
        const int64_t left = until - nowMs();
        if (left <= 0)
            return;
        std::vector<pollfd> fds;
        for (Program *p : programs)
            fds.push_back({p->err, POLLIN, 0});
        const int r = poll(fds.data(), fds.size(), int(left));
        if (r < 0 && errno != EINTR)
            return;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0 || programs[i]->err < 0)
                continue;
            char buf[4096];
            const ssize_t n = read(programs[i]->err, buf, sizeof buf);
            if (n <= 0) {
                close(programs[i]->err);
                programs[i]->err = -1;
                continue;
            }
            programs[i]->pending.append(buf, size_t(n));
            if (programs[i]->pending.find("bench: first frame") != std::string::npos)
                programs[i]->framed = true;
            // Only the marker matters; keep the tail in case it is split.
            if (programs[i]->pending.size() > 4096)
                programs[i]->pending.erase(0, programs[i]->pending.size() - 64);
        }
    }
}

void stop(Program &p)
{
    if (p.pid <= 0)
        return;
    kill(p.pid, SIGTERM);
    int status = 0;
    const int64_t until = nowMs() + kExitTimeoutMs;
    while (waitpid(p.pid, &status, WNOHANG) == 0) {
        if (nowMs() > until) {
            kill(p.pid, SIGKILL);
            waitpid(p.pid, &status, 0);
            break;
        }
        usleep(10000);
    }
    if (p.err >= 0)
        close(p.err);
    p.pid = -1;
}

// Prints the program's threads and returns its wake-ups a second in all.
double report(const Program &p, const std::map<int, ThreadSample> &after, double seconds)
{
    const long long rssKb = statusField(readProcFile(QStringLiteral("/proc/%1/status").arg(p.pid)), "VmRSS");
    std::printf("\n%s (pid %d), resident memory %.1f MiB\n", p.label.c_str(), int(p.pid), rssKb / 1024.0);
    std::printf("  %-8s %-18s %12s\n", "thread", "name", "wake-ups/s");
    double total = 0;
    for (const auto &entry : after) {
        const auto was = p.before.find(entry.first);
        // A thread started during the window counts from 0.
        const long long base = was != p.before.end() ? was->second.switches : 0;
        const double rate = double(entry.second.switches - base) / seconds;
        total += rate;
        std::printf("  %-8d %-18s %12.2f%s\n", entry.first, entry.second.name.c_str(), rate,
                    was == p.before.end() ? "  (started during the window)" : "");
    }
    for (const auto &entry : p.before) {
        if (after.find(entry.first) == after.end())
            std::printf("  %-8d %-18s %12s\n", entry.first, entry.second.name.c_str(), "(ended)");
    }
    std::printf("  %-27s %12.2f\n", "in all", total);
    return total;
}

} // namespace

int main(int argc, char **argv)
{
    QString shell = QStringLiteral(DOVRIK_SHELL_EXE);
    int seconds = 20;
    int settleSeconds = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--shell") == 0 && i + 1 < argc) {
            shell = QFile::decodeName(argv[++i]);
        } else if (std::strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--settle") == 0 && i + 1 < argc) {
            settleSeconds = std::max(0, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--shell EXECUTABLE] [-s SECONDS] [--settle SECONDS]\n", argv[0]);
            return 2;
        }
    }

    QFile pageFile(QStringLiteral(DOVRIK_IDLE_PAGE));
    if (!pageFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", DOVRIK_IDLE_PAGE);
        return 1;
    }
    const QByteArray page = pageFile.readAll();
    const QString qmlscene = QLibraryInfo::location(QLibraryInfo::BinariesPath) + QStringLiteral("/qmlscene");

    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/dovrik-bench-idle.XXXXXX"));
    const QString root = dir.path();
    // The shell as installed: prefix/bin/harbour-dovrik, its page in
    // prefix/share/harbour-dovrik/qml/; the least application likewise.
    const QString installed = root + QStringLiteral("/prefix/bin/harbour-dovrik");
    const QString floorInstalled = root + QStringLiteral("/floor/bin/bench_idlefloor");
    QDir().mkpath(root + QStringLiteral("/prefix/bin"));
    QDir().mkpath(root + QStringLiteral("/floor/bin"));
    if (!QFile::copy(shell, installed) || !QFile::copy(QStringLiteral(DOVRIK_IDLE_FLOOR), floorInstalled)
        || !bench::writeFile(root + QStringLiteral("/prefix/share/harbour-dovrik/qml/harbour-dovrik.qml"), page)
        || !bench::writeFile(root + QStringLiteral("/floor/share/harbour-dovrik/qml/harbour-dovrik.qml"), page)
        || !bench::writeFile(root + QStringLiteral("/qmlscene/page.qml"), page)) {
        std::fprintf(stderr, "cannot lay out the programs under %s\n", qPrintable(root));
        return 1;
    }

    std::vector<std::string> common;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string s = *e;
        const std::string key = s.substr(0, s.find('='));
        if (key == "HOME" || key.compare(0, 4, "XDG_") == 0 || key.compare(0, 3, "QT_") == 0
            || key == "QML2_IMPORT_PATH" || key == "LANG" || key == "LC_ALL" || key == "LANGUAGE")
            continue;
        common.push_back(s);
    }
    common.push_back("QT_QPA_PLATFORM=offscreen");
    common.push_back("QT_QUICK_BACKEND=software");
    common.push_back("LANG=C.UTF-8");
    if (qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty())
        std::printf("no session bus: the shell's claim fails at once (run under dbus-run-session)\n");

    // Folders of their own for each, so neither sees the other's files.
    auto envFor = [&](const char *who) {
        const std::string home = (root + QLatin1Char('/') + QLatin1String(who)).toStdString();
        for (const char *d : {"/home", "/data", "/cache", "/config", "/runtime"})
            QDir().mkpath(QString::fromStdString(home + d));
        QFile::setPermissions(QString::fromStdString(home + "/runtime"),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        std::vector<std::string> env = common;
        env.push_back("HOME=" + home + "/home");
        env.push_back("XDG_DATA_HOME=" + home + "/data");
        env.push_back("XDG_CACHE_HOME=" + home + "/cache");
        env.push_back("XDG_CONFIG_HOME=" + home + "/config");
        env.push_back("XDG_RUNTIME_DIR=" + home + "/runtime");
        return env;
    };

    Program shellRun;
    shellRun.label = "the shell (" + shell.toStdString() + ")";
    shellRun.argv = {installed.toStdString()};
    shellRun.env = envFor("shell");
    Program scene;
    if (QFileInfo(qmlscene).isExecutable()) {
        scene.label = "qmlscene on the same page";
        scene.argv = {qmlscene.toStdString(), (root + QStringLiteral("/qmlscene/page.qml")).toStdString()};
    } else {
        scene.label = "the least application on the same page (no qmlscene at " + qmlscene.toStdString() + ")";
        scene.argv = {floorInstalled.toStdString()};
    }
    scene.env = envFor("floor");

    std::printf("idle benchmark: %d s settling after the first frames, then %d s measured\n", settleSeconds, seconds);
    std::printf("load average at the start: %s\n", bench::loadAverage().c_str());
    std::fflush(stdout);

    std::vector<Program *> programs = {&shellRun, &scene};
    int rc = 0;
    for (Program *p : programs) {
        if (!start(*p))
            rc = 1;
    }
    const int64_t frameBy = nowMs() + kFrameTimeoutMs;
    auto allFramed = [&] {
        for (Program *p : programs) {
            if (!p->framed)
                return false;
        }
        return true;
    };
    while (rc == 0 && !allFramed() && nowMs() < frameBy)
        pump(programs, 100);
    for (Program *p : programs) {
        if (rc == 0 && !p->framed) {
            std::printf("%s: no first frame within %d s\n", p->label.c_str(), kFrameTimeoutMs / 1000);
            rc = 1;
        }
    }
    if (rc == 0) {
        pump(programs, settleSeconds * 1000);
        const int64_t begun = nowMs();
        for (Program *p : programs)
            p->before = sampleThreads(p->pid);
        pump(programs, seconds * 1000);
        std::vector<std::map<int, ThreadSample>> after;
        for (Program *p : programs)
            after.push_back(sampleThreads(p->pid));
        const double measured = (nowMs() - begun) / 1000.0;

        for (size_t i = 0; i < programs.size(); ++i) {
            if (after[i].empty()) {
                std::printf("%s ended during the measurement\n", programs[i]->label.c_str());
                rc = 1;
            }
        }
        const double shellTotal = report(shellRun, after[0], measured);
        report(scene, after[1], measured);
        std::printf("\nthe shell, wake-ups a second in all: %.2f against the goal of at most %.2f: ratio %.2f %s\n",
                    shellTotal, kTargetWakeupsPerSecond, shellTotal / kTargetWakeupsPerSecond,
                    shellTotal <= kTargetWakeupsPerSecond ? "met" : "NOT MET");
        std::printf("load average at the end: %s\n", bench::loadAverage().c_str());
    }
    for (Program *p : programs)
        stop(*p);
    return rc;
}
