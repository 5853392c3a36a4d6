#!/usr/bin/env python3
"""Man pages of the tessara command, made from its --help text at build time.

    manpages.py TESSARA OUTDIR VERSION

Writes OUTDIR/tessara.1 (and tessara.1.gz) from `tessara --help` and OUTDIR/tessara-NAME.1 from
`tessara NAME --help` for every command the main help names, so the pages
always say what --help says. The help text is already laid out
as a man page: headings at the left margin (NAME, SYNOPSIS, ...), text
indented by two blanks; the text is kept as it is laid out.
"""
import datetime
import gzip
import os
import re
import subprocess
import sys


def help_text(tool, args):
    out = subprocess.run([tool] + args + ["--help"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         check=True, env=dict(os.environ, LC_ALL="C")).stdout.decode("utf-8", "replace")
    lines = []
    for line in out.splitlines():
        if re.fullmatch(r"={20,}", line):  # the library's memory report follows the help
            break
        lines.append(line.rstrip())
    return lines


def answers_help(tool, command):
    done = subprocess.run([tool, command, "--help"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          env=dict(os.environ, LC_ALL="C"))
    return done.returncode == 0 and ("tessara %s - " % command).encode() in done.stdout


def roff_text(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def roff_page(title, lines, version, date):
    out = ['.TH %s 1 "%s" "tessara %s" "Tessara"' % (title.upper(), date, version)]
    section = None
    body = []

    def flush():
        while body and not body[-1]:
            body.pop()
        if not body:
            return
        if section == "NAME":
            # whatis wants "name \- summary"; the first word pair "tessara run" is the page's name.
            name, _, summary = " ".join(l.strip() for l in body).partition(" - ")
            out.append("%s \\- %s" % (roff_text(name.replace(" ", "-")), roff_text(summary)))
        else:
            out.append(".nf")
            out.extend(roff_text(l[2:] if l.startswith("  ") else l) for l in body)
            out.append(".fi")
        body.clear()

    for line in lines:
        if line and not line[0].isspace():
            flush()
            section = line
            out.append('.SH "%s"' % line.replace('"', "'"))
        elif section is not None:
            if body or line:
                body.append(line)
    flush()
    return "\n".join(out) + "\n"


def main():
    tool, outdir, version = sys.argv[1:4]
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    day = datetime.datetime.utcfromtimestamp(int(epoch)) if epoch else datetime.datetime.utcnow()
    date = day.strftime("%Y-%m-%d")
    os.makedirs(outdir, exist_ok=True)
    main_help = help_text(tool, [])
    # The commands: the names the main help gives after "tessara" (SYNOPSIS)
    # or at the head of an indented line (a list of commands), each kept when
    # "tessara NAME --help" answers for it.
    candidates = []
    for line in main_help:
        for m in [re.match(r"\s+tessara ([a-z][a-z0-9-]*)\b", line), re.match(r"  ([a-z][a-z0-9-]*)\s{2,}\S", line)]:
            if m and m.group(1) not in candidates:
                candidates.append(m.group(1))
    commands = [c for c in candidates if answers_help(tool, c)]
    pages = {"tessara": main_help}
    for c in commands:
        pages["tessara-" + c] = help_text(tool, [c])
    for old in os.listdir(outdir):
        if old.split(".1")[0] not in pages:
            os.remove(os.path.join(outdir, old))
    for name, lines in pages.items():
        page = roff_page(name, lines, version, date).encode("utf-8")
        with open(os.path.join(outdir, name + ".1"), "wb") as f:
            f.write(page)
        # The installed form, as Debian keeps man pages: gzip -9n (no name, no time).
        with open(os.path.join(outdir, name + ".1.gz"), "wb") as raw:
            with gzip.GzipFile(filename="", mode="wb", compresslevel=9, fileobj=raw, mtime=0) as f:
                f.write(page)
    print("man pages: " + " ".join(sorted(pages)))


if __name__ == "__main__":
    main()
