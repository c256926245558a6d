#!/usr/bin/env python3
"""Checks the include graph of src/ against the table of layers.

Usage: check_layers.py SRC_DIR      checks every source file under SRC_DIR
       check_layers.py --self-test  checks the checker on planted includes

Dependencies point downwards only. The build already keeps a library from seeing the headers of a
library it does not link; this check adds what the build cannot see: a header of another folder
that the same library exposes (the backends inside src/platform), an include written relative to
the including file, and the system headers that only the GTK backend may use.
"""

import re
import sys
import tempfile
from pathlib import Path

# Each layer (a folder under src/) and the layers whose headers it may include besides its own.
# "config" is the header generated from config/app.json, included as <mirok/config.hpp>.
LAYERS = {
    "text": [],
    "os": [],
    "url": ["text"],
    "assets": ["url", "text"],
    "updater": ["text"],
    "platform": ["url", "text"],
    "platform/system": ["platform", "url", "os", "text"],
    "platform/testing": ["platform", "url", "text"],
    "platform/gtk": ["platform", "url", "text", "platform/gtk/extension"],
    # The web-process extension runs inside WebKit's processes: it shares a header with the backend
    # and nothing else of the program.
    "platform/gtk/extension": [],
    "page": ["platform", "url", "text"],
    "update": ["page", "platform", "updater", "url", "os", "text"],
    "shell": ["page", "update", "platform", "updater", "url", "assets", "os", "text", "config"],
}

# Files that may reach further than their folder: the program's entry chooses the backend.
ENTRY_POINTS = {
    "shell/main.cpp": ["platform/gtk"],
}

# System headers that belong to some layers alone: the toolkit and the web engine.
GTK_LAYERS = ("platform/gtk", "platform/gtk/extension")
OWNED_SYSTEM_HEADERS = [
    (re.compile(r"^(gtk|gdk|gdk-pixbuf|webkit2|webkit|jsc|JavaScriptCore|libsoup|gio|glib|gobject|cairo|pango)"
                r"(-[\w.]+)?(/|\.h$)"), GTK_LAYERS),
    (re.compile(r"^glib-(object|unix)\.h$"), GTK_LAYERS),
    (re.compile(r"^mirok/config\.hpp$"), ("config",)),
]

SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".c", ".in"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def layer_of(relative_path):
    """The layer a path under src/ belongs to: the longest layer folder that holds it."""
    best = None
    for layer in LAYERS:
        if relative_path == layer or relative_path.startswith(layer + "/"):
            if best is None or len(layer) > len(best):
                best = layer
    return best


def violations(src_dir):
    src_dir = Path(src_dir)
    found = []
    files = sorted(p for p in src_dir.rglob("*") if p.is_file() and p.suffix in SOURCE_SUFFIXES)
    if not files:
        return [f"{src_dir}: no source files found"]
    for path in files:
        relative = path.relative_to(src_dir).as_posix()
        layer = layer_of(relative)
        if layer is None:
            found.append(f"{relative}: the folder is no layer of the table")
            continue
        allowed = {layer, *LAYERS[layer], *ENTRY_POINTS.get(relative, [])}
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            kind, name = match.group(1), match.group(2)
            line = text.count("\n", 0, match.start()) + 1
            where = f"{relative}:{line}: {layer} includes {kind}{name}{'>' if kind == '<' else kind}"
            if kind == '"':
                target = layer_of(name)
                if target is None:
                    found.append(f"{where}: name headers from src/, e.g. \"{layer}/file.hpp\"")
                elif target not in allowed:
                    found.append(f"{where}: {layer} may not use {target}")
            else:
                for pattern, owners in OWNED_SYSTEM_HEADERS:
                    if pattern.search(name) and not allowed.intersection(owners):
                        found.append(f"{where}: only {' and '.join(owners)} may include it")
    return found


def self_test():
    """Plants includes in a scratch tree and expects exactly the wrong ones to be reported."""
    cases = [
        # file, include line, reported
        ("url/host.cpp", '#include "text/utf8.hpp"', False),
        ("url/host.cpp", '#include "url/url.hpp"', False),
        ("url/host.cpp", '#include "shell/helper.hpp"', True),
        ("update/check.cpp", '#include "shell/helper.hpp"', True),
        ("update/check.cpp", '  #  include "platform/app.hpp"', False),
        ("platform/app.cpp", '#include "platform/app.hpp"', False),
        ("platform/app.cpp", '#include "platform/testing/testing.hpp"', True),
        ("platform/testing/memory.cpp", '#include "platform/gtk/gtk.hpp"', True),
        ("platform/gtk/backend.hpp", "#include <gtk/gtk.h>", False),
        ("platform/gtk/backend.cpp", "#include <glib-unix.h>", False),
        ("shell/windows.cpp", "#include <webkit2/webkit2.h>", True),
        ("shell/windows.cpp", "#include <glib-object.h>", True),
        ("shell/windows.cpp", "#include <gio/gio.h>", True),
        ("shell/windows.cpp", "#include <string>", False),
        ("shell/windows.cpp", '#include "platform/gtk/gtk.hpp"', True),
        ("shell/main.cpp", '#include "platform/gtk/gtk.hpp"', False),
        ("shell/context.cpp", "#include <mirok/config.hpp>", False),
        ("url/host.cpp", "#include <mirok/config.hpp>", True),
        ("updater/settings.cpp", "#include <mirok/config.hpp>", True),
        ("platform/system/linux_tree.cpp", '#include "os/fd.hpp"', False),
        ("platform/app.cpp", '#include "os/fd.hpp"', True),
        ("shell/supervision/start.cpp", '#include "shell/helper.hpp"', False),
        ("shell/windows.cpp", '#include "helper.hpp"', True),
        ("page/message.cpp", '#include "update/updates.hpp"', True),
        ("sound/player.cpp", "#include <string>", True),
        ("platform/gtk/extension/extension.cpp", "#include <webkit2/webkit-web-extension.h>", False),
        ("platform/gtk/extension/extension.cpp", '#include "platform/gtk/extension/messages.hpp"', False),
        ("platform/gtk/extension/extension.cpp", '#include "platform/app.hpp"', True),
        ("platform/gtk/extension/extension.cpp", '#include "platform/gtk/backend.hpp"', True),
        ("platform/gtk/web_window.cpp", '#include "platform/gtk/extension/messages.hpp"', False),
    ]
    failures = 0
    for file, line, reported in cases:
        with tempfile.TemporaryDirectory() as scratch:
            path = Path(scratch) / file
            path.parent.mkdir(parents=True)
            path.write_text(line + "\n")
            got = violations(scratch)
        if bool(got) != reported:
            failures += 1
            print(f"FAIL: {file} with {line.strip()}: expected {'a' if reported else 'no'} report, got {got}")
    print(f"self-test: {len(cases) - failures} of {len(cases)} cases as expected")
    return failures == 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return 0 if self_test() else 1
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    found = violations(argv[1])
    for v in found:
        print(v)
    if found:
        print(f"{len(found)} include(s) against the table of layers in {Path(__file__).name}")
        return 1
    print("include graph ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
