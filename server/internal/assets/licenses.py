#!/usr/bin/env python3
"""Writes the embedded licence texts of the components the program ships.

Each text is taken, when the program is built, from the copyright file that
the component's Debian package installs (/usr/share/doc/<package>/copyright),
so it is the licence of exactly the library the build links: its upstream
copyright lines and licence text, without the packaging's own fields.
Nothing it writes is kept in the source tree.

    licenses.py <out.cpp> <doc root> <key>=<package>[+<package>...] ...

A package of the form "@<file>" names a text file kept with the sources
instead (a component that no package installs).

A package may be a glob ("libicu[0-9]*"): the first match in sorted order
is taken. A key of several packages gets their texts one after the other,
each under a line naming its package. A key none of whose packages is
installed gets no text (the program then says the text is not available).
"""
import glob
import os
import re
import sys


def read_text(root, pattern):
    if pattern.startswith("@"):
        # A text kept with the sources, for a component no package installs.
        with open(pattern[1:], "rb") as f:
            return os.path.basename(pattern[1:]), f.read().decode("utf-8")
    matches = sorted(glob.glob(os.path.join(root, pattern, "copyright")))
    if not matches:
        return None, None
    path = matches[0]
    with open(path, "rb") as f:
        data = f.read()
    return os.path.basename(os.path.dirname(path)), licence_only(data.decode("utf-8", errors="replace"))


def paragraphs(text):
    """The paragraphs of a machine-readable copyright file as field maps;
    continuation lines keep their text, a lone "." stands for an empty line."""
    out, fields, key = [], {}, None
    for line in text.splitlines() + [""]:
        if not line.strip():
            if fields:
                out.append(fields)
            fields, key = {}, None
        elif line[0] in " \t" and key is not None:
            rest = line.strip()
            fields[key] += "\n" + ("" if rest == "." else rest)
        elif ":" in line:
            key, _, value = line.partition(":")
            key = key.strip()
            fields[key] = value.strip()
    return out


PACKAGING_FIELD = re.compile(r"^(Source|Upstream-[A-Za-z-]+|Download|Origin|Comment):")
PACKAGING_NOTE = re.compile(r"^(This package was|It was downloaded|This is the Debian|Debian packag)")


def drop_packaging_notes(text):
    """A free-form copyright file without its leading paragraphs about the
    Debian package (where it was fetched, who packaged it)."""
    paras = re.split(r"\n[ \t]*\n", text.strip("\n"))
    while len(paras) > 1:
        lines = paras[0].splitlines()
        if all(PACKAGING_FIELD.match(l) for l in lines) or PACKAGING_NOTE.match(lines[0]):
            paras.pop(0)
        else:
            break
    return "\n\n".join(paras) + "\n"


def licence_only(text):
    """The upstream copyright lines and licence text of a Debian copyright
    file: for the machine-readable form, those of the paragraph covering the
    upstream files as a whole, without the packaging's own fields; a
    free-form file is already mostly that and stays as it is."""
    if not text.startswith("Format:"):
        return drop_packaging_notes(text)
    paras = paragraphs(text)
    files = [p for p in paras if "Files" in p and not p["Files"].split()[0].startswith("debian/")]
    if not files:
        return text
    main = next((p for p in files if "*" in p["Files"].split()), files[0])
    short, _, body = main.get("License", "").partition("\n")
    if not body.strip():
        for p in paras:
            if "Files" not in p and p.get("License", "").partition("\n")[0].strip() == short.strip():
                body = p["License"].partition("\n")[2]
                break
    lines = []
    for c in main.get("Copyright", "").split("\n"):
        c = c.strip()
        if c:
            # Holders and years get the word; notes and full notices stay.
            lines.append("Copyright " + c if c[0].isdigit() else c)
    if not body.strip():
        body = short
    return "\n".join(lines) + ("\n\n" if lines else "") + body.strip("\n") + "\n"


def cpp_string(text):
    # Raw bytes as an array: no escaping rules to get wrong, any size.
    data = text.encode("utf-8")
    lines = []
    for i in range(0, len(data), 24):
        lines.append("  " + ", ".join(str(b) for b in data[i:i + 24]) + ",")
    return data, "\n".join(lines)


def main():
    out_cpp, root = sys.argv[1], sys.argv[2]
    entries = []
    for arg in sys.argv[3:]:
        key, _, packages = arg.partition("=")
        parts = []
        names = packages.split("+")
        for pattern in names:
            name, text = read_text(root, pattern)
            if text is None:
                continue
            if len(names) > 1:
                parts.append("{}\n{}\n\n{}".format(name, "=" * len(name), text.rstrip("\n")))
            else:
                parts.append(text.rstrip("\n"))
        if parts:
            entries.append((key, "\n\n".join(parts) + "\n"))

    src = ["// Generated by licenses.py from the Debian packages' copyright files; do not edit.",
           '#include "server/internal/assets/licensefile.h"', "", "namespace kavrin::assets::data {", ""]
    for i, (key, text) in enumerate(entries):
        data, body = cpp_string(text)
        src.append("static const unsigned char license{}[] = {{\n{}\n}};".format(i, body))
    src.append("")
    src.append("extern const LicenseFile licenseFiles[] = {")
    for i, (key, text) in enumerate(entries):
        src.append('  {{"{}", license{}, sizeof(license{})}},'.format(key, i, i))
    if not entries:
        src.append("  {nullptr, nullptr, 0},")
    src.append("};")
    src.append("extern const size_t licenseFileCount = {};".format(len(entries)))
    src.append("")
    src.append("}  // namespace kavrin::assets::data")
    with open(out_cpp + ".tmp", "w") as f:
        f.write("\n".join(src) + "\n")
    os.replace(out_cpp + ".tmp", out_cpp)


if __name__ == "__main__":
    main()
