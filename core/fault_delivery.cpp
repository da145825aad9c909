// SIGFPE handling for x87 faults.
//
// The kernel raises SIGFPE when a waiting x87 instruction finds an unmasked
// exception pending. Returning from the handler would re-run that instruction
// and fault again forever, and siglongjmp needs a live frame to jump to, which
// a program's hook does not have. Instead the handler rewrites the interrupted
// context so that sigreturn "calls" fault_trampoline on the interrupted stack
// (core/fault_context.h says how, per architecture):
// the kernel then restores the signal mask as it was before the fault, and the
// hook runs in place of the interrupted computation, outside signal context,
// free to do console I/O and to wait for keys. The interrupted frames are
// never resumed and never unwound; the hook ends the process.
#include "core/fault_delivery.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>

#include "core/fault_context.h"
#include "core/x87.h"

namespace core {
namespace {

FaultHook program_hook = nullptr;
std::uint16_t setting_to_reload = kFloatSetting;
struct sigaction previous_action {};
bool installed = false;

[[noreturn]] void fault_trampoline(unsigned raised_unmasked, std::uintptr_t fault_address) {
    // Linux restores the float state saved at the fault (or a fresh one);
    // either way reset the unit and reload the program's setting before
    // anything else runs a float instruction.
    x87::reset_and_load(setting_to_reload);
    program_hook(static_cast<FaultSet>(raised_unmasked), fault_address);
    std::abort();  // a hook that returns is a programming error
}

void set_default(int signo) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signo, &default_action, nullptr);
}

// A SIGFPE that is not an x87 fault goes where it would have gone without
// this handler: to the disposition found at install. The delivery itself
// stays installed.
void pass_on(int signo, siginfo_t* info, void* context) {
    const bool from_an_instruction = info != nullptr && info->si_code > 0;
    if ((previous_action.sa_flags & SA_SIGINFO) != 0) {
        previous_action.sa_sigaction(signo, info, context);
        return;
    }
    const auto previous = previous_action.sa_handler;
    if (previous != SIG_DFL && previous != SIG_IGN) {
        previous(signo);
        return;
    }
    if (from_an_instruction) {
        // An integer division fault: under the default disposition (the
        // kernel does not let a fault be ignored) re-running the instruction
        // ends the process by SIGFPE, with its own report.
        set_default(signo);
        return;
    }
    if (previous == SIG_IGN) return;  // sent by kill, sigqueue or tkill, and ignored
    // Sent, under the default disposition: end the process by that signal.
    set_default(signo);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signo);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);  // blocked while this handler runs
    (void)raise(signo);                             // delivered at once: the process ends
}

void on_sigfpe(int signo, siginfo_t* info, void* context) {
    constexpr std::uint16_t kErrorSummary = 0x80;
    // An x87 fault comes from a float instruction (si_code FPE_FLT*, never
    // FPE_INTDIV or FPE_INTOVF) with the unit's error summary set. A signal
    // sent by a process (si_code <= 0) is never one, whatever the unit holds.
    SavedX87 saved{};
    const bool x87_fault = info != nullptr && info->si_code > 0 && info->si_code != FPE_INTDIV &&
                           info->si_code != FPE_INTOVF && read_saved_x87(context, saved) &&
                           (saved.status & kErrorSummary) != 0;
    if (!x87_fault) {
        pass_on(signo, info, context);
        return;
    }
    clear_saved_x87(context);
    resume_in(context, fault_trampoline, unmasked_raised(saved.status, saved.control), saved.instruction);
}

}  // namespace

void install_fault_delivery(FaultHook hook, std::uint16_t setting) {
    program_hook = hook;
    setting_to_reload = setting;
    struct sigaction action {};
    action.sa_sigaction = on_sigfpe;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    // Installing again only changes the hook: the disposition to pass other
    // SIGFPEs on to stays the one found the first time.
    sigaction(SIGFPE, &action, installed ? nullptr : &previous_action);
    installed = true;
}

void restore_fault_delivery() {
    if (!installed) return;
    sigaction(SIGFPE, &previous_action, nullptr);
    installed = false;
}

}  // namespace core
