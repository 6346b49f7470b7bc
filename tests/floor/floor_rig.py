"""What the floor's test and benchmark share: PostgreSQL 15, rsyslog
instances with the floor's configuration, and stations of simulated boxes,
each in a folder of its own under one temporary folder, on loopback ports
chosen free; close() stops them all and removes the folder, whatever
happened."""
import heapq
import json
import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
FLOOR = ROOT / "docs" / "floor"
PG_BIN = Path("/usr/lib/postgresql/15/bin")
RSYSLOGD = "/usr/sbin/rsyslogd"
sys.path.insert(0, str(ROOT / "tests" / "web"))
import rig  # noqa: E402  (the download image, free ports, waiting)

free_port = rig.free_port
wait_for = rig.wait_for


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def read_lines(paths):
    """The JSON records in the files, each as (text, parsed)."""
    out = []
    for p in paths:
        for line in Path(p).read_text(encoding="utf-8").splitlines():
            if line.strip():
                out.append((line, json.loads(line)))
    return out


class Floor:
    def __init__(self, build):
        self.build = Path(build).resolve()
        self.stbsim = self.build / "sim" / "stbsim"
        self.stbstation = self.build / "station" / "stbstation"
        self.dir = Path(tempfile.mkdtemp(prefix="stb-floor-"))
        # PostgreSQL runs as its own user when the test is root: it must
        # reach its folder.
        self.dir.chmod(0o711)
        self.procs = []
        self.logs = []
        self.relays = []
        self.pg_data = None
        self.as_pg = []

    def path(self, *parts):
        return self.dir.joinpath(*parts)

    def log(self, name):
        f = open(self.path(name), "w")
        self.logs.append(f)
        return f

    # ---- PostgreSQL ------------------------------------------------------
    def start_postgres(self):
        pg = self.path("pg")
        pg.mkdir()
        if os.geteuid() == 0:
            user = pwd.getpwnam("postgres")
            os.chown(pg, user.pw_uid, user.pw_gid)
            self.as_pg = ["runuser", "-u", "postgres", "--"]
        self.pg_data = pg / "data"
        self.pg_log = pg / "server.log"
        subprocess.run([*self.as_pg, str(PG_BIN / "initdb"), "-D", str(self.pg_data), "-U", "floor",
                        "--auth=trust", "-E", "UTF8", "--locale=C.UTF-8"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        self.pg_port = free_port()
        self.pg_start()
        self.psql("CREATE DATABASE floor", db="postgres")

    def pg_ctl(self, *args):
        subprocess.run([*self.as_pg, str(PG_BIN / "pg_ctl"), "-D", str(self.pg_data), "-w", "-t", "60", *args],
                       check=True, stdout=subprocess.DEVNULL)

    def pg_start(self):
        self.pg_ctl("-l", str(self.pg_log), "-o",
                    f"-c listen_addresses=127.0.0.1 -p {self.pg_port} -c unix_socket_directories=''", "start")

    def pg_stop(self, mode="fast"):
        self.pg_ctl("-m", mode, "stop")

    def pg_env(self, db="floor"):
        env = dict(os.environ)
        env.update(PGHOST="127.0.0.1", PGPORT=str(self.pg_port), PGUSER="floor", PGDATABASE=db, PGTZ="UTC")
        return env

    def psql(self, sql, db="floor", variables=()):
        """Runs SQL (with psql's :'name' variables); returns its rows, one
        tab-separated line each."""
        args = ["psql", "-X", "-q", "-At", "-F", "\t", "-v", "ON_ERROR_STOP=1"]
        for name, value in variables:
            args += ["-v", f"{name}={value}"]
        r = subprocess.run(args, input=sql, env=self.pg_env(db), capture_output=True, text=True)
        if r.returncode != 0:
            raise AssertionError(f"psql failed: {r.stderr}\n{sql}")
        return r.stdout.splitlines()

    def rows(self, db="floor"):
        """Every row of records as a dict, by id."""
        out = {}
        for line in self.psql("SELECT row_to_json(r) FROM records r", db=db):
            row = json.loads(line)
            out[row["id"]] = row
        return out

    def count(self, db="floor"):
        return int(self.psql("SELECT count(*) FROM records", db=db)[0])

    # ---- rsyslog -----------------------------------------------------------
    def rsyslog(self, name, conf, env):
        """Starts (or starts again) rsyslogd in the foreground with one of
        the floor's files, its settings in the environment and its own work
        folder."""
        work = self.path(name)
        work.mkdir(exist_ok=True)
        full = dict(os.environ)
        full.update(env)
        full["STBFLOOR_WORK"] = str(work)
        p = subprocess.Popen([RSYSLOGD, "-n", "-f", str(FLOOR / conf), "-i", str(work / "rsyslogd.pid")],
                             env=full, stdout=self.log(f"{name}.{len(self.procs)}.log"), stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def collector(self, port):
        p = self.rsyslog("collector", "collector.conf", {
            "STBFLOOR_LISTEN": "127.0.0.1", "STBFLOOR_PORT": str(port),
            "STBFLOOR_DB_HOST": "127.0.0.1", "STBFLOOR_DB_PORT": str(self.pg_port),
            "STBFLOOR_DB_NAME": "floor", "STBFLOOR_DB_USER": "floor", "STBFLOOR_DB_PASSWORD": "",
            "STBFLOOR_REJECTS": str(self.path("rejected.log"))})
        wait_for("the collector's RELP port", lambda: p.poll() is None and listening(port) or self.ended(p), 30)
        return p

    def shipper(self, name, records, port):
        return self.rsyslog(name, "station.conf", {
            "STBFLOOR_RECORDS": str(records), "STBFLOOR_COLLECTOR": "127.0.0.1", "STBFLOOR_PORT": str(port)})

    def ended(self, p):
        if p.poll() is not None:
            raise AssertionError(f"{p.args[0]} ended with status {p.returncode}")
        return False

    @staticmethod
    def stop(p, sig=signal.SIGTERM):
        if p.poll() is None:
            p.send_signal(sig)
        p.wait(timeout=60)

    # ---- stations ----------------------------------------------------------
    def station(self, name, ports, count, image, station_name, operator=None, port_names=None, burn_ms=0, baud=0):
        """stbstation --continuous on `ports` simulated boxes, each box
        behind a pair of pseudo-terminals joined by a relay, so that it
        serves box after box as on a serial device; with `baud`, the relay
        carries the bytes no faster than a serial line of that rate.
        Returns the station's process and its record file."""
        folder = self.path(name)
        folder.mkdir(exist_ok=True)
        pairs = []
        names = []
        for i in range(ports):
            host_master, host_slave = os.openpty()
            box_master, box_slave = os.openpty()
            tty.setraw(host_slave)
            tty.setraw(box_slave)
            pairs.append((host_master, box_master, host_slave, box_slave))
            port = folder / (port_names[i] if port_names else f"port{i}")
            os.symlink(os.ttyname(host_slave), port)
            names.append(str(port))
            args = [str(self.stbsim), "--quiet", "--repeat", os.ttyname(box_slave)]
            if burn_ms:
                args[3:3] = ["--burn-ms", str(burn_ms)]
            self.procs.append(subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=self.log(f"{name}.sim{i}.log")))
        relay = Relay(pairs, baud)
        self.relays.append(relay)
        records = folder / "boxes.jsonl"
        args = [self.stbstation, "--continuous", "--count", str(count), "--log", str(records), "--station", station_name]
        if operator is not None:
            args += ["--operator", operator]
        p = subprocess.Popen([*args, str(image), *names], stdout=self.log(f"{name}.out"), stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p, records

    def rotate(self, station, records):
        """As docs/logrotate does: rename, then SIGHUP."""
        os.rename(records, str(records) + ".1")
        station.send_signal(signal.SIGHUP)

    def diagnostics(self):
        """The servers' own words, for a failure."""
        out = []
        for f in sorted(self.dir.glob("*.log")) + ([self.pg_log] if self.pg_data else []):
            try:
                text = Path(f).read_text(errors="replace")
            except OSError:
                continue
            if text.strip():
                out.append(f"--- {f.name}\n{text[-3000:]}")
        return "\n".join(out)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait()
        for r in self.relays:
            r.close()
        if self.pg_data is not None and (self.pg_data / "postmaster.pid").exists():
            subprocess.run([*self.as_pg, str(PG_BIN / "pg_ctl"), "-D", str(self.pg_data), "-m", "immediate", "-w",
                            "stop"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for f in self.logs:
            f.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Relay:
    """Copies bytes both ways between each host's and box's pseudo-terminal;
    with `baud`, each byte arrives when a line of that rate (10 bits a
    byte) would have carried it."""

    def __init__(self, pairs, baud=0):
        self.pairs = pairs
        self.baud = baud
        self.peer = {}
        for host, box, _, _ in pairs:
            self.peer[host] = box
            self.peer[box] = host
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        fds = list(self.peer)
        free_at = {fd: 0.0 for fd in fds}  # when each direction's line is idle again
        pending = []  # a heap of (due, order, destination, bytes)
        order = 0
        while not self.stopping.is_set():
            now = time.monotonic()
            while pending and pending[0][0] <= now:
                _, _, dest, data = heapq.heappop(pending)
                self.write(dest, data)
            wait = 0.2 if not pending else max(0.0, pending[0][0] - now)
            ready, _, _ = select.select(fds, [], [], wait)
            for fd in ready:
                try:
                    data = os.read(fd, 65536)
                except OSError:
                    continue
                dest = self.peer[fd]
                if not self.baud:
                    self.write(dest, data)
                    continue
                at = max(time.monotonic(), free_at[dest])
                for i in range(0, len(data), 16):
                    piece = data[i:i + 16]
                    at += len(piece) * 10 / self.baud
                    order += 1
                    heapq.heappush(pending, (at, order, dest, piece))
                free_at[dest] = at

    @staticmethod
    def write(fd, data):
        try:
            os.write(fd, data)
        except OSError:
            pass

    def close(self):
        self.stopping.set()
        self.thread.join()
        for pair in self.pairs:
            for fd in pair:
                os.close(fd)
