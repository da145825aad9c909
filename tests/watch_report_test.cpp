// limwatch's report of a summary made by hand: every part of a change in
// the text, the chain cut at main or at the thread's start routine, the
// limits measured and said in measure/'s words, and the JSON as python3's
// json reads it back, a name that is not UTF-8 included.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "measure/differences.h"
#include "tests/harness.h"
#include "watch/report.h"

namespace {

using watch::Frame;

// Builds a frame by hand for the summaries below. An empty function name stands for a frame with
// no symbol, which the text gives as object+0xaddress, as in
// _ctypes.cpython-311-x86_64-linux-gnu.so+0x7a3c.
Frame frame(const std::string& object, const std::string& function, std::uint64_t address = 0x1000) {
    Frame f;
    f.object = object;
    f.function = function;
    f.address = address;
    // A named function starts 0x10 below the address, so 0x1119 gives 0x1109. Without a name the
    // start is 0, and a test that wants one must set it itself.
    f.function_start = function.empty() ? 0 : address - 0x10;
    return f;
}

// The base name alone has 39 characters. After the 50 columns of the "when" line it would end at
// column 90, so it puts the wrapping to use as well.
constexpr const char* kCtypes = "/usr/lib/python3.11/lib-dynload/_ctypes.cpython-311-x86_64-linux-gnu.so";

// Each of the three changes takes another way through the report: a write during dlopen, a blocked
// write in a pool thread, and a write found only afterwards. Both tests that use it build a fresh
// one, so one may alter its copy without touching the other.
watch::Report sample() {
    watch::Report r;
    r.command = {"python3", "-c", "x"};
    r.status = 0;
    watch::Summary& s = r.summary;
    watch::ProcessRecord python;
    python.pid = 100;
    python.execs = {{{"python3", "-c", "x"}, "/usr/bin/python3", watch::ElfClass::Elf64, 10}};
    python.status = 0;
    watch::ProcessRecord child;
    child.pid = 101;
    child.parent = 100;
    child.how = watch::ProcessStart::Fork;
    // The child has no exec of its own, so the command in its line must come from its parent's
    // side.
    child.parent_argv = {"python3", "-c", "x"};
    child.detached = watch::Detach::OwnTracer;
    // Process 300 is not among the recorded processes; the report prints the number as it stands
    // here.
    child.detached_for = 300;
    s.processes = {python, child};
    s.threads = 3;
    s.objects = 7;

    watch::Change fast;
    fast.pid = 100;
    fast.exec = 0;
    fast.tid = 100;
    fast.fast_math_start = true;
    Frame init = frame("/tmp/x/libfast.so", "set_fast_math", 0x1119);
    init.init_function = true;
    init.source_file = "/build/gcc/libgcc/config/i386/crtfastmath.c";
    init.line = 28;
    // Frames run from the innermost outwards. The report ends the chain at main, so of these six
    // the last is dropped; the JSON test counts five.
    fast.chain.frames = {init,
                         frame("/lib64/ld-linux-x86-64.so.2", "call_init"),
                         frame("/lib/x86_64-linux-gnu/libc.so.6", "dlopen"),
                         frame(kCtypes, "", 0x7a3c),
                         frame("/usr/bin/python3.11", "main"),
                         frame("/lib/x86_64-linux-gnu/libc.so.6", "__libc_start_call_main")};
    fast.chain.complete = true;
    watch::Loads loads;
    loads.first_object[2] = "./libfast.so";
    loads.last = 2;
    // The load number ties the init function's frame to entry 2 of the loads, and so to the file
    // name "./libfast.so". It has to be set before context_of reads the chain on the next line.
    fast.chain.frames[0].load = 2;
    fast.context = watch::context_of(fast.chain, true, loads);
    fast.before = watch::kExecState;
    // 0x9FC0 is 0x1F80 with flush-to-zero (0x8000) and denormals-are-zero (0x0040) added, the two
    // fields the text must name. The x87 word stays at 0x037F, so the heading leaves it out.
    fast.after = {0x037F, 0x9FC0};
    fast.count = 1;
    fast.time_ns = 40'000'000;

    watch::Change pool;
    pool.pid = 100;
    pool.exec = 0;
    pool.tid = 102;
    pool.thread_name = "pool-1";
    // The two frames without a name in the C library lie outside the thread's start routine. The
    // text must end at worker, and the context must name worker as the caller.
    pool.chain.frames = {frame("/tmp/x/libpool.so", "set_ftz"), frame("/tmp/x/libpool.so", "worker"),
                         frame("/lib/x86_64-linux-gnu/libc.so.6", ""), frame("/lib/x86_64-linux-gnu/libc.so.6", "")};
    pool.chain.complete = true;
    pool.context = watch::context_of(pool.chain, false, loads);
    pool.before = watch::kExecState;
    pool.after = {0x037F, 0x9FC0};
    // Reached twice but put back once, which the text gives as "(1 of 2 times)".
    pool.count = 2;
    pool.blocked = true;
    watch::PutBack back;
    back.by = frame("/tmp/x/libpool.so", "ftz_off");
    back.after_ns = 2'000'000;
    back.count = 1;
    pool.put_back = back;

    watch::Change unseen;
    unseen.pid = 100;
    unseen.exec = 0;
    unseen.tid = 100;
    // For an unseen write the chain tells where the new state was found, not who wrote it. The two
    // times bound the write, here between 1.5 ms and 3 ms, and no context is set, so the report
    // has to say that the stack does not tell.
    unseen.unseen = true;
    unseen.since_ns = 1'500'000;
    unseen.time_ns = 3'000'000;
    unseen.chain.frames = {frame("/lib/x86_64-linux-gnu/libm.so.6", "fesetround")};
    unseen.before = watch::kExecState;
    // 0x077F is 0x037F plus 0x0400, which turns the x87 rounding field from nearest to down. MXCSR
    // keeps 0x1F80, so this change has x87 fields alone.
    unseen.after = {0x077F, 0x1F80};
    unseen.count = 1;
    s.changes = {fast, pool, unseen};

    watch::SetAndPutBack helper;
    helper.function = frame("/tmp/x/libdsp.so", "with_ftz");
    helper.count = 3;
    watch::SetAndPutBack unnamed;
    unnamed.function = frame("/usr/bin/python3.11", "");
    // The text names such a function by its start, python3.11+0x2f0a0, not by the frame's address,
    // so the 0 that frame() left has to be replaced.
    unnamed.function.function_start = 0x2f0a0;
    unnamed.count = 44;
    s.set_and_put_back = {helper, unnamed};

    // The limits as measure/ measures them: FTZ and DAZ move each SSE
    // format's smallest subnormal up to its smallest normal.
    const measure::StateLimits exec_state = measure::limits_under({0x037F, 0x1F80});
    const measure::StateLimits flushing = measure::limits_under({0x037F, 0x9FC0});
    // One entry per change, in the order of the changes. The second is left empty although its
    // state is the same as the first's, so the limit lines appear under the first change alone.
    r.limits = {measure::differing(exec_state, flushing), {}, {}};
    return r;
}

TEST(WatchReport, SaysEveryPartOfEachChange) {
    const std::string expected =
        "limwatch: process 100, thread 100: MXCSR 0x1F80 -> 0x9FC0\n"
        "  command: python3 -c x\n"
        "  fields: sse flush_to_zero off -> on, sse denormals_are_zero off -> on\n"
        "  by: ldmxcsr in set_fast_math, an init function of libfast.so\n"
        "      (crtfastmath.c:28)\n"
        "  when: during dlopen(\"./libfast.so\"), called from\n"
        "      _ctypes.cpython-311-x86_64-linux-gnu.so\n"
        "  fast-math start-up code: rebuild libfast.so without -ffast-math/-Ofast; with\n"
        "      GCC 13 or later, -mno-daz-ftz is enough\n"
        "  sse single min subnormal: 2^-149 -> 2^-126\n"
        "  sse double min subnormal: 2^-1074 -> 2^-1022\n"
        "  call chain:\n"
        "    set_fast_math in libfast.so, an init function (crtfastmath.c:28)\n"
        "    call_init in ld-linux-x86-64.so.2\n"
        "    dlopen in libc.so.6\n"
        "    _ctypes.cpython-311-x86_64-linux-gnu.so+0x7a3c\n"
        "    main in python3.11\n"
        "limwatch: process 100, thread 102 \"pool-1\": MXCSR 0x1F80 -> 0x9FC0\n"
        "  command: python3 -c x\n"
        "  fields: sse flush_to_zero off -> on, sse denormals_are_zero off -> on\n"
        "  by: ldmxcsr in set_ftz in libpool.so\n"
        "  when: in a thread started at worker in libpool.so\n"
        "  reached 2 times with this effect\n"
        "  put back: by ftz_off in libpool.so, 2 ms later (1 of 2 times)\n"
        "  restored: the write did not take effect; the program went on with MXCSR 0x1F80\n"
        "  call chain:\n"
        "    set_ftz in libpool.so\n"
        "    worker in libpool.so\n"
        "limwatch: process 100, thread 100: x87 control word 0x037F -> 0x077F\n"
        "  command: python3 -c x\n"
        "  fields: x87 rounding nearest -> down\n"
        "  by: a write limwatch did not see, between 1.5 ms and 3 ms into the run; found\n"
        "      at fesetround in libm.so.6\n"
        "  when: found at a point its stack does not tell\n"
        "  call chain:\n"
        "    fesetround in libm.so.6\n"
        "limwatch: set and put back by the same call of the same function, which are not\n"
        "    changes: with_ftz in libdsp.so (3 times), a function at python3.11+0x2f0a0\n"
        "    (44 times)\n"
        "limwatch: process 101 (python3 -c x): left untraced when process 300 began to\n"
        "    trace it (a process has one tracer)\n"
        "limwatch: 3 changes of the float state in 2 processes, 3 threads, 7 objects\n";
    // Comparing the whole text pins the order of the parts, the line breaks and the closing count
    // along with the words.
    EXPECT_EQ(watch::text_report(sample()), expected);

    // With no changes the report still tells of the child left untraced. Counts of one must read
    // "1 thread" and "1 object", without the plural s.
    watch::Report none;
    none.summary.processes = sample().summary.processes;
    none.summary.threads = 1;
    none.summary.objects = 1;
    EXPECT_EQ(watch::text_report(none),
              "limwatch: process 101 (python3 -c x): left untraced when process 300 began to\n"
              "    trace it (a process has one tracer)\n"
              "limwatch: no change of the float state in 2 processes, 1 thread, 1 object\n");
}

TEST(WatchReport, JsonReadsBackWithEveryByteOfItsNames) {
    watch::Report r = sample();
    // The literal is split because a hex escape takes every hex digit that follows: unsplit, the f
    // and a of "fast" would become part of it.
    r.summary.changes[0].chain.frames[0].object =
        "/tmp/x/lib\xff"
        "fast.so";
    // 0xC3 opens a two-byte UTF-8 sequence, so at the end of the string it is a sequence cut
    // short, another case than the 0xFF above.
    r.command[0] = "python\xc3";
    const harness::TempDir dir;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before python3 opens it.
    std::ofstream(dir.path("report.json")) << watch::json_report(r);
    std::ofstream(dir.path("read.py"))
        << "import json, sys\n"
           "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
           "c = d['changes']\n"
           "print(d['schema_version'], d['command'][0].encode('utf-8', 'surrogateescape'), sorted(d['processes']))\n"
           "print(d['processes']['100']['execs'][0]['argv'], d['processes']['101']['detached'])\n"
           "print(c[0]['chain'][0]['object'].encode('utf-8', 'surrogateescape'), len(c[0]['chain']))\n"
           "print(c[0]['context']['kind'], c[0]['context']['file'], c[0]['context']['caller']['function'])\n"
           "print([(l['unit'], l['format'], l['limit'], l['after']['power']) for l in c[0]['limits']])\n"
           "print(c[1]['context']['caller']['function'], c[1]['put_back']['by']['function'], c[1]['blocked'])\n"
           "print(c[2]['seen'], c[2]['since_ns'], c[2]['instruction'], c[2]['after']['x87']['rounding'])\n"
           "print([(f['function']['function'], f['count']) for f in d['set_and_put_back']], d['watched'])\n";
    const harness::Result py = harness::run({"/usr/bin/python3", dir.path("read.py"), dir.path("report.json")});
    // The script opens the report as strict UTF-8, so a raw invalid byte would raise an error
    // there and show up here as a traceback.
    EXPECT_EQ(py.err, "");
    EXPECT_EQ(py.out,
              "2 b'python\\xc3' ['100', '101']\n"
              "['python3', '-c', 'x'] {'why': 'own_tracer', 'tracer': 300}\n"
              "b'/tmp/x/lib\\xfffast.so' 5\n"
              "dlopen ./libfast.so None\n"
              "[('sse', 'single', 'smallest_subnormal', -126), ('sse', 'double', 'smallest_subnormal', -1022)]\n"
              "worker ftz_off True\n"
              "between_stops 1500000 None down\n"
              "[('with_ftz', 3), (None, 44)] {'processes': 2, 'threads': 3, 'objects': 7}\n");
}

// Lines go within 80 columns where they can: at blanks, each continuation
// four columns in from its line, a word wider than the rest kept whole.
TEST(WatchReport, WrapsLinesAtBlanksWithinTheWidth) {
    // "  key: one two" fills the 14 columns exactly and stays on one line. Continuations start at
    // column 6, the line's own 2 plus 4, where "three four" would reach 16, so each word gets a
    // line.
    EXPECT_EQ(watch::wrapped("  key: one two three four\nshort\n", 14),
              "  key: one two\n      three\n      four\nshort\n");
    // The path has 22 characters and cannot fit in 10 columns at any indent; it is moved down
    // whole, and "tail" follows on its own line.
    EXPECT_EQ(watch::wrapped("  x /a/very/long/path/name tail\n", 10),
              "  x\n      /a/very/long/path/name\n      tail\n");
    EXPECT_EQ(watch::wrapped("caf\xc3\xa9 au lait\n", 8), "caf\xc3\xa9 au\n    lait\n");
}

TEST(WatchReport, TimesInTheirUnit) {
    // Rounding comes before the choice of unit, so no value reads as 1000 of a smaller one:
    // 999'499 ns is 999 us, while 999'500 ns rounds to 1000 us and is given as 1 ms. Small values
    // keep one decimal unless it is zero (1.5 ms, 2 ms); larger ones lose it (12.3 to 12 ms).
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 us"},
        {999'499, "999 us"},
        {999'500, "1 ms"},
        {1'500'000, "1.5 ms"},
        {2'000'000, "2 ms"},
        {12'345'678, "12 ms"},
        {999'499'999, "999 ms"},
        {999'500'000, "1 s"},
        {1'500'000'000, "1.5 s"},
        {75'000'000'000, "75 s"},
    };
    for (const auto& [ns, text] : cases) EXPECT_EQ(watch::duration_text(ns), text) << ns;
}

}  // namespace
