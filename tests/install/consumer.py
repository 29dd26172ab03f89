#!/usr/bin/env python3
"""Uses an installed shared kelb through ctypes: round-trips a buffer and a
file and exits 0 when both come back unchanged. Run it in an empty directory:
    consumer.py PATH/libkelb.so.0"""
import ctypes
import os
import sys

KELB_OK = 0
KELB_NO_MEMORY = 3


class FileInfo(ctypes.Structure):
    _fields_ = [
        ("output_name", ctypes.c_char_p),
        ("backup_name", ctypes.c_char_p),
        ("stored_name", ctypes.c_char_p),
        ("original_size", ctypes.c_ulonglong),
        ("compressed_size", ctypes.c_ulonglong),
        ("ratio", ctypes.c_float),
        ("node_memory", ctypes.c_int),
    ]


def load(path):
    lib = ctypes.CDLL(path)
    p, size, psize = ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)
    sigs = {
        "kelb_version_string": (ctypes.c_char_p, []),
        "kelb_result_message": (ctypes.c_char_p, [ctypes.c_int]),
        "kelb_compressor_create": (p, [ctypes.c_int]),
        "kelb_compressor_free": (None, [p]),
        "kelb_expander_create": (p, [ctypes.c_int]),
        "kelb_expander_free": (None, [p]),
        "kelb_expander_stored_name": (ctypes.c_char_p, [p]),
        "kelb_free": (None, [p]),
        "kelb_compress_bound": (ctypes.c_ulonglong, [ctypes.c_ulonglong, size]),
        "kelb_compress": (ctypes.c_int, [p, p, size, ctypes.c_char_p, ctypes.c_int, p, size, psize]),
        "kelb_expand": (ctypes.c_int, [p, p, size, p, size, psize]),
        "kelb_compress_file": (ctypes.c_int, [p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int,
                                              ctypes.POINTER(FileInfo)]),
        "kelb_expand_file": (ctypes.c_int, [p, ctypes.c_char_p, ctypes.POINTER(FileInfo)]),
    }
    for name, (res, args) in sigs.items():
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = res, args
    return lib


def check(lib, what, code):
    if code != KELB_OK:
        sys.exit("consumer.py: %s: %s" % (what, lib.kelb_result_message(code).decode()))


def main():
    lib = load(sys.argv[1])
    text = b"".join(b"line %d of a test text for ctypes\n" % (i * i % 101) for i in range(3000))
    c = lib.kelb_compressor_create(0)
    e = lib.kelb_expander_create(0)
    if not c or not e:
        sys.exit("consumer.py: no contexts")

    # Too small a buffer tells the size it needs.
    need = ctypes.c_size_t()
    small = ctypes.create_string_buffer(16)
    code = lib.kelb_compress(c, text, len(text), b"text.txt", 0, small, 16, ctypes.byref(need))
    if code != KELB_NO_MEMORY or need.value <= 16:
        sys.exit("consumer.py: a 16-byte buffer gave %d, %d" % (code, need.value))
    packed = ctypes.create_string_buffer(need.value)
    got = ctypes.c_size_t()
    check(lib, "kelb_compress",
          lib.kelb_compress(c, text, len(text), b"text.txt", 0, packed, need.value, ctypes.byref(got)))
    plain = ctypes.create_string_buffer(len(text))
    check(lib, "kelb_expand",
          lib.kelb_expand(e, packed, got.value, plain, len(text), ctypes.byref(got)))
    if plain.raw[:got.value] != text or lib.kelb_expander_stored_name(e) != b"text.txt":
        sys.exit("consumer.py: buffer changed on the way")

    with open("text.txt", "wb") as f:
        f.write(text)
    info = FileInfo()
    check(lib, "kelb_compress_file", lib.kelb_compress_file(c, b"text.txt", None, 3, ctypes.byref(info)))
    out = info.output_name
    os.remove("text.txt")
    check(lib, "kelb_expand_file", lib.kelb_expand_file(e, out, ctypes.byref(info)))
    with open("text.txt", "rb") as f:
        if f.read() != text:
            sys.exit("consumer.py: file changed on the way")
    print("kelb %s (ctypes): %s, %d bytes in %d" % (lib.kelb_version_string().decode(),
                                                    out.decode(), len(text), os.path.getsize(out)))
    lib.kelb_compressor_free(c)
    lib.kelb_expander_free(e)


if __name__ == "__main__":
    main()
