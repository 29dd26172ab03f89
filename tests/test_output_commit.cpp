// An output's commit, step by step, through the test build's call between
// its steps: an interrupt at every point puts every file back as it was
// (the old file, an older backup, no temporary left), another file that
// takes the output's name at any point is never replaced or moved aside,
// and the cleanup covers any number of jobs unfinished at once. Each way a
// host may go is tried: a temporary file without a name or a named one,
// with and without hard links, with and without trading two names in one
// step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "kelb/kelb.h"
#include "platform/fs.h"
#include "file_snapshot.h"
#include "c_contexts.h"
#include "test_support.h"

namespace kelb::test {
namespace {

namespace fs = std::filesystem;
using files = std::map<std::string, std::string>;

// The ways of a host that a commit can take.
struct host_way {
    const char* what;
    output_test_hooks hooks;
};

const host_way WAYS[] = {
    {"this host's own way", {}},
    {"a named temporary file", {nullptr, true, false, false}},
    {"no hard links", {nullptr, false, true, false}},
    {"no trading of names", {nullptr, false, false, true}},
    {"a named temporary file, no hard links, no trading", {nullptr, true, true, true}},
    // A free name is then taken by a hard link, which fails where the name
    // is taken; a host with neither cannot keep a file that appears at the
    // last instant.
    {"no rename limited to a free name", {nullptr, false, false, false, true}},
    // A file without a name takes a free name by its own link, before any
    // rename: only a named one shows the link that stands in for the rename.
    {"a named temporary file, no rename limited to a free name", {nullptr, true, false, false, true}},
};

// Whether the host can trade two names in one step (Linux); elsewhere a
// commit cannot see a file that takes the name after the old one is held.
#if defined(__linux__)
constexpr bool HOST_TRADES_NAMES = true;
#else
constexpr bool HOST_TRADES_NAMES = false;
#endif

const commit_step STEPS[] = {commit_step::named, commit_step::looked_again, commit_step::held,
                             commit_step::placed, commit_step::finished};

const char* step_name(commit_step s)
{
    switch (s) {
    case commit_step::named: return "named";
    case commit_step::looked_again: return "looked again";
    case commit_step::held: return "held";
    case commit_step::placed: return "placed";
    case commit_step::finished: return "finished";
    }
    return "?";
}

// One job and the folder it works in: what lies there before, and after
// it succeeds.
struct scenario {
    const char* what;
    files before;
    files after;
    bool backs_up;            // -e (an existing file moves aside) or -a
    std::vector<std::string> args;
};

// The file and the reason a job's context recorded.
struct cause_texts {
    std::string file;
    std::string reason;
};

int run_job(const scenario& s, cause_texts* why = nullptr)
{
    int rc = KELB_FAILED;
    const kelb_error* record = nullptr;
    kelb_expander* e = kelb_expander_create(1);
    kelb_compressor* c = kelb_compressor_create(1);
    if (s.backs_up) {
        rc = kelb_expand_file(e, s.args[0].c_str(), nullptr);
        record = kelb_expander_last_error(e);
    } else {
        rc = kelb_compress_file(c, s.args[0].c_str(), s.args[1].c_str(), KELB_STYLE_DEFAULT, nullptr);
        record = kelb_compressor_last_error(c);
    }
    if (why != nullptr)
        *why = cause_texts{record->file, record->reason};
    kelb_expander_free(e);
    kelb_compressor_free(c);
    return rc;
}

void lay_out(const files& f)
{
    for (const auto& [name, bytes] : f)
        write_file(name, bytes);
}

std::vector<scenario> scenarios()
{
    const std::string text = "the text that is restored, the text that is restored";
    const std::string kel = packed(text, "notes.txt");
    const std::string archive = packed(text, "notes.txt");
    return {
        {"-e over a file, an older backup beside it",
         {{"notes.kel", kel}, {"notes.txt", "the file before"}, {"notes.bak", "the older backup"}},
         {{"notes.kel", kel}, {"notes.txt", text}, {"notes.bak", "the file before"}},
         true,
         {"notes.kel"}},
        {"-e where nothing has the name", {{"notes.kel", kel}}, {{"notes.kel", kel}, {"notes.txt", text}}, true,
         {"notes.kel"}},
        {"-a over an older archive", {{"notes.txt", text}, {"out.kel", "an older archive"}},
         {{"notes.txt", text}, {"out.kel", archive}}, false, {"notes.txt", "out.kel"}},
        {"-a to a new name", {{"notes.txt", text}}, {{"notes.txt", text}, {"out.kel", archive}}, false,
         {"notes.txt", "out.kel"}},
    };
}

#ifndef _WIN32

commit_step interrupt_at = commit_step::named;

void interrupt(commit_step s)
{
    if (s == interrupt_at)
        raise(SIGTERM);
}

// Runs the job in a child with the cleanup installed, interrupted at step;
// its exit status.
int interrupted_at(const scenario& s, const host_way& way, commit_step step)
{
    const pid_t pid = fork();
    if (pid == 0) {
        output_hooks = way.hooks;
        output_hooks.step = interrupt;
        interrupt_at = step;
        kelb_install_interrupt_cleanup();
        _exit(run_job(s));
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000 + WTERMSIG(ws);
}

#endif

class OutputCommit : public ::testing::Test {
protected:
    void TearDown() override { output_hooks = output_test_hooks{}; }
    temp_cwd cwd_;
};

// The interrupt puts back everything until the old entry has reached its
// backup name (or is gone): the job is done then and stays done. A new
// name is taken back until the record of the job is let go. Where the old
// entry of -a cannot be held (no hard links), the rename that replaces it
// is the last step.
TEST_F(OutputCommit, AnInterruptAtEveryStepPutsEverythingBack)
{
#if defined(_WIN32)
    GTEST_SKIP() << "a signal raised inside the job is a POSIX facility";
#else
    for (const host_way& way : WAYS) {
        for (const scenario& s : scenarios()) {
            for (commit_step step : STEPS) {
                SCOPED_TRACE(std::string(way.what) + ", " + s.what + ", interrupted after " + step_name(step));
                for (const auto& entry : fs::directory_iterator("."))
                    fs::remove_all(entry.path());
                lay_out(s.before);
                const int status = interrupted_at(s, way, step);
                const bool old_entry = s.before.count(s.backs_up ? "notes.txt" : "out.kel") == 1;
                if (step == commit_step::held && !old_entry) {
                    EXPECT_EQ(status, 0) << "nothing to hold: the step never comes";
                    EXPECT_EQ(snapshot("."), s.after);
                    continue;
                }
                EXPECT_EQ(status, 128 + SIGTERM);
                const bool replaced_unheld = !s.backs_up && way.hooks.no_hard_links && step == commit_step::placed;
                const bool done = old_entry && (step == commit_step::finished || replaced_unheld);
                EXPECT_EQ(snapshot("."), done ? s.after : s.before);
            }
        }
    }
#endif
}

// Another job that gives the output's name a file of its own at any step
// (another restore of the same name finishing first): the commit ends with
// status 4 and a reason, that file keeps the name, the old backup stays,
// and nothing of this job is left.
TEST_F(OutputCommit, AnotherFileTakingTheNameIsNeverReplaced)
{
    static std::function<void(commit_step)> race;
    struct example {
        const char* what;
        files before;
        commit_step when;
        // Where names cannot be traded, a race after the hold is not seen;
        // where the old file cannot be held by a second name, it has moved
        // to the hold and goes to its backup name.
        bool after_hold;
    };
    const std::string kel = packed("restored by this job", "notes.txt");
    const example examples[] = {
        {"a file appears where there was none, before the look", {{"notes.kel", kel}}, commit_step::named, false},
        {"a file appears where there was none, after the look", {{"notes.kel", kel}}, commit_step::looked_again, false},
        {"the file is replaced before the look",
         {{"notes.kel", kel}, {"notes.txt", "the file before"}, {"notes.bak", "the older backup"}},
         commit_step::named, false},
        {"the file is replaced after the look",
         {{"notes.kel", kel}, {"notes.txt", "the file before"}, {"notes.bak", "the older backup"}},
         commit_step::looked_again, false},
        {"the file is replaced after it is held",
         {{"notes.kel", kel}, {"notes.txt", "the file before"}, {"notes.bak", "the older backup"}},
         commit_step::held, true},
    };
    for (const host_way& way : WAYS) {
        for (const example& ex : examples) {
            if (ex.after_hold && (!HOST_TRADES_NAMES || way.hooks.no_exchange || way.hooks.no_hard_links))
                continue;
            SCOPED_TRACE(std::string(way.what) + ": " + ex.what);
            for (const auto& entry : fs::directory_iterator("."))
                fs::remove_all(entry.path());
            lay_out(ex.before);
            const files::value_type theirs{"notes.txt", "another job's restored file"};
            race = [&](commit_step s) {
                if (s != ex.when)
                    return;
                write_file("theirs.tmp", theirs.second);
                fs::rename("theirs.tmp", theirs.first);
            };
            output_hooks = way.hooks;
            output_hooks.step = [](commit_step s) { race(s); };
            cause_texts why;
            const int rc = run_job({"", {}, {}, true, {"notes.kel"}}, &why);
            EXPECT_EQ(rc, KELB_IO_ERROR);
            EXPECT_EQ(why.file, "notes.txt");
            EXPECT_EQ(why.reason, ex.before.count("notes.txt") != 0
                                         ? "was replaced by another file while restoring"
                                         : "another file took this name while restoring");
            files expected = ex.before;
            expected[theirs.first] = theirs.second;
            EXPECT_EQ(snapshot("."), expected);
        }
    }
    race = nullptr;
}

// A job that may not replace an output meets a file that takes the name
// before or after the commit's last look: on every way of a host, that
// file stays, and the job ends with KELB_EXISTS, leaving nothing.
TEST_F(OutputCommit, NoOverwriteKeepsAFileThatAppearsAtTheCommit)
{
    static commit_step when = commit_step::named;
    const std::string kel = packed("restored by this job", "notes.txt");
    for (const host_way& way : WAYS) {
        for (commit_step step : {commit_step::named, commit_step::looked_again}) {
            SCOPED_TRACE(std::string(way.what) + ", the file appears after " + step_name(step));
            for (const auto& entry : fs::directory_iterator("."))
                fs::remove_all(entry.path());
            write_file("notes.kel", kel);
            when = step;
            output_hooks = way.hooks;
            output_hooks.step = [](commit_step s) {
                if (s == when)
                    write_file("notes.txt", "another job's file");
            };
            kelb_expander* e = kelb_expander_create(1);
            kelb_file_options o;
            kelb_file_options_init(&o);
            o.flags = KELB_NO_OVERWRITE;
            EXPECT_EQ(kelb_expand_file_ex(e, "notes.kel", &o, nullptr), KELB_EXISTS);
            EXPECT_STREQ(kelb_expander_last_error(e)->reason,
                         "was made by another while the job ran, and the job may not replace it");
            kelb_expander_free(e);
            EXPECT_EQ(snapshot("."), (files{{"notes.kel", kel}, {"notes.txt", "another job's file"}}));
        }
    }
}

// A compressed file named after its own backup name (x.bak storing x.txt)
// is never moved over by a file that appears under the stored name while
// it is restored.
TEST_F(OutputCommit, AFileThatAppearsNeverMovesOverTheCompressedFile)
{
    const std::string kel = packed("restored", "x.txt");
    write_file("x.bak", kel);
    output_hooks.step = [](commit_step s) {
        if (s == commit_step::named)
            write_file("x.txt", "appeared");
    };
    kelb_expander* e = kelb_expander_create(1);
    EXPECT_EQ(kelb_expand_file(e, "x.bak", nullptr), KELB_IO_ERROR);
    kelb_expander_free(e);
    EXPECT_EQ(snapshot("."), (files{{"x.bak", kel}, {"x.txt", "appeared"}}));
}

// Jobs on threads of one program, each unfinished with its output open
// (named temporary files, which are what a cleanup must remove), when the
// interrupt comes: nothing is left of any of them, however many there are.
TEST_F(OutputCommit, TheCleanupCoversEveryUnfinishedJob)
{
#if defined(_WIN32)
    GTEST_SKIP() << "a signal raised inside the program is a POSIX facility";
#else
    const std::string big(3 << 20, 'x');
    for (int jobs : {1, 9, 16}) {
        SCOPED_TRACE(std::to_string(jobs) + " jobs");
        for (const auto& entry : fs::directory_iterator("."))
            fs::remove_all(entry.path());
        for (int i = 0; i < jobs; ++i)
            write_file("in" + std::to_string(i) + ".txt", big + std::to_string(i));
        const files before = snapshot(".");
        const pid_t pid = fork();
        if (pid == 0) {
            output_hooks.named_temporary = true;
            kelb_install_interrupt_cleanup();
            static std::atomic<int> writing{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < jobs; ++i)
                threads.emplace_back([i] {
                    kelb_compressor* c = kelb_compressor_create(1);
                    // The first report comes while the output is open: the
                    // job waits there for ever.
                    kelb_compressor_set_progress(c, [](void*, unsigned long long, unsigned long long) {
                        writing.fetch_add(1);
                        for (;;)
                            std::this_thread::sleep_for(std::chrono::seconds(1));
                    }, nullptr);
                    const std::string in = "in" + std::to_string(i) + ".txt";
                    (void)kelb_compress_file(c, in.c_str(), nullptr, KELB_STYLE_DEFAULT, nullptr);
                });
            while (writing.load() < jobs)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            raise(SIGTERM);
            _exit(99);
        }
        int ws = 0;
        waitpid(pid, &ws, 0);
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 128 + SIGTERM) << ws;
        EXPECT_EQ(snapshot("."), before);
    }
#endif
}

} // namespace
} // namespace kelb::test
