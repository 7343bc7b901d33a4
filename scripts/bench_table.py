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
    # The busy bar beside the ready window's idle figure of the same run.
    idle = median(window["idle_percent"])
    for key, what in (("silent", "service silent"), ("preparing", "service preparing"),
                      ("unmapped", "service silent, window unmapped")):
        if key in window.get("busy_percent", {}):
            values = window["busy_percent"][key]
            add("window: busy bar CPU %% of a core over %d s, %s (vs ready window idle; aim <= 3%%)"
                % (window["busy_seconds"], what), spread(values), spread(window["idle_percent"]),
                "%.2fx" % (median(values) / idle) if idle > 0 else "-")

update = load("update.json")
if update:
    for key, label in (("no update", "update check at start-up, nothing offered (vs curl's request)"),
                       ("refused", "update check at start-up, host refuses the connection (vs curl)")):
        b = update[key]
        add(label, "%.2f ms" % b["ms"], "%.2f ms" % b["floor_ms"], "%.2fx" % (b["ms"] / b["floor_ms"]) if b["floor_ms"] else "-")
    b = update["package"]
    add("update package %.0f MB: download+verify+unpack (vs curl, openssl dgst, tar -xzf)" % b["mb"], "%.2f s" % b["s"],
        "%.2f s" % b["floor_s"], "%.2fx" % b["ratio"])
    add("update package: peak memory (vs the floor's tools)", "%.1f MB" % b["peak_mb"], "%.1f MB" % b["floor_peak_mb"])

update_tokens = load("update_tokens.json")
if update_tokens:
    for b in update_tokens["benchmarks"]:
        if b["name"].startswith("TokenVerification"):
            add("update: RS256 token verification, per token (vs bare OpenSSL verify; aim < 100 us)",
                "%.1f us" % b["us"], "%.1f us" % b["floor_us"], "%.2fx" % b["ratio"])
        elif b["name"].startswith("NoticeArchiving"):
            add("update: archiving a notice with its syncs (vs bare write+fsync; aim < 5 ms)", "%.2f ms" % b["ms"],
                "%.2f ms" % b["floor_ms"], "%.2fx" % b["ratio"])

server = load("server.json")
if server:
    for b in server["benchmarks"]:
        if b["name"].startswith("ReadyOverhead"):
            add("server: health 'ready' -> state ready, median (vs curl of /health; aim <= %d ms poll)"
                % b["poll_interval_ms"], "%.1f ms" % b["overhead_ms"], "%.1f ms" % b["curl_ms"],
                "%.2fx" % b["ratio_to_curl"])
        elif b["name"].startswith("StopObeying") or b["name"].startswith("StopChild"):
            what = "child obeying closed input" if "Obeying" in b["name"] else "child needing SIGKILL"
            add("server: stopping a %s, median (vs bare cat; bound %d ms)" % (what, b["bound_ms"]),
                "%.1f ms" % b["stop_ms"], "%.1f ms" % b["bare_cat_ms"], "%.2fx" % b["ratio_to_bare"])

whisper = load("whisper.json")
if whisper:
    for b in whisper["benchmarks"]:
        add("whisper: send_audio -> bytes at the bridge, p50 / p95 (vs bare pipe; aim < 1 ms)",
            "%.0f / %.0f us" % (b["audio_p50_us"], b["audio_p95_us"]), "%.0f us" % b["audio_floor_p50_us"],
            "%.2fx" % b["audio_ratio"])
        add("whisper: bridge's end -> stop() returns, p50 / p95 (vs bare pipe; aim < 1 ms)",
            "%.0f / %.0f us" % (b["end_p50_us"], b["end_p95_us"]), "%.0f us" % b["end_floor_p50_us"],
            "%.2fx" % b["end_ratio"])

provision = load("provision.json")
if provision:
    down, verify = provision["download_s"], provision["verify_s"]
    mb = provision["download_bytes"] / 1e6
    add("provision: %d MB from loopback HTTPS, verified, median of %d (vs curl then openssl dgst -sha256; "
        "aim <= 1.20x)" % (mb, provision["rounds"]),
        "%.0f MB/s" % (mb / down["parlomo"]), "%.0f MB/s" % (mb / down["floor"]),
        "%.2fx" % (down["parlomo"] / down["floor"]))
    add("provision: peak memory during the download (vs curl and openssl dgst; aim < 40 MB)",
        "%.1f MB" % provision["peak_mb"]["parlomo"], "%.1f MB" % provision["peak_mb"]["floor"])
    gb = provision["verify_bytes"] / 1e9
    add("provision: verifying a %.2f GB model file, median (vs sha256sum)" % gb,
        "%.0f MB/s" % (gb * 1000 / verify["parlomo"]), "%.0f MB/s" % (gb * 1000 / verify["sha256sum"]),
        "%.2fx" % (verify["parlomo"] / verify["sha256sum"]))

width = [max(len(r[i]) for r in rows + [("benchmark", "figure", "floor", "ratio")]) for i in range(4)]
line = "  ".join("%-*s" % (width[i], ("benchmark", "figure", "floor", "ratio")[i]) for i in range(4))
print(line)
print("-" * len(line))
for r in rows:
    print("  ".join("%-*s" % (width[i], r[i]) for i in range(4)))
