"""Vextrel beside a real Samba server and a node that uses the share.

On a multi-node system the message bases live on a Linux server that
shares them with Samba; the nodes toss over SMB, and Vextrel runs on the
server. Each case starts a private smbd on loopback, with every file it
keeps in a temporary folder, set up as the README asks for the share of the
bases: kernel oplocks, so that a node's oplock reaches the kernel as a
lease, and POSIX locking, so that a node's byte-range lock is one that
Vextrel's lock sees. The node (smb_node.py) holds a batch oplock or a lock
on the header's first byte, as the message-base software of a node does.

Usage: samba_test.py VEXTREL [unittest arguments...]
Exits with 77, a skip, where no private smbd can be started here.
"""

import ctypes
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SKIP = 77
VEXTREL = None  # the command under test, from the command line

# The source folder stays as checked out.
sys.dont_write_bytecode = True
try:
    import smb_node
except ImportError as error:  # impacket is missing
    smb_node = None
    IMPACKET_MISSING = str(error)

USER = "root"
PASSWORD = "vextrel-node"
SHARE = "bases"

# The report around its area lines, as the sample's checked-in report has it.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples",
                       "sample-report.txt")) as sample:
    SAMPLE_REPORT = sample.read()
BANNER = SAMPLE_REPORT[:SAMPLE_REPORT.index("Path\n\n") + len("Path\n\n")]
DONE = SAMPLE_REPORT[SAMPLE_REPORT.rindex("\ndone.\n"):]

# How long Vextrel waits for a base that another program holds, in seconds,
# as the command's source sets it, and the spans the cases measure by it.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "msgbase",
                       "header_lock.h")) as header:
    LOCK_WAIT = int(re.search(r"default_header_lock_wait\{(\d+)\}", header.read()).group(1)) / 1000
# A node that holds a base this long lets go well within the wait.
WELL_WITHIN_THE_WAIT = LOCK_WAIT * 2 / 5
# A guard against a hang, for a run that waits out the wait: two minutes,
# or 24 waits should the wait be set that long.
GUARD_OVER_WAITS = max(120, 24 * LOCK_WAIT)

# Where the header keeps what the cases read and change.
LENGTH, MESSAGES, HIGHEST, SKIP_COUNT, UID = 0, 4, 8, 12, 20
BEGIN_FRAME, LAST_FRAME, FREE_FRAME, LAST_FREE_FRAME, END_FRAME = 104, 108, 112, 116, 120
MAXIMUM, DAYS = 124, 128


def why_no_samba():
    """Why a private smbd cannot run here, or None."""
    if os.geteuid() != 0:
        return "smbd needs root to take leases and switch users; run as root"
    if smb_node is None:
        return "impacket is missing (Debian: python3-impacket): " + IMPACKET_MISSING
    for program in ("smbd", "smbpasswd"):
        if shutil.which(program) is None and not os.path.exists("/usr/sbin/" + program):
            return program + " is missing (Debian: samba)"
    return None


def program(name):
    return shutil.which(name) or "/usr/sbin/" + name


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def die_with_parent():
    """Run in the child: it gets SIGTERM when the case's process ends."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class PrivateSamba:
    """An smbd of the case's own, on a free loopback port, stopped by its pid."""

    def __init__(self, folder):
        self.folder = folder
        self.share = os.path.join(folder, "share")
        self.process = None
        self.port = None

    def _write_configuration(self, port):
        folders = {}
        for name in ("pid", "lock", "state", "cache", "private", "ncalrpc", "binddns", "log"):
            folders[name] = os.path.join(self.folder, name)
            os.makedirs(folders[name], exist_ok=True)
        os.makedirs(self.share, exist_ok=True)
        self.configuration = os.path.join(self.folder, "smb.conf")
        with open(self.configuration, "w") as out:
            out.write(f"""[global]
  server role = standalone server
  interfaces = lo
  bind interfaces only = yes
  smb ports = {port}
  disable netbios = yes
  server min protocol = SMB2_02
  # The node signs but does not encrypt; encryption changes nothing here.
  server smb encrypt = off
  pid directory = {folders['pid']}
  lock directory = {folders['lock']}
  state directory = {folders['state']}
  cache directory = {folders['cache']}
  private dir = {folders['private']}
  ncalrpc dir = {folders['ncalrpc']}
  binddns dir = {folders['binddns']}
  log file = {folders['log']}/log.%m
  passdb backend = tdbsam:{folders['private']}/passdb.tdb
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes

[{SHARE}]
  path = {self.share}
  read only = no
  oplocks = yes
  kernel oplocks = yes
  posix locking = yes
""")

    def start(self):
        # Another process may take the port between the probe and smbd's
        # bind; smbd then ends, and another port is tried.
        for _ in range(5):
            self.port = free_port()
            self._write_configuration(self.port)
            subprocess.run([program("smbpasswd"), "-c", self.configuration, "-s", "-a", USER],
                           input=f"{PASSWORD}\n{PASSWORD}\n", text=True, check=True,
                           stdout=subprocess.DEVNULL)
            log = open(os.path.join(self.folder, "log", "smbd.out"), "w")
            self.process = subprocess.Popen(
                [program("smbd"), "--configfile=" + self.configuration, "--foreground",
                 "--no-process-group", "-l", os.path.join(self.folder, "log")],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True, preexec_fn=die_with_parent)
            log.close()
            deadline = time.monotonic() + 30
            while self.process.poll() is None and time.monotonic() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                    return
                except OSError:
                    time.sleep(0.02)
            self.stop()
        raise RuntimeError("smbd did not start; its log is in " + self.folder)

    def stop(self):
        """SIGTERM to smbd's process group, whose leader is smbd itself."""
        if self.process is None or self.process.returncode is not None:
            return
        pid = self.process.pid
        try:
            os.killpg(pid, signal.SIGTERM)
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            pass
        try:
            os.killpg(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()

    def node(self, answer_breaks=False):
        return smb_node.Node(self.port, USER, PASSWORD, SHARE, answer_breaks=answer_breaks)


def le(data, offset, width):
    return int.from_bytes(data[offset:offset + width], "little")


def store(data, offset, value, width):
    data[offset:offset + width] = value.to_bytes(width, "little")


def message_base(seed, body_size=4096):
    """A base of a few messages whose header passes the message-base
    library's own check; every other byte, in the header and in the body,
    is random, so that a stray write shows."""
    generator = random.Random(seed)
    size = 256 + body_size
    data = bytearray(generator.getrandbits(8) for _ in range(size))
    count = 1 + seed % 40
    for offset, value, width in ((LENGTH, 256, 2), (MESSAGES, count, 4), (HIGHEST, count, 4),
                                 (UID, count + 1, 4), (BEGIN_FRAME, 256, 4),
                                 (LAST_FRAME, 256 + body_size // 2, 4), (FREE_FRAME, 0, 4),
                                 (LAST_FREE_FRAME, 0, 4), (END_FRAME, size, 4)):
        store(data, offset, value, width)
    return bytes(data)


def with_limits(base, maximum, skip, days):
    data = bytearray(base)
    store(data, SKIP_COUNT, skip, 4)
    store(data, MAXIMUM, maximum, 4)
    store(data, DAYS, days, 2)
    return bytes(data)


def report_line(maximum, skip, days, tag, path):
    return "%4d %4d %4d %-25s %s\n" % (maximum, skip, days, tag, path)


class Area:
    """One area line, whose base is stored in another letter case than the
    line writes it, so that the name lookup runs too."""

    def __init__(self, number, maximum, skip=0, days=0):
        self.tag = "ECHO.%d" % number
        self.path = "msgs/ECHO%d" % number        # as the line writes it
        self.stored = "msgs/Echo%d.sqd" % number  # as the base is stored
        self.maximum, self.skip, self.days = maximum, skip, days
        self.base = message_base(number)

    def line(self):
        return "EchoArea %s %s -$m%d -$s%d -$d%d\n" % (self.tag, self.path, self.maximum,
                                                     self.skip, self.days)

    def reported(self):
        return report_line(self.maximum, self.skip, self.days, self.tag, self.path)

    def updated(self):
        return with_limits(self.base, self.maximum, self.skip, self.days)


class Run:
    """Vextrel started in the share's folder, as the server's scheduler does."""

    def __init__(self, folder):
        self.started = time.monotonic()
        self.process = subprocess.Popen([VEXTREL], cwd=folder, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.out = self.err = None
        self.seconds = None

    def running(self):
        return self.process.poll() is None

    def finish(self):
        out, err = self.process.communicate(timeout=GUARD_OVER_WAITS)
        self.seconds = time.monotonic() - self.started
        self.out, self.err = out.decode("latin-1"), err.decode("latin-1")
        return self


class SambaCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vextrel-samba-")
        self.samba = PrivateSamba(self.folder)
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.addCleanup(self.samba.stop)
        self.samba.start()
        os.makedirs(os.path.join(self.samba.share, "msgs"))

    def install(self, areas):
        self.write_configuration(areas)
        for area in areas:
            with open(self.stored_path(area), "wb") as out:
                out.write(area.base)

    def write_configuration(self, areas):
        with open(os.path.join(self.samba.share, "Squish.cfg"), "w") as out:
            out.write("".join(area.line() for area in areas))

    def stored_path(self, area):
        return os.path.join(self.samba.share, area.stored)

    def stored(self, area):
        with open(self.stored_path(area), "rb") as base:
            return base.read()

    def run_vextrel(self):
        return Run(self.samba.share)

    def assert_report(self, run, lines):
        self.assertEqual("", run.err)
        self.assertEqual(BANNER + "".join(lines) + DONE, run.out)
        self.assertEqual(0, run.process.returncode)

    def open_with_batch_oplock(self, node, area):
        handle = node.open(area.stored)
        self.assertEqual(smb_node.BATCH, handle.oplock, "the node got no batch oplock")
        return handle

    def assert_updated_once_let_go(self, run, area, let_go, what):
        """The node lets go after holding the base well within the wait: the
        run ends with the area's line, and the base has its new header."""
        let_go_at = time.monotonic()
        let_go()
        run.finish()
        self.say("line %.3f s after the start, %.3f s after %s"
                 % (run.seconds, run.seconds - (let_go_at - run.started), what))
        self.assert_report(run, [area.reported()])
        self.assertGreaterEqual(run.seconds, WELL_WITHIN_THE_WAIT)
        self.assertEqual(area.updated(), self.stored(area))

    def say(self, text):
        print("    " + text, flush=True)


class Samba(SambaCase):
    def test_OplockAnsweredAfterTwoSecondsThenTheUpdate(self):
        area = Area(1, 200, 20, 30)
        self.install([area])
        node = self.samba.node()
        handle = self.open_with_batch_oplock(node, area)
        run = self.run_vextrel()
        found = node.next_break(30)
        self.assertIsNotNone(found, "no oplock break came while Vextrel opened the base")
        self.say("break %.3f s after the start" % (found.at - run.started))
        time.sleep(WELL_WITHIN_THE_WAIT)
        self.assertTrue(run.running(), "Vextrel ended before the node let go")
        self.assertEqual(area.base, node.read(handle, 0, len(area.base)))
        self.assert_updated_once_let_go(run, area, lambda: node.acknowledge(found),
                                        "the acknowledgment")
        node.close(handle)
        node.logoff()

    def test_OplockNeverAnsweredIsALockThatCannotBeTaken(self):
        area = Area(2, 500, 0, 60)
        self.install([area])
        node = self.samba.node()
        self.open_with_batch_oplock(node, area)
        run = self.run_vextrel()
        self.assertIsNotNone(node.next_break(30), "no oplock break came")
        run.finish()
        self.say("cannot lock after %.3f s" % run.seconds)
        self.assert_report(run, ["Error: cannot lock %s\n" % area.path])
        self.assertGreaterEqual(run.seconds, LOCK_WAIT)
        node.disconnect()
        self.assertEqual(area.base, self.stored(area))
        again = self.run_vextrel().finish()
        self.say("once the node is gone, a second run took %.3f s" % again.seconds)
        self.assert_report(again, [area.reported()])
        self.assertEqual(area.updated(), self.stored(area))

    def test_LockOnTheHeaderHeldTwoSecondsThenTheUpdate(self):
        area = Area(3, 100, 5, 7)
        self.install([area])
        node = self.samba.node(answer_breaks=True)
        handle = node.open(area.stored)
        node.lock(handle, 0, 1)
        run = self.run_vextrel()
        node.idle(WELL_WITHIN_THE_WAIT)
        self.assertTrue(run.running(), "Vextrel ended while the node held the lock")
        self.assertEqual(area.base, node.read(handle, 0, len(area.base)))
        self.assertEqual(area.base, self.stored(area))
        self.assert_updated_once_let_go(run, area, lambda: node.unlock(handle, 0, 1),
                                        "the unlock")
        node.close(handle)
        node.logoff()

    def test_LockOnTheHeaderKeptIsALockThatCannotBeTaken(self):
        area = Area(4, 100, 5, 7)
        self.install([area])
        node = self.samba.node(answer_breaks=True)
        handle = node.open(area.stored)
        node.lock(handle, 0, 1)
        run = self.run_vextrel()
        node.idle_until(lambda: not run.running(), GUARD_OVER_WAITS)
        run.finish()
        self.say("cannot lock after %.3f s" % run.seconds)
        self.assert_report(run, ["Error: cannot lock %s\n" % area.path])
        self.assertGreaterEqual(run.seconds, LOCK_WAIT)
        self.assertEqual(area.base, self.stored(area))
        node.unlock(handle, 0, 1)
        node.close(handle)
        node.logoff()

    def test_NodeReadsTheNewHeaderOnItsOpenHandleAndANewOne(self):
        area = Area(5, 300, 10, 14)
        self.install([area])
        node = self.samba.node(answer_breaks=True)
        handle = self.open_with_batch_oplock(node, area)
        self.assertEqual(area.base[:256], node.read(handle, 0, 256))
        run = self.run_vextrel()
        node.idle_until(lambda: not run.running(), GUARD_OVER_WAITS)
        self.assert_report(run.finish(), [area.reported()])
        self.assertEqual(area.updated()[:256], node.read(handle, 0, 256))
        fresh = node.open(area.stored)
        self.assertEqual(area.updated()[:256], node.read(fresh, 0, 256))
        node.close(fresh)
        node.close(handle)
        node.logoff()
        self.assertEqual(area.updated(), self.stored(area))

    def test_AreasBehindAHeldOneAreUpdatedMeanwhile(self):
        areas = [Area(n, 100 + n, n % 7, n % 30) for n in range(1, 201)]
        self.install(areas)
        first, rest = areas[0], areas[1:]
        node = self.samba.node()
        self.open_with_batch_oplock(node, first)
        run = self.run_vextrel()
        found = node.next_break(30)
        self.assertIsNotNone(found, "no oplock break came")
        # The node holds on well within the wait, and until every other base
        # has its new header.
        waiting = list(rest)
        while waiting and run.running():
            waiting = [area for area in waiting if self.stored(area) != area.updated()]
            time.sleep(0.01)
        self.assertEqual([], [area.path for area in waiting],
                         "bases not updated while the first one was held")
        others_done = time.monotonic()
        time.sleep(max(0, found.at + WELL_WITHIN_THE_WAIT - time.monotonic()))
        self.assertTrue(run.running(), "Vextrel ended before the node let go")
        acknowledged = time.monotonic()
        node.acknowledge(found)
        run.finish()
        self.say("the other 199 were updated %.3f s after the start; the first area's wait "
                 "ended %.3f s after the start, the run %.3f s after the start"
                 % (others_done - run.started, acknowledged - run.started, run.seconds))
        self.assert_report(run, [area.reported() for area in areas])
        self.assertGreaterEqual(run.seconds, WELL_WITHIN_THE_WAIT)
        for area in areas:
            self.assertEqual(area.updated(), self.stored(area), area.path)
        node.logoff()

    def test_NodeTossingBesideFiftyRunsLosesNoMessage(self):
        area = Area(7, 1)
        self.install([area])
        node = self.samba.node(answer_breaks=True)
        stop = threading.Event()
        tossed = [0]
        failures = []

        def toss():
            # Each message as the node's tosser adds it: open the base, lock
            # the header, read it, count the message in, write it, unlock.
            try:
                while not stop.is_set():
                    handle = node.open(area.stored)
                    node.lock(handle, 0, 1)
                    header = bytearray(node.read(handle, 0, 256))
                    for field in (MESSAGES, HIGHEST, UID):
                        store(header, field, le(header, field, 4) + 1, 4)
                    node.write(handle, 0, bytes(header))
                    tossed[0] += 1
                    node.unlock(handle, 0, 1)
                    node.close(handle)
            except Exception as error:  # reported by the main thread
                failures.append(error)

        tosser = threading.Thread(target=toss)
        tosser.start()
        try:
            for number in range(50):
                area.maximum, area.skip, area.days = 1000 + number, number, number % 60
                self.write_configuration([area])
                run = self.run_vextrel().finish()
                self.assertEqual([], failures, "the node stopped tossing")
                self.assert_report(run, [area.reported()])
        finally:
            stop.set()
            tosser.join()
        self.assertEqual([], failures)
        self.say("the node tossed %d messages beside the 50 runs" % tossed[0])
        self.assertGreater(tossed[0], 0)
        expected = bytearray(area.updated())
        for field in (MESSAGES, HIGHEST, UID):
            store(expected, field, le(area.base, field, 4) + tossed[0], 4)
        self.assertEqual(bytes(expected), self.stored(area))
        node.logoff()


def main():
    global VEXTREL
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    VEXTREL = os.path.abspath(sys.argv.pop(1))
    reason = why_no_samba()
    if reason is not None:
        print("skipped:", reason)
        sys.exit(SKIP)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
