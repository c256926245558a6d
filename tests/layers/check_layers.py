#!/usr/bin/env python3
"""Checks the include graph of src/ against the table of layers.

Usage: check_layers.py SRC_DIR      checks every source file under SRC_DIR
       check_layers.py --self-test  checks the checker on planted includes and calls

Dependencies point downwards only. The build already keeps a library from seeing the headers of a
library it does not link; this check adds what the build cannot see: a header of another folder
that the same library exposes (the backends inside src/platform, and platform/system.hpp, which
every user of the seam could include), an include written relative to the including file, the
system headers that only the GTK backend may use, the configuration header that only the program's
entry and its context read, the operating system's facts, which only the program's entry asks for,
and the ranks of the units inside the shell.
"""

import re
import sys
import tempfile
from pathlib import Path

# Each layer (a folder under src/, or one header that is a layer of its own) and the layers whose
# headers it may include besides its own. "config" is the header generated from config/app.json,
# included as <mirok/config.hpp>; no layer may include it, only the files named in EXCEPTIONS.
LAYERS = {
    "text": [],
    "os": [],
    "url": ["text"],
    "assets": ["url", "text"],
    "updater": ["text"],
    "platform": ["url", "text"],
    # The operating system apart from its windows: its facts, which the program's entry asks for once
    # and hands down as values, and the tree operations of an install, which the update service calls.
    "platform/system.hpp": ["platform", "url", "text"],
    "platform/system": ["platform/system.hpp", "platform", "url", "os", "text"],
    "platform/testing": ["platform", "url", "text"],
    "platform/gtk": ["platform", "url", "text", "platform/gtk/extension"],
    # The web-process extension runs inside WebKit's processes: it shares a header with the backend
    # and nothing else of the program.
    "platform/gtk/extension": [],
    "page": ["platform", "url", "text"],
    "update": ["page", "platform/system.hpp", "platform", "updater", "url", "os", "text"],
    "shell": ["page", "update", "platform", "updater", "url", "assets", "os", "text"],
}

# The shell's units from the top rank down. A unit is a file's path without its suffix, so that it
# holds a header and its source, or a folder, for the files in it that no deeper entry names. A file
# of the shell may include the units of its own rank and of the ranks below, never one above: the
# hand-over of the main window is called by the helper's start, the window set-up and the deep
# links, and calls none of them back. The build cannot see this, since one library holds the shell.
SHELL_RANKS = [
    # The program: start-up, set-up hook, windows, menu, navigation, deep links, folders, run
    # events and the stop at exit.
    ["shell"],
    # The helper's start: home folder, login-shell probe, command, output reader, readiness probe.
    ["shell/supervision"],
    # The hand-over: the page-load hook of "main", its reveal, the failure page, the entry page's
    # bound and the delivery of a waiting deep link.
    ["shell/supervision/hand_over"],
    # The shared record of the helper and what it holds.
    ["shell/supervision/helper", "shell/supervision/entry_watch", "shell/supervision/shared_child"],
]

# Files that may reach further than their layer.
EXCEPTIONS = {
    # The program's entry chooses the backend, asks the operating system for its facts and reads the
    # configuration; the context it builds reads the configuration too.
    "shell/main.cpp": ["platform/gtk", "platform/system.hpp", "config"],
    "shell/context.cpp": ["config"],
}

# System headers that belong to some layers alone: the toolkit and the web engine, and the
# configuration.
GTK_LAYERS = ("platform/gtk", "platform/gtk/extension")
OWNED_SYSTEM_HEADERS = [
    (re.compile(r"^(gtk|gdk|gdk-pixbuf|webkit2|webkit|jsc|JavaScriptCore|libsoup|gio|glib|gobject|cairo|pango)"
                r"(-[\w.]+)?(/|\.h$)"), GTK_LAYERS),
    (re.compile(r"^glib-(object|unix)\.h$"), GTK_LAYERS),
    (re.compile(r"^mirok/config\.hpp$"), ("config",)),
]

# The functions of platform/system.hpp that read the operating system's facts. Only the files with
# platform/system.hpp among their exceptions call them (and the layer that implements them); everyone
# else gets the facts handed down as values. A call through a using-declaration is not seen.
SYSTEM_FACTS = re.compile(r"\bsystem::(executable|installed_tree|names|tree_layout)\s*\(")

SOURCE_SUFFIXES = {".hpp", ".cpp", ".h", ".c", ".in"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.DOTALL)


def layer_of(relative_path):
    """The layer a path under src/ belongs to: the longest layer that is the path or holds it."""
    best = None
    for layer in LAYERS:
        if relative_path == layer or relative_path.startswith(layer + "/"):
            if best is None or len(layer) > len(best):
                best = layer
    return best


def shell_unit(relative_path):
    """The entry of SHELL_RANKS that holds a path under src/, and its rank (0 is the top); none
    outside the shell."""
    unit = re.sub(r"\.[^/]*$", "", relative_path)
    best = None
    for rank, entries in enumerate(SHELL_RANKS):
        for entry in entries:
            if (unit == entry or unit.startswith(entry + "/")) and (best is None or len(entry) > len(best[0])):
                best = (entry, rank)
    return best


def holders(owners):
    """The layers and files that may include a header the owners own."""
    return [o for o in owners if o in LAYERS] + [
        file for file, extra in EXCEPTIONS.items() if any(o in extra and o not in LAYERS for o in owners)]


def without_comments(text):
    """The text with its comments blanked out, line breaks kept so that line numbers stay."""
    return COMMENT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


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
        allowed = {layer, *LAYERS[layer], *EXCEPTIONS.get(relative, [])}
        # A system header is the layer's own, or granted to the file by name ("config"): that a file
        # may use the GTK backend does not let it include the toolkit.
        owning = {layer, *(e for e in EXCEPTIONS.get(relative, []) if e not in LAYERS)}
        text = path.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            kind, name = match.group(1), match.group(2)
            line = text.count("\n", 0, match.start(1)) + 1
            where = f"{relative}:{line}: {layer} includes {kind}{name}{'>' if kind == '<' else kind}"
            target = layer_of(name)
            if kind == '"' or target is not None:
                if target is None:
                    found.append(f"{where}: name headers from src/, e.g. \"{layer}/file.hpp\"")
                elif target not in allowed:
                    found.append(f"{where}: {layer} may not use {target}")
                elif layer == "shell" and target == "shell":
                    (unit, rank), (used, used_rank) = shell_unit(relative), shell_unit(name)
                    if used_rank < rank:
                        found.append(f"{where}: {unit} ranks below {used} in the shell and may not use it")
            else:
                for pattern, owners in OWNED_SYSTEM_HEADERS:
                    if pattern.search(name) and not owning.intersection(owners):
                        found.append(f"{where}: only {', '.join(holders(owners))} may include it")
        if layer != "platform/system" and "platform/system.hpp" not in EXCEPTIONS.get(relative, []):
            code = without_comments(text)
            for match in SYSTEM_FACTS.finditer(code):
                line = code.count("\n", 0, match.start()) + 1
                found.append(f"{relative}:{line}: {layer} asks for the operating system's fact "
                             f"{match.group(1)}; the program's entry asks for it and hands it down")
    return found


# The planted cases: a file, what it holds, and whether the checker must report it. Each rule of the
# checker has cases that break it and cases at its edge that must pass.
PLANTED = [
    # The table of layers: a layer uses its own headers and those of the layers below it.
    ("url/host.cpp", '#include "url/url.hpp"', False),
    ("url/host.cpp", '#include "text/utf8.hpp"', False),
    ("update/check.cpp", '  #  include "platform/app.hpp"', False),
    ("text/utf8.cpp", '#include "url/url.hpp"', True),
    ("updater/client.cpp", '#include "platform/app.hpp"', True),
    ("platform/app.cpp", '#include "os/fd.hpp"', True),
    ("platform/system/linux_tree.cpp", '#include "os/fd.hpp"', False),
    ("page/message.cpp", '#include "update/updates.hpp"', True),
    ("page/message.cpp", "#include <update/updates.hpp>", True),
    # Nothing below the shell knows the shell.
    ("url/host.cpp", '#include "shell/supervision/helper.hpp"', True),
    ("update/check.cpp", '#include "shell/supervision/helper.hpp"', True),
    ("shell/supervision/start.cpp", '#include "shell/supervision/helper.hpp"', False),
    # Inside the shell, a unit uses its own rank and those below it: the hand-over calls neither the
    # helper's start nor the deep links nor any other file of the program back, the helper's start
    # calls nothing of the program, and the record includes only what it holds.
    ("shell/supervision/hand_over.cpp", '#include "shell/supervision/hand_over.hpp"', False),
    ("shell/supervision/hand_over.cpp", '#include "shell/supervision/helper.hpp"', False),
    ("shell/supervision/hand_over.cpp", '#include "update/notices.hpp"', False),
    ("shell/supervision/hand_over.cpp", '#include "shell/supervision/helper_start.hpp"', True),
    ("shell/supervision/hand_over.cpp", '#include "shell/deep_links.hpp"', True),
    ("shell/supervision/hand_over.hpp", "#include <shell/windows.hpp>", True),
    ("shell/supervision/helper_start.cpp", '#include "shell/supervision/hand_over.hpp"', False),
    ("shell/supervision/helper_start.cpp", '#include "shell/supervision/home.hpp"', False),
    ("shell/supervision/helper_start.cpp", '#include "shell/windows.hpp"', True),
    ("shell/supervision/entry_watch.cpp", '#include "shell/supervision/helper_start.hpp"', True),
    ("shell/supervision/entry_watch.cpp", '#include "shell/supervision/hand_over.hpp"', True),
    ("shell/supervision/helper.hpp", '#include "shell/supervision/entry_watch.hpp"', False),
    ("shell/supervision/helper.hpp", '#include "shell/supervision/shared_child.hpp"', False),
    ("shell/supervision/helper.hpp", '#include "shell/deep_links.hpp"', True),
    ("shell/deep_links.cpp", '#include "shell/supervision/hand_over.hpp"', False),
    ("shell/deep_links.cpp", '#include "shell/navigation.hpp"', False),
    ("shell/windows.cpp", '#include "shell/supervision/hand_over.hpp"', False),
    ("shell/setup.cpp", '#include "shell/supervision/helper_start.hpp"', False),
    # A unit is a whole name: the record "helper" does not hold "helper_start" and "helper_output".
    ("shell/supervision/helper.hpp", '#include "shell/supervision/helper_start.hpp"', True),
    ("shell/supervision/shared_child.cpp", '#include "shell/supervision/helper_output.hpp"', True),
    ("shell/supervision/helper_output.cpp", '#include "shell/supervision/helper.hpp"', False),
    # A file that no entry names takes the rank of its folder.
    ("shell/supervision/restart.cpp", '#include "shell/supervision/hand_over.hpp"', False),
    ("shell/supervision/restart.cpp", '#include "shell/menu.hpp"', True),
    ("shell/supervision/hand_over.cpp", '#include "shell/supervision/restart.hpp"', True),
    ("shell/tray.cpp", '#include "shell/supervision/restart.hpp"', False),
    # A backend's headers belong to the backend: the seam and the other backend do not see them, and
    # of the shell only the program's entry, which chooses the backend.
    ("platform/app.cpp", '#include "platform/app.hpp"', False),
    ("platform/app.cpp", '#include "platform/testing/testing.hpp"', True),
    ("platform/app.cpp", '#include "platform/gtk/gtk.hpp"', True),
    ("platform/testing/memory.cpp", '#include "platform/gtk/gtk.hpp"', True),
    ("platform/gtk/backend.cpp", '#include "platform/testing/testing.hpp"', True),
    ("shell/windows.cpp", '#include "platform/gtk/gtk.hpp"', True),
    ("shell/windows.cpp", '#include "platform/testing/testing.hpp"', True),
    ("shell/main.cpp", '#include "platform/gtk/gtk.hpp"', False),
    # platform/system.hpp: the program's entry for the facts, the update service for the tree
    # operations, and its implementation; nobody else, not even the backend that restarts the program.
    ("page/message.cpp", '#include "platform/system.hpp"', True),
    ("page/message.cpp", "#include <platform/system.hpp>", True),
    ("platform/app.cpp", '#include "platform/system.hpp"', True),
    ("platform/testing/memory.cpp", '#include "platform/system.hpp"', True),
    ("platform/gtk/backend.cpp", '#include "platform/system.hpp"', True),
    ("shell/setup.cpp", '#include "platform/system.hpp"', True),
    ("shell/main.cpp", '#include "platform/system.hpp"', False),
    ("platform/gtk/paths.cpp", '#include "platform/system.hpp"', True),
    ("update/tree.cpp", '#include "platform/system.hpp"', False),
    ("platform/system/linux_tree.cpp", '#include "platform/system.hpp"', False),
    ("platform/system.hpp", '#include "platform/app.hpp"', False),
    ("platform/system.hpp", '#include "os/fd.hpp"', True),
    # The operating system's facts are asked for in the program's entry only; the tree operations are
    # called where they are needed.
    ("update/install.cpp", "auto exe = platform::system::executable();", True),
    ("update/tree.cpp", "auto tree = platform::system::installed_tree (exe);", True),
    ("shell/setup.cpp", "const auto names = platform::system::names();", True),
    ("update/tree.cpp", 'auto layout = system::tree_layout("roza-mirok");', True),
    ("platform/gtk/backend.cpp", "m_exe = *system::executable();", True),
    ("shell/main.cpp", "auto exe = platform::system::executable();", False),
    ("platform/gtk/paths.cpp", "auto exe = system::executable();", True),
    ("platform/system/linux_program.cpp", "return system::names();", False),
    ("update/tree.cpp", "auto swapped = platform::system::exchange(fresh, *tree);", False),
    ("update/tree.cpp", "// the tree of system::executable() is handed down\n/* system::names() */", False),
    # Only the GTK backend includes the toolkit's and the web engine's headers.
    ("platform/gtk/backend.hpp", "#include <gtk/gtk.h>", False),
    ("platform/gtk/backend.cpp", "#include <glib-unix.h>", False),
    ("shell/windows.cpp", "#include <webkit2/webkit2.h>", True),
    ("shell/windows.cpp", "#include <glib-object.h>", True),
    ("shell/windows.cpp", "#include <gio/gio.h>", True),
    ("platform/testing/memory.cpp", "#include <glib.h>", True),
    ("platform/app.cpp", "#include <gdk/gdk.h>", True),
    ("page/message.cpp", "#include <libsoup/soup.h>", True),
    ("shell/windows.cpp", "#include <string>", False),
    ("shell/main.cpp", "#include <gtk/gtk.h>", True),
    # Only the program's entry and its context read the configuration.
    ("shell/context.cpp", "#include <mirok/config.hpp>", False),
    ("shell/main.cpp", "#include <mirok/config.hpp>", False),
    ("shell/menu.cpp", "#include <mirok/config.hpp>", True),
    ("update/check.cpp", "#include <mirok/config.hpp>", True),
    ("updater/settings.cpp", "#include <mirok/config.hpp>", True),
    ("url/host.cpp", "#include <mirok/config.hpp>", True),
    # Headers are named from src/, never relative to the including file.
    ("shell/windows.cpp", '#include "helper.hpp"', True),
    ("shell/supervision/start.cpp", '#include "../helper.hpp"', True),
    # Every file lies in a layer of the table.
    ("sound/player.cpp", "#include <string>", True),
    # The web-process extension uses the toolkit and one header it shares with the backend, nothing else.
    ("platform/gtk/extension/extension.cpp", "#include <webkit2/webkit-web-extension.h>", False),
    ("platform/gtk/extension/extension.cpp", '#include "platform/gtk/extension/messages.hpp"', False),
    ("platform/gtk/extension/extension.cpp", '#include "platform/app.hpp"', True),
    ("platform/gtk/extension/extension.cpp", '#include "platform/gtk/backend.hpp"', True),
    ("platform/gtk/web_window.cpp", '#include "platform/gtk/extension/messages.hpp"', False),
]


def probe(layer):
    """A file of the layer to plant an include in, and the name under which others include it."""
    if layer.endswith(".hpp"):
        return layer, layer
    return f"{layer}/probe.cpp", f"{layer}/probe.hpp"


def table_sweep():
    """Every pair of layers: the include is reported unless the table lets the one use the other."""
    cases = []
    for layer, uses in LAYERS.items():
        for other in LAYERS:
            if other != layer:
                cases.append((probe(layer)[0], f'#include "{probe(other)[1]}"', other not in uses))
    return cases


def rank_sweep():
    """Every pair of entries of the shell's ranks: the include is reported when it goes up."""
    entries = [(entry, rank) for rank, names in enumerate(SHELL_RANKS) for entry in names]
    return [(f"{entry}/probe.cpp", f'#include "{other}/probe.hpp"', other_rank < rank)
            for entry, rank in entries for other, other_rank in entries if other != entry]


def self_test():
    """Plants each case in a scratch tree of its own and expects exactly the wrong ones reported."""
    cases = PLANTED + table_sweep() + rank_sweep()
    failures = 0
    for file, text, reported in cases:
        with tempfile.TemporaryDirectory() as scratch:
            path = Path(scratch) / file
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text + "\n")
            got = violations(scratch)
        if bool(got) != reported:
            failures += 1
            print(f"FAIL: {file} with {text.strip()!r}: expected {'a' if reported else 'no'} report, got {got}")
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
        print(f"{len(found)} include(s) or call(s) against the rules of layers in {Path(__file__).name}")
        return 1
    print("include graph ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
