// Independent contexts at the same time: sixteen threads, each with its own
// compressor, expander and streaming expander, compress and expand
// different inputs at once, as buffers, as files, into folders of their own,
// through descriptors and callbacks and in pieces, and every byte and result
// is what one thread alone made.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "kelb/kelb.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using kelb::test::read_file;
using kelb::test::temp_cwd;
using kelb::test::temp_dir;
using kelb::test::write_file;

constexpr int THREADS = 16;

// Inputs of different sizes and alphabets; a few pass the size from which
// the engines split a job over the context's threads.
std::string input_for(int i)
{
    static const size_t sizes[] = {0, 1, 1000, 70000, 300000, 5u << 20};
    size_t len = sizes[i % 6] + static_cast<size_t>(i) * 37;
    std::mt19937 gen(static_cast<unsigned>(i) + 1);
    std::uniform_int_distribution<int> pick(0, 2 + (i * 31) % 254);
    std::string s(len, '\0');
    for (auto& c : s)
        c = static_cast<char>(pick(gen) * pick(gen) / (2 + i % 5));
    return s;
}

std::string name_for(int i, const char* ext)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "in%02d%s", i, ext);
    return buf;
}

std::string packed(kelb_compressor* c, const std::string& text, const std::string& name, int style,
                   int& code)
{
    void* out = nullptr;
    size_t len = 0;
    code = kelb_compress_alloc(c, text.data(), text.size(), name.c_str(), style, &out, &len);
    std::string s(static_cast<const char*>(out), len);
    kelb_free(out);
    return s;
}

std::string unpacked(kelb_expander* e, const std::string& kel, int& code)
{
    void* out = nullptr;
    size_t len = 0;
    code = kelb_expand_alloc(e, kel.data(), kel.size(), &out, &len);
    std::string s(static_cast<const char*>(out), len);
    kelb_free(out);
    return s;
}

// The file in kel restored through a streaming expander, fed piece bytes at
// a time into an output buffer of room bytes; code receives the result.
std::string streamed(kelb_dstream* s, const std::string& kel, size_t piece, size_t room, int& code)
{
    std::string restored;
    std::vector<char> out(room);
    size_t off = 0;
    code = KELB_MORE;
    while (code == KELB_MORE && off < kel.size()) {
        size_t used = 0, made = 0;
        code = kelb_dstream_feed(s, kel.data() + off, std::min(piece, kel.size() - off), &used,
                                 out.data(), out.size(), &made);
        off += used;
        restored.append(out.data(), made);
    }
    while (code == KELB_MORE) {
        size_t made = 0;
        code = kelb_dstream_finish(s, out.data(), out.size(), &made);
        restored.append(out.data(), made);
    }
    return restored;
}

// The caller's input and output for the callback jobs: a string given in
// pieces of a thread's own size, and one that takes what is written.
struct string_input {
    const std::string* data;
    size_t piece;
    size_t at = 0;
    static long long read(void* self, void* buf, size_t cap)
    {
        auto* in = static_cast<string_input*>(self);
        const size_t n = std::min({cap, in->piece, in->data->size() - in->at});
        std::memcpy(buf, in->data->data() + in->at, n);
        in->at += n;
        return static_cast<long long>(n);
    }
    static int rewind(void* self)
    {
        static_cast<string_input*>(self)->at = 0;
        return 0;
    }
};

int append(void* out, const void* buf, size_t len)
{
    static_cast<std::string*>(out)->append(static_cast<const char*>(buf), len);
    return 0;
}

// Counts the progress calls; stops the job at the second when asked.
struct progress_count {
    int calls = 0;
    bool stop = false;
    static int call(void* self, unsigned long long, unsigned long long)
    {
        auto* p = static_cast<progress_count*>(self);
        return ++p->calls >= 2 && p->stop ? 1 : 0;
    }
};

// What one thread saw; checked on the main thread after all joined.
struct outcome {
    int header_code = -1;
    unsigned long long header_size = 0;
    int callback_code = -1;
    int callback_expand_code = -1;
    int cancel_code = -1;
    std::string callback_packed;
    std::string callback_restored;
    int buffer_code = -1;
    int expand_code = -1;
    int file_code = -1;
    int expand_file_code = -1;
    int stream_code = -1;
    int cut_stream_code = -1;
    std::string packed;
    std::string restored;
    std::string kel_file;
    std::string restored_file;
    std::string restored_stream;
    std::string stored_name;
    // The file jobs with options, into the thread's own folder.
    int folder_code = -1;
    int no_overwrite_code = -1;
    int no_backup_code = -1;
    std::string folder_restored;
    bool folder_backup = true;
    // The descriptor jobs (POSIX), file to file.
    int fd_code = -1;
    int fd_expand_code = -1;
    std::string fd_packed;
    std::string fd_restored;
};

// The working directory is shared by all threads: each thread has names of
// its own in it.
class ThreadsApi : public ::testing::Test {
protected:
    temp_cwd cwd_;
    const temp_dir& dir_ = cwd_.dir;
};

TEST_F(ThreadsApi, IndependentContextsGiveTheBytesOfOneThread)
{
    std::vector<std::string> inputs;
    std::vector<std::string> ref_packed;
    std::vector<std::string> ref_file;
    // A file cut in the middle, and what the whole-buffer expander says of it.
    std::vector<int> ref_cut_code;
    {
        kelb_compressor* c = kelb_compressor_create(1);
        kelb_expander* e = kelb_expander_create(1);
        ASSERT_NE(c, nullptr);
        ASSERT_NE(e, nullptr);
        for (int i = 0; i < THREADS; ++i) {
            inputs.push_back(input_for(i));
            int code = 0;
            ref_packed.push_back(packed(c, inputs[i], name_for(i, ".txt"), 1 + i % 3, code));
            ASSERT_EQ(code, KELB_OK) << i;
            write_file(name_for(i, ".txt"), inputs[i]);
            ASSERT_EQ(kelb_compress_file(c, name_for(i, ".txt").c_str(), nullptr, 1 + i % 3, nullptr),
                      KELB_OK);
            ref_file.push_back(read_file(name_for(i, ".kel")));
            fs::remove(name_for(i, ".kel"));
            const std::string cut = ref_packed[i].substr(0, ref_packed[i].size() / 2);
            (void)unpacked(e, cut, code);
            ref_cut_code.push_back(code);
        }
        kelb_compressor_free(c);
        kelb_expander_free(e);
    }

    std::vector<outcome> seen(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            outcome& o = seen[i];
            // Half of the contexts take the default thread count, half a
            // small fixed one.
            int workers = i % 2 == 0 ? 0 : 1 + i % 4;
            kelb_compressor* c = kelb_compressor_create(workers);
            kelb_expander* e = kelb_expander_create(workers);
            kelb_dstream* s = kelb_dstream_create();
            if (c == nullptr || e == nullptr || s == nullptr) {
                kelb_compressor_free(c);
                kelb_expander_free(e);
                kelb_dstream_free(s);
                return;
            }
            std::string txt = name_for(i, ".txt");
            std::string kel = name_for(i, ".kel");
            o.packed = packed(c, inputs[i], txt, 1 + i % 3, o.buffer_code);
            o.restored = unpacked(e, ref_packed[i], o.expand_code);
            o.file_code = kelb_compress_file(c, txt.c_str(), nullptr, 1 + i % 3, nullptr);
            o.kel_file = read_file(kel);
            // The original is still there: it becomes the backup.
            o.expand_file_code = kelb_expand_file(e, kel.c_str(), nullptr);
            o.restored_file = read_file(txt);
            // Pieces and buffers of sizes of the thread's own, from a byte up.
            o.restored_stream = streamed(s, ref_packed[i], 1 + static_cast<size_t>(i) * 997,
                                         1 + static_cast<size_t>(i * i) * 311, o.stream_code);
            o.stored_name = kelb_dstream_stored_name(s);
            kelb_dstream_reset(s);
            const std::string cut = ref_packed[i].substr(0, ref_packed[i].size() / 2);
            streamed(s, cut, 4096, 4096, o.cut_stream_code);

            kelb_header h;
            h.size = sizeof h;
            o.header_code = kelb_read_header(e, ref_packed[i].data(), ref_packed[i].size(), &h);
            o.header_size = h.original_size;
            // The caller's functions, with a progress callback that lets
            // the job go on, and then one that stops it.
            progress_count going;
            kelb_compressor_set_progress_cancel(c, progress_count::call, &going);
            string_input in{&inputs[i], 1 + static_cast<size_t>(i) * 7919};
            o.callback_code = kelb_compress_cb(c, string_input::read, string_input::rewind, &in, txt.c_str(),
                                               1 + i % 3, append, &o.callback_packed, nullptr);
            string_input back{&ref_packed[i], 1 + static_cast<size_t>(i) * 4099};
            o.callback_expand_code =
                kelb_expand_cb(e, string_input::read, &back, append, &o.callback_restored, nullptr);

            // A folder of the thread's own, by name on half of the threads
            // and by descriptor on the other half where the host has them.
            const std::string folder = name_for(i, ".dir");
            fs::create_directory(folder);
            kelb_file_options opt;
            kelb_file_options_init(&opt);
            opt.folder = folder.c_str();
#ifndef _WIN32
            int dir_fd = -1;
            if (i % 2 == 1) {
                dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
                opt.folder = nullptr;
                opt.folder_fd = dir_fd;
            }
#endif
            opt.flags = KELB_NO_OVERWRITE;
            o.folder_code = kelb_expand_file_ex(e, kel.c_str(), &opt, nullptr);
            o.folder_restored = read_file(folder + "/" + txt);
            o.no_overwrite_code = kelb_expand_file_ex(e, kel.c_str(), &opt, nullptr);
            opt.flags = KELB_NO_BACKUP;
            o.no_backup_code = kelb_expand_file_ex(e, kel.c_str(), &opt, nullptr);
            o.folder_backup = fs::exists(folder + "/" + name_for(i, ".bak"));
#ifndef _WIN32
            if (dir_fd >= 0)
                ::close(dir_fd);
            const std::string fd_kel = name_for(i, ".fd.kel");
            const std::string fd_txt = name_for(i, ".fd.txt");
            int in_fd = ::open(txt.c_str(), O_RDONLY);
            int out_fd = ::open(fd_kel.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            o.fd_code = kelb_compress_fd(c, in_fd, txt.c_str(), 1 + i % 3, out_fd, nullptr);
            ::close(in_fd);
            ::close(out_fd);
            o.fd_packed = read_file(fd_kel);
            in_fd = ::open(fd_kel.c_str(), O_RDONLY);
            out_fd = ::open(fd_txt.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            o.fd_expand_code = kelb_expand_fd(e, in_fd, out_fd, nullptr);
            ::close(in_fd);
            ::close(out_fd);
            o.fd_restored = read_file(fd_txt);
#endif

            progress_count stopping;
            stopping.stop = true;
            kelb_expander_set_progress_cancel(e, progress_count::call, &stopping);
            o.cancel_code = kelb_expand_file(e, kel.c_str(), nullptr);
            kelb_compressor_free(c);
            kelb_expander_free(e);
            kelb_dstream_free(s);
        });
    }
    for (auto& t : threads)
        t.join();

    for (int i = 0; i < THREADS; ++i) {
        SCOPED_TRACE("thread " + std::to_string(i) + ", " + std::to_string(inputs[i].size()) + " bytes");
        const outcome& o = seen[i];
        EXPECT_EQ(o.buffer_code, KELB_OK);
        EXPECT_TRUE(o.packed == ref_packed[i]);
        EXPECT_EQ(o.expand_code, KELB_OK);
        EXPECT_TRUE(o.restored == inputs[i]);
        EXPECT_EQ(o.file_code, KELB_OK);
        EXPECT_TRUE(o.kel_file == ref_file[i]);
        EXPECT_EQ(o.expand_file_code, KELB_OK);
        EXPECT_TRUE(o.restored_file == inputs[i]);
        EXPECT_TRUE(read_file(name_for(i, ".bak")) == inputs[i]);
        EXPECT_EQ(o.stream_code, KELB_OK);
        EXPECT_TRUE(o.restored_stream == inputs[i]);
        EXPECT_EQ(o.stored_name, name_for(i, ".txt"));
        EXPECT_EQ(o.cut_stream_code, ref_cut_code[i]);
        EXPECT_EQ(o.header_code, KELB_OK);
        EXPECT_EQ(o.header_size, inputs[i].size());
        EXPECT_EQ(o.callback_code, KELB_OK);
        EXPECT_TRUE(o.callback_packed == ref_packed[i]);
        EXPECT_EQ(o.callback_expand_code, KELB_OK);
        EXPECT_TRUE(o.callback_restored == inputs[i]);
        EXPECT_EQ(o.folder_code, KELB_OK);
        EXPECT_TRUE(o.folder_restored == inputs[i]);
        EXPECT_EQ(o.no_overwrite_code, KELB_EXISTS);
        EXPECT_EQ(o.no_backup_code, KELB_OK);
        EXPECT_FALSE(o.folder_backup);
#ifndef _WIN32
        EXPECT_EQ(o.fd_code, KELB_OK);
        EXPECT_TRUE(o.fd_packed == ref_packed[i]);
        EXPECT_EQ(o.fd_expand_code, KELB_OK);
        EXPECT_TRUE(o.fd_restored == inputs[i]);
#endif
        // Only the inputs of more than a MiB get a second progress call.
        EXPECT_EQ(o.cancel_code, ref_packed[i].size() > (2u << 20) ? KELB_CANCELLED : KELB_OK);
    }
}

// One context used by two threads at once (which the interface does not
// allow): the second call is refused at once with KELB_BAD_ARGS and
// touches nothing of the context, so the first runs to its right end with
// its own record; a progress callback that calls its own context is
// refused the same way. No race, no wait.
// The caller's functions of a job that would fail at once if it ran.
long long nothing_to_read(void*, void*, size_t)
{
    return -1;
}
int no_rewind(void*)
{
    return 1;
}
int take_nothing(void*, const void*, size_t)
{
    return 1;
}

TEST_F(ThreadsApi, AContextInUseRefusesASecondCallAtOnce)
{
    std::mt19937 rng(12);
    std::string text(6 << 20, '\0');
    for (char& ch : text)
        ch = static_cast<char>('a' + rng() % 7);
    write_file("big.txt", text);

    struct shared {
        kelb_compressor* c;
        kelb_expander* e;
        std::vector<int> codes; // of the calls made while the job ran
    } both{kelb_compressor_create(0), kelb_expander_create(0), {}};
    ASSERT_NE(both.c, nullptr);
    ASSERT_NE(both.e, nullptr);
    // From inside each job: a call of another thread, and one of the
    // callback's own, on the context the job runs on.
    const auto during_compress = [](void* user, unsigned long long, unsigned long long) {
        auto* sh = static_cast<shared*>(user);
        unsigned char out[64];
        size_t len = 0;
        std::thread other([&] { sh->codes.push_back(kelb_compress(sh->c, "aab", 3, "a.txt", 0, out, sizeof out, &len)); });
        other.join();
        sh->codes.push_back(kelb_compress_file(sh->c, "big.txt", "other.kel", 0, nullptr));
        sh->codes.push_back(kelb_compress_file_ex(sh->c, "big.txt", "other.kel", 0, nullptr, nullptr));
        sh->codes.push_back(kelb_compress_cb(sh->c, nothing_to_read, no_rewind, nullptr, "a.txt", 0,
                                             take_nothing, nullptr, nullptr));
        kelb_compressor_set_progress(sh->c, nullptr, nullptr); // refused: the reports go on
        kelb_compressor_set_progress_cancel(sh->c, nullptr, nullptr);
    };
    const auto during_expand = [](void* user, unsigned long long, unsigned long long) {
        auto* sh = static_cast<shared*>(user);
        std::thread other([&] { sh->codes.push_back(kelb_read_info(sh->e, "big.kel", nullptr)); });
        other.join();
        void* out = nullptr;
        size_t len = 0;
        sh->codes.push_back(kelb_expand_alloc(sh->e, "Kel", 3, &out, &len));
        kelb_header h;
        h.size = sizeof h;
        sh->codes.push_back(kelb_read_header(sh->e, "Kel", 3, &h));
        sh->codes.push_back(kelb_expand_file_ex(sh->e, "big.kel", nullptr, nullptr));
        sh->codes.push_back(kelb_expand_cb(sh->e, nothing_to_read, nullptr, take_nothing, nullptr, nullptr));
    };
    kelb_compressor_set_progress(both.c, during_compress, &both);
    kelb_expander_set_progress(both.e, during_expand, &both);

    kelb_file_info info;
    EXPECT_EQ(kelb_compress_file(both.c, "big.txt", nullptr, KELB_STYLE_DEFAULT, &info), KELB_OK);
    EXPECT_EQ(kelb_compressor_last_error(both.c)->code, KELB_OK);
    fs::remove("big.txt");
    EXPECT_EQ(kelb_expand_file(both.e, "big.kel", &info), KELB_OK);
    EXPECT_EQ(kelb_expander_last_error(both.e)->code, KELB_OK);
    EXPECT_TRUE(read_file("big.txt") == text);
    EXPECT_FALSE(fs::exists("other.kel"));
    ASSERT_GE(both.codes.size(), 9u);
    for (int code : both.codes)
        EXPECT_EQ(code, KELB_BAD_ARGS);

    // Once the job is over, the context serves again.
    kelb_compressor_set_progress(both.c, nullptr, nullptr);
    unsigned char out[64];
    size_t len = 0;
    EXPECT_EQ(kelb_compress(both.c, "aab", 3, "a.txt", 0, out, sizeof out, &len), KELB_OK);
    kelb_compressor_free(both.c);
    kelb_expander_free(both.e);

    // Two threads feeding one stream as fast as they can: every call either
    // runs or is refused, and the stream is never torn.
    kelb_dstream* s = kelb_dstream_create();
    ASSERT_NE(s, nullptr);
    std::atomic<int> refused{0};
    const auto hammer = [&] {
        unsigned char piece[256];
        size_t used = 0;
        size_t made = 0;
        for (int i = 0; i < 20000; ++i) {
            const int rc = kelb_dstream_feed(s, nullptr, 0, &used, piece, sizeof piece, &made);
            if (rc == KELB_BAD_ARGS)
                refused.fetch_add(1);
            if (i % 64 == 0 && kelb_dstream_reset(s) == KELB_BAD_ARGS)
                refused.fetch_add(1);
        }
    };
    std::thread first(hammer);
    std::thread second(hammer);
    first.join();
    second.join();
    EXPECT_EQ(kelb_dstream_reset(s), KELB_OK);
    kelb_dstream_free(s);
}

} // namespace
