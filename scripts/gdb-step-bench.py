#!/usr/bin/env python3
# Benchmark, not a test: the round trip of one single step over gdb's remote protocol against
# vornak-sim, as a debugger sees it (packet out, step, stop reply back), and the stepping rate
# that gives. Usage: scripts/gdb-step-bench.py [STEPS [SIMULATOR [IMAGE]]]
import re, socket, subprocess, sys, time

steps = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
sim = sys.argv[2] if len(sys.argv) > 2 else "build/host/sim/vornak-sim"
image = sys.argv[3] if len(sys.argv) > 3 else "build/firmware/vornak.elf"

proc = subprocess.Popen([sim, "--gdb", "0", "--gdb-wait", "--speed", "max", image],
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
port = int(re.search(r"127\.0\.0\.1:(\d+)", proc.stderr.readline()).group(1))
sock = socket.create_connection(("127.0.0.1", port))
sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
pending = b""

def request(payload):
    global pending
    sock.sendall(b"$" + payload + b"#" + b"%02x" % (sum(payload) & 0xFF))
    while True:
        m = re.search(rb"\$([^#]*)#..", pending)
        if m:
            pending = pending[m.end():]
            return m.group(1)
        pending += sock.recv(65536)

request(b"QStartNoAckMode")
start = time.perf_counter()
for _ in range(steps):
    request(b"s")
elapsed = time.perf_counter() - start
print("%d single steps over the remote protocol: %.3f ms per round trip, %.0f steps/s"
      % (steps, elapsed / steps * 1e3, steps / elapsed))
sock.sendall(b"$k#6b")
proc.wait(timeout=10)
