"""The benchmark's report: medians, paired ratios and the table with the
targets, as the text printed at the end."""

import statistics

import pyftpdlib

from common import MIB
from lab import LINK_FRAME, LINK_MBIT, LINK_PAYLOAD


def mib_per_s(size, seconds):
    return size / seconds


def mbit_per_s(size, seconds):
    return size * MIB * 8 / seconds / 1e6


def summary(results, size, name):
    """(median seconds, largest peak RSS in KiB, median CPU seconds) of a
    client's runs; None for what was not measured."""
    values = results.get((size, name))
    if not values:
        return None, None, None
    rss = [usage[0] for _, usage in values if usage[0] is not None]
    cpu = [usage[1] for _, usage in values if usage[1] is not None]
    return (statistics.median(seconds for seconds, _ in values),
            max(rss) if rss else None,
            statistics.median(cpu) if cpu else None)


def paired_ratio(results, size):
    """tool/curl throughput: the median, over the rounds, of the ratio of the
    two uploads of the same round, which a slow spell of the machine slows
    alike."""
    return statistics.median(
        curl_seconds / tool_seconds for (tool_seconds, _), (curl_seconds, _)
        in zip(results[(size, "tool")], results[(size, "curl")]))


def report(args, loopback, link):
    lines = []
    out = lines.append
    out("meter-upgrade upload benchmark: the tool (og -s, output on a terminal) and "
        "curl -T upload the same images to one")
    out("simulated meter (pyftpdlib %s, uploads spliced to the file %d KiB at a time). "
        "Throughput: from the server's STOR"
        % (pyftpdlib.__ver__, args.read_size // 1024))
    out("to the client's next command; medians of %d runs over loopback%s (4x under "
        "64 MiB)."
        % (args.runs, " and %d over the %d Mbit/s link" % (args.link_runs, LINK_MBIT)
           if link else ""))
    out("")
    layout = "%-10s %8s  %-18s %-18s %-18s %9s  %-15s %-13s %-15s"
    header = layout % ("link", "image", "meter-upgrade", "(no terminal)", "curl -T",
                       "tool/curl", "server ceiling", "CPU tool/curl",
                       "max RSS tool/curl")
    out(header)
    out("-" * len(header))
    checks = []
    tool_rss = {}

    def row(label, rate, results, size):
        tool_s, tool_rss[label, size], tool_cpu = summary(results, size, "tool")
        curl_s, curl_rss, curl_cpu = summary(results, size, "curl")
        file_s, _, _ = summary(results, size, "tool-file")
        ceiling_s, _, _ = summary(results, size, "sendfile")
        ratio = paired_ratio(results, size)
        out(layout % (label, "%d MiB" % size, rate(size, tool_s),
                      rate(size, file_s) if file_s else "", rate(size, curl_s),
                      "%.2f" % ratio,
                      rate(size, ceiling_s) if ceiling_s else "",
                      "%.2f / %.2f s" % (tool_cpu, curl_cpu),
                      "%.1f / %.1f MiB" % (tool_rss[label, size] / 1024,
                                           curl_rss / 1024)))
        return tool_s, curl_s, ratio

    def loopback_rate(size, seconds):
        return "%.0f MiB/s" % mib_per_s(size, seconds)

    def link_rate(size, seconds):
        rate = mbit_per_s(size, seconds)
        return "%.1f Mbit/s %3.0f%%" % (rate, 100 * rate / LINK_MBIT)

    for size in args.sizes if loopback else ():
        _, _, ratio = row("loopback", loopback_rate, loopback, size)
        checks.append(("tool/curl over loopback, %d MiB" % size, "%.2f" % ratio,
                       ratio >= 0.95))
    for size in args.sizes if link else ():
        tool_s, curl_s, _ = row("%d Mbit/s" % LINK_MBIT, link_rate, link, size)
        share = mbit_per_s(size, tool_s) / LINK_MBIT
        checks.append(("tool's share of the link, %d MiB" % size,
                       "%.1f%% (curl %.1f%%)"
                       % (100 * share, 100 * mbit_per_s(size, curl_s) / LINK_MBIT),
                       share >= 0.90))
    smallest, largest = args.sizes[0], args.sizes[-1]
    if smallest != largest and loopback:
        # (+ 0.0 turns a rounded -0.0 into 0.0)
        growth = round((tool_rss["loopback", largest]
                        - tool_rss["loopback", smallest]) / 1024, 1) + 0.0
        checks.append(("tool's max RSS, %d MiB image against %d MiB"
                       % (largest, smallest), "%+.1f MiB" % growth, growth < 1))
    out("")
    out("(no terminal): the tool with its output in a file, without the live "
        "progress display.")
    out("tool/curl: the median of the throughput ratios of the two clients' "
        "uploads in the same round.")
    out("server ceiling: a minimal client (Python's ftplib with sendfile) to the "
        "same server.")
    out("CPU: user + system seconds of a whole client run (median). max RSS: the "
        "largest of the runs.")
    if link:
        out("The link carries TCP payload at %.1f%% of its rate at most (%d of "
            "every %d bytes)." % (100 * LINK_PAYLOAD / LINK_FRAME, LINK_PAYLOAD,
                                  LINK_FRAME))
    out("")
    return finish(lines, "targets: tool/curl >= 0.95; >= 90% of the link's rate; max RSS "
                  "not growing with the image", checks)


def report_profiles(profiles, results, image_mib):
    """The whole-run table: per emulated link and client, the median time of
    a run, the median physical limit of the same runs, and limit/time."""
    lines = []
    out = lines.append
    out("Whole runs on emulated links: meter-upgrade igog -s (programming instant) and "
        "curl -T with the same two images")
    out("of %d MiB each; each run timed from start to exit; medians. limit: the payload "
        "at the link's payload rate" % image_mib)
    out("plus the round trips of the run's protocol (from the meter's journal). \"cubic\": "
        "the client preloads bench/cubic_shim.c.")
    out("")
    layout = "%-44s %-14s %9s %9s %12s"
    header = layout % ("link", "client", "time", "limit", "limit/time")
    out(header)
    out("-" * len(header))
    checks = []
    for profile in profiles:
        for name, runs in results[profile.name].items():
            seconds = statistics.median(s for s, _ in runs)
            limit = statistics.median(l for _, l in runs)
            out(layout % (profile.label, name, "%.2f s" % seconds, "%.2f s" % limit,
                          "%.2f" % (limit / seconds)))
            if name == "tool":
                target = 0.80 if profile.loss else 0.95
                checks.append(("tool on %s" % profile.name, "%.2f (>= %.2f)"
                               % (limit / seconds, target), limit / seconds >= target))
    out("")
    return finish(lines, "targets: the tool at >= 0.95 of the limit on links without loss, "
                  ">= 0.80 on the lossy one", checks)


def finish(lines, targets, checks):
    """The report's text: its lines, then the targets and whether each check
    met its own."""
    lines.append(targets)
    for what, value, met in checks:
        lines.append("  %-44s %-22s %s" % (what, value, "met" if met else "MISSED"))
    return "".join(line.rstrip() + "\n" for line in lines)
