/*
 * Forks a child that faults on purpose and unwinds from its own signal handler; the child's exit
 * status becomes the answer, found once and kept for later calls.
 */
#include "signalframeprobe.h"

#include <csignal>
#include <cstdint>
#include <sys/wait.h>
#include <unistd.h>
#include <unwind.h>

namespace {

_Unwind_Reason_Code countFrame(struct _Unwind_Context *context, void *arg)
{
    int beforeInstruction = 0;
    _Unwind_GetIPInfo(context, &beforeInstruction);
    // Ends the walk at 64 frames, should the unwinder go round in circles.
    return ++*static_cast<int *>(arg) < 64 ? _URC_NO_REASON : _URC_END_OF_STACK;
}

void unwindAndLeave(int, siginfo_t *, void *)
{
    int frames = 0;
    _Unwind_Backtrace(countFrame, &frames);
    // Past the handler, the trampoline and the faulting frame.
    _exit(frames > 3 ? 0 : 1);
}

} // namespace

bool unwinderPassesSignalFrames()
{
    static const bool passes = [] {
        const pid_t child = fork();
        if (child == 0) {
            struct sigaction action = {};
            action.sa_sigaction = unwindAndLeave;
            // With the default action back, a fault inside the unwinder kills the child: WIFEXITED
            // is then false, and so is the answer.
            action.sa_flags = SA_SIGINFO | SA_RESETHAND;
            sigemptyset(&action.sa_mask);
            sigaction(SIGSEGV, &action, nullptr);
            // A fault, not a raise: the kernel's (or emulator's) own frame.
            volatile uintptr_t address = 0x28;
            *reinterpret_cast<volatile int *>(address) = 1;
            // Reached only if the write did not fault, which counts as no.
            _exit(2);
        }
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return passes;
}
