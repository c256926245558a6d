#!/usr/bin/env python3
"""The development helper: a small stand-in for the real helper, for running the desktop shell
from a checkout.

It does what the shell expects of a helper: it listens on 127.0.0.1 on a free port and prints
"http://127.0.0.1:{port}/" on its standard output, answers "GET /desktop", lets the window in
through "/desktop/enter?key=..." only with the key from MIROK_DESKTOP_SECRET, and ends when its
standard input closes. Its page shows the events the shell sends and offers the shell's page
commands. Received folders can be kept in "folders.json" in MIROK_HOME, keyed by a project id.

Everything it does goes to standard output, one line each, which the shell copies into
"helper.log": every request (by its path, without the query) and every event its page reports.
The secret and the entry key are never written there: the log is readable by whoever can read
the data folder, and the key lets a page into the helper.
A desktop command written into the file "page-command" in MIROK_HOME (for instance
"mirok-desktop://check-update") is followed by the page as a click on its own link, so that a
developer or a test can drive the page from outside.
Only the Python standard library is used.
"""
import argparse
import hmac
import http.server
import json
import os
import re
import secrets
import sys
import tempfile
import threading
import time
import urllib.parse

SESSION_COOKIE = "mirok_session"
PROJECT_ID = re.compile(r"^[A-Za-z0-9._-]{1,100}$")
# The query of a request target, wherever a request line is quoted.
QUERY = re.compile(r"\?[^\s'\"]*")
SECRET = os.environ.get("MIROK_DESKTOP_SECRET", "")


def say(text):
    # Whatever the helper says, the secret is not part of it.
    if SECRET:
        text = text.replace(SECRET, "[hidden]")
    # Once the shell has gone nobody reads the output any more; that must not stop the helper.
    try:
        sys.stdout.write(f"helper: {text}\n")
        sys.stdout.flush()
    except (BrokenPipeError, ValueError):
        pass


class Store:
    """folders.json in the home folder: {project id: folder path}."""

    def __init__(self, home):
        self.path = os.path.join(home, "folders.json")
        self.lock = threading.Lock()

    def load(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                data = json.load(f)
            return data if isinstance(data, dict) else {}
        except (OSError, ValueError):
            return {}

    def keep(self, project, folder):
        with self.lock:
            data = self.load()
            data[project] = folder
            os.makedirs(os.path.dirname(self.path) or ".", exist_ok=True)
            # Written beside and renamed, so that the shell never reads half a file.
            fd, temporary = tempfile.mkstemp(dir=os.path.dirname(self.path) or ".", prefix=".folders-")
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(data, f, indent=2)
            os.replace(temporary, self.path)
            return data


PAGE = r"""<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Marrowkin (development helper)</title>
<style>
  :root { color-scheme: dark; }
  body { margin: 0; background: #132629; color: #d7e4e2; font: 14px/1.5 system-ui, sans-serif; }
  main { max-width: 820px; margin: 0 auto; padding: 32px; }
  h1 { font-size: 20px; font-weight: 600; margin: 0 0 4px; }
  p.note { color: #8fa9a6; margin: 0 0 24px; }
  h2 { font-size: 13px; text-transform: uppercase; letter-spacing: .08em; color: #8fa9a6; margin: 28px 0 8px; }
  a { color: #7fd1c1; }
  ul { padding-left: 18px; margin: 0; }
  #log { background: #0c1a1c; border: 1px solid #24403f; border-radius: 6px; padding: 10px 12px;
         font: 12px/1.5 ui-monospace, monospace; min-height: 120px; white-space: pre-wrap; }
  form { display: flex; gap: 8px; margin-top: 8px; }
  input { background: #0c1a1c; color: inherit; border: 1px solid #24403f; border-radius: 4px; padding: 4px 8px; }
  button { background: #24403f; color: inherit; border: 0; border-radius: 4px; padding: 4px 12px; }
  .drag { outline: 2px dashed #7fd1c1; }
</style>
</head>
<body>
<main>
  <h1>Marrowkin</h1>
  <p class="note">Development helper on <span id="origin"></span>.</p>

  <h2>Desktop commands</h2>
  <ul>
    <li><a href="mirok-desktop://add-folder">Choose a folder…</a></li>
    <li><a href="mirok-desktop://check-update">Check for updates</a></li>
    <li><a href="mirok-desktop://install-update">Install the downloaded update</a></li>
    <li><a href="https://example.org/">An outside page (opens in the browser)</a></li>
  </ul>

  <h2>Projects</h2>
  <ul id="projects"></ul>
  <form id="keep" hidden>
    <input id="folder" size="40" readonly>
    <input id="project" placeholder="project id" pattern="[A-Za-z0-9._-]{1,100}" required>
    <button>Keep</button>
  </form>

  <h2>Events from the shell</h2>
  <div id="log"></div>
</main>
<script>
"use strict";
const log = document.getElementById("log");
document.getElementById("origin").textContent = location.origin;

function report(kind, detail) {
  fetch("/api/event", { method: "POST", headers: { "Content-Type": "application/json" },
                        body: JSON.stringify({ kind, detail, href: location.href }) }).catch(() => {});
}

function show(kind, detail) {
  const line = new Date().toLocaleTimeString() + "  " + kind +
               (detail === undefined ? "" : "  " + JSON.stringify(detail));
  log.textContent = line + "\n" + log.textContent;
  report(kind, detail);
}

function listProjects(folders) {
  const list = document.getElementById("projects");
  list.textContent = "";
  for (const [project, entry] of Object.entries(folders)) {
    const path = typeof entry === "string" ? entry : (entry && entry.path) || "";
    const item = document.createElement("li");
    const link = document.createElement("a");
    link.href = "mirok-desktop://show-folder?project=" + encodeURIComponent(project);
    link.textContent = project;
    item.append(link, "  " + path);
    list.append(item);
  }
  if (!list.children.length) list.textContent = "None yet: choose or drop a folder.";
}

function loadProjects() {
  fetch("/api/folders").then(r => r.ok ? r.json() : {}).then(listProjects).catch(() => listProjects({}));
}

window.addEventListener("mirok-folder", e => {
  show("mirok-folder", e.detail);
  document.getElementById("folder").value = e.detail;
  document.getElementById("project").value =
    String(e.detail).split("/").filter(Boolean).pop().replace(/[^A-Za-z0-9._-]/g, "-").slice(0, 100) || "project";
  document.getElementById("keep").hidden = false;
});
window.addEventListener("mirok-drag", e => {
  show("mirok-drag", e.detail);
  document.body.classList.toggle("drag", e.detail === true);
});
window.addEventListener("mirok-link", e => show("mirok-link", { detail: e.detail, mirokLink: window.mirokLink }));
window.addEventListener("mirok-update", e => show("mirok-update", { detail: e.detail, mirokUpdate: window.mirokUpdate }));
window.addEventListener("mirok-sidebar", () => show("mirok-sidebar"));
window.addEventListener("mirok-server", () => show("mirok-server"));

document.getElementById("keep").addEventListener("submit", e => {
  e.preventDefault();
  const body = JSON.stringify({ project: document.getElementById("project").value,
                                path: document.getElementById("folder").value });
  fetch("/api/folders", { method: "POST", headers: { "Content-Type": "application/json" }, body })
    .then(r => r.ok ? r.json() : Promise.reject(r.status))
    .then(folders => { listProjects(folders); document.getElementById("keep").hidden = true; })
    .catch(status => show("could not keep the folder", status));
});

// Commands left in the home folder's "page-command" file are followed as clicks on the page's own
// links; the helper answers 204 when none came within its wait.
async function followPageCommands() {
  for (;;) {
    let href = null;
    try {
      const reply = await fetch("/api/page-command");
      if (reply.status === 200) href = await reply.text();
      else if (reply.status !== 204) throw new Error("status " + reply.status);
    } catch (e) {
      await new Promise(done => setTimeout(done, 1000));
      continue;
    }
    if (href === null) continue;
    const link = [...document.querySelectorAll("a")].find(a => a.getAttribute("href") === href);
    show(link ? "page-command" : "page-command (no such link)", href);
    if (link) link.click();
  }
}

if (window.mirokLink) show("mirok-link (waiting)", window.mirokLink);
if (window.mirokUpdate) show("mirok-update (waiting)", window.mirokUpdate);
loadProjects();
report("loaded");
followPageCommands();
</script>
</body>
</html>
"""


def take_page_command(home, wait):
    """The text of MIROK_HOME/page-command once it appears (within `wait` seconds); the file is removed."""
    path = os.path.join(home, "page-command")
    end = time.monotonic() + wait
    while True:
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read().strip()
            os.remove(path)
            return text
        except OSError:
            pass
        if time.monotonic() >= end:
            return None
        time.sleep(0.1)


def make_handler(secret, store, sessions, home):
    class Handler(http.server.BaseHTTPRequestHandler):
        server_version = "MirokDevHelper/1"
        protocol_version = "HTTP/1.0"

        def log_message(self, fmt, *args):
            # Requests go to standard output, and so into helper.log, without their query: the
            # entry request carries the key in it. The server's own error messages quote the
            # request line, so they are cut the same way.
            say("request " + QUERY.sub("?[hidden]", fmt % args))

        def send_text(self, status, text, content_type="text/plain; charset=utf-8", headers=()):
            body = text.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def has_session(self):
            cookies = self.headers.get("Cookie", "")
            for part in cookies.split(";"):
                name, _, value = part.strip().partition("=")
                if name == SESSION_COOKIE and value in sessions:
                    return True
            return False

        def read_json(self):
            try:
                length = int(self.headers.get("Content-Length", "0"))
            except ValueError:
                return None
            if length < 0 or length > 1 << 20:
                return None
            try:
                return json.loads(self.rfile.read(length) or b"null")
            except ValueError:
                return None

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            if url.path == "/desktop":
                self.send_text(200, "Marrowkin development helper\n")
            elif url.path == "/desktop/enter":
                key = urllib.parse.parse_qs(url.query).get("key", [""])[0]
                if secret and hmac.compare_digest(key.encode(), secret.encode()):
                    session = secrets.token_hex(16)
                    sessions.add(session)
                    say("entry key accepted")
                    self.send_response(303)
                    self.send_header("Location", "/")
                    self.send_header("Set-Cookie", f"{SESSION_COOKIE}={session}; Path=/; HttpOnly; SameSite=Strict")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                else:
                    say("entry key refused")
                    self.send_text(403, "Forbidden\n")
            elif url.path == "/":
                self.send_text(200, PAGE, "text/html; charset=utf-8")
            elif url.path == "/api/folders":
                if not self.has_session():
                    self.send_text(403, "Forbidden\n")
                else:
                    self.send_text(200, json.dumps(store.load()), "application/json")
            elif url.path == "/api/page-command":
                if not self.has_session():
                    return self.send_text(403, "Forbidden\n")
                command = take_page_command(home, 20)
                if command is None:
                    self.send_text(204, "")
                else:
                    say(f"page command {command}")
                    self.send_text(200, command)
            else:
                self.send_text(404, "Not found\n")

        def do_POST(self):
            url = urllib.parse.urlsplit(self.path)
            if url.path == "/api/event":
                event = self.read_json()
                if not isinstance(event, dict):
                    return self.send_text(400, "Bad request\n")
                say("page " + json.dumps({k: event.get(k) for k in ("kind", "detail", "href")}))
                self.send_text(204, "")
            elif url.path == "/api/folders":
                if not self.has_session():
                    return self.send_text(403, "Forbidden\n")
                entry = self.read_json()
                if (not isinstance(entry, dict) or not isinstance(entry.get("project"), str)
                        or not PROJECT_ID.match(entry["project"]) or not isinstance(entry.get("path"), str)
                        or not os.path.isabs(entry["path"])):
                    return self.send_text(400, "Bad request\n")
                folders = store.keep(entry["project"], entry["path"])
                say(f"kept project {entry['project']} at {entry['path']}")
                self.send_text(200, json.dumps(folders), "application/json")
            else:
                self.send_text(404, "Not found\n")

    return Handler


def main():
    parser = argparse.ArgumentParser(description="Marrowkin development helper")
    parser.add_argument("command", nargs="?", default="serve", choices=["serve"])
    parser.add_argument("--desktop", action="store_true", help="run for the desktop shell")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free port)")
    args = parser.parse_args()

    home = os.environ.get("MIROK_HOME") or os.path.join(os.path.expanduser("~"), ".local", "share", "Marrowkin")
    secret = SECRET
    store = Store(home)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(secret, store, set(), home))
    server.daemon_threads = True

    say(f"pid {os.getpid()}")
    say(f"home {home}")
    say("desktop secret given" if secret else "no desktop secret given: the entry refuses every key")
    # The shell reads the port from this line.
    sys.stdout.write(f"Marrowkin helper listening on http://127.0.0.1:{server.server_address[1]}/\n")
    sys.stdout.flush()

    def watch_input():
        # The end of standard input is the shell's request to stop.
        try:
            while os.read(0, 4096):
                pass
        except OSError:
            pass
        say("standard input closed, stopping")
        server.shutdown()

    if args.desktop:
        threading.Thread(target=watch_input, daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    server.server_close()
    say("stopped")


if __name__ == "__main__":
    main()
