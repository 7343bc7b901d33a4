"""Prints the one table of scripts/bench from the JSON files its benchmarks wrote."""
import json
import os
import sys

out = sys.argv[1]
rows = []


def load(name):
    path = os.path.join(out, name)
    if not os.path.exists(path):
        return None
    with open(path) as handle:
        return json.load(handle)


def add(what, figure, floor="", ratio=""):
    rows.append((what, figure, floor, ratio))


client = load("client.json")
if client:
    for b in client["benchmarks"]:
        if b["name"].startswith("ClientCommand"):
            add("parlomo %s (vs minimal C client, same socket)" % b["label"], "%.2f ms" % b["ms"],
                "%.2f ms" % b["floor_ms"], "%.2fx" % b["ratio"])
        elif b["name"].startswith("ServiceStart"):
            add("parlomo daemon: start to first answer", "%.1f ms" % b["ms"])
            add("parlomo daemon: shared libraries mapped", "%d (Qt %s)" % (b["libraries"], "mapped" if b["maps_qt"] else "not mapped"))

typing = load("typing.json")
if typing:
    for b in typing["benchmarks"]:
        add("delta sent -> typing program's main, p50 (vs bare posix_spawn)", "%.0f us" % b["typing_p50_us"],
            "%.0f us" % b["floor_p50_us"], "%.2fx" % b["ratio"])
        add("delta sent -> typing program's main, p95", "%.0f us" % b["typing_p95_us"])

cloud = load("cloud.json")
if cloud:
    for b in cloud["benchmarks"]:
        add("cloud: delta -> on_text, p50 / p95, from the server's write call (holds its TLS send)",
            "%.0f / %.0f us" % (b["delta_call_p50_us"], b["delta_call_p95_us"]))
        add("cloud: delta -> on_text, p50 / p95, from the server's write returning",
            "%.0f / %.0f us" % (b["delta_p50_us"], b["delta_p95_us"]))
        add("cloud: completed -> stop() returns, p50 / p95, from the server's write call",
            "%.0f / %.0f us" % (b["completed_call_p50_us"], b["completed_call_p95_us"]))
        add("cloud: completed -> stop() returns, p50 / p95, from the server's write returning",
            "%.0f / %.0f us" % (b["completed_p50_us"], b["completed_p95_us"]))

transcript = load("transcript.json")
if transcript:
    for b in transcript["benchmarks"]:
        name = b["name"].replace("/manual_time", "")
        if "per_update" in b:
            add("transcript %s, per update" % name, "%.1f us" % (b["per_update"] * 1e6))
        else:
            label = (" " + b["label"]) if b.get("label") else ""
            add("transcript %s%s" % (name, label), "%.1f %s" % (b["real_time"], b["time_unit"]))

memory = load("memory.json")
if memory:
    first, last = memory["rows"][0], memory["rows"][-1]
    for key, label in (("rss_anon_kib", "RssAnon KiB"), ("vm_rss_kib", "VmRSS KiB"), ("fds", "descriptors"),
                       ("threads", "threads")):
        add("service after dictation %d -> %d: %s" % (first["dictations"], last["dictations"], label),
            "%d -> %d" % (first[key], last[key]))
    add("idle service wake-ups per minute", "%.0f" % memory["idle_wakeups_per_minute"])

history_window = load("history_window.json")
if history_window:
    for b in history_window["benchmarks"]:
        if b["name"].startswith("BM_HistoryWindowOpen"):
            what = "history window, 100,000 dictations: open, 500 listed (vs bare SQLite query)"
        else:
            what = "history window, 100,000 dictations: search keystroke, %s, %.0f listed (vs bare SQLite query)" % (
                b["label"], b["listed"])
        add(what, "%.1f ms" % b["ms"], "%.1f ms" % b["floor_ms"], "%.2fx" % b["ratio"])
preferences = load("preferences.json")
if preferences:
    for b in preferences["benchmarks"]:
        add("preferences: %s, median (max %.1f ms)" % (b["label"], b["max_ms"]),
            "%.2f ms" % b["ms"], "%.2f ms" % b["floor_ms"], "%.2fx" % b["ratio"])


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def spread(values):
    return "%.1f [%.1f..%.1f]" % (median(values), min(values), max(values))


window = load("window.json")
if window:
    ratio = median(window["start_ms"]) / median(window["start_floor_ms"])
    add("window: gui --smoke-test minus 900 ms, ms median [min..max] (vs empty Qt window, %s)" % window["platform"],
        spread(window["start_ms"]), spread(window["start_floor_ms"]), "%.2fx" % ratio)
    floor = median(window["idle_floor_percent"])
    add("window: idle CPU %% of a core over %d s, 300 ms poll (vs plain polling loop)" % window["idle_seconds"],
        spread(window["idle_percent"]), spread(window["idle_floor_percent"]),
        "%.2fx" % (median(window["idle_percent"]) / floor) if floor > 0 else "-")

update = load("update.json")
if update:
    for b in update["benchmarks"]:
        if "floor_us" in b:
            add("update: %s (vs bare OpenSSL verification)" % b["name"].split("/")[0], "%.0f us" % b["us"], "%.0f us" % b["floor_us"],
                "%.2fx" % b["ratio"])
        else:
            add("update: %s (vs bare create, write, fsync, link)" % b["name"].split("/")[0], "%.2f ms" % b["ms"],
                "%.2f ms" % b["floor_ms"], "%.2fx" % b["ratio"])

server = load("server.json")
if server:
    for b in server["benchmarks"]:
        if "overhead_ms" in b:
            add("integrated server: ready -> ensure_started returns, median (0.2 s poll; vs one curl request)",
                "%.1f ms" % b["overhead_ms"], "%.1f ms" % b["curl_ms"], "%.2fx" % b["ratio_to_curl"])
        elif b["name"].startswith("StopObeyingChild"):
            add("integrated server: stop a child that ends when its input closes, median (vs bare cat)",
                "%.1f ms" % b["stop_ms"], "%.1f ms" % b["bare_cat_ms"], "%.2fx" % b["ratio_to_bare"])
        else:
            # A child that ignores its closed input and SIGTERM is waited for on purpose: its
            # figure stands beside the bound it must keep, not beside a bare child.
            add("integrated server: stop a child that needs SIGKILL, median (vs its bound)",
                "%.1f ms" % b["stop_ms"], "bound %d ms" % b["bound_ms"], "%.2fx" % (b["stop_ms"] / b["bound_ms"]))

whisper = load("whisper.json")
if whisper:
    for b in whisper["benchmarks"]:
        add("local engine: send_audio -> bridge has the line, p50 (vs bare write)", "%.0f us" % b["audio_p50_us"],
            "%.0f us" % b["audio_floor_p50_us"], "%.2fx" % b["audio_ratio"])
        add("local engine: SORELL END -> stop() returns, p50 (vs bare read)", "%.0f us" % b["end_p50_us"],
            "%.0f us" % b["end_floor_p50_us"], "%.2fx" % b["end_ratio"])

provision = load("provision.json")
if provision:
    p = provision
    add("provisioning: %d MB download over loopback HTTPS, best of rounds (vs curl)" % p["download_mb"],
        "%.2f s" % p["download_s"], "%.2f s" % p["download_curl_s"], "%.2fx" % (p["download_s"] / p["download_curl_s"]))
    add("provisioning: download peak memory (vs curl)", "%.1f MB" % p["peak_mb"], "%.1f MB" % p["peak_curl_mb"],
        "%.2fx" % (p["peak_mb"] / p["peak_curl_mb"]))
    add("provisioning: SHA-256 of a %.2f GB model file (vs sha256sum)" % p["verify_gb"], "%.2f s" % p["verify_s"],
        "%.2f s" % p["verify_sha256sum_s"], "%.2fx" % (p["verify_s"] / p["verify_sha256sum_s"]))

width = [max(len(r[i]) for r in rows + [("benchmark", "figure", "floor", "ratio")]) for i in range(4)]
line = "  ".join("%-*s" % (width[i], ("benchmark", "figure", "floor", "ratio")[i]) for i in range(4))
print(line)
print("-" * len(line))
for r in rows:
    print("  ".join("%-*s" % (width[i], r[i]) for i in range(4)))
