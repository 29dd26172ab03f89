"""Compress and restore files and bytes with kelb's static prefix codes.

kelb counts the 256 byte values of the whole input, builds a minimum-
redundancy code tree from the counts, and stores the tree and the code of
every byte in one compressed file. The bytes written here are those the kelb
program writes.

    >>> import kelb
    >>> packed = kelb.compress(b"some text to pack", "text.txt")
    >>> kelb.info(packed)
    ('text.txt', 17, 2)
    >>> kelb.decompress(packed)
    b'some text to pack'

Streams arrive in pieces through kelb.Decompressor; files are compressed and
restored with compress_file and expand_file. Failures raise KelbError, with
the library's result code, a reason and the file concerned. The library's
work runs without the GIL: several Python threads compress at once on as
many cores.
"""

from kelb._kelb import (
    Decompressor,
    KelbError,
    __version__,
    compress,
    compress_file,
    decompress,
    expand_file,
    info,
)

__all__ = [
    "Decompressor",
    "KelbError",
    "compress",
    "compress_file",
    "decompress",
    "expand_file",
    "info",
]
