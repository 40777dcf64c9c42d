#pragma once

// A stand-in for an agent process of the user-interface side: a `sleep`
// started by the test, in the test's own process group (so a kill(0) by the
// shell would hit the test too), and ended by the test by pid.

#include <csignal>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
// Declares environ (g++ always defines _GNU_SOURCE). A declaration of our
// own would have C++ linkage and clash with the C library's wherever
// <unistd.h> comes after this header.
#include <unistd.h>

class AgentProcess
{
public:
    AgentProcess()
    {
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGTERM);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        char sleep[] = "sleep";
        char seconds[] = "300";
        char *argv[] = {sleep, seconds, nullptr};
        if (posix_spawnp(&m_pid, "sleep", nullptr, &attr, argv, environ) != 0)
            m_pid = -1;
        posix_spawnattr_destroy(&attr);
    }
    ~AgentProcess() { endedBy(); }

    AgentProcess(const AgentProcess &) = delete;
    AgentProcess &operator=(const AgentProcess &) = delete;

    pid_t pid() const { return m_pid; }

    // Ends the agent with SIGKILL if it still runs and returns the signal
    // that ended it. A SIGTERM that reached it earlier has already fixed its
    // fate, so SIGTERM here means "the shell signalled it", SIGKILL "nobody".
    int endedBy()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            if (::waitpid(m_pid, &status, 0) == m_pid)
                m_endedBy = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            m_pid = -1;
        }
        return m_endedBy;
    }

private:
    pid_t m_pid = -1;
    int m_endedBy = -1;
};
