#pragma once

// Whether this system's unwinder gets from a signal handler past the signal
// trampoline into the code that faulted, tried in a child process. Not so
// under qemu-user's i386 emulation: the unwinder faults on the emulator's
// own vDSO trampoline, where a real kernel's is described correctly. The
// shell's call stacks can only be checked where this holds.
bool unwinderPassesSignalFrames();
