// Runs in signal handlers: no Qt, no allocation, no locks, no stdio.

#include "threadheader.h"

#include "guardtexts.h"
#include "linetext.h"
#include "rawwrite.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <ucontext.h>
#include <unistd.h>

namespace guard {

namespace {

constexpr size_t kHeaderLineBytes = 160;
using HeaderLine = LineBuffer<kHeaderLineBytes>;

// Numbers, not the C library's macros: older C libraries (the phone's)
// lack the newer ones, and the names are the kernel's all the same.
struct CodeName
{
    int code;
    const char *name;
};

constexpr CodeName kSegvCodes[] = {{1, "SEGV_MAPERR"}, {2, "SEGV_ACCERR"}, {3, "SEGV_BNDERR"}, {4, "SEGV_PKUERR"},
                                   {5, "SEGV_ACCADI"}, {6, "SEGV_ADIDERR"}, {7, "SEGV_ADIPERR"}, {8, "SEGV_MTEAERR"},
                                   {9, "SEGV_MTESERR"}, {10, "SEGV_CPERR"}};
constexpr CodeName kBusCodes[] = {
        {1, "BUS_ADRALN"}, {2, "BUS_ADRERR"}, {3, "BUS_OBJERR"}, {4, "BUS_MCEERR_AR"}, {5, "BUS_MCEERR_AO"}};
constexpr CodeName kIllCodes[] = {{1, "ILL_ILLOPC"}, {2, "ILL_ILLOPN"}, {3, "ILL_ILLADR"}, {4, "ILL_ILLTRP"},
                                  {5, "ILL_PRVOPC"}, {6, "ILL_PRVREG"}, {7, "ILL_COPROC"}, {8, "ILL_BADSTK"},
                                  {9, "ILL_BADIADDR"}};
constexpr CodeName kFpeCodes[] = {{1, "FPE_INTDIV"}, {2, "FPE_INTOVF"}, {3, "FPE_FLTDIV"}, {4, "FPE_FLTOVF"},
                                  {5, "FPE_FLTUND"}, {6, "FPE_FLTRES"}, {7, "FPE_FLTINV"}, {8, "FPE_FLTSUB"},
                                  {14, "FPE_FLTUNK"}, {15, "FPE_CONDTRAP"}};
// Any signal: how it was sent.
constexpr CodeName kSentCodes[] = {{0, "SI_USER"},   {0x80, "SI_KERNEL"}, {-1, "SI_QUEUE"},   {-2, "SI_TIMER"},
                                   {-3, "SI_MESGQ"}, {-4, "SI_ASYNCIO"},  {-5, "SI_SIGIO"},   {-6, "SI_TKILL"}};

// Matches on the code, not on the array index, so a table may have gaps: kFpeCodes jumps from 8 to
// 14. N comes from the array itself, which keeps the loop bound right when an entry is added. A
// code without an entry gives null.
template<size_t N>
const char *lookUp(const CodeName (&table)[N], int code)
{
    for (const CodeName &entry : table) {
        if (entry.code == code)
            return entry.name;
    }
    return nullptr;
}

// The value is 64 bits wide on each target, so one writer serves them all; narrower registers are
// widened without a sign.
struct Register
{
    const char *name;
    uint64_t value;
};

// Sends each line on its own through rawWrite, so the buffer holds one line at a time. The last
// line may be short: 18 registers make four lines of four and one of two.
void writeRegisterLines(int fd, const Register *registers, int count)
{
    // With six-letter names and 16 digits after "0x", four registers take 1 + 4 * (1 + 6 + 1 + 18)
    // + 1 = 106 bytes, which fits kHeaderLineBytes. Count again before raising this or adding
    // longer names.
    constexpr int kPerLine = 4;
    for (int first = 0; first < count; first += kPerLine) {
        HeaderLine line;
        line.append(" ");
        for (int i = first; i < first + kPerLine && i < count; ++i) {
            line.append(" ");
            line.append(registers[i].name);
            line.append(" ");
            // Two hex digits per byte of a pointer: 16 for 8 bytes, 8 for 4.
            line.appendHex(registers[i].value, static_cast<int>(2 * sizeof(uintptr_t)));
        }
        line.append("\n");
        rawWrite(fd, line.text);
    }
}

} // namespace

void writeThreadLine(int fd, pid_t tid)
{
    if (fd < 0)
        return;
    HeaderLine path;
    path.append("/proc/self/task/");
    path.appendDecimal(tid);
    path.append("/comm");
    // The kernel keeps at most 15 bytes of a thread's name.
    char name[32];
    // Stays -1 when the file cannot be opened; the tests of n below then keep the unset name
    // buffer from being read.
    ssize_t n = -1;
    const int comm = open(path.text, O_RDONLY | O_CLOEXEC);
    if (comm >= 0) {
        // A signal can interrupt the read before it has any data; only that failure is tried
        // again.
        do
            n = read(comm, name, sizeof name - 1);
        while (n < 0 && errno == EINTR);
        close(comm);
    }
    // The kernel ends the name with a line feed, which the loop below would otherwise show as '?'.
    // A file with nothing else leaves n at 0, and so the bare "?".
    if (n > 0 && name[n - 1] == '\n')
        --n;
    HeaderLine line;
    line.append(text::kThreadHead);
    line.appendDecimal(tid);
    line.append(" ");
    if (n > 0) {
        line.append("\"");
        for (ssize_t i = 0; i < n; ++i) {
            // Where char is signed, a byte of a UTF-8 name would be negative and pass for a
            // control character: 0xC3 must compare as 195, not as -61.
            const unsigned char c = static_cast<unsigned char>(name[i]);
            line.appendChar(c < 0x20 || c == 0x7f || c == '"' ? '?' : static_cast<char>(c));
        }
        line.append("\"");
    } else {
        line.append("?");
    }
    line.append("\n");
    rawWrite(fd, line.text);
}

// The signal is needed because the kernel reuses small codes: 1 is SEGV_MAPERR for SIGSEGV but
// BUS_ADRALN for SIGBUS. Zero, negative codes and 0x80 mean the same for each signal and go to
// kSentCodes.
const char *signalCodeName(int sig, int code)
{
    // Codes above 0 but SI_KERNEL are the kernel's own, per signal.
    if (code > 0 && code != 0x80) {
        switch (sig) {
        case SIGSEGV: return lookUp(kSegvCodes, code);
        case SIGBUS: return lookUp(kBusCodes, code);
        case SIGILL: return lookUp(kIllCodes, code);
        case SIGFPE: return lookUp(kFpeCodes, code);
        }
        // A positive code of a signal without a table, such as SIGTRAP; writeSignalCause then
        // prints the number.
        return nullptr;
    }
    return lookUp(kSentCodes, code);
}

void writeSignalCause(int fd, int sig, const siginfo_t *info)
{
    if (fd < 0 || info == nullptr)
        return;
    HeaderLine line;
    line.append(text::kCauseHead);
    const int code = info->si_code;
    if (const char *name = signalCodeName(sig, code)) {
        line.append(name);
    } else {
        line.append(text::kCauseCode);
        line.appendDecimal(code);
    }
    // Only these carry the sender in si_pid and si_uid.
    if (code == SI_USER || code == SI_TKILL || code == SI_QUEUE) {
        // On Linux these fields share storage with si_addr, so for a memory fault they would print
        // pieces of the address as a process and user id.
        line.append(text::kCauseFromPid);
        line.appendDecimal(info->si_pid);
        line.append(text::kCauseUid);
        line.appendDecimal(info->si_uid);
    }
    line.append("\n");
    rawWrite(fd, line.text);
}

void writeRegisters(int fd, const void *signalContext)
{
    if (fd < 0 || signalContext == nullptr)
        return;
    // The registers as the kernel saved them when the signal came, not the handler's own. The cast
    // is unchecked: the pointer must be the third argument of an SA_SIGINFO handler.
    const auto &mc = static_cast<const ucontext_t *>(signalContext)->uc_mcontext;
#if defined(__x86_64__)
    const auto g = [&mc](int index) { return static_cast<uint64_t>(mc.gregs[index]); };
    const Register registers[] = {
            {"rax", g(REG_RAX)}, {"rbx", g(REG_RBX)}, {"rcx", g(REG_RCX)}, {"rdx", g(REG_RDX)},
            {"rsi", g(REG_RSI)}, {"rdi", g(REG_RDI)}, {"rbp", g(REG_RBP)}, {"rsp", g(REG_RSP)},
            {"r8", g(REG_R8)},   {"r9", g(REG_R9)},   {"r10", g(REG_R10)}, {"r11", g(REG_R11)},
            {"r12", g(REG_R12)}, {"r13", g(REG_R13)}, {"r14", g(REG_R14)}, {"r15", g(REG_R15)},
            {"rip", g(REG_RIP)}, {"eflags", g(REG_EFL)}};
#elif defined(__i386__)
    // The saved registers are signed 32-bit here. Widened directly, 0xbffff000 would become
    // 0xffffffffbffff000, so the sign is dropped first.
    const auto g = [&mc](int index) { return static_cast<uint64_t>(static_cast<uint32_t>(mc.gregs[index])); };
    const Register registers[] = {{"eax", g(REG_EAX)}, {"ebx", g(REG_EBX)}, {"ecx", g(REG_ECX)},
                                  {"edx", g(REG_EDX)}, {"esi", g(REG_ESI)}, {"edi", g(REG_EDI)},
                                  {"ebp", g(REG_EBP)}, {"esp", g(REG_ESP)}, {"eip", g(REG_EIP)},
                                  {"eflags", g(REG_EFL)}};
#elif defined(__aarch64__)
    static const char *const names[] = {"x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",
                                        "x8",  "x9",  "x10", "x11", "x12", "x13", "x14", "x15",
                                        "x16", "x17", "x18", "x19", "x20", "x21", "x22", "x23",
                                        "x24", "x25", "x26", "x27", "x28", "x29", "x30"};
    // x0 to x30 come from one array, while sp, pc and pstate have fields of their own and fill
    // slots 31 to 33.
    Register registers[31 + 3];
    for (int i = 0; i < 31; ++i)
        registers[i] = {names[i], static_cast<uint64_t>(mc.regs[i])};
    registers[31] = {"sp", static_cast<uint64_t>(mc.sp)};
    registers[32] = {"pc", static_cast<uint64_t>(mc.pc)};
    registers[33] = {"pstate", static_cast<uint64_t>(mc.pstate)};
#elif defined(__arm__)
    const Register registers[] = {
            {"r0", mc.arm_r0},   {"r1", mc.arm_r1}, {"r2", mc.arm_r2}, {"r3", mc.arm_r3},   {"r4", mc.arm_r4},
            {"r5", mc.arm_r5},   {"r6", mc.arm_r6}, {"r7", mc.arm_r7}, {"r8", mc.arm_r8},   {"r9", mc.arm_r9},
            {"r10", mc.arm_r10}, {"fp", mc.arm_fp}, {"ip", mc.arm_ip}, {"sp", mc.arm_sp},   {"lr", mc.arm_lr},
            {"pc", mc.arm_pc},   {"cpsr", mc.arm_cpsr}};
#else
#error "registers: written for x86-64, AArch64, ARM and i386 only"
#endif
    // Counted from whichever array was compiled in: 18 registers on x86-64, 10 on i386, 34 on
    // AArch64, 17 on ARM.
    writeRegisterLines(fd, registers, static_cast<int>(sizeof registers / sizeof registers[0]));
}

} // namespace guard
