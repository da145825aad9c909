#include "watch/naming.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "watch/frame_rules.h"

namespace watch {
namespace {

// Beyond this many frames a chain is cut: a runaway recursion, or a stack
// the unwinder reads wrongly.
constexpr int kMaxFrames = 256;

// The DWARF numbers of each class's general registers that an unwind
// starts from: x86-64 0-16 (16 the return address column, rip), i386 0-8
// (8 for eip); and its stack pointer's.
int register_count(ElfClass c) { return c == ElfClass::Elf64 ? 17 : 9; }
int sp_register(ElfClass c) { return c == ElfClass::Elf64 ? 7 : 4; }
std::uint64_t address_mask(ElfClass c) { return c == ElfClass::Elf64 ? ~std::uint64_t{0} : 0xFFFFFFFFU; }

// A symbol's name as its source has it: without the version libdwfl
// appends to a dynamic symbol's ("dlopen@GLIBC_2.2.5"), demangled.
std::string plain_name(const char* symbol) {
    std::string name(symbol, std::strcspn(symbol, "@"));
    int status = 0;
    char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || plain == nullptr) return name;
    std::string s(plain);
    std::free(plain);  // NOLINT(cppcoreguidelines-no-malloc): __cxa_demangle's buffer is malloc's
    return s;
}

// The source file and line of `address`, where the module's debug
// information has them. libdwfl finds the compilation unit by
// .debug_aranges, which clang does not write: without it, each unit's own
// ranges are asked.
void source_line(Dwfl_Module* module, std::uint64_t address, Frame& f) {
    int number = 0;
    const char* file = nullptr;
    if (Dwfl_Line* line = dwfl_module_getsrc(module, address); line != nullptr)
        file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr);
    if (file == nullptr) {
        Dwarf_Addr bias = 0;
        Dwarf* dwarf = dwfl_module_getdwarf(module, &bias);
        Dwarf_Off offset = 0;
        Dwarf_Off next = 0;
        std::size_t header = 0;
        while (dwarf != nullptr && file == nullptr &&
               dwarf_nextcu(dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
            Dwarf_Die unit;
            if (dwarf_offdie(dwarf, offset + header, &unit) != nullptr && dwarf_haspc(&unit, address - bias) == 1)
                if (Dwarf_Line* line = dwarf_getsrc_die(&unit, address - bias); line != nullptr) {
                    file = dwarf_linesrc(line, nullptr, nullptr);
                    (void)dwarf_lineno(line, &number);
                }
            offset = next;
        }
    }
    if (file == nullptr) return;
    f.source_file = file;
    f.line = number;
}

}  // namespace

// libdwfl's callbacks, which reach the stopped thread through the
// ProcessNames given to dwfl_attach_state. Only that thread is offered:
// the unwinder is asked of no other.
struct NamesCallbacks {
    static ProcessNames& names(void* arg) { return *static_cast<ProcessNames*>(arg); }

    static pid_t next_thread(Dwfl* /*dwfl*/, void* arg, void** thread_arg) {
        ProcessNames& n = names(arg);
        if (*thread_arg != nullptr || n.current_ == nullptr) return 0;
        *thread_arg = arg;
        return n.current_->tid();
    }
    static bool get_thread(Dwfl* /*dwfl*/, pid_t tid, void* arg, void** thread_arg) {
        ProcessNames& n = names(arg);
        if (n.current_ == nullptr || n.current_->tid() != tid) return false;
        *thread_arg = arg;
        return true;
    }
    static bool memory_read(Dwfl* /*dwfl*/, Dwarf_Addr address, Dwarf_Word* result, void* arg) {
        const StoppedThread* t = names(arg).current_;
        if (t == nullptr) return false;
        if (t->elf_class() == ElfClass::Elf32) {
            std::uint32_t word = 0;
            if (!t->read_memory(address, &word, sizeof word)) return false;
            *result = word;
            return true;
        }
        std::uint64_t word = 0;
        if (!t->read_memory(address, &word, sizeof word)) return false;
        *result = word;
        return true;
    }
    static bool set_initial_registers(Dwfl_Thread* thread, void* arg) {
        const StoppedThread* t = names(arg).current_;
        if (t == nullptr) return false;
        const ElfClass c = t->elf_class();
        for (int reg = 0; reg < register_count(c); ++reg) {
            std::uint64_t value = 0;
            if (!t->dwarf_register(reg, value)) continue;
            const Dwarf_Word word = value & address_mask(c);
            if (!dwfl_thread_state_registers(thread, reg, 1, &word)) return false;
        }
        dwfl_thread_state_register_pc(thread, t->instruction_pointer() & address_mask(c));
        return true;
    }
};

namespace {

const Dwfl_Thread_Callbacks kThreadCallbacks = {
    NamesCallbacks::next_thread,
    NamesCallbacks::get_thread,
    NamesCallbacks::memory_read,
    NamesCallbacks::set_initial_registers,
    nullptr,
    nullptr,
};

// A module's debug information where this machine has it: by build-id
// under /usr/lib/debug/.build-id (where Debian's debug packages put it),
// else by the name its .gnu_debuglink gives, beside the object, in the
// .debug folder beside it, or under /usr/lib/debug with the object's own
// folder, a file being taken only where its build-id is the object's.
// That is what libdwfl's standard callback looks for too, but that one
// then (elfutils 0.188) loads libdebuginfod, with libcurl and its TLS
// libraries, to ask debuginfod servers even where none is set: 3 ms of a
// traced program's run for the first object without debug information. So
// the standard callback is asked only where DEBUGINFOD_URLS names servers.
int find_debuginfo(Dwfl_Module* module, void** user, const char* name, Dwarf_Addr base, const char* file,
                   const char* debuglink, GElf_Word crc, char** debuginfo_file) {
    const char* servers = std::getenv("DEBUGINFOD_URLS");
    if (servers != nullptr && servers[0] != '\0')
        return dwfl_standard_find_debuginfo(module, user, name, base, file, debuglink, crc, debuginfo_file);
    const int fd = dwfl_build_id_find_debuginfo(module, user, name, base, file, debuglink, crc, debuginfo_file);
    if (fd >= 0 || debuglink == nullptr || file == nullptr || std::strchr(file, '/') == nullptr) return fd;
    const unsigned char* id = nullptr;
    GElf_Addr id_address = 0;
    const int id_size = dwfl_module_build_id(module, &id, &id_address);
    if (id_size <= 0) return -1;
    const std::string path = file;
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    for (const std::string& candidate :
         {folder + debuglink, folder + ".debug/" + debuglink, "/usr/lib/debug" + folder + debuglink}) {
        if (candidate == path) continue;
        const int debug = open(candidate.c_str(), O_RDONLY | O_CLOEXEC);
        if (debug < 0) continue;
        Elf* elf = elf_begin(debug, ELF_C_READ_MMAP, nullptr);
        const void* found = nullptr;
        const ssize_t found_size = elf != nullptr ? dwelf_elf_gnu_build_id(elf, &found) : -1;
        const bool same = found_size == id_size && std::memcmp(found, id, static_cast<std::size_t>(id_size)) == 0;
        elf_end(elf);
        if (same) {
            *debuginfo_file = strdup(candidate.c_str());  // libdwfl frees it
            return debug;
        }
        close(debug);
    }
    return -1;
}

// Objects found from the process's maps, their debug information as above
// (the default path: ":.debug:/usr/lib/debug").
char* g_debuginfo_path = nullptr;
const Dwfl_Callbacks kCallbacks = {
    dwfl_linux_proc_find_elf,
    find_debuginfo,
    nullptr,
    &g_debuginfo_path,
};

// Holds `current_` for the length of one call.
class Current {
public:
    Current(const StoppedThread*& slot, const StoppedThread& thread) : slot_(slot) { slot_ = &thread; }
    ~Current() { slot_ = nullptr; }
    Current(const Current&) = delete;
    Current& operator=(const Current&) = delete;

private:
    const StoppedThread*& slot_;
};

}  // namespace

ProcessNames::ProcessNames(int pid) : pid_(pid) {}

ProcessNames::~ProcessNames() {
    name_pending();
    if (dwfl_ != nullptr) dwfl_end(dwfl_);
}

bool ProcessNames::ready() {
    if (dwfl_ == nullptr) dwfl_ = dwfl_begin(&kCallbacks);
    if (dwfl_ == nullptr) return false;
    if (stale_) {
        // Modules reported again keep what was read of them.
        dwfl_report_begin(dwfl_);
        const int failed = dwfl_linux_proc_report(dwfl_, pid_);
        // A module the process no longer maps is let go here: the chains
        // still to be named are named first, at the first such, before any
        // is freed.
        const auto removed = [](Dwfl_Module* /*module*/, void* /*user*/, const char* /*name*/, Dwarf_Addr /*start*/,
                                void* arg) -> int {
            static_cast<ProcessNames*>(arg)->name_pending();
            return DWARF_CB_OK;
        };
        dwfl_report_end(dwfl_, removed, this);
        if (failed != 0) return false;
        stale_ = false;
        rules_.clear();
    }
    // The architecture, and so the registers' numbering, from the
    // process's own objects: one limwatch unwinds either class.
    if (!attached_) attached_ = dwfl_attach_state(dwfl_, nullptr, pid_, &kThreadCallbacks, this);
    return attached_;
}

Frame ProcessNames::frame_at(Dwfl_Module* module, std::uint64_t at, std::uint64_t known_start,
                             const std::vector<std::shared_ptr<const MappedObject>>& objects) {
    Frame f;
    if (module == nullptr) {
        f.address = at;
        return f;
    }
    const char* main_file = nullptr;
    const char* name = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, &main_file, nullptr);
    Dwarf_Addr bias = 0;
    (void)dwfl_module_getelf(module, &bias);
    f.object = main_file != nullptr ? main_file : (name != nullptr ? name : "");
    f.address = at - bias;

    GElf_Off offset = 0;
    GElf_Sym symbol{};
    if (const char* s = dwfl_module_addrinfo(module, at, &offset, &symbol, nullptr, nullptr, nullptr);
        s != nullptr && (GELF_ST_TYPE(symbol.st_info) == STT_FUNC || GELF_ST_TYPE(symbol.st_info) == STT_GNU_IFUNC)) {
        f.function = plain_name(s);
        f.function_start = at - offset - bias;
    } else {
        f.function_start = known_start;
    }
    f.in_process = at;
    for (const std::shared_ptr<const MappedObject>& o : objects) {
        if (o == nullptr || o->bias != bias) continue;
        f.load = o->load;
        if (o->code != nullptr && f.function_start != 0)
            for (const std::uint64_t init : o->code->init_functions)
                f.init_function = f.init_function || init == f.function_start;
        break;
    }
    return f;
}

void PendingChain::name(std::size_t frames) {
    frames = std::min(frames, raw_.size());
    for (std::size_t i = named_.frames.size(); i < frames && names_ != nullptr; ++i)
        named_.frames.push_back(ProcessNames::frame_at(raw_[i].module, raw_[i].at, raw_[i].known_start, objects_));
}

CallChain PendingChain::chain(bool whole) {
    name(whole ? raw_.size() : 1);
    if (whole || named_.frames.size() <= 1) return named_;
    return CallChain{{named_.frames.front()}, false};
}

void ProcessNames::name_pending() {
    for (const std::weak_ptr<PendingChain>& p : pending_)
        if (const std::shared_ptr<PendingChain> chain = p.lock()) {
            chain->name(chain->raw_.size());
            chain->names_ = nullptr;
        }
    pending_.clear();
}

std::shared_ptr<PendingChain> ProcessNames::unwind(const StoppedThread& thread,
                                                   const std::vector<std::shared_ptr<const MappedObject>>& objects,
                                                   std::optional<Innermost> innermost) {
    auto pending = std::make_shared<PendingChain>();
    if (!ready()) return pending;
    pending->names_ = this;
    pending->objects_ = objects;
    std::erase_if(pending_, [](const std::weak_ptr<PendingChain>& p) { return p.expired(); });
    pending_.push_back(pending);
    const Current current(current_, thread);
    struct Walk {
        Dwfl* dwfl;
        std::optional<Innermost> innermost;
        std::vector<PendingChain::Raw>* raw;
    } walk{dwfl_, innermost, &pending->raw_};
    const auto each_frame = [](Dwfl_Frame* frame, void* arg) -> int {
        Walk& w = *static_cast<Walk*>(arg);
        Dwarf_Addr pc = 0;
        bool activation = false;
        if (!dwfl_frame_pc(frame, &pc, &activation)) return DWARF_CB_ABORT;
        PendingChain::Raw r;
        if (w.raw->empty() && w.innermost) {
            r.at = w.innermost->address;
            r.known_start = w.innermost->function_start;
        } else {
            // A caller's pc is its return address: the call is the byte before.
            r.at = activation ? pc : pc - 1;
        }
        r.module = dwfl_addrmodule(w.dwfl, r.at);
        w.raw->push_back(r);
        return static_cast<int>(w.raw->size()) < kMaxFrames ? DWARF_CB_OK : DWARF_CB_ABORT;
    };
    // 0: the unwinder found the outermost frame (its return address
    // undefined in the CFI); -1: a frame it could not get past.
    const int end = dwfl_getthread_frames(dwfl_, thread.tid(), each_frame, &walk);
    pending->named_.complete = end == 0;
    if (pending->raw_.empty()) {
        PendingChain::Raw r;
        r.at = innermost ? innermost->address : thread.instruction_pointer();
        r.known_start = innermost ? innermost->function_start : 0;
        r.module = dwfl_addrmodule(dwfl_, r.at);
        pending->raw_.push_back(r);
    }
    return pending;
}

CallChain ProcessNames::call_chain(const StoppedThread& thread,
                                   const std::vector<std::shared_ptr<const MappedObject>>& objects,
                                   std::optional<Innermost> innermost) {
    return unwind(thread, objects, innermost)->chain(true);
}

void ProcessNames::add_source_line(Frame& frame) {
    if (dwfl_ == nullptr || frame.in_process == 0 || !frame.source_file.empty()) return;
    if (Dwfl_Module* module = dwfl_addrmodule(dwfl_, frame.in_process); module != nullptr)
        source_line(module, frame.in_process, frame);
}

std::optional<ProcessNames::Rule> ProcessNames::cfa_rule(std::uint64_t pc) {
    Dwfl_Module* module = dwfl_addrmodule(dwfl_, pc);
    if (module == nullptr) return std::nullopt;
    for (int which = 0; which < 2; ++which) {
        Dwarf_Addr bias = 0;
        Dwarf_CFI* cfi = which == 0 ? dwfl_module_eh_cfi(module, &bias) : dwfl_module_dwarf_cfi(module, &bias);
        if (cfi == nullptr) continue;
        Dwarf_Frame* frame = nullptr;
        if (dwarf_cfi_addrframe(cfi, pc - bias, &frame) != 0) continue;
        Dwarf_Op* ops = nullptr;
        size_t count = 0;
        std::optional<Rule> rule;
        // A register and an offset, as nearly every function's CFI has it;
        // an expression is left to the unwinder.
        if (dwarf_frame_cfa(frame, &ops, &count) == 0)
            if (const std::optional<CfaRule> found = register_and_offset(ops, count))
                rule = Rule{found->reg, found->offset};
        std::free(frame);  // NOLINT(cppcoreguidelines-no-malloc): libdw's frame is malloc's
        if (rule) return rule;
        break;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> ProcessNames::frame_address(const StoppedThread& thread) {
    if (!ready()) return std::nullopt;
    const ElfClass c = thread.elf_class();
    const std::uint64_t pc = thread.instruction_pointer() & address_mask(c);
    auto [at, added] = rules_.try_emplace(pc);
    if (added) at->second = cfa_rule(pc);
    if (at->second) {
        std::uint64_t base = 0;
        if (!thread.dwarf_register(at->second->reg, base)) return std::nullopt;
        return (base + static_cast<std::uint64_t>(at->second->offset)) & address_mask(c);
    }
    // The unwinder's way: the caller's stack pointer is the CFA.
    const Current current(current_, thread);
    struct Walk {
        int sp;
        int frames = 0;
        std::optional<std::uint64_t> cfa;
    } walk{sp_register(c), 0, std::nullopt};
    const auto each_frame = [](Dwfl_Frame* frame, void* arg) -> int {
        Walk& w = *static_cast<Walk*>(arg);
        if (w.frames++ == 0) return DWARF_CB_OK;
        Dwarf_Word sp = 0;
        if (dwfl_frame_reg(frame, static_cast<unsigned>(w.sp), &sp) == 0) w.cfa = sp;
        return DWARF_CB_ABORT;
    };
    (void)dwfl_getthread_frames(dwfl_, thread.tid(), each_frame, &walk);
    return walk.cfa;
}

}  // namespace watch
