// limwatch's pure parts by tables: the records as the preloaded library
// sends them, the search for the object that made a change, the probe's
// output and the report's text.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/float_format.h"
#include "measure/differences.h"
#include "measure/fields.h"
#include "watch/attribution.h"
#include "watch/record.h"
#include "watch/records.h"
#include "watch/report.h"
#include "watch/run.h"

namespace {

using watch::Change;
using watch::FloatState;
using watch::Point;

// Joins the fields with tabs and adds no newline. The tab depends on r being non-empty, so the
// first field has to have text. A later empty field is kept: "a", "", "b" gives "a\t\tb".
std::string record(const std::vector<std::string>& fields) {
    std::string r;
    for (const std::string& f : fields) r += (r.empty() ? "" : "\t") + f;
    return r;
}

TEST(WatchRecords, WriterKeepsOneRecordOneLineOfFields) {
    watch::record::Writer w("load");
    // 4294967295 is the largest value a 32-bit unsigned long holds, so the literal fits in an i386
    // build too. 0x007F checks that hex4 pads to four digits. A tab or newline inside text would
    // split the record, so both come out as spaces, and a null text still takes up its field,
    // which leaves the trailing tab.
    w.number(0).number(4294967295UL).hex4(0x9FC0).hex4(0x007F).text("a\tb\nc").text(nullptr);
    EXPECT_EQ(std::string(w.data(), w.size()), "load\t0\t4294967295\t9FC0\t007F\ta b c\t");
    watch::record::Writer full("x");
    // Twice the limit, so the text can't fit whatever the tag and separator take. The record is
    // cut to end exactly at kMaxSize.
    const std::string long_text(watch::record::kMaxSize * 2, 'p');
    full.text(long_text.c_str());
    EXPECT_EQ(full.size(), watch::record::kMaxSize);
}

// The records go through one collector in this order, and the order matters: the "loaded" and
// "added" lines come before the "start" or "load" record that collects them, and a process's start
// comes before the records that rely on its command.
TEST(WatchRecords, GathersChangesByProcessAndCall) {
    watch::Collector c;
    for (const std::string& r : {
             record({"start", "10", "10", "x86_64", "037F", "1F80", "0", "sh -c x"}),
             record({"loaded", "11", "/lib/a.so"}),
             record({"loaded", "11", "/lib/b.so"}),
             record({"start", "11", "11", "i386", "037F", "9FC0", "1", "prog"}),
             // an exec in the same process: what the first image listed is gone
             record({"loaded", "12", "/lib/gone.so"}),
             record({"start", "12", "12", "x86_64", "037F", "1F80", "0", "first"}),
             record({"start", "12", "12", "x86_64", "027F", "1F80", "0", "second"}),
             record({"added", "10", "1", "/lib/w.so"}),
             record({"added", "10", "2", "/lib/other.so"}),
             record({"added", "10", "1", "/lib/f.so"}),
             record({"load", "10", "13", "1", "dlopen", "037F", "1F80", "037F", "9FC0", "0", "/bin/sh", "w.so"}),
             record({"thread", "10", "14", "10", "037F", "1F80", "037F", "9FC0", "1"}),
             record({"running", "10", "10", "037F", "1F80", "0C7F", "1F80", "dlopen(\"x\")"}),
             record({"forked", "15", "10"}),
             record({"load", "15", "15", "1", "dlopen", "037F", "1F80", "027F", "1F80", "0", "/bin/sh", "p.so"}),
         })
        c.take(r);
    const watch::Watched& w = c.watched();
    EXPECT_EQ(w.unreadable_records, 0);
    // Four start records and one fork. Pid 12 counts twice, since a second start under the same
    // pid is a new program image.
    ASSERT_EQ(w.processes.size(), 5U);
    EXPECT_EQ(w.processes[1].elf_class, "i386");
    // Process 10 and the first image of 12 start at 037F/1F80, the state exec gives, so they add
    // no change. That leaves two starts, two loads, one thread and one running record.
    ASSERT_EQ(w.changes.size(), 6U);
    const Change& start = w.changes[0];
    EXPECT_EQ(start.point, Point::Start);
    EXPECT_EQ(start.pid, 11);
    EXPECT_EQ(start.command, "prog");
    // A start record carries one state, the one found; the state before is filled in with
    // kExecState. The "1" after the two states is the restored flag.
    EXPECT_TRUE(start.before == watch::kExecState && start.after == (FloatState{0x037F, 0x9FC0}) && start.restored);
    // These two records arrived before process 11 had a start record, so they are held by pid
    // until it comes.
    EXPECT_EQ(start.objects, (std::vector<std::string>{"/lib/a.so", "/lib/b.so"}));
    EXPECT_EQ(w.changes[1].command, "second");
    // /lib/gone.so went with the first image's start, even though that start reported no change,
    // so the second image doesn't inherit it.
    EXPECT_TRUE(w.changes[1].objects.empty());
    const Change& load = w.changes[2];
    EXPECT_EQ(load.point, Point::Dlopen);
    EXPECT_EQ(load.thread, 13);
    // Matched by pid and call number, in order of arrival. /lib/other.so was added by call 2 and
    // stays out of call 1.
    EXPECT_EQ(load.objects, (std::vector<std::string>{"/lib/w.so", "/lib/f.so"}));
    EXPECT_EQ(load.caller, "/bin/sh");
    EXPECT_EQ(load.file, "w.so");
    // The load record has no command field; this comes from the start record of pid 10.
    EXPECT_EQ(load.command, "sh -c x");
    EXPECT_EQ(w.changes[3].point, Point::ThreadStart);
    EXPECT_EQ(w.changes[3].creator, 10);
    EXPECT_EQ(w.changes[4].point, Point::WhileRunning);
    EXPECT_EQ(w.changes[4].after.x87_control, 0x0C7F);
    EXPECT_EQ(w.changes[4].last_unchanged, "dlopen(\"x\")");
    // A forked child carries its parent's command.
    EXPECT_EQ(w.changes[5].pid, 15);
    // Process 15 never sends a start record. Its command and class come from process 10, which its
    // "forked" record names as parent.
    EXPECT_EQ(w.changes[5].command, "sh -c x");
    EXPECT_EQ(w.changes[5].elf_class, "x86_64");
}

TEST(WatchRecords, CountsWhatDoesNotParse) {
    // Near misses of valid records: a field missing, three hex digits instead of four, a digit
    // that isn't hex, a flag other than 0 or 1, a pid or call number that isn't a number, and an
    // unknown call or record kind.
    const std::string unreadable[] = {
        "",
        "start",
        record({"start", "10", "10", "x86_64", "037F", "1F80", "0"}),  // a field short
        record({"start", "10", "10", "x86_64", "037F", "1F8", "0", "c"}),
        record({"start", "10", "10", "x86_64", "037F", "1G80", "0", "c"}),
        record({"start", "10", "10", "x86_64", "037F", "1F80", "2", "c"}),
        record({"start", "-", "10", "x86_64", "037F", "1F80", "0", "c"}),
        record({"load", "10", "13", "1", "dlclose", "037F", "1F80", "037F", "9FC0", "0", "/bin/sh", "w.so"}),
        record({"added", "10", "x", "/lib/w.so"}),
        record({"running", "10", "10", "037F", "1F80", "0C7F", "1F80"}),
        record({"finish", "10", "10"}),
        record({"forked", "10"}),
    };
    for (const std::string& r : unreadable) {
        // A new collector per record, so the count of 1 belongs to this record alone and nothing
        // is carried over from the one before.
        watch::Collector c;
        c.take(r);
        EXPECT_EQ(c.watched().unreadable_records, 1) << r;
        // A record that fails partway must leave nothing half-entered.
        EXPECT_TRUE(c.watched().processes.empty() && c.watched().changes.empty()) << r;
    }
}

// With loads false the after state still follows changes, so a case can show a changed state being
// ignored because the load failed.
watch::ProbeResult probe_of(bool changes, std::vector<std::string> added, bool loads = true) {
    watch::ProbeResult p;
    p.loaded = loads;
    p.before = watch::kExecState;
    p.after = changes ? FloatState{0x037F, 0x9FC0} : watch::kExecState;
    p.added = std::move(added);
    return p;
}

TEST(WatchAttribution, NamesTheFirstChangerNoOtherChangerBringsIn) {
    using watch::FoundBy;
    struct Case {
        const char* what;
        // A dependent stands before what it depends on, while initialisation runs the other way.
        // With /a.so and /b.so both changing alone, /b.so is therefore the one named.
        std::vector<std::string> objects;  // link-map order
        bool by_call;
        std::map<std::string, watch::ProbeResult> probes;
        FoundBy found_by;
        std::string object;
        // How many objects are loaded alone to reach the answer; 0 where the list has one object
        // or none, as there is nothing to tell apart.
        int probed;
    };
    // In the dependency case /w.so changes the state, but its added list holds /f.so, which also
    // changes it alone. /w.so is ruled out and /f.so named.
    const Case cases[] = {
        {"one object added", {"/f.so"}, true, {}, FoundBy::OnlyObjectAdded, "/f.so", 0},
        {"none added", {}, true, {}, FoundBy::NoObjectAdded, "", 0},
        {"a dependency changes, its dependent only brings it in",
         {"/w.so", "/c.so", "/f.so"},
         false,
         {{"/w.so", probe_of(true, {"/w.so", "/f.so"})},
          {"/c.so", probe_of(false, {"/c.so"})},
          {"/f.so", probe_of(true, {"/f.so"})}},
         FoundBy::Probe,
         "/f.so",
         3},
        {"two that change alone: the one initialised first",
         {"/a.so", "/b.so"},
         true,
         {{"/a.so", probe_of(true, {"/a.so"})}, {"/b.so", probe_of(true, {"/b.so"})}},
         FoundBy::Probe,
         "/b.so",
         2},
        {"none changes alone",
         {"/a.so", "/b.so"},
         false,
         {{"/a.so", probe_of(false, {"/a.so"})}, {"/b.so", probe_of(false, {})}},
         FoundBy::NotFound,
         "",
         2},
        {"one that cannot load alone is passed over",
         {"/a.so", "/b.so"},
         false,
         {{"/a.so", probe_of(true, {"/a.so"})}, {"/b.so", probe_of(true, {"/b.so"}, false)}},
         FoundBy::Probe,
         "/a.so",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> asked;
        const watch::Culprit found = watch::find_culprit(c.objects, c.by_call, [&](const std::string& object) {
            asked.push_back(object);
            // at() throws for an object the table doesn't list, so a probe in the first two cases,
            // whose tables are empty, fails the test.
            return c.probes.at(object);
        });
        EXPECT_EQ(found.found_by, c.found_by);
        EXPECT_EQ(found.object, c.object);
        EXPECT_EQ(found.probed, c.probed);
        // The reported count has to equal the calls really made, since the report prints it.
        EXPECT_EQ(asked.size(), static_cast<std::size_t>(c.probed));
    }
}

TEST(WatchProbe, ReadsTheProbesLines) {
    // No line says that the load succeeded; it follows from having both a readable "before" and a
    // readable "after".
    const watch::ProbeResult loaded =
        watch::parse_probe_output("before\t037F\t1F80\nafter\t037F\t9FC0\nadded\t/a.so\nadded\t/b.so\n");
    EXPECT_TRUE(loaded.loaded);
    EXPECT_TRUE(loaded.before == watch::kExecState && loaded.after == (FloatState{0x037F, 0x9FC0}));
    EXPECT_EQ(loaded.added, (std::vector<std::string>{"/a.so", "/b.so"}));
    // An error line, a missing "after", a state of three digits and no output at all. Even the
    // last must give an error text, so that a failure can be explained.
    for (const std::string bad : {"error\t/x.so: cannot open shared object file\n", "before\t037F\t1F80\n",
                                  "before\t037F\t1F80\nafter\t037F\t9FC\n", ""}) {
        const watch::ProbeResult r = watch::parse_probe_output(bad);
        EXPECT_FALSE(r.loaded) << bad;
        EXPECT_FALSE(r.error.empty()) << bad;
    }
}

TEST(WatchReport, WritesEachKindOfChangeAndWhatWasNotWatched) {
    watch::Report r;
    r.command = {"make", "check"};
    Change thread;
    thread.point = Point::ThreadStart;
    thread.pid = 20;
    thread.thread = 21;
    thread.command = "prog";
    thread.creator = 20;
    thread.before = watch::kExecState;
    thread.after = {0x037F, 0x9FC0};
    thread.restored = true;
    // Copied before the edits below, so pid, command, creator and the state before are shared with
    // the thread's change.
    Change start = thread;
    start.point = Point::Start;
    start.thread = 20;
    start.after = {0x027F, 0x1F80};
    start.restored = false;
    // Derives the field changes from the two states, so the expected text also checks the
    // decoding: 0x1F80 to 0x9FC0 sets bits 15 and 6, flush_to_zero and denormals_are_zero.
    const auto fields = [](const Change& c) {
        return measure::field_changes(watch::setting_of(c.before), watch::setting_of(c.after));
    };
    // With subnormals flushed, the smallest double still usable rises from 2^-1074 to 2^-1022, the
    // smallest normal one.
    const measure::Limit before{measure::LimitEnd::Value, core::power_of_two<double>(-1074), 1075, 0};
    const measure::Limit after{measure::LimitEnd::Value, core::power_of_two<double>(-1022), 1023, 0};
    // The attribution is left empty, and the expected text has no "object:" line for this change.
    watch::ReportedChange t{
        thread,
        {},
        fields(thread),
        {{measure::Unit::Sse, core::FloatKind::Double, measure::LimitId::SmallestSubnormal, before, after}}};
    // NotFound with 4 probed gives the "none of the 4 objects" line. The empty limit list leaves
    // out a limit line, and restored being false leaves out the "restored" line.
    watch::ReportedChange s{start, {watch::FoundBy::NotFound, "", 4}, fields(start), {}};
    r.changes = {t, s};
    r.not_watched = {{22, "static-prog", "a static executable"}};
    r.unreadable_records = 2;
    // Compared whole, which also fixes the order: changes as listed, then what was not watched,
    // then the count of unreadable reports.
    EXPECT_EQ(watch::text_report(r),
              "limwatch: process 20 (prog), thread 21: the thread started in a state other than that of its creator, "
              "thread 20\n"
              "  MXCSR 0x1F80 -> 0x9FC0: flush_to_zero off -> on, denormals_are_zero off -> on\n"
              "  sse double min subnormal: 2^-1074 -> 2^-1022\n"
              "  restored: the state from before was put back, and the program went on\n"
              "limwatch: process 20 (prog), thread 20: the state at start differs from the one exec gives\n"
              "  object: not found (none of the 4 objects loaded at start changes the state when loaded alone in a "
              "fresh process)\n"
              "  x87 control word 0x037F -> 0x027F: precision_control 64 bits -> 53 bits\n"
              "limwatch: process 22 (static-prog): not watched: a static executable\n"
              "limwatch: 2 reports from the watched processes could not be read\n");
    // With these three emptied the report falls back to a single line, whose count comes from
    // processes.
    r.changes.clear();
    r.not_watched.clear();
    r.unreadable_records = 0;
    r.processes = {{1, "a", "x86_64"}, {2, "b", "i386"}};
    EXPECT_EQ(watch::text_report(r), "limwatch: no change of the float state in 2 processes watched\n");
}

}  // namespace
