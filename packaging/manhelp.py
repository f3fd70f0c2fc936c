#!/usr/bin/env python3
"""The man pages and the programs' --help, kept as one.

  manhelp.py commands ZIRVO DOCDIR INCLUDE OUTPUT
      Writes a help2man include file: a COMMANDS section with, for every subcommand `zirvo --help` lists, its
      usage, its positionals and options as `zirvo SUB --help` prints them,
      and the text of DOCDIR/SUB.roff (what the subcommand does, its forms
      and examples), then the hand-written INCLUDE. A subcommand without such a file gets a line that says
      so, and `manhelp.py check` fails on it.

  manhelp.py check ZIRVO VELMORAD ZIRVO_MAN VELMORAD_MAN DOCDIR CONF_MAN
      Fails unless every option of `zirvo --help`, of every `zirvo SUB --help`
      (in that subcommand's part of the page) and of `velmorad --help` is in
      the man pages, every subcommand has its DOCDIR/SUB.roff, every
      control command `velmorad ctl help` lists is in velmorad(8), and
      velmorad starts with each JSON example of velmorad.conf(5).
"""

import gzip
import os
import re
import subprocess
import sys
import tempfile

MISSING = "(not documented yet: add packaging/zirvo.1.d/{}.roff)"


def run_help(args):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    if result.returncode != 0:
        sys.exit("manhelp: {} exited with {}:\n{}".format(" ".join(args), result.returncode, result.stdout))
    return result.stdout


def sections(text):
    """CLI11 help text: {section title: [(names, description)]}, plus the usage line."""
    usage = ""
    parts = {}
    current = None
    for line in text.splitlines():
        if line.startswith("Usage:"):
            usage = line[len("Usage:"):].strip()
            current = None
        elif line and not line[0].isspace() and line.endswith(":"):
            current = parts.setdefault(line[:-1], [])
        elif current is not None and line.startswith("  ") and not line[2].isspace():
            names, _, description = line.strip().partition("  ")
            current.append([names.strip(), description.strip()])
        elif current and line.startswith("  ") and line.strip():
            current[-1][1] = (current[-1][1] + " " + line.strip()).strip()
        else:
            current = None
    return usage, parts


def option_names(names):
    """'-n,--count UINT Excludes: --stop' -> ['-n', '--count']"""
    first = names.split(" ")[0]
    return [n for n in first.split(",") if n.startswith("-")]


def roff(text):
    text = text.replace("\\", "\\e")
    text = text.replace("-", "\\-")
    return "\n".join(("\\&" + l) if l.startswith((".", "'")) else l for l in text.split("\n"))


def entry(names, description):
    # CLI11's "Excludes: --a --b" and "Needs: --c" after the names go into the
    # description, as sentences.
    relations = []
    for word, text in (("Needs:", "Needs {}."), ("Excludes:", "Not with {}.")):
        m = re.search(r"\s" + word + r"((?:\s+-\S+)+)", names)
        if m:
            relations.append(text.format(", ".join(m.group(1).split())))
            names = names[:m.start()] + names[m.end():]
    if relations:
        end = "" if not description or description.endswith(".") else "."
        description = (description + end + " " + " ".join(relations)).strip()
    head, _, rest = names.partition(" ")
    flags = ", ".join("\\fB{}\\fR".format(roff(n)) for n in head.split(","))
    if not head.startswith("-"):
        flags = "\\fI{}\\fR".format(roff(head))
    extra = (" " + roff(rest)) if rest else ""
    return ".TP\n{}{}\n{}\n".format(flags, extra, roff(description))


def subcommands(zirvo):
    _, parts = sections(run_help([zirvo, "--help"]))
    return [(names.split(" ")[0], description) for names, description in parts.get("Subcommands", [])]


def commands(zirvo, docdir, include, output):
    out = ["[COMMANDS]\n"]
    for name, summary in subcommands(zirvo):
        usage, parts = sections(run_help([zirvo, name, "--help"]))
        usage = re.sub(r"^\S*zirvo\b", "zirvo", usage)
        out.append('.SS "{}"\n'.format(roff(usage)))
        out.append("{}\n".format(roff(summary)))
        for title in ("Positionals", "Options"):
            for names, description in parts.get(title, []):
                out.append(entry(names, description))
        doc = os.path.join(docdir, name + ".roff")
        out.append(".PP\n")
        if os.path.exists(doc):
            with open(doc, encoding="utf-8") as f:
                out.append(f.read().rstrip("\n") + "\n")
        else:
            out.append(roff(MISSING.format(name)) + "\n")
    # The include's own comment (the lines before its first section) stays out.
    with open(include, encoding="utf-8") as f:
        text = f.read()
    first = re.search(r"^\[", text, re.M)
    out.append("\n" + (text[first.start():] if first else ""))
    with open(output, "w", encoding="utf-8") as f:
        f.write("".join(out))


def page_text(path):
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, "rt", encoding="utf-8") as f:
        text = f.read()
    text = re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-").replace("\\&", "").replace("\\e", "\\")
    return text


def mentions(text, option):
    return re.search(r"(?<![\w-])" + re.escape(option) + r"(?![\w-])", text) is not None


def start_velmorad(velmorad, tmp, args=()):
    """velmorad in a pipe directory of its own: (process, pipe dir, its first line)."""
    pipes = os.path.join(tmp, "pipes")
    service = subprocess.Popen([velmorad, "--pipe-dir", pipes, *args], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
    return service, pipes, service.stdout.readline()


def stop(service):
    service.terminate()
    service.wait(timeout=30)


def config_examples(page):
    """The JSON objects of the page's .nf/.fi blocks."""
    blocks = re.findall(r"^\.nf\n(.*?)^\.fi", page, re.M | re.S)
    return [b for b in blocks if b.lstrip().startswith("{")]


def control_commands(velmorad):
    with tempfile.TemporaryDirectory() as tmp:
        service, pipes, ready = start_velmorad(velmorad, tmp)
        try:
            if not ready.startswith("velmorad ready"):
                sys.exit("manhelp: velmorad did not start: " + ready)
            reply = run_help([velmorad, "ctl", "--pipe-dir", pipes, "help"])
        finally:
            stop(service)
    # "ok commands: list | plug <product> <serial> ... | quit   (target: ...)":
    # the first word of each form.
    body = re.sub(r"^ok\s+\w+:\s*", "", reply.strip()).split("   (")[0]
    names = []
    for form in body.split(" | "):
        word = form.strip().split(" ")[0]
        if re.fullmatch(r"[a-z][a-z0-9]*", word) and word not in names:
            names.append(word)
    return names, reply


def check(zirvo, velmorad, zirvo_man, velmorad_man, docdir, conf_man):
    problems = []
    zpage = page_text(zirvo_man)
    _, top = sections(run_help([zirvo, "--help"]))
    for names, _ in top.get("Options", []):
        for option in option_names(names):
            if not mentions(zpage, option):
                problems.append("zirvo(1) lacks the option {}".format(option))
    # Each subcommand's part of the page: from its heading to the next.
    headings = [m for m in re.finditer(r'^\.SS "zirvo ([\w-]+)', zpage, re.M)]
    parts = {}
    for i, m in enumerate(headings):
        end = headings[i + 1].start() if i + 1 < len(headings) else len(zpage)
        parts[m.group(1)] = zpage[m.start():end]
    for name, _ in subcommands(zirvo):
        part = parts.get(name)
        if part is None:
            problems.append("zirvo(1) has no section for the subcommand {}".format(name))
            continue
        if not os.path.exists(os.path.join(docdir, name + ".roff")) or "not documented yet" in part:
            problems.append("zirvo {} is not documented: add packaging/zirvo.1.d/{}.roff".format(name, name))
        _, sub = sections(run_help([zirvo, name, "--help"]))
        for names, _ in sub.get("Options", []):
            for option in option_names(names):
                if not mentions(part, option):
                    problems.append("zirvo(1) lacks the option {} of zirvo {}".format(option, name))

    vpage = page_text(velmorad_man)
    vhelp = run_help([velmorad, "--help"])
    for option in sorted(set(re.findall(r"(?<![\w-])--?[a-z][\w-]*", vhelp))):
        if not mentions(vpage, option):
            problems.append("velmorad(8) lacks the option {}".format(option))
    names, reply = control_commands(velmorad)
    if len(names) < 3:
        problems.append("velmorad ctl help gave no command list: {}".format(reply.strip()))
    control = vpage.split("CONTROL COMMANDS", 1)[-1] if "CONTROL COMMANDS" in vpage else ""
    for name in names:
        if not mentions(control, name):
            problems.append("velmorad(8) lacks the control command {}".format(name))

    examples = config_examples(page_text(conf_man))
    if not examples:
        problems.append("velmorad.conf(5) has no example")
    for example in examples:
        with tempfile.TemporaryDirectory() as tmp:
            config = os.path.join(tmp, "config.json")
            with open(config, "w", encoding="utf-8") as f:
                f.write(example)
            service, _, ready = start_velmorad(velmorad, tmp, ["--config", config])
            stop(service)
            if not ready.startswith("velmorad ready"):
                problems.append("velmorad refuses an example of velmorad.conf(5): {}{}".format(ready, example))
    for p in problems:
        print("FAIL:", p)
    if problems:
        sys.exit(1)
    print("man pages list every option and command the programs' help lists")


def main(argv):
    if len(argv) == 6 and argv[1] == "commands":
        commands(*argv[2:])
    elif len(argv) == 8 and argv[1] == "check":
        check(*argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
