"""The run's summary, from the rows of every meter of the play (its record,
or a "not started" row): summary.txt (the table shown after each batch),
summary.csv, summary.json and summary.html, a page that needs nothing but
itself (inline CSS and SVG, no scripts, nothing fetched)."""
import csv
import datetime
import html
import io
import json

GOOD = ("upgraded", "unchanged", "pending", "reachable", "verified")
DONE_WORD = {"precheck": "reachable", "upgrade": "upgraded, unchanged or pending", "verify": "verified"}
# The outcomes each play can give, in the order the bars show them, and
# their colours.
OUTCOMES = {
    "precheck": ["reachable", "unreachable", "not started"],
    "upgrade": ["upgraded", "unchanged", "pending", "busy", "failed", "not started"],
    "verify": ["verified", "not as targeted", "unreachable", "not started"],
}
COLOURS = {"upgraded": "#2e7d32", "verified": "#2e7d32", "reachable": "#2e7d32", "unchanged": "#78909c",
           "pending": "#f9a825", "busy": "#6a1b9a", "failed": "#c62828", "unreachable": "#c62828", "not as targeted": "#ef6c00",
           "not started": "#d5d5d5"}
TIME_FORMAT = "%Y-%m-%d %H:%M:%S.%f"


def not_started(meter):
    """The row of a meter that the rollout stopped before."""
    return dict(meter, serial=None, versions_before={}, outcome="not started", mode=None, exit_status=None,
                meaning=None, start=None, end=None)


def _shown(value):
    return "-" if value is None or value == "" else str(value)


def text(rows, action):
    columns = [("METER", "meter"), ("SITE", "site"), ("ADDRESS", "address"), ("SERIAL", "serial"),
               ("INGUARD", "inguard"), ("OUTGUARD", "outguard"), ("OUTCOME", "outcome"),
               ("STATUS", "exit_status"), ("MEANING", "meaning")]
    table = [[_shown(row.get(key) if key not in ("inguard", "outguard")
                     else row.get("versions_before", {}).get(key)) for _, key in columns] for row in rows]
    widths = [max([len(title)] + [len(line[i]) for line in table]) for i, (title, _) in enumerate(columns)]
    lines = []
    for cells in [[title for title, _ in columns]] + table:
        lines.append("  ".join(cell.ljust(width) for cell, width in zip(cells[:-1], widths)) + "  " + cells[-1])
    good = sum(row["outcome"] in GOOD for row in rows)
    lines.append("%d of %d meters %s." % (good, len(rows), DONE_WORD[action]))
    return "\n".join(lines) + "\n"


def csv_text(rows):
    out = io.StringIO()
    writer = csv.writer(out, quoting=csv.QUOTE_ALL, lineterminator="\n")
    writer.writerow(["meter", "site", "jump_host", "address", "serial", "inguard_before", "outguard_before",
                     "outcome", "mode", "exit_status", "meaning", "start", "end"])
    for row in rows:
        before = row.get("versions_before", {})
        writer.writerow(["" if value is None else value for value in (
            row["meter"], row.get("site"), row["jump_host"], row["address"], row.get("serial"),
            before.get("inguard"), before.get("outguard"), row["outcome"], row.get("mode"),
            row.get("exit_status"), row.get("meaning"), row.get("start"), row.get("end"))])
    return out.getvalue()


def json_text(run, rows):
    return json.dumps({"run": run, "meters": rows}, indent=4, sort_keys=True) + "\n"


def _time(value):
    try:
        return datetime.datetime.strptime(value, TIME_FORMAT)
    except (TypeError, ValueError):
        return None


def _sites(rows):
    sites = {}
    for row in rows:
        sites.setdefault(row.get("site") or row["jump_host"], []).append(row)
    return sites


STYLE = """
body { font: 14px/1.4 system-ui, sans-serif; margin: 24px; color: #222; }
h1 { font-size: 20px; margin: 0 0 4px; } h2 { font-size: 16px; margin: 24px 0 8px; }
.run { color: #555; margin: 0 0 12px; }
.legend span { display: inline-block; margin-right: 14px; }
.legend i { display: inline-block; width: 12px; height: 12px; margin-right: 4px; vertical-align: -1px; }
svg text { font: 12px system-ui, sans-serif; fill: #222; }
svg .axis { stroke: #999; } svg .grid { stroke: #eee; }
table { border-collapse: collapse; } th, td { text-align: left; padding: 3px 10px 3px 0; vertical-align: top; }
th { border-bottom: 1px solid #999; } td { border-bottom: 1px solid #eee; }
.none { color: #555; }
"""


def _legend(outcomes, counts):
    return '<p class="legend">' + "".join(
        '<span><i style="background:%s"></i>%s: %d</span>' % (COLOURS[o], html.escape(o), counts.get(o, 0))
        for o in outcomes) + "</p>"


def _site_bars(sites, outcomes):
    label, width, bar, gap = 160, 560, 18, 8
    height = len(sites) * (bar + gap) + gap
    parts = ['<svg class="sites" xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" role="img" '
             'aria-label="outcomes per site">' % (label + width + 120, height)]
    for i, (site, rows) in enumerate(sites.items()):
        y = gap + i * (bar + gap)
        parts.append('<text x="0" y="%d">%s</text>' % (y + 13, html.escape(site)))
        x = label
        for outcome in outcomes:
            count = sum(row["outcome"] == outcome for row in rows)
            if not count:
                continue
            w = width * count / len(rows)
            parts.append('<rect class="bar" data-site="%s" data-outcome="%s" data-count="%d" x="%.1f" y="%d" '
                         'width="%.1f" height="%d" fill="%s"><title>%s: %d %s</title></rect>'
                         % (html.escape(site), html.escape(outcome), count, x, y, w, bar, COLOURS[outcome],
                            html.escape(site), count, html.escape(outcome)))
            x += w
        parts.append('<text x="%d" y="%d">%d meters</text>' % (label + width + 8, y + 13, len(rows)))
    parts.append("</svg>")
    return "".join(parts)


def _timeline(sites):
    timed = {site: [(row, _time(row.get("start")), _time(row.get("end"))) for row in rows]
             for site, rows in sites.items()}
    timed = {site: [(row, start, end) for row, start, end in rows if start and end]
             for site, rows in timed.items()}
    everyone = [item for rows in timed.values() for item in rows]
    if not everyone:
        return '<p class="none">No meter was started.</p>'
    first = min(start for _, start, _ in everyone)
    span = max((end - first).total_seconds() for _, _, end in everyone) or 1.0
    label, width, top = 160, 680, 24
    # Up to 60 meters, a labelled row each; more, each site's meters packed
    # into as few lanes as their times allow (as many as ran at once).
    named = len(everyone) <= 60
    row_height = 16 if named else 7
    y = top
    rows_svg, labels = [], []
    for site, site_rows in timed.items():
        if not site_rows:
            continue
        labels.append('<text x="0" y="%d" font-weight="bold">%s</text>' % (y + 11, html.escape(site)))
        lanes = []  # per lane, when its last meter ended
        placed = []
        for row, start, end in sorted(site_rows, key=lambda item: item[1]) if not named else site_rows:
            if named:
                lane = len(lanes)
                lanes.append(end)
                labels.append('<text x="70" y="%d">%s</text>' % (y + lane * row_height + 11,
                                                                  html.escape(row["meter"])))
            else:
                lane = next((n for n, free in enumerate(lanes) if free <= start), len(lanes))
                if lane == len(lanes):
                    lanes.append(end)
                lanes[lane] = end
            placed.append((row, start, end, lane))
        for row, start, end, lane in placed:
            x0 = label + width * (start - first).total_seconds() / span
            x1 = label + width * (end - first).total_seconds() / span
            rows_svg.append(
                '<rect class="meter" data-meter="%s" data-outcome="%s" x="%.1f" y="%d" width="%.1f" height="%d" '
                'fill="%s"><title>%s (%s): %s, %.1f s to %.1f s</title></rect>'
                % (html.escape(row["meter"]), html.escape(row["outcome"]), x0, y + lane * row_height + 2,
                   max(x1 - x0, 1.0), row_height - 4 if named else row_height - 2,
                   COLOURS.get(row["outcome"], "#000"), html.escape(row["meter"]), html.escape(site),
                   html.escape(row["outcome"]), (start - first).total_seconds(), (end - first).total_seconds()))
        y += max(len(lanes) * row_height, 14) + 6
    height = y + 10
    ticks = []
    step = next(s for s in (1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1800, 3600, 7200, 86400) if span / s <= 10)
    t = 0
    while t <= span:
        x = label + width * t / span
        ticks.append('<line class="grid" x1="%.1f" y1="%d" x2="%.1f" y2="%d"/>'
                     '<text x="%.1f" y="14" text-anchor="middle">%s</text>'
                     % (x, top - 4, x, height - 10, x, "%d s" % t if t < 120 else "%d:%02d" % (t // 60, t % 60)))
        t += step
    return ('<svg class="timeline" xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" role="img" '
            'aria-label="each meter from its start to its end">%s%s%s</svg>'
            % (label + width + 40, height, "".join(ticks), "".join(labels), "".join(rows_svg)))


def html_text(run, action, rows):
    outcomes = OUTCOMES[action]
    sites = _sites(rows)
    counts = {}
    for row in rows:
        counts[row["outcome"]] = counts.get(row["outcome"], 0) + 1
    bad = [row for row in rows if row["outcome"] not in GOOD and row["outcome"] != "not started"]
    good = sum(row["outcome"] in GOOD for row in rows)
    failed_rows = "".join(
        "<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>"
        % tuple(html.escape(_shown(v)) for v in (row["meter"], row.get("site"), row["address"], row["outcome"],
                                                row.get("exit_status"), row.get("meaning"), row.get("cause")))
        for row in bad)
    failed = ('<table class="failed"><tr><th>Meter</th><th>Site</th><th>Address</th><th>Outcome</th>'
              '<th>Status</th><th>Meaning</th><th>Cause</th></tr>%s</table>' % failed_rows
              if bad else '<p class="none">None.</p>')
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<title>Meter fleet %s: %s</title>\n<style>%s</style>\n</head>\n<body>\n"
            "<h1>Meter fleet: %s</h1>\n<p class=\"run\">Run %s. %d of %d meters %s.</p>\n"
            "<h2>Sites</h2>\n%s\n%s\n<h2>Timeline</h2>\n%s\n<h2>Meters that need attention</h2>\n%s\n"
            "</body>\n</html>\n"
            % (html.escape(action), html.escape(run), STYLE, html.escape(action), html.escape(run), good,
               len(rows), DONE_WORD[action], _legend(outcomes, counts), _site_bars(sites, outcomes),
               _timeline(sites), failed))
