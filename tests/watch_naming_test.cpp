// Naming a stopped thread with elfutils, on the naming fixtures
// (watch_fixtures/naming*.cpp) of each class, stopped by a tracer of the
// test's own at an int3 in a known function. What is expected comes from
// the fixtures' source, nm, addr2line and the CFA the fixture printed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "watch/context.h"
#include "watch/naming.h"

namespace {

std::string fixtures(const std::string& elf_class) {
    return elf_class == "x86_64" ? WATCH_FIXTURES_X86_64 : WATCH_FIXTURES_I386;
}

// The address and size of a symbol, as nm reads the file.
struct Symbol {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
};
std::optional<Symbol> nm_symbol(const std::string& file, const std::string& name) {
    std::istringstream lines(harness::run({"/usr/bin/nm", "-S", "-C", file}).out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string address;
        std::string size;
        std::string type;
        std::string symbol;
        if (!(fields >> address >> size >> type) || !std::getline(fields >> std::ws, symbol)) continue;
        if (symbol == name) return Symbol{std::stoull(address, nullptr, 16), std::stoull(size, nullptr, 16)};
    }
    return std::nullopt;
}

// The line of `source` that holds `text`, counted from 1.
int line_of(const std::string& source, const std::string& text) {
    std::ifstream in(source);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n)
        if (line.find(text) != std::string::npos) return n;
    return 0;
}

// A thread of the fixture, stopped at its int3: its registers as ptrace
// reads them, its memory as process_vm_readv does.
class Stopped final : public watch::StoppedThread {
public:
    Stopped(int pid, int tid, watch::ElfClass c) : pid_(pid), tid_(tid), class_(c) {
        ok_ = ptrace(PTRACE_GETREGS, tid, nullptr, &regs_) == 0;
    }
    bool ok() const { return ok_; }
    int pid() const override { return pid_; }
    int tid() const override { return tid_; }
    watch::ElfClass elf_class() const override { return class_; }
#if defined(__x86_64__)
    std::uint64_t instruction_pointer() const override { return regs_.rip; }
    std::uint64_t stack_pointer() const override { return regs_.rsp; }
    bool dwarf_register(int number, std::uint64_t& value) const override {
        // A 32-bit thread's registers come in the same layout, zero-extended.
        const unsigned long long r64[17] = {regs_.rax, regs_.rdx, regs_.rcx, regs_.rbx, regs_.rsi, regs_.rdi,
                                            regs_.rbp, regs_.rsp, regs_.r8,  regs_.r9,  regs_.r10, regs_.r11,
                                            regs_.r12, regs_.r13, regs_.r14, regs_.r15, regs_.rip};
        const unsigned long long r32[9] = {regs_.rax, regs_.rcx, regs_.rdx, regs_.rbx, regs_.rsp,
                                           regs_.rbp, regs_.rsi, regs_.rdi, regs_.rip};
        const bool wide = class_ == watch::ElfClass::Elf64;
        if (number < 0 || number >= (wide ? 17 : 9)) return false;
        value = wide ? r64[number] : r32[number];
        return true;
    }
#else
    std::uint64_t instruction_pointer() const override { return static_cast<std::uint32_t>(regs_.eip); }
    std::uint64_t stack_pointer() const override { return static_cast<std::uint32_t>(regs_.esp); }
    bool dwarf_register(int number, std::uint64_t& value) const override {
        const long r32[9] = {regs_.eax, regs_.ecx, regs_.edx, regs_.ebx, regs_.esp,
                             regs_.ebp, regs_.esi, regs_.edi, regs_.eip};
        if (number < 0 || number >= 9) return false;
        value = static_cast<std::uint32_t>(r32[number]);
        return true;
    }
#endif
    bool read_memory(std::uint64_t address, void* into, std::size_t size) const override {
        iovec local{into, size};
        // The other process's address, never dereferenced here.
        iovec remote{
            reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)),  // NOLINT(performance-no-int-to-ptr)
            size};
        return process_vm_readv(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
    }

private:
    int pid_;
    int tid_;
    watch::ElfClass class_;
    user_regs_struct regs_{};
    bool ok_ = false;
};

// The fixture run under ptrace until one of its threads stops at int3;
// killed at the end.
class Fixture {
public:
    explicit Fixture(const std::vector<std::string>& argv) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            std::vector<char*> args;
            args.reserve(argv.size() + 1);
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        output_ = out[0];
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) return;  // at the exec
        ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE);
        ptrace(PTRACE_CONT, pid_, nullptr, nullptr);
        for (;;) {
            const int tid = waitpid(-1, &status, __WALL);
            if (tid < 0 || WIFEXITED(status) || WIFSIGNALED(status)) return;
            // int3's SIGTRAP, not a clone event's: the stop.
            if (WSTOPSIG(status) == SIGTRAP && (status >> 16) == 0) {
                stopped_ = tid;
                return;
            }
            const int signal = WSTOPSIG(status) == SIGTRAP || WSTOPSIG(status) == SIGSTOP ? 0 : WSTOPSIG(status);
            ptrace(PTRACE_CONT, tid, nullptr, signal);
        }
    }
    ~Fixture() {
        end();
        if (output_ >= 0) close(output_);
    }
    // Killed and reaped: gone.
    void end() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        while (waitpid(-1, nullptr, __WALL) > 0) {}
        pid_ = -1;
    }
    Fixture(const Fixture&) = delete;
    Fixture& operator=(const Fixture&) = delete;

    int pid() const { return pid_; }
    int stopped() const { return stopped_; }
    // The CFA the fixture printed before its stop.
    std::uint64_t printed_cfa() const {
        char text[128] = {};
        const ssize_t n = read(output_, text, sizeof text - 1);
        if (n <= 0 || std::strncmp(text, "cfa 0x", 6) != 0) return 0;
        return std::strtoull(text + 6, nullptr, 16);
    }
    // Where `object`'s first mapping starts (its bias, for a library linked at 0).
    std::uint64_t mapped_at(const std::string& object) const {
        std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
        std::string line;
        while (std::getline(maps, line))
            if (line.size() >= object.size() && line.compare(line.size() - object.size(), object.size(), object) == 0)
                return std::stoull(line.substr(0, line.find('-')), nullptr, 16);
        return 0;
    }

private:
    int pid_ = -1;
    int stopped_ = -1;
    int output_ = -1;
};

// The int3 the thread stopped past, as the tracer names a writer the
// thread is past.
watch::ProcessNames::Innermost at_the_stop(const watch::StoppedThread& t, std::uint64_t function_start = 0) {
    return {t.instruction_pointer() - 1, function_start};
}

std::vector<std::string> functions(const watch::CallChain& chain) {
    std::vector<std::string> names;
    for (const watch::Frame& f : chain.frames) names.push_back(f.function);
    return names;
}

class Naming : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (fixtures(GetParam()).empty()) GTEST_SKIP() << "no " << GetParam() << " fixtures in this build";
        if (sizeof(void*) == 4 && std::string(GetParam()) == "x86_64") GTEST_SKIP() << "a 32-bit tracer";
    }
    static std::string dir() { return fixtures(GetParam()); }
    static watch::ElfClass elf_class() {
        return std::string(GetParam()) == "x86_64" ? watch::ElfClass::Elf64 : watch::ElfClass::Elf32;
    }
};

TEST_P(Naming, NamesEachFrameOutToMainWithItsObjectAndLineAndTheFrameAddress) {
    Fixture f({dir() + "/naming", "call"});
    ASSERT_GT(f.stopped(), 0);
    const Stopped thread(f.pid(), f.stopped(), elf_class());
    ASSERT_TRUE(thread.ok());
    watch::ProcessNames names(f.pid());
    watch::CallChain chain = names.call_chain(thread, {}, at_the_stop(thread));
    EXPECT_EQ(names.frame_address(thread), f.printed_cfa());
    ASSERT_GE(chain.frames.size(), 4U);
    // Source lines are named apart, and still once the process has gone.
    EXPECT_EQ(chain.frames[0].source_file, "");
    f.end();
    for (watch::Frame& frame : chain.frames) names.add_source_line(frame);
    EXPECT_TRUE(chain.complete);
    const std::vector<std::string> got = functions(chain);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
              (std::vector<std::string>{"stop_here", "middle", "(anonymous namespace)::outer()", "main"}));
    const std::string lib = dir() + "/libnaming.so";
    EXPECT_EQ(chain.frames[0].object, lib);
    EXPECT_EQ(chain.frames[1].object, lib);
    EXPECT_EQ(chain.frames[3].object, dir() + "/naming");
    // Inside stop_here as nm has it, at the line of the int3.
    const std::optional<Symbol> stop = nm_symbol(lib, "stop_here");
    ASSERT_TRUE(stop);
    EXPECT_EQ(chain.frames[0].function_start, stop->address);
    EXPECT_GE(chain.frames[0].address, stop->address);
    EXPECT_LT(chain.frames[0].address, stop->address + stop->size);
    EXPECT_EQ(chain.frames[0].source_file, std::string(SOURCE_DIR) + "/tests/watch_fixtures/naming_lib.cpp");
    EXPECT_EQ(chain.frames[0].line, line_of(SOURCE_DIR "/tests/watch_fixtures/naming_lib.cpp", "// the stop"));
    // A caller's line is its call's: middle's of stop().
    EXPECT_EQ(chain.frames[1].line, line_of(SOURCE_DIR "/tests/watch_fixtures/naming_lib.cpp", "    stop();"));
    // The outermost frames are the C library's start and the program's _start.
    EXPECT_EQ(got.back(), "_start");
}

TEST_P(Naming, NamesAThreadsStartRoutine) {
    Fixture f({dir() + "/naming", "thread"});
    ASSERT_GT(f.stopped(), 0);
    ASSERT_NE(f.stopped(), f.pid());
    const Stopped thread(f.pid(), f.stopped(), elf_class());
    watch::ProcessNames names(f.pid());
    const watch::CallChain chain = names.call_chain(thread, {}, at_the_stop(thread));
    EXPECT_TRUE(chain.complete);
    const watch::Context c = watch::context_of(chain, false, {});
    EXPECT_EQ(c.kind, watch::ContextKind::Thread);
    ASSERT_TRUE(c.caller);
    EXPECT_EQ(c.caller->function, "worker");
    EXPECT_EQ(c.caller->object, dir() + "/libnaming.so");
    EXPECT_EQ(names.frame_address(thread), f.printed_cfa());
}

TEST_P(Naming, NamesAnInitFunctionInsideDlopenAndItsLoad) {
    const std::string lib = dir() + "/libnaming_init.so";
    Fixture f({dir() + "/naming", "open", lib});
    ASSERT_GT(f.stopped(), 0);
    const Stopped thread(f.pid(), f.stopped(), elf_class());
    // The init function as nm reads it; the object as the tracer would
    // give it, brought by load event 2.
    const std::optional<Symbol> init = nm_symbol(lib, "stop_at_load()");
    ASSERT_TRUE(init);
    auto code = std::make_shared<watch::CodeMap>();
    code->init_functions = {init->address};
    auto object = std::make_shared<watch::MappedObject>();
    object->path = lib;
    object->bias = f.mapped_at(lib);
    object->code = code;
    object->load = 2;
    watch::ProcessNames names(f.pid());
    const watch::CallChain chain = names.call_chain(thread, {object}, at_the_stop(thread));
    ASSERT_FALSE(chain.frames.empty());
    EXPECT_TRUE(chain.frames[0].init_function);
    EXPECT_EQ(chain.frames[0].load, 2U);
    watch::Loads loads;
    loads.first_object[2] = "libnaming_init.so";
    loads.last = 2;
    const watch::Context c = watch::context_of(chain, true, loads);
    EXPECT_EQ(c.kind, watch::ContextKind::Dlopen);
    EXPECT_EQ(c.file, "libnaming_init.so");
    ASSERT_TRUE(c.caller);
    EXPECT_EQ(c.caller->function, "main");
    ASSERT_TRUE(c.init_function);
    EXPECT_EQ(c.init_function->object, lib);
}

TEST_P(Naming, AFunctionWithoutSymbolIsNamedByTheStartTheCodeMapFound) {
    const std::string stripped = dir() + "/libnaming_hidden_stripped.so";
    Fixture f({dir() + "/naming", "hidden", stripped});
    ASSERT_GT(f.stopped(), 0);
    const Stopped thread(f.pid(), f.stopped(), elf_class());
    // The stripped copy keeps the same code: the unstripped one says where
    // the function starts, as the code map would.
    const std::optional<Symbol> hidden =
        nm_symbol(dir() + "/libnaming_hidden.so", "(anonymous namespace)::hidden_stop()");
    ASSERT_TRUE(hidden);
    watch::ProcessNames names(f.pid());
    const watch::CallChain chain = names.call_chain(thread, {}, at_the_stop(thread, hidden->address));
    ASSERT_GE(chain.frames.size(), 2U);
    EXPECT_EQ(chain.frames[0].object, stripped);
    EXPECT_EQ(chain.frames[0].function, "");
    EXPECT_EQ(chain.frames[0].function_start, hidden->address);
    char expected[96];
    (void)std::snprintf(expected, sizeof expected, "a function at libnaming_hidden_stripped.so+0x%llx",
                        static_cast<unsigned long long>(hidden->address));
    EXPECT_EQ(watch::function_text(chain.frames[0]), expected);
    EXPECT_EQ(chain.frames[1].function, "call_hidden");
    EXPECT_EQ(names.frame_address(thread), f.printed_cfa());
}

// The same library stripped, its debug information kept in .debug/ beside
// it and named by its .gnu_debuglink: its function and line come from
// there, with no debuginfod server set.
TEST_P(Naming, DebugInformationFoundByTheDebugLinkBesideTheObject) {
    const std::string split = dir() + "/split/libnaming_split.so";
    ASSERT_EQ(unsetenv("DEBUGINFOD_URLS"), 0);
    Fixture f({dir() + "/naming", "hidden", split});
    ASSERT_GT(f.stopped(), 0);
    const Stopped thread(f.pid(), f.stopped(), elf_class());
    const std::optional<Symbol> hidden =
        nm_symbol(dir() + "/libnaming_hidden.so", "(anonymous namespace)::hidden_stop()");
    ASSERT_TRUE(hidden);
    watch::ProcessNames names(f.pid());
    watch::CallChain chain = names.call_chain(thread, {}, at_the_stop(thread));
    ASSERT_GE(chain.frames.size(), 2U);
    for (watch::Frame& frame : chain.frames) names.add_source_line(frame);
    EXPECT_EQ(chain.frames[0].object, split);
    EXPECT_EQ(chain.frames[0].function, "(anonymous namespace)::hidden_stop()");
    EXPECT_EQ(chain.frames[0].function_start, hidden->address);
    EXPECT_EQ(chain.frames[0].source_file, std::string(SOURCE_DIR) + "/tests/watch_fixtures/naming_hidden.cpp");
    EXPECT_EQ(chain.frames[0].line,
              line_of(SOURCE_DIR "/tests/watch_fixtures/naming_hidden.cpp", "    asm volatile(\"int3\");"));
    EXPECT_EQ(chain.frames[1].function, "call_hidden");
}

INSTANTIATE_TEST_SUITE_P(EachClass, Naming, ::testing::Values("x86_64", "i386"));

}  // namespace
