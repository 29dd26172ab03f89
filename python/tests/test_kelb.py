"""The kelb module against the library it wraps: round trips of generated
data, streams fed in random pieces, the errors with their codes, the file
jobs with their options, and threads that work at once."""

import array
import os
import random
import threading

import pytest

import kelb

try:
    from hypothesis import given, settings
    from hypothesis import strategies as st
except ImportError:  # the property test needs python3-hypothesis
    given = None


def sample(length, seed, alphabet=40):
    rng = random.Random(seed)
    weights = [1.0 / (i + 1) for i in range(alphabet)]
    return bytes(rng.choices(range(alphabet), weights, k=length))


SIZES = [0, 1, 1000, 300_000, 5 << 20]


@pytest.mark.parametrize("length", SIZES)
@pytest.mark.parametrize("style", [1, 2, 3])
def test_round_trip_of_every_size_and_style(length, style):
    data = sample(length, length + style)
    packed = kelb.compress(data, "data.bin", style=style)
    assert kelb.decompress(packed) == data
    assert kelb.info(packed) == ("data.bin", length, style)
    # The same bytes on one thread as on all.
    assert kelb.compress(data, "data.bin", style=style, threads=1) == packed


def test_any_bytes_like_input_gives_the_same_file():
    data = sample(70_000, 3)
    packed = kelb.compress(data, b"x.txt")
    for view in (bytearray(data), memoryview(data), array.array("B", data), memoryview(data).cast("c")):
        assert kelb.compress(view, "x.txt") == packed
        assert kelb.decompress(packed + b"") == data
    assert kelb.decompress(bytearray(packed)) == data
    assert kelb.decompress(memoryview(packed)) == data
    with pytest.raises(BufferError):
        kelb.compress(memoryview(data)[::2], "x.txt")


if given is not None:

    @settings(max_examples=200, deadline=None)
    @given(data=st.binary(max_size=5000), style=st.integers(1, 3), name=st.text(
        st.characters(blacklist_categories=("Cs",), blacklist_characters="\0"), min_size=1, max_size=20))
    def test_property_every_input_comes_back(data, style, name):
        if len(os.fsencode(name)) > 66:
            return
        packed = kelb.compress(data, name, style=style)
        assert kelb.decompress(packed) == data
        assert kelb.info(packed) == (name, len(data), style)
        d = kelb.Decompressor()
        assert d.decompress(packed) == data and d.eof and d.name == name


@pytest.mark.parametrize("seed", range(6))
def test_streams_in_random_pieces(seed):
    rng = random.Random(seed)
    data = sample(rng.choice([0, 5, 4000, 200_000, 2 << 20]), seed)
    packed = kelb.compress(data, "s.txt")
    d = kelb.Decompressor()
    assert d.name is None and not d.eof
    out, at = [], 0
    while at < len(packed):
        n = rng.choice([1, 2, 7, 100, 4096, 70_000])
        out.append(d.decompress(packed[at:at + n]))
        at += n
    assert b"".join(out) == data
    assert d.eof and d.name == "s.txt"
    with pytest.raises(EOFError):
        d.decompress(b"more")

    cut = kelb.Decompressor()
    cut.decompress(packed[:-1])
    assert not cut.eof or len(data) == 0


def error_of(call, *args, **kwargs):
    with pytest.raises(kelb.KelbError) as caught:
        call(*args, **kwargs)
    return caught.value


def test_errors_carry_their_code_reason_and_file():
    packed = kelb.compress(sample(5000, 1), "t.txt")
    cases = [
        (kelb.decompress, (packed[: len(packed) // 2],), {}, 4, "damaged: the data ends after"),
        (kelb.decompress, (b"",), {}, 4, "damaged: the file is empty"),
        (kelb.decompress, (b"Kex" + packed[3:],), {}, 2, "damaged: not a compressed file"),
        (kelb.decompress, (packed,), {"max_length": 4999}, 3, "the original takes 5000 bytes"),
        (kelb.info, (packed[:7],), {}, 4, "damaged: the file ends inside its header"),
        (kelb.compress, (b"x", ""), {}, 1, "the stored name is empty"),
        (kelb.compress, (b"x", "n" * 67), {}, 1, "the name is longer than the 66 bytes"),
        (kelb.compress, (b"x", "n"), {"style": 4}, 1, "the tree style 4"),
    ]
    for call, args, kwargs, code, reason in cases:
        err = error_of(call, *args, **kwargs)
        assert err.code == code, (call, code)
        assert err.reason.startswith(reason), err.reason
        assert str(err).endswith(err.reason)
    d = kelb.Decompressor()
    err = error_of(d.decompress, b"Kex" + packed[3:10])
    assert err.code == 2 and err.reason.startswith("damaged: not a compressed file")
    # A few bytes of one repeated value can announce 4 GiB: the stream
    # refuses them as decompress does by default.
    bomb = bytearray(kelb.compress(b"z" * 1000, "z"))
    bomb[6:10] = b"\xf0\xff\xff\xff"
    err = error_of(kelb.Decompressor().decompress, bomb)
    assert err.code == 3 and err.reason.startswith("the original takes 4,294,967,280 bytes")
    assert error_of(kelb.decompress, bomb).code == 3
    with pytest.raises(ValueError):
        kelb.compress(b"x", "n", threads=-1)
    with pytest.raises(TypeError):
        kelb.compress("text", "n")


def test_files_with_folder_overwrite_and_backup(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    data = sample(100_000, 9)
    (tmp_path / "report.txt").write_bytes(data)
    assert kelb.compress_file("report.txt") == "report.kel"
    assert (tmp_path / "report.kel").read_bytes() == kelb.compress(data, "report.txt")
    assert kelb.compress_file("report.txt", output=tmp_path / "other.kel", style=3).endswith("other.kel")

    # Restored as kelb -e does: the existing file moves to its backup.
    (tmp_path / "report.txt").write_bytes(b"mine")
    assert kelb.expand_file("report.kel") == "report.txt"
    assert (tmp_path / "report.txt").read_bytes() == data
    assert (tmp_path / "report.bak").read_bytes() == b"mine"

    # Into a folder; the folders of a stored name are never made.
    (tmp_path / "dest").mkdir()
    assert kelb.expand_file(tmp_path / "report.kel", folder="dest") == "report.txt"
    assert (tmp_path / "dest" / "report.txt").read_bytes() == data
    err = error_of(kelb.expand_file, "report.kel", folder="missing")
    assert err.code == 4 and err.filename == "missing"

    # No overwrite leaves the file; no backup replaces it without one.
    (tmp_path / "dest" / "report.txt").write_bytes(b"keep")
    err = error_of(kelb.expand_file, "report.kel", folder="dest", overwrite=False)
    assert err.code == 6 and err.filename == "report.txt"
    assert (tmp_path / "dest" / "report.txt").read_bytes() == b"keep"
    kelb.expand_file("report.kel", folder=b"dest", backup=False)
    assert (tmp_path / "dest" / "report.txt").read_bytes() == data
    assert not (tmp_path / "dest" / "report.bak").exists()

    err = error_of(kelb.compress_file, "missing.txt")
    assert err.code == 4 and err.filename == "missing.txt"


def test_threads_work_at_once_and_give_one_threads_bytes():
    inputs = [sample(3 << 20, seed) for seed in range(4)]
    expected = [kelb.compress(d, f"in{i}") for i, d in enumerate(inputs)]
    results = [None] * 4

    def work(i):
        packed = kelb.compress(inputs[i], f"in{i}", threads=1)
        results[i] = (packed, kelb.decompress(packed))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(4):
        assert results[i] == (expected[i], inputs[i])


def test_the_gil_is_let_go_while_the_library_works():
    # While one thread is inside compress, this one keeps running Python:
    # were the GIL held, it could not run until compress returned.
    data = sample(48 << 20, 5, alphabet=200)
    started = threading.Event()
    done = threading.Event()

    def work():
        started.set()
        kelb.compress(data, "big", threads=1)
        done.set()

    t = threading.Thread(target=work)
    t.start()
    started.wait()
    turns = 0
    while not done.is_set():
        turns += 1
    t.join()
    assert turns > 1000


def test_help_and_version():
    assert kelb.__version__.count(".") == 2
    for name in kelb.__all__:
        assert getattr(kelb, name).__doc__, name
    assert "compress(data, name, style=2, threads=0)" in kelb.compress.__doc__ or \
        kelb.compress.__text_signature__ == "(data, name, style=2, threads=0)"
