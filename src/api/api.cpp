// The library interface of include/kelb/kelb.h. The file jobs run on the
// commands' non-printing cores; the buffer jobs run the coding core on
// anonymous in-memory files, so that the core and its engines see ordinary
// streams with descriptors, exactly as they do for files on disk.
#include "kelb/kelb.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "bufferio.h"
#include "decode.h"
#include "encode.h"
#include "header.h"
#include "result.h"
#include "tree_io.h"
#include "api/names.h"
#include "api/compress_job.h"
#include "api/expand_job.h"
#include "platform/files.h"
#include "platform/host_io.h"

namespace kelb {

static_assert(rc::OK == RC_OK && rc::BAD_ARGS == RC_BAD_ARGS && rc::BAD_FORMAT == RC_BAD_FORMAT &&
              rc::NO_MEMORY == RC_NO_MEMORY && rc::IO_ERROR == RC_IO_ERROR &&
              rc::FAILED == RC_FAILED);
static_assert(tree_style::MAX_SIZE == MAX_SIZE && tree_style::SAVED_SIZE == SAVED_SIZE &&
              tree_style::AUTO_SIZE == AUTO_SIZE);
static_assert(MAX_NAME_LEN == MAX_FNAME_LEN);

namespace {


struct file_closer {
    void operator()(FILE* stream) const { std::fclose(stream); }
};
using unique_file = std::unique_ptr<FILE, file_closer>;

// An anonymous read-write file in memory, or a temporary file where the
// host has no memory files.
unique_file open_scratch()
{
    return unique_file(anonymous_memory_file());
}

// A scratch file holding the len bytes at data, positioned at its start.
unique_file scratch_with(const void* data, size_t len)
{
    unique_file stream = open_scratch();
    if (!stream)
        return nullptr;
    if (len != 0 && std::fwrite(data, 1, len, stream.get()) != len)
        return nullptr;
    if (std::fflush(stream.get()) != 0)
        return nullptr;
    std::rewind(stream.get());
    return stream;
}

// The whole content of stream.
int read_whole(FILE* stream, std::vector<unsigned char>& out)
{
    int64_t len = file_size(stream);
    if (len < 0)
        return RC_IO_ERROR;
    out.resize(static_cast<size_t>(len));
    std::rewind(stream);
    if (len != 0 && std::fread(out.data(), 1, out.size(), stream) != out.size())
        return RC_IO_ERROR;
    return RC_OK;
}

// A failed tree or data transfer leaves its bit-stream pass open, and an open
// pass refuses every later one. The command line ends right after a failure;
// a library caller goes on, so the pass is ended here while its stream still
// exists. Ending a pass that is not open changes nothing.
void end_open_pass(FILE* stream, int end_mode)
{
    bio_set_mode(stream, end_mode);
}

bool valid_stored_name(const std::string& name)
{
    return !name.empty() && name.size() <= MAX_NAME_LEN && name.find('\0') == std::string::npos;
}

bool valid_path(const std::string& name)
{
    return !name.empty() && name.find('\0') == std::string::npos;
}

bool valid_style(int style)
{
    return style >= 0 && style <= AUTO_SIZE;
}

int compress_staged(const void* data, size_t len, const std::string& stored_name,
                    std::vector<unsigned char>& out, int style)
{
    unique_file in = scratch_with(data, len);
    if (!in)
        return RC_IO_ERROR;
    unique_file packed = open_scratch();
    if (!packed)
        return RC_IO_ERROR;

    file_header header{};
    header.style = static_cast<int8_t>(style == 0 ? SAVED_SIZE : style);
    header.n = static_cast<uint8_t>(stored_name.size());
    std::memcpy(header.name, stored_name.data(), stored_name.size());
    header.size = static_cast<uint32_t>(len);
    header.tree = nullptr;

    int code = analyse_and_write_header(in.get(), packed.get(), header);
    tree_ptr tree(header.tree);
    if (code == RC_OK) {
        std::rewind(in.get());
        code = encode_data(in.get(), packed.get(), tree.get(), header.size);
    }
    if (code != RC_OK) {
        end_open_pass(packed.get(), BIO_WRITE_END);
        return code;
    }
    return read_whole(packed.get(), out);
}

int expand_staged(const void* data, size_t len, std::vector<unsigned char>& out,
                  std::string* stored_name, uint64_t max_len)
{
    unique_file in = scratch_with(data, len);
    if (!in)
        return RC_IO_ERROR;

    file_header header{};
    header.tree = nullptr;
    int code = read_header_and_tree(in.get(), header);
    tree_ptr tree(header.tree);
    if (code != RC_OK) {
        end_open_pass(in.get(), BIO_READ_END);
        return code;
    }
    if (header.size > max_len)
        return RC_NO_MEMORY;
    unique_file plain = open_scratch();
    if (!plain)
        return RC_IO_ERROR;
    code = decode_data(in.get(), plain.get(), tree.get(), header.size);
    if (code != RC_OK) {
        end_open_pass(in.get(), BIO_READ_END);
        return code;
    }
    code = read_whole(plain.get(), out);
    if (code == RC_OK && stored_name != nullptr)
        stored_name->assign(header.name, header.n);
    return code;
}

job_result failure(int code)
{
    job_result result;
    result.code = code;
    return result;
}

} // namespace

const char* result_message(int code) noexcept
{
    return result_text(code);
}

job_result compress_to_file(const std::string& file_name, const std::string& out_name,
                            int style) noexcept
{
    if (file_name.find('\0') != std::string::npos || out_name.find('\0') != std::string::npos ||
        !valid_style(style))
        return failure(RC_BAD_ARGS);
    try {
        compress_info info;
        job_result result;
        result.code = compress_quiet(file_name.c_str(), out_name.c_str(), style, info);
        if (result.code != RC_OK)
            return result;
        result.stored_name = file_name;
        result.original_size = info.original_len;
        result.compressed_size = info.compressed_len;
        result.ratio = info.ratio;
        result.output_name = std::move(info.output_name);
        return result;
    } catch (const std::bad_alloc&) {
        return failure(RC_NO_MEMORY);
    }
}

job_result expand_to_file(const std::string& file_name) noexcept
{
    if (!valid_path(file_name))
        return failure(RC_BAD_ARGS);
    try {
        expand_info info;
        job_result result;
        result.code = expand_quiet(file_name.c_str(), info);
        // A backup made before a later failure is still reported.
        result.backup_name = std::move(info.backup_name);
        if (result.code == RC_OK)
            result.output_name = std::move(info.output_name);
        return result;
    } catch (const std::bad_alloc&) {
        return failure(RC_NO_MEMORY);
    }
}

job_result read_info(const std::string& file_name) noexcept
{
    if (!valid_path(file_name))
        return failure(RC_BAD_ARGS);
    try {
        unique_file in(std::fopen(file_name.c_str(), "rb"));
        if (!in)
            return failure(RC_IO_ERROR);
        file_header header{};
        int code = read_header(in.get(), header);
        if (code != RC_OK)
            return failure(code);
        int64_t len = file_size(in.get());
        if (len < 0)
            return failure(RC_IO_ERROR);
        if (std::fclose(in.release()) != 0)
            return failure(RC_IO_ERROR);

        job_result result;
        result.stored_name.assign(header.name, header.n);
        result.original_size = header.size;
        result.compressed_size = len;
        result.ratio = compression_ratio(len, header.size);
        return result;
    } catch (const std::bad_alloc&) {
        return failure(RC_NO_MEMORY);
    }
}

int compress_buffer(const void* data, size_t len, const std::string& stored_name,
                    std::vector<unsigned char>& out, int style) noexcept
{
    out.clear();
    if ((data == nullptr && len != 0) || !valid_stored_name(stored_name) || !valid_style(style))
        return RC_BAD_ARGS;
    if (len > MAX_INPUT_LEN)
        return RC_IO_ERROR;
    int code;
    try {
        code = compress_staged(data, len, stored_name, out, style);
    } catch (const std::bad_alloc&) {
        code = RC_NO_MEMORY;
    }
    if (code != RC_OK)
        out.clear();
    return code;
}

int expand_buffer(const void* data, size_t len, std::vector<unsigned char>& out,
                  std::string* stored_name, uint64_t max_len) noexcept
{
    out.clear();
    if (data == nullptr && len != 0)
        return RC_BAD_ARGS;
    int code;
    try {
        code = expand_staged(data, len, out, stored_name, max_len);
    } catch (const std::bad_alloc&) {
        code = RC_NO_MEMORY;
    }
    if (code != RC_OK)
        out.clear();
    return code;
}

} // namespace kelb
