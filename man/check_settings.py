#!/usr/bin/env python3
"""Checks that every setting the code reads is described, with its default,
in pelnix-mapper(8) and shown commented out at that default in the example
host defaults file.

    check_settings.py SOURCE_TREE

The settings are found where the code reads them: Config_Get*(default,
"name") and Msg_Hint(default, "hint.name", ...); a default that is a named
constant is looked up where the code defines it. Prints each mismatch and
exits 1 when there is one.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
layers = ["platform", "msg", "config", "host", "disklib", "export", "mapper", "disktool"]
sources = [p for d in layers for p in sorted((root / d).glob("*.[ch]*"))]
text = "\n".join(p.read_text() for p in sources)

reads = re.findall(r'Config_Get(?:Bool|Long|String|Path|Double|TriState)\(\s*([^,()]+?(?:\(\))?)\s*,\s*"([A-Za-z0-9_.%]+)"', text)
reads += re.findall(r'Msg_Hint\(\s*(true|false)\s*,\s*"(hint\.[A-Za-z0-9_.]+)"', text)


def resolve(default):
    """The default as the files write it; None when there is none."""
    default = default.strip()
    if default in ("true", "false"):
        return default
    if re.fullmatch(r"-?[0-9]+", default):
        return default
    if default == "nullptr":
        return None
    if default == '""':
        return '""'
    name = re.sub(r"^s\.|\.c_str\(\)$", "", default)
    if name == "libdir":
        name = "kBuiltinLibdir"
    m = re.search(r"\b" + re.escape(name) + r"(?:\[\])?\s*=\s*([^;]+);", text)
    if m is None:
        return "?" + default
    value = m.group(1).strip()
    return value[1:-1] if value.startswith('"') else resolve(value)


settings = {}
for default, name in reads:
    if name in ("defaultShow",):
        continue
    names = [name.replace("%d", str(i)) for i in (1, 2, 3)] if "%d" in name else [name]
    for n in names:
        settings[n] = resolve(default)

problems = []
if len(settings) < 10:
    problems.append(f"only {len(settings)} settings found in the code: {sorted(settings)}")

example = (root / "packaging" / "config.example").read_text()
page = (root / "man" / "pelnix-mapper.8.in").read_text()

# The man page's entries: each .TP paragraph, its tag line's names and its
# text with the roff requests taken out.
entries = []
for para in re.split(r"\n\.TP\n", page):
    lines = para.split("\n")
    tag = re.sub(r"^\.[A-Z]+ ?", "", lines[0]).replace('"', " ")
    body = " ".join(re.sub(r"^\.[A-Z]+ ?", "", l).replace('"', "") for l in lines[1:] if not l.startswith(".SH"))
    entries.append((tag.split(), re.sub(r"\s+", " ", body)))


def entry_of(name):
    for tag, body in entries:
        words = [w.strip(",") for w in tag]
        if name in words:
            return body
        # a family: ".BI hint. name" describes every hint.<name>
        if len(words) >= 2 and words[0].endswith(".") and name.startswith(words[0]) and words[0] in ("hint.",):
            return body
    return None


for name, default in sorted(settings.items()):
    body = entry_of(name)
    if body is None:
        problems.append(f"pelnix-mapper(8) does not describe {name}")
    elif default is not None:
        shown = {"\"\"": "empty"}.get(default, default)
        if f"default {shown}" not in body and not re.search(r"default\s+" + re.escape(shown) + r"\b", body):
            problems.append(f"pelnix-mapper(8) does not give {name} its default {shown}: {body[:120]}")
    want = f"# {name} = "
    lines = [l for l in example.splitlines() if l.startswith(want)]
    if not lines:
        problems.append(f"config.example has no line '{want}...'")
    elif default is not None and lines[0] != want + default:
        problems.append(f"config.example has '{lines[0]}', the code's default is {default}")

for p in problems:
    print(p)
sys.exit(1 if problems else 0)
