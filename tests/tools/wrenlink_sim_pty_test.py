#!/usr/bin/env python3
"""The simulator's pseudo-terminal bridges, driven by pyserial as a Linux serial program drives
them: wrenlink_sim_pty_test.py WRENLINK_SIM CASE, CASE one of the functions named in CASES."""

import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

try:
    import serial
except ImportError:
    print("FAILED: pyserial is missing: scripts/setup.sh installs Debian's python3-serial")
    sys.exit(1)

SIM = sys.argv[1]
CLEAN = "  clean: no pool, thread, handle, request, device or driver left"


class Run:
    """The simulator running a script whose commands end in `serve`: started, then ended by
    closing its standard input."""

    def __init__(self, commands):
        args = [SIM]
        for command in commands:
            args += ["-c", command]
        self.process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        self.lines = []
        self.queue = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_for("  serving ")

    def _read(self):
        for line in self.process.stdout:
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def wait_for(self, start, within=60):
        deadline = time.monotonic() + within
        while True:
            try:
                line = self.queue.get(timeout=max(deadline - time.monotonic(), 0.01))
            except queue.Empty:
                line = None
            if line is None:
                self.process.kill()
                fail("the simulator never printed %r:\n%s" % (start, "\n".join(self.lines)))
            self.lines.append(line)
            if line.startswith(start):
                return line

    def end(self, status=0):
        """Ends `serve`; the script goes on. Returns the whole transcript."""
        self.process.stdin.close()
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        while (line := self.queue.get()) is not None:
            self.lines.append(line)
        transcript = "\n".join(self.lines)
        if self.process.returncode != status:
            fail("the simulator exited %d, not %d:\n%s" % (self.process.returncode, status,
                                                           transcript))
        if CLEAN not in self.lines:
            fail("the shutdown was not clean:\n" + transcript)
        return transcript


def fail(message):
    print("FAILED: " + message)
    sys.exit(1)


def expect(what, got, wanted):
    if got != wanted:
        fail("%s: %r, not %r" % (what, got, wanted))


def run_once(args):
    done = subprocess.run([SIM] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=120)
    return done.returncode, done.stdout


def null_modem(folder):
    """Ports 9 and 10, a null-modem pair, bridged: pyserial talks both ways, with read
    time-outs; ending a bridge closes its port and takes the link away."""
    com9, com10 = os.path.join(folder, "com9"), os.path.join(folder, "com10")
    run = Run(["plug 9", "plug 10", "wait", "pty COM9 " + com9, "pty COM10 " + com10, "serve 60",
               "pty close COM9", "com open COM9", "com close COM9"])
    with serial.Serial(com9, 115200, timeout=2) as a, serial.Serial(com10, 115200, timeout=2) as b:
        a.write(b"hello, 10")
        expect("COM10 read", b.read(9), b"hello, 10")
        b.write(b"hi, 9\r\n")
        expect("COM9 read", a.read(7), b"hi, 9\r\n")
        # Nothing more came: the read ends with its time-out, not before.
        a.timeout = 0.3
        started = time.monotonic()
        expect("an empty read", a.read(1), b"")
        if time.monotonic() - started < 0.25:
            fail("the read ended before its time-out")
        # Binary bytes pass unchanged: the pseudo-terminal is raw.
        everything = bytes(range(256))
        b.write(everything)
        expect("binary bytes", a.read(256), everything)
    run.wait_for("  COM9: 115200 baud", within=5)
    transcript = run.end()
    if "> pty close COM9\n  ok: the bridge at %s ended and COM9 is closed" % com9 not in transcript:
        fail("pty close did not end the bridge:\n" + transcript)
    if "  ok: COM9 open, 9600 baud" not in transcript:
        fail("COM9 could not be opened after its bridge ended:\n" + transcript)
    for link in (com9, com10):
        if os.path.lexists(link):
            fail(link + " is still there")


def no_loss(folder):
    """1 MB each way at once between ports 9 and 10 at 115,200 baud: nothing is lost."""
    com9, com10 = os.path.join(folder, "com9"), os.path.join(folder, "com10")
    run = Run(["plug 9", "plug 10", "wait", "pty COM9 " + com9, "pty COM10 " + com10, "serve 120"])
    size = 1 << 20
    data = {com9: os.urandom(size), com10: os.urandom(size)}
    ports = {path: serial.Serial(path, 115200, timeout=5) for path in data}
    got = {path: bytearray() for path in data}

    def receive(path):
        while len(got[path]) < size:
            chunk = ports[path].read(min(65536, size - len(got[path])))
            if not chunk:
                return  # five seconds without a byte: what came is compared below
            got[path] += chunk

    readers = [threading.Thread(target=receive, args=(path,)) for path in data]
    writers = [threading.Thread(target=ports[path].write, args=(data[path],)) for path in data]
    for thread in readers + writers:
        thread.start()
    for thread in readers + writers:
        thread.join()
    for port in ports.values():
        port.close()
    run.end()
    for sender, receiver in ((com9, com10), (com10, com9)):
        if bytes(got[receiver]) != data[sender]:
            same = next((i for i, (x, y) in enumerate(zip(got[receiver], data[sender]))
                         if x != y), min(len(got[receiver]), size))
            fail("%s received %d of %d bytes, the same as sent up to byte %d" %
                 (receiver, len(got[receiver]), size, same))


# The filter on the real port, whose reads it copies to ports 1 and 2, and port 1 (COM2) writing
# to the real port.
FILTER = ["plug 1", "plug 2", "wait", "attach",
          "settings mode=read write-to-real=yes enable=1,0,0,0,0,0,0,0"]


def kestrel_loopback(folder):
    """COM2 (Kestrel port 1) bridged, the wire looped back: what pyserial writes travels to the
    real port, along the wire and back, and the filter brings it to COM2 again."""
    com1, com2 = os.path.join(folder, "com1"), os.path.join(folder, "com2")
    run = Run(FILTER + ["line loopback on", "pty COM1 " + com1, "pty COM2 " + com2, "serve 60"])
    with serial.Serial(com2, 115200, timeout=3) as port, \
            serial.Serial(com1, 115200, timeout=3) as owner:
        port.write(b"round trip\r\n")
        expect("COM2's own bytes", port.read(12), b"round trip\r\n")
        expect("what COM1 read", owner.read(12), b"round trip\r\n")
    run.end()


def line_device(folder):
    """A Python device at the far end of the wire (line pty) answers AT with OK; programs on the
    PC read the answer on two virtual ports at once."""
    wire = os.path.join(folder, "modem")
    com = {n: os.path.join(folder, "com%d" % n) for n in (1, 2, 3)}
    run = Run(FILTER + ["line pty " + wire] + ["pty COM%d %s" % (n, p) for n, p in com.items()] +
              ["serve 60", "line sent"])
    with serial.Serial(wire, timeout=3) as device:
        ports = {n: serial.Serial(p, 9600, timeout=3) for n, p in com.items()}
        ports[2].write(b"AT\r")
        expect("what the device heard", device.read_until(b"\r"), b"AT\r")
        device.write(b"OK\r\n")
        for n in (2, 3):
            expect("COM%d's answer" % n, ports[n].read(4), b"OK\r\n")
        for port in ports.values():
            port.close()
    # While the bridge holds the wire's far end, what the port sends is not the script's.
    transcript = run.end(1)
    refusal = "  FAILED: what COM1 sends goes to the pseudo-terminal at %s (line pty)" % wire
    if refusal not in transcript.splitlines():
        fail("line sent was not refused:\n" + transcript)


def refusals(folder):
    """What the bridge commands refuse: a PATH that exists, a port that does not exist or is
    held, bad arguments."""
    taken = os.path.join(folder, "taken")
    with open(taken, "w") as file:
        file.write("mine")
    elsewhere = os.path.join(folder, "elsewhere")
    os.symlink(taken, elsewhere)
    stale = os.path.join(folder, "stale")
    os.symlink("/dev/pts/999999", stale)  # what a killed simulator leaves behind
    free = os.path.join(folder, "free")

    status, out = run_once(["-c", "plug 9", "-c", "wait",
                            "-c", "expect OBJECT_NAME_NOT_FOUND pty COM7 " + free,
                            "-c", "com open COM1",
                            "-c", "expect ACCESS_DENIED pty COM1 " + free,
                            "-c", "com close COM1",
                            "-c", "pty COM1 " + stale,
                            "-c", "expect ACCESS_DENIED com open COM1",
                            "-c", "pty COM1 " + free])
    expect("exit status of the port refusals", status, 1)
    # The real port admits one program at a time; the ports of the bus admit several.
    for line in ("  because no port is named COM7 (a port n plugged in is COMn)",
                 "  because COM1 is open in this program (com close closes it)",
                 "  FAILED: COM1 is already bridged, at " + stale):
        if line not in out.splitlines():
            fail("no %r in:\n%s" % (line, out))
    if CLEAN not in out or os.path.lexists(stale) or os.path.lexists(free):
        fail("the stale link was not replaced and taken away, or the shutdown not clean:\n" + out)

    for path, why in ((taken, taken + " exists and is not a link of this simulator's"),
                      (elsewhere, elsewhere + " exists: a link to " + taken)):
        status, out = run_once(["-c", "plug 9", "-c", "wait", "-c", "pty COM9 " + path])
        expect("exit status for " + path, status, 1)
        if "  FAILED: " + why not in out.splitlines():
            fail("no refusal for %s in:\n%s" % (path, out))
    with open(taken) as file:
        expect("the file in the way", file.read(), "mine")
    expect("the link in the way", os.readlink(elsewhere), taken)

    status, out = run_once(["-c", "pty COM9", "-c", "pty COM0 " + free, "-c", "pty close",
                            "-c", "line pty", "-c", "line loopback maybe", "-c", "serve -1",
                            "-c", "pty close COM9 " + free])
    expect("exit status for bad arguments", status, 2)
    for n, usage in ((1, "pty COMn PATH"), (2, "pty COMn PATH"), (3, "pty close COMn"),
                     (4, "line pty PATH"), (5, "line loopback on|off"), (6, "serve [SECONDS]"),
                     (7, "pty close COMn")):
        if not any(line.startswith("wrenlink-sim: -c #%d: usage: %s" % (n, usage))
                   for line in out.splitlines()):
            fail("no usage for -c #%d in:\n%s" % (n, out))


def latency(folder):
    """Not a test but a figure (run by hand): single bytes from PATH of port 9 to PATH of port
    10, each on its own; the median of the whole trip (Linux program -> bridge -> COM9's driver
    -> COM10's driver -> bridge -> Linux program) bounds the part up to COM9's driver."""
    com9, com10 = os.path.join(folder, "com9"), os.path.join(folder, "com10")
    run = Run(["plug 9", "plug 10", "wait", "pty COM9 " + com9, "pty COM10 " + com10, "serve 120"])
    trips = []
    with serial.Serial(com9, 115200, timeout=2) as a, serial.Serial(com10, 115200, timeout=2) as b:
        for i in range(2000):
            started = time.perf_counter()
            a.write(b"x")
            if b.read(1) != b"x":
                fail("byte %d did not arrive" % i)
            trips.append(time.perf_counter() - started)
    run.end()
    trips.sort()
    print("PATH to PATH through ports 9 and 10, %d single bytes: p50 %.3f ms, p99 %.3f ms" %
          (len(trips), trips[len(trips) // 2] * 1000, trips[len(trips) * 99 // 100] * 1000))


CASES = {case.__name__: case for case in (null_modem, no_loss, kestrel_loopback, line_device,
                                          refusals, latency)}

if __name__ == "__main__":
    with tempfile.TemporaryDirectory(prefix="wrenlink-sim-pty-") as scratch:
        CASES[sys.argv[2]](scratch)
    print("ok: " + sys.argv[2])
