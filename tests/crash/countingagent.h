#pragma once

// An agent process that counts the SIGTERMs it gets instead of dying of the
// first: a crash handler that ran twice would signal it twice. A child of the
// test (fork), which only writes a byte per signal to a pipe.

#include "processwait.h"

#include <QElapsedTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

class CountingAgent
{
public:
    CountingAgent()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        // Real-time signals are delivered after every pending standard one:
        // a SIGTERM still pending when the test says "done" is counted first.
        const int doneSignal = SIGRTMIN;
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[0]);
            s_out = fds[1];
            struct sigaction counting = {};
            counting.sa_handler = [](int) { note('T'); };
            sigemptyset(&counting.sa_mask);
            sigaddset(&counting.sa_mask, doneSignal);
            sigaction(SIGTERM, &counting, nullptr);
            struct sigaction done = {};
            done.sa_handler = [](int) {
                note('E');
                _exit(0);
            };
            sigemptyset(&done.sa_mask);
            sigaddset(&done.sa_mask, SIGTERM);
            sigaction(doneSignal, &done, nullptr);
            // The test's handlers and mask came along with the fork.
            signal(SIGHUP, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            // Until now a SIGTERM would have met the test's own handlers.
            note('R');
            for (;;)
                pause();
        }
        close(fds[1]);
        if (m_pid < 0) {
            close(fds[0]);
            return;
        }
        m_in = fds[0];
        m_doneSignal = doneSignal;
        // Ready to count before anyone is given its id: a crash that comes
        // at once finds the agent's handler in place.
        struct pollfd p = {m_in, POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, 10000) != 1 || read(m_in, &c, 1) != 1 || c != 'R') {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

    ~CountingAgent()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_in >= 0)
            close(m_in);
    }

    CountingAgent(const CountingAgent &) = delete;
    CountingAgent &operator=(const CountingAgent &) = delete;

    pid_t pid() const { return m_pid; }

    // Waits until the agent has had its first SIGTERM; false when none came
    // within timeoutMs. termsReceived() still counts it.
    bool waitForTerm(int timeoutMs)
    {
        if (m_in < 0)
            return false;
        QElapsedTimer timer;
        timer.start();
        while (m_termsSeen == 0) {
            const qint64 left = timeoutMs - timer.elapsed();
            if (left <= 0)
                return false;
            struct pollfd p = {m_in, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0)
                continue;
            char c = 0;
            const ssize_t n = read(m_in, &c, 1);
            if (n == 1 && c == 'T')
                ++m_termsSeen;
            else if (n == 0)
                return false;
        }
        return true;
    }

    // Ends the agent and returns how many SIGTERMs it got; -1 when it did
    // not end as asked within 10 s. Call once the shell is gone: whatever
    // the shell sent is pending by then.
    int termsReceived()
    {
        if (m_pid <= 0 || m_in < 0)
            return -1;
        kill(m_pid, m_doneSignal);
        int status = 0;
        const bool exited = waitChildExit(m_pid, &status, 10000);
        m_pid = -1;
        if (!exited)
            return -1;
        char bytes[64];
        int terms = m_termsSeen;
        bool ended = false;
        for (;;) {
            const ssize_t n = read(m_in, bytes, sizeof bytes);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i) {
                terms += bytes[i] == 'T' ? 1 : 0;
                ended = ended || bytes[i] == 'E';
            }
        }
        return ended ? terms : -1;
    }

private:
    static void note(char c)
    {
        if (write(s_out, &c, 1) < 0) {
            // the test sees the count come out short
        }
    }

    static inline int s_out = -1;
    pid_t m_pid = -1;
    int m_in = -1;
    int m_doneSignal = 0;
    int m_termsSeen = 0;
};
