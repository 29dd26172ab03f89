"""Builds the kelb module, a C extension over the installed <kelb/kelb.h>
and libkelb.so.0.

Where the library is found: KELB_INCLUDE_DIR and KELB_LIBRARY_DIR when set
(a build tree: the module then finds the library there at run time too,
unless KELB_NO_RPATH is set), else what pkg-config says of kelb, else the
checkout's include/ and the system's library folders.
"""

import os
import re
import shlex
import subprocess

from setuptools import Extension, setup

here = os.path.dirname(os.path.abspath(__file__))


def pkg_config(*args):
    try:
        out = subprocess.run(["pkg-config", *args, "kelb"], check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None
    return shlex.split(out)


def locations():
    include = os.environ.get("KELB_INCLUDE_DIR")
    library = os.environ.get("KELB_LIBRARY_DIR")
    if include or library:
        return ([include or os.path.join(here, "..", "include")], [library] if library else [],
                [library] if library and not os.environ.get("KELB_NO_RPATH") else [])
    cflags = pkg_config("--cflags-only-I")
    libs = pkg_config("--libs-only-L")
    if cflags is not None and libs is not None:
        return [f[2:] for f in cflags], [f[2:] for f in libs], []
    return [os.path.join(here, "..", "include")], [], []


def version(include_dirs):
    for folder in include_dirs:
        try:
            with open(os.path.join(folder, "kelb", "kelb.h"), encoding="utf-8") as header:
                text = header.read()
        except OSError:
            continue
        parts = [re.search(rf"#define KELB_VERSION_{p} +(\d+)", text).group(1) for p in ("MAJOR", "MINOR", "PATCH")]
        return ".".join(parts)
    return "0.2.0"


include_dirs, library_dirs, runtime_dirs = locations()

setup(
    name="kelb",
    version=version(include_dirs + ["/usr/include", "/usr/local/include"]),
    description="Compress and restore files and bytes with kelb's static prefix codes",
    license="MIT",
    packages=["kelb"],
    package_data={"kelb": ["__init__.pyi", "py.typed"]},
    ext_modules=[
        Extension(
            "kelb._kelb",
            sources=["kelb/_kelb.c"],
            include_dirs=include_dirs,
            library_dirs=library_dirs,
            runtime_library_dirs=runtime_dirs,
            libraries=["kelb"],
            extra_compile_args=["-Wall", "-Wextra", "-Wno-missing-field-initializers"],
        )
    ],
    python_requires=">=3.10",
)
