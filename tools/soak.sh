#!/usr/bin/env bash
# Soak test of the relay: `tessara run` serves an IDN-RT feed on loopback and
# relays to a device socket; a controller on 127.0.0.2 streams laser
# messages at a steady rate, each carrying its number, and the device counts
# what arrives. With --flood a second host (127.0.0.3) floods the feed at the
# same time with junk datagrams, messages with wild timestamps and new
# sessions from many ports and client groups.
#
# Reports messages sent, received, lost and reordered, and samples the
# relay's threads, descriptors and memory (resident set) over time. Exits 1
# when anything was lost or reordered, when threads or descriptors grew after
# the warm-up, or when memory kept growing through the run; 2 on a usage
# error.
#
# Not part of the test suite (it runs for minutes); see docs/performance.md.
#
#   tools/soak.sh [--rate N] [--seconds N] [--flood] [--tool PATH]
#     --rate N      messages per second of the controller (default 50000)
#     --seconds N   how long the controller streams (default 600)
#     --flood       a second host floods meanwhile
#     --tool PATH   the tessara command (default build/tools/tessara)
set -euo pipefail
cd "$(dirname "$0")/.."

RATE=50000
SECONDS_RUN=600
FLOOD=0
TOOL=build/tools/tessara
while [ $# -gt 0 ]; do
  case "$1" in
    --rate) RATE=$2; shift 2 ;;
    --seconds) SECONDS_RUN=$2; shift 2 ;;
    --flood) FLOOD=1; shift ;;
    --tool) TOOL=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ -x "$TOOL" ] || { echo "no tessara command at $TOOL (build first, or --tool PATH)" >&2; exit 2; }

exec python3 - "$TOOL" "$RATE" "$SECONDS_RUN" "$FLOOD" <<'EOF'
import os, random, socket, struct, subprocess, sys, tempfile, threading, time

tool, rate, seconds, flood = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4] == "1"

def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p

device = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
device.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
device.bind(("127.0.0.1", 0))
device_port = device.getsockname()[1]
server_port = free_port()

setup = f"""<tsrSetup>
 <sourceDriver driverID="IDNServer" name="net">
  <feed name="udp" style="IDN-RT" setup="localAddress: 127.0.0.1:{server_port}">
   <trunk name="all"><jack name="laser" style="lapro" setup="serviceID: 1" patch="device"/></trunk>
  </feed>
 </sourceDriver>
 <sinkDriver driverID="IDNClient" name="out">
  <module name="dac" setup="remoteAddress: 127.0.0.1:{device_port}; oneWay: true">
   <service name="device" style="lapro" setup="serviceID: 1"/>
  </module>
 </sinkDriver>
</tsrSetup>
"""
folder = tempfile.mkdtemp(prefix="tsr-soak-")
setup_path = os.path.join(folder, "soak.xml")
with open(setup_path, "w") as f:
    f.write(setup)
log = open(os.path.join(folder, "relay.log"), "w")
relay = subprocess.Popen([tool, "run", setup_path, "--play", "--for", str(int(seconds + 30)), "--log-level", "22"],
                         stdout=log, stderr=subprocess.STDOUT)
time.sleep(1.0)

def message(channel, stamp, config, payload):
    body = struct.pack(">HHI", 0, 0x8000 | (0x4000 if config else 0) | (channel << 8) | 0x01, stamp & 0xFFFFFFFF)
    if config:
        body += bytes([0, 0x01, 1, 1])
    body += payload
    return struct.pack(">H", len(body)) + body[2:]

def realtime(seq, msg, group=0):
    return struct.pack(">BBH", 0x40, group & 0x0F, seq & 0xFFFF) + msg

MAGIC = b"SOAK"
# The device reads in a process of its own: beside the sender it would share
# one interpreter lock, and a socket that is not read in time drops.
import multiprocessing
received_v = multiprocessing.Value("q", 0, lock=False)
reordered_v = multiprocessing.Value("q", 0, lock=False)
stop_device = multiprocessing.Event()

def device_loop():
    received = reordered = 0
    last = -1
    device.settimeout(0.2)
    while not stop_device.is_set():
        try:
            data = device.recv(65536)
        except socket.timeout:
            continue
        at = data.find(MAGIC)
        if at < 0:
            continue
        n = struct.unpack(">I", data[at + 4:at + 8])[0]
        received += 1
        if n <= last:
            reordered += 1
        last = max(last, n)
        received_v.value = received
        reordered_v.value = reordered

def flood_loop(stop):
    junk = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    junk.bind(("127.0.0.3", 0))
    wild = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    wild.bind(("127.0.0.3", 0))
    openers = []
    for _ in range(40):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.3", 0))
        openers.append(s)
    to = ("127.0.0.1", server_port)
    seq = 0
    while not stop.is_set():
        for _ in range(200):
            junk.sendto(os.urandom(random.randint(1, 80)), to)
            wild.sendto(realtime(seq, message(0, random.getrandbits(32), seq % 50 == 0, b"\x09" * 21)), to)
            seq += 1
        for s in openers:
            for g in range(16):
                s.sendto(realtime(seq, message(0, seq * 100, True, b"\x09" * 21), g), to)
        time.sleep(0.01)

def sample():
    pid = relay.pid
    threads = len(os.listdir(f"/proc/{pid}/task"))
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return threads, fds, rss

device_thread = multiprocessing.Process(target=device_loop)
device_thread.start()
stop_flood = threading.Event()
flooder = threading.Thread(target=flood_loop, args=(stop_flood,)) if flood else None
if flooder:
    flooder.start()

controller = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
controller.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
controller.bind(("127.0.0.2", 0))
to = ("127.0.0.1", server_port)
interval = max(1.0, seconds / 20.0)
samples = []
print(f"soak: {rate} messages/s for {seconds:g} s{' with a flooding host' if flood else ''}; relay pid {relay.pid}, "
      f"log {folder}/relay.log")
print(f"{'time':>6} {'sent':>10} {'received':>10} {'threads':>8} {'fds':>5} {'rss_kB':>8}")
start = time.monotonic()
next_sample = start
sent = 0
stamp0 = 1000000
while True:
    now = time.monotonic()
    elapsed = now - start
    if elapsed >= seconds:
        break
    due = int(elapsed * rate)
    while sent < due:
        payload = MAGIC + struct.pack(">I", sent) + b"\x01" * 13
        stamp = stamp0 + int(sent * 1000000 / rate)
        controller.sendto(realtime(sent, message(0, stamp, sent % 1000 == 0, payload)), to)
        sent += 1
    if now >= next_sample:
        t, d, r = sample()
        samples.append((elapsed, t, d, r))
        print(f"{elapsed:6.0f} {sent:10d} {received_v.value:10d} {t:8d} {d:5d} {r:8d}", flush=True)
        next_sample += interval
    time.sleep(0.001)
stop_flood.set()
if flooder:
    flooder.join()
# Let what is under way arrive.
for _ in range(50):
    before = received_v.value
    time.sleep(0.2)
    if received_v.value == before and before >= sent:
        break
time.sleep(0.5)
t, d, r = sample()
samples.append((time.monotonic() - start, t, d, r))
stop_device.set()
device_thread.join()
received, reordered = received_v.value, reordered_v.value
print(f"{samples[-1][0]:6.0f} {sent:10d} {received:10d} {t:8d} {d:5d} {r:8d}")
relay.terminate()
relay.wait()

lost = sent - received
print(f"sent {sent}, received {received}, lost {lost}, reordered {reordered}")
failed = lost != 0 or reordered != 0
# Growth: threads and descriptors may not end above the warm-up's highest
# (the first two samples) by more than a little. Memory may step up once (the
# pools keep what a moment's backlog took), but not grow from the first
# quarter of the run to the middle and again from the middle to the end.
if len(samples) >= 5:
    warm = samples[1:3]
    t_max = max(s[1] for s in warm)
    d_max = max(s[2] for s in warm)
    end = samples[-1]
    quarter = samples[len(samples) // 4]
    middle = samples[len(samples) // 2]
    if end[1] > t_max + 2:
        print(f"threads grew: {t_max} -> {end[1]}"); failed = True
    if end[2] > d_max + 2:
        print(f"descriptors grew: {d_max} -> {end[2]}"); failed = True
    def grew(a, b):
        return b > a * 1.1 + 1024
    if grew(quarter[3], middle[3]) and grew(middle[3], end[3]):
        print(f"memory grew: {quarter[3]} -> {middle[3]} -> {end[3]} kB"); failed = True
print("FAILED" if failed else "OK")
sys.exit(1 if failed else 0)
EOF
