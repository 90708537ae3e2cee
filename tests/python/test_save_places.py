"""What save_png leaves at each kind of path, as root and as an unprivileged
user: a regular file is replaced by a whole new one; descriptor links,
devices, bind mounts, another user's file in a sticky directory and a
directory without free inodes are written in place; a file the caller may
not write is refused untouched, and a disk that fills keeps the old bytes.

Each save runs in a child interpreter (the same one as the suite), as root
or through setpriv as nobody, the mount cases in a mount namespace of their
own (unshare), so that every case sees the real permission checks and file
systems. Nobody keeps CAP_DAC_READ_SEARCH, only so that it can read the
interpreter under /root: it grants no write and no rename."""
from __future__ import print_function

import os
import stat
import subprocess
import sys
import unittest

import pngfiles
import support

NOBODY = 65534
KEEP = b"an existing file that a refused call must not touch"

# The child: loads the image, saves it to the path, and reports what the
# call raised and what the path held before and after.
CHILD = r'''
import os, sys
import _brimsel_imagelib as lib
source, path, report = sys.argv[1:4]
def state():
    try:
        st = os.stat(path)
    except OSError:
        return None
    with open(path, "rb") as f:
        head = f.read(len(b"\x89PNG"))
    return (st.st_ino, head == b"\x89PNG", stat_kind(st))
def stat_kind(st):
    import stat
    return "chr" if stat.S_ISCHR(st.st_mode) else "reg" if stat.S_ISREG(st.st_mode) else "other"
d = {}
lib.load_png(d, source)
before = state()
try:
    lib.save_png(d, path, [("tEXt", "k", "v")])
    result = "ok"
except Exception as e:
    result = "%s: %s" % (type(e).__name__, e)
after = state()
names = sorted(os.listdir(os.path.dirname(path))) if os.path.isdir(os.path.dirname(path)) else []
with open(report, "w") as f:
    f.write(repr((result, before, after, names)))
'''

AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
             "--inh-caps=+dac_read_search", "--ambient-caps=+dac_read_search"]


def can(command):
    with open(os.devnull, "w") as null:
        try:
            return subprocess.call(command, stdout=null, stderr=subprocess.STDOUT) == 0
        except OSError:
            return False


class SavePlaces(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.root = os.geteuid() == 0
        cls.nobody = cls.root and can(AS_NOBODY + [sys.executable, "-c", "import _brimsel_imagelib"])
        cls.namespaces = cls.root and can(["unshare", "-m", "--propagation", "private", "sh", "-c",
                                           "mount -t tmpfs tmpfs /mnt"])

    def save(self, tmp, path, user, mounts=None, stdout=None):
        """Runs the child; returns (result, before, after, names)."""
        report = tmp.join("out", "report")
        command = [sys.executable, "-c", CHILD, tmp.join("out", "source.png"), path, report]
        if user == "nobody":
            command = AS_NOBODY + command
        if mounts is not None:
            command = (["unshare", "-m", "--propagation", "private", "sh", "-ec",
                        mounts + '\nexec "$@"', "sh"] + command)
        subprocess.check_call(command, stdout=stdout)
        with open(report) as f:
            return eval(f.read())

    def check(self, name, got, outcome):
        result, before, after, names = got
        if outcome == "replaced":
            self.assertEqual("ok", result, msg=name)
            self.assertNotEqual(before[0], after[0], msg=name)
        elif outcome == "in place":
            self.assertEqual("ok", result, msg=name)
            self.assertEqual(before[0], after[0], msg=name)
        else:
            self.assertEqual(outcome, result, msg=name)
            self.assertEqual(before, after, msg=name)
        if outcome in ("replaced", "in place") and after[2] == "reg":
            self.assertTrue(after[1], msg=name)
        self.assertFalse([n for n in names if n.endswith(".tmp")], msg=name)

    def scratch(self, tmp, user):
        """The source image in out/ and a directory d/ for the target."""
        os.chmod(tmp.path, 0o755)
        os.mkdir(tmp.join("out"))
        os.chmod(tmp.join("out"), 0o777)
        # Noise, so that the saved file (some 270 KB) is larger than the
        # full disk's free room.
        data = bytearray(os.urandom(300 * 300 * 3))
        lib_image = {"width": 300, "height": 300, "mode": "RGB", "data": support.data_view(data)}
        support.lib.save_png(lib_image, tmp.join("out", "source.png"), [], 0)
        os.chmod(tmp.join("out", "source.png"), 0o644)
        os.mkdir(tmp.join("d"))
        return tmp.join("d", "f.png")

    def users(self):
        if not self.root:
            self.skipTest("needs root to make the other user's files")
        return ["root"] + (["nobody"] if self.nobody else [])

    def test_files_and_permissions(self):
        # (name, users, directory mode, file owner, file mode, outcome by user)
        cases = [
            ("own file 0644", 0o755, "self", 0o644, {"root": "replaced", "nobody": "replaced"}),
            ("own file 0444", 0o755, "self", 0o444,
             {"root": "replaced", "nobody": "IOError: Could not open file for writing"}),
            ("another's file 0444", 0o777, 0, 0o444,
             {"nobody": "IOError: Could not open file for writing"}),
            ("another's world-writable file, sticky directory", 0o1777, 0, 0o666,
             {"nobody": "in place"}),
            ("writable file, read-only directory", 0o555, 0, 0o666, {"nobody": "in place"}),
        ]
        for user in self.users():
            for name, dir_mode, owner, mode, outcomes in cases:
                if user not in outcomes:
                    continue
                label = "%s, %s" % (name, user)
                with support.TempDir() as tmp:
                    path = self.scratch(tmp, user)
                    with open(path, "wb") as f:
                        f.write(KEEP)
                    uid = (NOBODY if user == "nobody" else 0) if owner == "self" else owner
                    os.chown(path, uid, uid)
                    os.chown(tmp.join("d"), uid if owner == "self" else 0, 0)
                    os.chmod(path, mode)
                    os.chmod(tmp.join("d"), dir_mode)
                    outcome = outcomes[user]
                    if support.PY3:
                        outcome = outcome.replace("IOError", "OSError")
                    got = self.save(tmp, path, user)
                    self.check(label, got, outcome)
                    self.assertEqual(mode, os.stat(path).st_mode & 0o7777, msg=label)
                    if outcome.startswith(("IOError", "OSError")):
                        with open(path, "rb") as f:
                            self.assertEqual(KEEP, f.read(), msg=label)

    def test_descriptor_links_and_devices(self):
        # The target is the child's stdout, a file opened by the parent:
        # saving to /dev/stdout, /dev/fd/1 or /proc/self/fd/1 writes that
        # very file, which keeps its inode.
        for user in self.users():
            for link in ("/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"):
                label = "%s, %s" % (link, user)
                with support.TempDir() as tmp:
                    path = self.scratch(tmp, user)
                    with open(path, "wb") as f:
                        f.write(KEEP)
                    os.chown(path, NOBODY if user == "nobody" else 0, 0)
                    inode = os.stat(path).st_ino
                    with open(path, "ab") as out:
                        got = self.save(tmp, link, user, stdout=out)
                    self.assertEqual("ok", got[0], msg=label)
                    self.assertEqual(inode, os.stat(path).st_ino, msg=label)
                    self.assertEqual([(b"k", b"v")], pngfiles.texts(path), msg=label)
                    self.assertEqual(["f.png"], os.listdir(tmp.join("d")), msg=label)
            with support.TempDir() as tmp:
                self.scratch(tmp, user)
                got = self.save(tmp, "/dev/null", user)
                self.assertEqual(("ok", "chr"), (got[0], got[2][2]), msg="/dev/null, " + user)

    def test_mounts_inodes_and_full_disks(self):
        if not self.namespaces:
            self.skipTest("no mount namespaces here")
        # (name, the set-up run as root in the namespace, outcome)
        cases = [
            ("bind-mounted file",
             'mount --bind "$T/source" "$T/d/f.png"', "in place"),
            ("no free inode",
             'mount -t tmpfs -o size=1m,nr_inodes=4,mode=0777 tmpfs "$T/d"\n'
             'cp "$T/source" "$T/d/f.png"; chmod 666 "$T/d/f.png"\n'
             'for i in 1 2 3 4 5 6; do touch "$T/d/fill$i" 2>/dev/null || break; done',
             "in place"),
            ("disk fills while writing",
             'mount -t tmpfs -o size=256k,mode=0777 tmpfs "$T/d"\n'
             'head -c 122880 /dev/zero > "$T/d/f.png"; chmod 666 "$T/d/f.png"',
             "RuntimeError: error writing png"),
        ]
        for user in self.users():
            for name, mounts, outcome in cases:
                label = "%s, %s" % (name, user)
                with support.TempDir() as tmp:
                    path = self.scratch(tmp, user)
                    for p in (path, tmp.join("source")):
                        with open(p, "wb") as f:
                            f.write(KEEP)
                        os.chmod(p, 0o666)
                    got = self.save(tmp, path, user, mounts="T=%s\n%s" % (tmp.path, mounts))
                    self.check(label, got, outcome)
                    if name == "bind-mounted file":
                        # The file mounted there got the bytes; the name it covered did not.
                        self.assertEqual([(b"k", b"v")], pngfiles.texts(tmp.join("source")),
                                         msg=label)
                        with open(path, "rb") as f:
                            self.assertEqual(KEEP, f.read(), msg=label)


if __name__ == "__main__":
    unittest.main()
