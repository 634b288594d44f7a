#!/usr/bin/python3
"""Soak run of the real monitor: thousands of folder switches over trees that
change under it, with "Ignore" and "Clean Check" pressed in between; prints
the figures and fails on a crash, a file still held after "Ignore", a leaked
descriptor or resident memory that keeps growing.

Also the idle figure: the monitor with no file-manager window, its CPU time
and resident memory over a fixed span (--idle SECONDS).

Usage: bench/soak.py BUILD_DIR [--switches N] [--windows N] [--platform xcb|offscreen] [--monitor BINARY]
       bench/soak.py BUILD_DIR --idle SECONDS
"""

import argparse
import ctypes
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

SUFFIX = "79914R102910492019018"
TITLE = "Velmorix Antivirus 2013"
CLIENT_TWIPS = (8340, 5160)
# Centres of the controls, in twips from the client area's top-left corner.
CHECK_ALL = (7200 + 300, 4680 + 127)
CLEAN_CHECK = (120 + 847, 4680 + 187)
IGNORE = (1920 + 847, 4680 + 187)

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def fingerprint(data):
    """The monitor's fingerprint of a file's bytes (the sums must fit)."""
    short = len(data) < 4520
    a0, b0 = (1, 401) if short else (3911, 4311)

    def window_sum(start):
        return sum(data[k] ** 3 for k in range(start, start + 202) if k < len(data))

    return "%X%X%s" % (window_sum(a0), window_sum(b0), SUFFIX)


def sample(k):
    """A harmless file listed in the soak's signature file."""
    return b"#velmorix soak sample %03d\n" % k + bytes((k * 7 + j) % 97 for j in range(300))


SAMPLES = [sample(k) for k in range(6)]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def fd_targets(pid):
    out = []
    for fd in sorted(os.listdir("/proc/%d/fd" % pid), key=int):
        try:
            out.append("%s->%s" % (fd, os.readlink("/proc/%d/fd/%s" % (pid, fd))))
        except OSError:
            pass
    return out


def wakeups(pid):
    """Context switches of every thread: how often the process woke up."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
    return total


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def refused(path):
    """Another process reading the file: refused while the monitor holds it."""
    try:
        with open(path, "rb") as f:
            f.read(1)
        return False
    except PermissionError:
        return True
    except OSError:
        return False


class OpenCounter:
    """Counts the monitor's opens of regular files under one mount with a
    fanotify notification group (root only); None where it cannot."""

    FAN_CLASS_NOTIF, FAN_CLOEXEC, FAN_MARK_ADD, FAN_MARK_MOUNT, FAN_OPEN = 0, 1, 1, 0x10, 0x20

    def __init__(self, folder, pid):
        self.pid, self.opens, self.fan = pid, 0, -1
        libc = ctypes.CDLL(None, use_errno=True)
        try:
            fan = libc.fanotify_init(self.FAN_CLASS_NOTIF | self.FAN_CLOEXEC, os.O_RDONLY | os.O_LARGEFILE)
        except AttributeError:
            return
        if fan < 0:
            return
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
        if libc.fanotify_mark(fan, self.FAN_MARK_ADD | self.FAN_MARK_MOUNT, self.FAN_OPEN, -100,
                              folder.encode()) != 0:
            os.close(fan)
            return
        self.fan = fan
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            try:
                buf = os.read(self.fan, 65536)
            except OSError:
                return
            at = 0
            while at + 24 <= len(buf):
                length, _, _, _, _, fd, pid = struct.unpack_from("IBBHQii", buf, at)
                if fd >= 0:
                    if pid == self.pid:
                        self.opens += 1
                    os.close(fd)
                at += length

    def available(self):
        return self.fan >= 0


class Trees:
    """Folder trees that a thread keeps changing: files added, removed and
    truncated, folders renamed and deleted, while the monitor scans them."""

    def __init__(self, root, count, rng):
        self.root, self.rng, self.lock = root, rng, threading.Lock()
        self.tops = [os.path.join(root, "tree %02d [ä#%%]" % i) for i in range(count)]
        self.changes = 0
        for top in self.tops:
            self._grow(top, depth=3)
        # Shapes: a link back to an ancestor, a deep chain, a FIFO, an empty folder.
        os.symlink("..", os.path.join(self.tops[0], "loop"))
        deep = self.tops[1]
        for i in range(60):
            deep = os.path.join(deep, "d%02d" % i)
        os.makedirs(deep)
        self._file(os.path.join(deep, "bottom"))
        os.mkfifo(os.path.join(self.tops[2], "fifo"))
        os.makedirs(os.path.join(self.tops[3], "empty"))

    def _file(self, path):
        r = self.rng.random()
        if r < 0.08:
            data = self.rng.choice(SAMPLES)
        elif r < 0.3:
            data = os.urandom(self.rng.randrange(4400, 9000))
        else:
            data = os.urandom(self.rng.randrange(0, 900))
        with open(path, "wb") as f:
            f.write(data)

    def _grow(self, folder, depth):
        os.makedirs(folder, exist_ok=True)
        for i in range(self.rng.randrange(2, 8)):
            self._file(os.path.join(folder, "f%d.bin" % i))
        if depth > 0:
            for i in range(self.rng.randrange(1, 4)):
                self._grow(os.path.join(folder, "sub%d" % i), depth - 1)

    def _pick(self, want_dir):
        top = self.rng.choice(self.tops)
        found = []
        for folder, dirs, files in os.walk(top):
            dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(folder, d))]
            if want_dir:
                found += [os.path.join(folder, d) for d in dirs]
            else:
                found += [os.path.join(folder, f) for f in files]
            if len(found) > 40:
                break
        return self.rng.choice(found) if found else None

    def change(self):
        op = self.rng.random()
        try:
            if op < 0.3:
                folder = self._pick(True) or self.rng.choice(self.tops)
                self._file(os.path.join(folder, "n%06d.bin" % self.changes))
            elif op < 0.5:
                path = self._pick(False)
                if path and not path.endswith("fifo"):
                    os.unlink(path)
            elif op < 0.7:
                path = self._pick(False)
                if path and not path.endswith("fifo"):
                    os.truncate(path, self.rng.randrange(0, max(1, os.path.getsize(path))))
            elif op < 0.85:
                path = self._pick(True)
                if path and "d0" not in os.path.basename(path):
                    os.rename(path, os.path.join(os.path.dirname(path), "r%06d" % self.changes))
            else:
                path = self._pick(True)
                if path and "d0" not in path and os.path.basename(path) != "empty":
                    shutil.rmtree(path)
                    self._grow(path, depth=1)
        except OSError:
            pass  # the tree moved under this change too
        self.changes += 1


class FileManager:
    def __init__(self, exe, env):
        self.proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("ready"):
            raise RuntimeError("the stand-in file manager did not start: %r" % line)

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        while True:
            answer = self.proc.stdout.readline()
            if not answer:
                raise RuntimeError("the stand-in file manager ended")
            if answer.startswith("ok") or answer.startswith("error"):
                return answer

    def quit(self):
        try:
            self.command("quit")
        except (RuntimeError, BrokenPipeError):
            pass
        self.proc.wait(timeout=10)


def location(path):
    out = []
    for b in path.encode():
        c = chr(b)
        out.append(c if c.isascii() and (c.isalnum() or c in "/-._~") else "%%%02X" % b)
    return "file://" + "".join(out)


class Clicker:
    """Presses the alert window's controls through the X server (xdotool)."""

    def __init__(self, env):
        self.env = env

    def _xdo(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=10)

    def window(self):
        found = self._xdo("search", "--onlyvisible", "--name", "^%s$" % TITLE).stdout.split()
        return found[0] if found else None

    def press(self, control):
        win = self.window()
        if win is None:
            return False
        geometry = self._xdo("getwindowgeometry", "--shell", win).stdout
        g = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
        sx, sy = int(g["WIDTH"]) / CLIENT_TWIPS[0], int(g["HEIGHT"]) / CLIENT_TWIPS[1]
        x, y = int(g["X"]) + round(control[0] * sx), int(g["Y"]) + round(control[1] * sy)
        self._xdo("mousemove", "--sync", str(x), str(y), "click", "1")
        return True


def start_environment(args, work):
    env = dict(os.environ)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env["XDG_RUNTIME_DIR"] = os.path.join(work, "runtime")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    procs = []
    conf = os.path.join(work, "bus.conf")
    with open(conf, "w") as f:
        f.write(BUS_CONFIG % work)
    bus = subprocess.Popen(["dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    procs.append(bus)
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
    if args.platform == "xcb":
        display = ":%d" % (90 + os.getpid() % 100)
        procs.append(subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        env["DISPLAY"] = display
        env["QT_QPA_PLATFORM"] = "xcb"
        for _ in range(100):
            if os.path.exists("/tmp/.X11-unix/X" + display[1:]):
                break
            time.sleep(0.05)
    else:
        env["QT_QPA_PLATFORM"] = "offscreen"
    return env, procs


def install_monitor(args, work, signatures):
    app = os.path.join(work, "app")
    os.makedirs(os.path.join(app, "Signature"))
    shutil.copy2(args.monitor or os.path.join(args.build, "src/app/velmorix"), os.path.join(app, "velmorix"))
    with open(os.path.join(app, "Signature", "main.db"), "wb") as f:
        f.write(b"velmorix soak signatures\r\n")
        for i, data in enumerate(signatures):
            f.write(("%s:Soak.Sample%d|made by the soak run\r\n" % (fingerprint(data), i)).encode())
    return os.path.join(app, "velmorix")


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def held_samples(root):
    held = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(folder, d))]
        for name in files:
            path = os.path.join(folder, name)
            try:
                if os.path.getsize(path) == len(SAMPLES[0]) and refused(path):
                    held.append(path)
            except OSError:
                pass
    return held


def idle(args, work):
    env, procs = start_environment(args, work)
    monitor = subprocess.Popen([install_monitor(args, work, SAMPLES), "/S"], env=env)
    try:
        time.sleep(3)  # start-up done, first ticks passed
        hz = os.sysconf("SC_CLK_TCK")
        t0, c0, w0 = time.monotonic(), cpu_ticks(monitor.pid), wakeups(monitor.pid)
        peak = 0
        while time.monotonic() - t0 < args.idle:
            time.sleep(1)
            peak = max(peak, rss_kib(monitor.pid))
        spent = (cpu_ticks(monitor.pid) - c0) / hz
        woke = wakeups(monitor.pid) - w0
        span = time.monotonic() - t0
        print("idle: %.0f s without a file-manager window (%s)" % (span, env["QT_QPA_PLATFORM"]))
        print("idle: CPU %.2f s = %.2f%% of one core, %.0f wakeups a second (%.0f us each)" %
              (spent, 100 * spent / span, woke / span, 1e6 * spent / max(1, woke)))
        with open("/proc/loadavg") as f:
            print("idle: machine load average while measured: %s" % " ".join(f.read().split()[:3]))
        print("idle: resident memory %d KiB (peak %d KiB), %d open descriptors" %
              (rss_kib(monitor.pid), peak, fd_count(monitor.pid)))
        return 0 if monitor.poll() is None else 1
    finally:
        stop(monitor)
        for p in reversed(procs):
            stop(p)


def soak(args, work):
    rng = random.Random(args.seed)
    env, procs = start_environment(args, work)
    trees_root = os.path.join(work, "trees")
    os.makedirs(trees_root)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m", "soak", trees_root],
                             capture_output=True).returncode == 0
    trees = Trees(trees_root, args.trees, rng)
    fm = FileManager(os.path.join(args.build, "tools/velmorix-fake-filemanager"), env)
    # To a file: a pipe nobody reads would stall the monitor once full.
    errors = open(os.path.join(work, "monitor.err"), "w+")
    monitor = subprocess.Popen([install_monitor(args, work, SAMPLES), "/S"], env=env, stderr=errors)
    counter = OpenCounter(trees_root, monitor.pid) if mounted else None
    clicker = Clicker(env) if args.platform == "xcb" else None
    failures = []
    stopping = threading.Event()

    def mutate():
        while not stopping.is_set():
            with trees.lock:
                trees.change()
            time.sleep(0.002)

    mutator = threading.Thread(target=mutate, daemon=True)
    samples_rss = []
    ignores = cleans = 0
    detected = set()
    deleted_checked = 0
    try:
        time.sleep(1.5)
        fds0 = fd_count(monitor.pid)
        warm = None  # the monitor's own descriptors once it has shown its window
        mutator.start()
        windows = ["/org/freedesktop/FileManager1/window/%d" % i for i in range(args.windows)]
        switches = 0
        t0 = time.monotonic()
        rounds = 0
        while switches < args.switches:
            if monitor.poll() is not None:
                failures.append("the monitor ended during the soak (status %s)" % monitor.returncode)
                break
            fm.command("begin")
            for w in windows:
                fm.command("set %s %s" % (w, location(rng.choice(trees.tops))))
                switches += 1
            fm.command("commit")
            time.sleep(0.12)  # one watch tick
            rounds += 1
            if rounds % 10 == 0:
                samples_rss.append(rss_kib(monitor.pid))
            if rounds % 25 == 0:
                held = held_samples(trees_root)
                detected.update(held)
                if clicker and held and rounds % 50 == 0:
                    # Tick every row, then delete their files; the holds stay.
                    clicker.press(CHECK_ALL)
                    time.sleep(0.2)
                    if clicker.press(CLEAN_CHECK):
                        cleans += 1
                        time.sleep(0.3)
                        deleted_checked += sum(1 for p in held if not os.path.exists(p))
                    # Shown again on the next detection; Ignore releases the rest.
                if clicker and clicker.press(IGNORE):
                    ignores += 1
                    time.sleep(0.3)
                    if warm is None:
                        warm = [t for t in fd_targets(monitor.pid) if trees_root not in t]
                    still = held_samples(trees_root)
                    # A scan may hold a new file between the click and the look.
                    if still and not clicker.window():
                        time.sleep(0.5)
                        still = [p for p in held_samples(trees_root) if p in held]
                        if still:
                            failures.append("still held after Ignore: %s" % still[:3])
        elapsed = time.monotonic() - t0
        stopping.set()
        mutator.join()
        # Nothing more to scan; settle, then the last figures.
        for w in windows:
            fm.command("remove %s" % w)
        time.sleep(1.0)
        if clicker:
            # A last detection shows the window again (a "Clean Check" may
            # have hidden it with files still held); its "Ignore" must then
            # release every hold the soak left.
            last = os.path.join(trees_root, "last")
            os.makedirs(last)
            with open(os.path.join(last, "sample"), "wb") as f:
                f.write(SAMPLES[0])
            fm.command("set %s %s" % (windows[0], location(last)))
            for _ in range(50):
                if refused(os.path.join(last, "sample")) and clicker.window():
                    break
                time.sleep(0.1)
            if clicker.press(IGNORE):
                ignores += 1
            else:
                failures.append("the last detection did not show the window")
            time.sleep(0.5)
            left = held_samples(trees_root)
            if left:
                failures.append("held at the end after Ignore: %s" % left[:3])
            fm.command("remove %s" % windows[0])
            time.sleep(0.3)
        alive = monitor.poll() is None
        fds1 = fd_count(monitor.pid) if alive else -1
        rss_end = rss_kib(monitor.pid) if alive else 0
        if not alive:
            failures.append("the monitor crashed (status %s)" % monitor.returncode)
        if alive and clicker:
            # After the last Ignore no file of the trees may stay open, and
            # the monitor's own descriptors are those it had when warm.
            end = fd_targets(monitor.pid)
            in_trees = [t for t in end if trees_root in t]
            if in_trees:
                failures.append("descriptors of tree files left open: %s" % in_trees[:3])
            own = [t for t in end if trees_root not in t]
            if warm is not None and len(own) != len(warm):
                failures.append("descriptors: %d when warm, %d at the end; new: %s" %
                                (len(warm), len(own), sorted(set(own) - set(warm))))
        steady = samples_rss[len(samples_rss) // 5:] or samples_rss
        quarter = max(1, len(steady) // 4)
        early, late = sum(steady[:quarter]) / quarter, sum(steady[-quarter:]) / quarter
        if late > early * 1.25 + 2048:
            failures.append("resident memory grew: %.0f KiB early, %.0f KiB late" % (early, late))

        print("soak: platform %s, %d windows, %d trees, seed %d" %
              (env["QT_QPA_PLATFORM"], args.windows, args.trees, args.seed))
        print("soak: %d folder switches in %.0f s, %d tree changes under the scans" %
              (switches, elapsed, trees.changes))
        if counter and counter.available():
            print("soak: %d file opens by the monitor (one per file scanned, one per hold)" % counter.opens)
        else:
            print("soak: files scanned not measured (needs root for a tmpfs mount and fanotify)")
        print("soak: %d detected files seen held, %d Ignore and %d Clean Check presses, %d held files deleted" %
              (len(detected), ignores, cleans, deleted_checked))
        if not clicker:
            print("soak: Ignore and Clean Check not pressed: the offscreen window takes no input from outside")
        print("soak: resident memory peak %d KiB, final %d KiB (early %.0f, late %.0f)" %
              (max(samples_rss + [rss_end]), rss_end, early, late))
        print("soak: open descriptors %d at the start, %s after the first Ignore, %d at the end" %
              (fds0, len(warm) if warm is not None else "-", fds1))
    finally:
        stopping.set()
        stop(monitor)
        errors.seek(0)
        err = errors.read()
        errors.close()
        # A sanitizer build reports at the fault and, for leaks, at the end.
        if "Sanitizer" in err or "runtime error" in err:
            failures.append("sanitizer report from the monitor")
        if failures or monitor.returncode != 0:
            print("soak: monitor status %s, its stderr:\n%s" % (monitor.returncode, err[-3000:]), file=sys.stderr)
        fm.quit()
        if counter and counter.available():
            counter.stop = True
            os.close(counter.fan)
        for p in reversed(procs):
            stop(p)
        if mounted:
            subprocess.run(["umount", "-l", trees_root])
    for f in failures:
        print("soak: FAILED: " + f, file=sys.stderr)
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--switches", type=int, default=3000)
    parser.add_argument("--windows", type=int, default=4)
    parser.add_argument("--trees", type=int, default=8)
    parser.add_argument("--seed", type=int, default=9)
    parser.add_argument("--platform", choices=["xcb", "offscreen"],
                        default="xcb" if shutil.which("xdotool") and shutil.which("Xvfb") else "offscreen")
    parser.add_argument("--idle", type=float, default=0)
    parser.add_argument("--monitor", help="another velmorix binary (a sanitizer build, say)")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="velmorix-soak-")
    try:
        return idle(args, work) if args.idle else soak(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
