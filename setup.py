"""Builds the Python 3 module through the project's CMake build, for pip.

The extension has no sources of its own here: build_ext runs CMake on the
repository (the same build as scripts/build.sh, with the module made only for
the interpreter running this script, and no tests), then copies the module
it made to where setuptools expects it.
"""
import os
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def build_jobs():
    """As many jobs as this process may run on (its CPU affinity, which a
    container or taskset narrows), not the machine's count."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        cmake = shutil.which("cmake")
        if cmake is None:
            raise RuntimeError("cmake is needed to build _brimsel_imagelib (scripts/setup.sh installs it)")
        # A fresh folder for each build: a CMake cache left by another build
        # (another interpreter, compiler or checkout, a test run) would be
        # taken up as it is.
        work = tempfile.mkdtemp(prefix="brimsel-pip-")
        jobs = build_jobs()
        print("_brimsel_imagelib: CMake build in %s with %d jobs" % (work, jobs))
        try:
            subprocess.check_call([
                cmake, "-S", ROOT, "-B", work, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                "-DBRIMSEL_PYTHON27=OFF", "-DBRIMSEL_BUILD_TESTS=OFF",
                "-DPython3_EXECUTABLE=" + sys.executable,
            ])
            subprocess.check_call([cmake, "--build", work, "--target", "_brimsel_imagelib_py3",
                                   "-j%d" % jobs])
            built = os.path.join(work, "py3", os.path.basename(self.get_ext_filename(ext.name)))
            target = self.get_ext_fullpath(ext.name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(built, target)
        finally:
            shutil.rmtree(work, ignore_errors=True)


# setuptools checks that egg_base exists before anything is built.
os.makedirs(os.path.join(ROOT, "build-pip"), exist_ok=True)

setup(
    ext_modules=[Extension("_brimsel_imagelib", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # setuptools' default "build/" is CMake's build folder in this repository.
    options={"build": {"build_base": "build-pip"}, "egg_info": {"egg_base": "build-pip"}},
)
