// A thread at an int3: a writer of the float control state done in the
// stop, or stepped with the other threads stopped.
#include "watch/tracer.h"

namespace watch::tracing {

void Tracer::breakpoint(Thread& t, std::uint64_t address, const Breakpoint& bp, const FloatRegisters& fx,
                        GeneralRegisters& regs) {
    put_back_trap_mask(t.tid);
    check_state(t, fx);
    switch (bp.kind) {
    case Breakpoint::Kind::Writer: writer(t, address, bp, fx, regs); return;
    case Breakpoint::Kind::LoaderEvent: loader_event(t, address, bp, regs); return;
    case Breakpoint::Kind::Syscall: syscall_site(t, address, regs); return;
    }
}

void Tracer::report_write(Thread& t, const Breakpoint& bp, FloatState before, FloatState loaded, std::uint64_t ip,
                          const GeneralRegisters& regs) {
    const std::uint64_t time = since_start();
    t.last_ns = time;
    // Under --restore every writer reached is told: one that loads what is
    // in force may put back a change that was withheld.
    if (loaded == before && !request_.restore) return;
    const Process& p = process_of(t);
    StoppedView view(t, *p.space);
    view.give(regs, ip);
    WriteEvent write;
    write.object = bp.object;
    write.writer = bp.writer;
    write.before = before;
    write.after = loaded;
    write.blocked = request_.restore;
    write.time_ns = time;
    observer_.wrote(view, write);
}

void Tracer::writer(Thread& t, std::uint64_t address, const Breakpoint& bp, const FloatRegisters& fx,
                    const GeneralRegisters& regs) {
    const Space& space = *process_of(t).space;
    const FloatState before = fx.state();
    const RegisterValue value_of = [&](int zydis_register) -> std::optional<std::uint64_t> {
        const RegisterRef ref = register_ref(zydis_register, space.elf_class);
        std::uint64_t value = 0;
        if (ref.segment ? !regs.segment_base(ref.gs, value) : !regs.dwarf_register(space.elf_class, ref.dwarf, value))
            return std::nullopt;
        return ref.bits == 32 ? value & 0xFFFFFFFFU : value;
    };
    const std::optional<PlannedLoad> plan = plan_load(bp.original, space.elf_class, address, value_of);
    std::uint32_t value = 0;
    if (plan && space.memory.read(plan->operand, &value, plan->size)) {
        const UnitBefore unit{fx.control_word(), fx.status_word(), fx.mxcsr(), fx.mxcsr_mask()};
        const std::optional<UnitAfter> loaded = load_effect(plan->target, value, unit, false);
        const std::optional<UnitAfter> kept = request_.restore ? load_effect(plan->target, value, unit, true) : loaded;
        if (loaded && kept) {
            FloatRegisters next = fx;
            next.set_control_word(kept->control_word);
            next.set_mxcsr(kept->mxcsr);
            const bool changed = kept->control_word != unit.control_word || kept->mxcsr != unit.mxcsr;
            if ((!changed || next.write(t.tid)) && write_instruction_pointer(t.tid, plan->next)) {
                FloatRegisters as_loaded = fx;
                as_loaded.set_control_word(loaded->control_word);
                as_loaded.set_mxcsr(loaded->mxcsr);
                t.last = next.state();
                t.known = true;
                report_write(t, bp, before, as_loaded.state(), address, regs);
                resume(t);
                return;
            }
        }
    }
    step_writer(t, address, bp, before);
}

// The rare writers, and a load that faults on the unit: the instruction
// runs for real with its int3 lifted, every other thread of the space
// stopped meanwhile, so that none runs past it unseen.
void Tracer::step_writer(const Thread& t, std::uint64_t address, const Breakpoint& bp, FloatState before) {
    Space& space = *process_of(t).space;
    const int tid = t.tid;
    const std::vector<int> held = stop_others(space, tid);
    space.memory.write(address, bp.original.data(), 1);
    write_instruction_pointer(tid, address);
    const int status = run_one(tid, PTRACE_SINGLESTEP);
    space.memory.write(address, &kInt3, 1);
    Thread* stepped = thread(tid);
    GeneralRegisters regs;
    if (stepped != nullptr && status != -1 && WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP &&
        (status >> 16) == 0 && regs.read(tid) && regs.instruction_pointer() != address) {
        put_back_trap_mask(tid);
        FloatRegisters fx;
        if (fx.read(tid)) {
            const FloatState loaded = fx.state();
            if (request_.restore && loaded != before) {
                const std::uint32_t flags = fx.mxcsr() & core::sse::kExceptionFlags;
                fx.set_control_word(before.x87_control);
                fx.set_mxcsr(before.mxcsr | flags);
                fx.write(tid);
            }
            stepped->last = fx.state();
            stepped->known = true;
            report_write(*stepped, bp, before, loaded, address, regs);
        }
        resume_held(held);
        resume(*stepped);
        return;
    }
    // It did not run: a signal came first, or the instruction faults. The
    // int3 is back; the thread meets it again once the signal is answered.
    resume_held(held);
    if (status != -1) pending_.emplace_front(tid, status);
}

}  // namespace watch::tracing
