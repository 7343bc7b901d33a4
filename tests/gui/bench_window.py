"""The desktop window's benchmark, each figure beside its floor from the same run.

  start   `parlomo gui --smoke-test` wall time minus its 900 ms (start to the window shown,
          and the exit), against an empty Qt main window that quits after 900 ms
          (gui_bench_floor window); --runs of each, taken in turn
  idle    CPU time of `parlomo gui` over --idle-seconds while it polls an idle `parlomo
          daemon` every 300 ms, against a plain loop asking the same service every 300 ms
          (gui_bench_floor poll); sampled every 5 s
  busy    CPU time of `parlomo gui` over --busy-seconds while its dashboard shows the busy
          bar, against the ready window's idle figure above: before a stand-in service that
          takes every request and never answers, then one that answers "preparing"; and with
          the silent one's window unmapped (as a desktop does when it minimises it); sampled
          every 5 s

Both run under Xvfb when it is installed (else on Qt's offscreen platform), in a scratch
profile. Prints one table: median, spread (minimum to maximum) and the ratio of medians;
with --json, also writes the samples for scripts/bench's table.

  /usr/bin/python3 tests/gui/bench_window.py --parlomo build/parlomo --floor build/tests/gui/gui_bench_floor
"""
import argparse
import json
import os
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

def cpu_seconds(pid):
    """CPU time of every thread of `pid` so far, to the nanosecond (schedstat, not clock ticks)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as stat:
                total += int(stat.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that just ended
    return total / 1e9


def profile_environment(root, display):
    env = {
        "HOME": root,
        "XDG_CONFIG_HOME": os.path.join(root, "config"),
        "XDG_DATA_HOME": os.path.join(root, "data"),
        "XDG_STATE_HOME": os.path.join(root, "state"),
        "XDG_RUNTIME_DIR": os.path.join(root, "run"),
        "PATH": "/usr/bin:/bin",
        "LANG": "C.UTF-8",
        "PARLOMO_DISABLE_AUTO_UPDATE": "1",
    }
    if display:
        env["DISPLAY"] = display
    else:
        env["QT_QPA_PLATFORM"] = "offscreen"
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    os.makedirs(env["XDG_CONFIG_HOME"] + "/parlomo", exist_ok=True)
    with open(env["XDG_CONFIG_HOME"] + "/parlomo/settings.json", "w") as settings:
        settings.write('{"ui_language": "en"}\n')
    return env


def start_display():
    if not shutil.which("Xvfb"):
        return None, None
    server = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    number = server.stdout.readline().decode().strip()
    return server, ":" + number


def timed(command, env):
    # A blocking wait: Python's wait with a time-out polls the child with pauses growing to
    # 50 ms, which rounds every run up to the next poll and makes the figures steps of 50 ms.
    # The watchdog kills a run that hangs instead.
    started = time.monotonic()
    child = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    watchdog = threading.Timer(60, child.kill)
    watchdog.start()
    try:
        status = child.wait()
    finally:
        watchdog.cancel()
    elapsed = (time.monotonic() - started) * 1000 - 900
    if status != 0:
        raise SystemExit("%s ended with status %d" % (" ".join(command), status))
    return elapsed


def wait_for_socket(path, limit=15):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        try:
            with socket.socket(socket.AF_UNIX) as client:
                client.settimeout(1)
                client.connect(path)
                client.sendall(b"status\n")
                if b'"model_progress": 100' in client.recv(65536):
                    return
        except OSError:
            pass
        time.sleep(0.05)
    raise SystemExit("the service did not come up")


class StandInService:
    """A stand-in for the service on its socket: `answer` is the bytes sent to every request,
    or None to take every request and never answer (the client gives up after its time-out)."""

    def __init__(self, path, answer):
        self.answer = answer
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(path)
        self.listener.listen(16)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.listener, selectors.EVENT_READ)
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping:
            for key, _ in self.selector.select(timeout=0.2):
                if key.fileobj is self.listener:
                    connection, _ = self.listener.accept()
                    self.selector.register(connection, selectors.EVENT_READ)
                    continue
                connection = key.fileobj
                try:
                    request = connection.recv(4096)
                except OSError:
                    request = b""
                if request and self.answer is not None:
                    connection.sendall(self.answer)
                if not request or self.answer is not None:
                    self.selector.unregister(connection)
                    connection.close()

    def stop(self):
        self.stopping = True
        self.thread.join()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()


def cpu_percent(pid, seconds, step=5):
    """The process's CPU time as a percentage of one core, one sample per `step` seconds."""
    samples = []
    last = (time.monotonic(), cpu_seconds(pid))
    for _ in range(max(1, seconds // step)):
        time.sleep(step)
        now = (time.monotonic(), cpu_seconds(pid))
        samples.append(100 * (now[1] - last[1]) / (now[0] - last[0]))
        last = now
    return samples


def row(name, values, floor_values, unit):
    median, floor = statistics.median(values), statistics.median(floor_values)
    ratio = median / floor if floor > 0 else float("inf")
    return "%-34s %9.2f %s  [%.2f .. %.2f]   floor %9.2f %s  [%.2f .. %.2f]   x%.2f" % (
        name, median, unit, min(values), max(values), floor, unit, min(floor_values), max(floor_values), ratio)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--parlomo", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--idle-seconds", type=int, default=60)
    parser.add_argument("--busy-seconds", type=int, default=20)
    parser.add_argument("--json")
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="parlomo-bench-window-")
    server, display = start_display()
    children = []
    try:
        env = profile_environment(root, display)
        start, start_floor = [], []
        for _ in range(args.runs):
            start.append(timed([args.parlomo, "gui", "--smoke-test"], env))
            start_floor.append(timed([args.floor, "window"], env))

        daemon = subprocess.Popen([args.parlomo, "daemon"], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children.append(daemon)
        socket_path = os.path.join(env["XDG_RUNTIME_DIR"], "parlomo.sock")
        wait_for_socket(socket_path)
        window = subprocess.Popen([args.parlomo, "gui"], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children.append(window)
        poller = subprocess.Popen([args.floor, "poll", socket_path], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children.append(poller)
        time.sleep(3)  # past the window's start
        idle, idle_floor = [], []
        step = 5
        last = (time.monotonic(), cpu_seconds(window.pid), cpu_seconds(poller.pid))
        for _ in range(max(1, args.idle_seconds // step)):
            time.sleep(step)
            now = (time.monotonic(), cpu_seconds(window.pid), cpu_seconds(poller.pid))
            span = now[0] - last[0]
            idle.append(100 * (now[1] - last[1]) / span)
            idle_floor.append(100 * (now[2] - last[2]) / span)
            last = now

        for child in reversed(children):
            child.terminate()
            child.wait(timeout=10)
        children.clear()

        # The busy bar. The window's start asks the service's status and starts the service
        # when it does not answer: a stand-in systemctl takes that start, so that the stand-in
        # service stays the only one.
        programs = os.path.join(root, "programs")
        os.makedirs(programs)
        with open(os.path.join(programs, "systemctl"), "w") as stand_in:
            stand_in.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(programs, "systemctl"), 0o755)
        busy_env = dict(env, PATH=programs + ":" + env["PATH"])
        preparing = (b'{"ok": true, "recording": false, "finalizing": false, "status": "starting", '
                     b'"status_code": "starting", "status_detail": "", "model_status": "preparing", '
                     b'"model_progress": -1, "model_status_detail": "", "model_engine": "cloud", '
                     b'"engine": "cloud", "application_role": "client", "elapsed_ms": 0}\n')
        busy = {}
        for name, answer in (("silent", None), ("preparing", preparing)):
            if os.path.exists(socket_path):
                os.unlink(socket_path)
            service = StandInService(socket_path, answer)
            window = subprocess.Popen([args.parlomo, "gui"], env=busy_env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            children.append(window)
            try:
                time.sleep(6)  # past the start road's 3 s wait for a silent service, and the window's start
                busy[name] = cpu_percent(window.pid, args.busy_seconds)
                if name == "silent" and display:
                    subprocess.run(["xdotool", "search", "--name", "^Parlomo$", "windowunmap"],
                                   env={"DISPLAY": display}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   timeout=10)
                    time.sleep(1)
                    busy["unmapped"] = cpu_percent(window.pid, args.busy_seconds)
            finally:
                window.terminate()
                window.wait(timeout=10)
                children.remove(window)
                service.stop()

        print("window benchmark (%s, %d runs, %d s idle, %d s busy)" % (
            "Xvfb" if display else "offscreen", args.runs, args.idle_seconds, args.busy_seconds))
        print(row("start to window shown (ms)", start, start_floor, "ms"))
        print(row("idle CPU, 300 ms poll (% of a core)", idle, idle_floor, "% "))
        for name, what in (("silent", "silent service"), ("preparing", "preparing"), ("unmapped", "silent, unmapped")):
            if name in busy:
                print(row("busy bar CPU, %s (%% vs idle)" % what, busy[name], idle, "% "))
        if args.json:
            with open(args.json, "w") as out:
                json.dump({"platform": "Xvfb" if display else "offscreen", "runs": args.runs,
                           "idle_seconds": args.idle_seconds, "start_ms": start, "start_floor_ms": start_floor,
                           "idle_percent": idle, "idle_floor_percent": idle_floor,
                           "busy_seconds": args.busy_seconds,
                           "busy_percent": busy}, out)
    finally:
        for child in reversed(children):
            child.terminate()
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
