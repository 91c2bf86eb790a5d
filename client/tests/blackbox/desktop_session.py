"""A private desktop session for the real talvex binary, and the means to drive it by its
accessible names.

DesktopSession starts, in a scratch folder that stands in for the user's home:
  - an X server (Xvfb, a free display number) without a window manager,
  - a D-Bus session bus of its own; the accessibility bus (at-spi-bus-launcher) and dconf
    (the settings gsettings writes) are started on it on demand, as on a desktop,
  - ss-server on a free loopback port and talvex-devbackend on the addresses the build's
    client asks (HTTPS 18443, HTTP 18080), pointing its Shadowsocks location at ss-server,
  - the client itself, with HOME, the XDG folders and TMPDIR inside the scratch folder, so
    nothing of the user's own preferences, data folder or system proxy is touched.

Everything it starts ends when the session closes (and with this process, should it be
killed). This process becomes a child subreaper, so the helpers the buses start on demand
end up as its children and are ended by their ids as well.

Accessible objects are found through pyatspi, by role and name only, as a screen reader
finds them; pyatspi is imported once the session bus exists.
"""

import argparse
import contextlib
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36

_libc = ctypes.CDLL(None, use_errno=True)

# The addresses the development build of the client asks for its backend and the core's
# fixed ports.
BACKEND_HTTPS_PORT = 18443
BACKEND_HTTP_PORT = 18080
CORE_HTTP_PORT = 11086
CORE_SOCKS_PORT = 11080
CORE_CONTROLLER_PORT = 19495


class SessionError(Exception):
    pass


def _end_with_parent():
    # Runs in the child before exec: it is killed when this process dies.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def port_accepts(port):
    with socket.socket() as probe:
        probe.settimeout(0.5)
        try:
            probe.connect(("127.0.0.1", port))
            return True
        except OSError:
            return False


def wait_until(predicate, cap, what, interval=0.05):
    """Polls PREDICATE until it answers a true value (returned), at most CAP seconds."""
    deadline = time.monotonic() + cap
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise SessionError(f"timed out after {cap} s waiting for {what}")
        time.sleep(interval)


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return None


def process_start(pid):
    """The process's start time in clock ticks since boot (tells a reused id apart)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def same_process_alive(pid, start):
    state = None
    try:
        with open(f"/proc/{pid}/stat") as stat:
            state = stat.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state != "Z" and process_start(pid) == start


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def descendants_of(pid):
    result = []
    pending = [pid]
    while pending:
        for child in children_of(pending.pop()):
            result.append(child)
            pending.append(child)
    return result


def cpu_ticks(pid):
    """User plus system CPU time of PID in clock ticks."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def memory_kib(pid):
    """Private_Dirty, Private_Clean and Rss of PID in KiB (smaps_rollup)."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":"):
                with contextlib.suppress(ValueError):
                    values[parts[0][:-1]] = int(parts[1])
    return values.get("Private_Dirty", 0), values.get("Private_Clean", 0), values.get("Rss", 0)


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def session_arguments():
    """A command-line parser that asks for what a DesktopSession starts: the client (--talvex),
    the development backend (--devbackend), its data file (--data) and CA certificate (--ca)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--talvex", required=True)
    parser.add_argument("--devbackend", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--ca", required=True)
    return parser


class DesktopSession:
    def __init__(self, talvex, devbackend, data_file, ca_file, keep=False, backend_ports=None, data_edit=None):
        """BACKEND_PORTS: (HTTPS, HTTP) of the backend, 0 for a free one; by default the ports
        the client asks, (0, 0) when a test puts something of its own there. DATA_EDIT: a
        function that turns the data file's text into the one the backend serves."""
        self.talvex = talvex
        self.devbackend = devbackend
        self.data_file = data_file
        self.ca_file = ca_file
        self.keep = keep
        self.backend_ports = backend_ports or (BACKEND_HTTPS_PORT, BACKEND_HTTP_PORT)
        self.data_edit = data_edit
        self.backend = None
        self.ss_server = None
        self.ss_port = None
        self.client_extra_env = {}
        self.root = tempfile.mkdtemp(prefix="talvex-desktop-")
        self.home = os.path.join(self.root, "home")
        self.logs = os.path.join(self.root, "logs")
        self._started = []  # (name, Popen), ended in reverse order
        self.env = None
        self.display = None
        self.client = None
        self.client_log = None
        self._atspi = None
        _libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    # ---- set-up ----------------------------------------------------------------------

    def __enter__(self):
        try:
            self._make_home()
            self._start_display()
            self._start_session_bus()
            self._start_servers()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _make_home(self):
        folders = {
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local/state"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "TMPDIR": os.path.join(self.root, "tmp"),
        }
        for folder in list(folders.values()) + [self.logs]:
            os.makedirs(folder, mode=0o700, exist_ok=True)
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("XDG_", "DBUS_", "QT_", "GSETTINGS_", "LC_", "WAYLAND_"))
               and key not in ("DISPLAY", "LANG", "LANGUAGE", "XAUTHORITY", "SESSION_MANAGER")}
        env.update(folders)
        env["LANG"] = "C.UTF-8"
        env["LANGUAGE"] = "en_US"
        self.env = env

    def _log(self, name):
        return open(os.path.join(self.logs, name), "ab")

    def _spawn(self, name, args, env=None, stdout=None, pass_fds=(), **kwargs):
        log = self._log(name + ".log")
        process = subprocess.Popen(args, env=env or self.env, stdin=subprocess.DEVNULL,
                                   stdout=stdout if stdout is not None else log, stderr=log,
                                   pass_fds=pass_fds, preexec_fn=_end_with_parent, **kwargs)
        log.close()
        self._started.append((name, process))
        return process

    def _start_display(self):
        read_end, write_end = os.pipe()
        self._spawn("xvfb", ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,))
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip().isdigit():
            raise SessionError("Xvfb did not start (logs in %s)" % self.logs)
        self.display = ":" + number.strip().decode()
        self.env["DISPLAY"] = self.display

    def _start_session_bus(self):
        bus = self._spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                          stdout=subprocess.PIPE)
        address = bus.stdout.readline().decode().strip()
        if not address:
            raise SessionError("dbus-daemon did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        # This process speaks to the same buses (pyatspi) and the same settings.
        for key in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "HOME", "XDG_CONFIG_HOME",
                    "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
            os.environ[key] = self.env[key]
        os.environ.pop("GSETTINGS_BACKEND", None)
        self.env.pop("GSETTINGS_BACKEND", None)

    def _start_servers(self):
        for port in (BACKEND_HTTPS_PORT, BACKEND_HTTP_PORT, CORE_HTTP_PORT, CORE_SOCKS_PORT,
                     CORE_CONTROLLER_PORT):
            if port_accepts(port):
                raise SessionError(f"127.0.0.1:{port} is in use (a demo or another test?)")
        if self.data_edit:
            with open(self.data_file) as original:
                text = self.data_edit(original.read())
            self.data_file = os.path.join(self.root, "service.yaml")
            with open(self.data_file, "w") as edited:
                edited.write(text)
        self.ss_port = free_port()
        self.start_ss_server()
        self.start_backend()

    def start_ss_server(self):
        ss_config = os.path.join(self.root, "ss-server.json")
        if not os.path.exists(ss_config):
            subprocess.run([self.devbackend, "--data", self.data_file, "--shadowsocks-port", str(self.ss_port),
                            "--write-shadowsocks-config", ss_config], check=True, env=self.env,
                           stdout=subprocess.DEVNULL, timeout=60)
        self.ss_server = self._spawn("ss-server", ["ss-server", "-c", ss_config])
        wait_until(lambda: port_accepts(self.ss_port), 15, "ss-server")

    def stop_ss_server(self):
        self._end(self.ss_server)
        self.ss_server = None

    def start_backend(self):
        """Starts talvex-devbackend (again: on the ports it had) with the session's data file
        and account folder; (HTTPS, HTTP) ports it listens on."""
        data_dir = os.path.join(self.root, "backend")
        os.makedirs(data_dir, exist_ok=True)
        https_port, http_port = self.backend_ports
        self.backend = self._spawn("devbackend", [self.devbackend, "--data", self.data_file, "--data-dir", data_dir,
                                                  "--shadowsocks-port", str(self.ss_port),
                                                  "--https-port", str(https_port), "--http-port", str(http_port)],
                                   stdout=subprocess.PIPE)
        ports = {}
        deadline = time.monotonic() + 60
        while len(ports) < 2:
            line = self.backend.stdout.readline()
            if not line or time.monotonic() > deadline:
                raise SessionError("talvex-devbackend did not start (logs in %s)" % self.logs)
            found = re.match(rb"listening (https?)://[^:]+:(\d+)", line)
            if found:
                ports[found.group(1)] = int(found.group(2))
        self.backend_ports = (ports[b"https"], ports[b"http"])
        return self.backend_ports

    def stop_backend(self):
        self._end(self.backend)
        self.backend = None

    def _end(self, process, grace=10):
        """Ends PROCESS, one this session started (terminate, then kill)."""
        if process is None:
            return
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=10)
        if process.stdout:
            process.stdout.close()
        self._started = [(name, started) for name, started in self._started if started is not process]

    # ---- the client ------------------------------------------------------------------

    def _client_env(self):
        env = dict(self.env)
        env["QT_QPA_PLATFORM"] = "xcb"
        # Qt exposes its accessible tree only when asked, or when a screen reader announced
        # itself on the accessibility bus; no desktop does that here.
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        # Its log goes to the log file, never to the journal.
        env["QT_FORCE_STDERR_LOGGING"] = "1"
        env.update(self.client_extra_env)
        return env

    def start_client(self, extra_env=None):
        """Starts the client (again); EXTRA_ENV stays for later starts."""
        if extra_env is not None:
            self.client_extra_env = dict(extra_env)
        self.client_log = os.path.join(self.logs, "talvex.log")
        started = time.monotonic()
        self.client = self._spawn("talvex", [self.talvex], env=self._client_env())
        return started

    def start_another_client(self):
        """Starts talvex once more, as a second click on its menu entry does, beside the
        running one; its process (its log goes to the same file)."""
        return self._spawn("talvex", [self.talvex], env=self._client_env())

    def end_process(self, process):
        self._end(process)

    def client_exit(self, cap):
        """Waits at most CAP seconds for the client to end; its exit status."""
        try:
            return self.client.wait(timeout=cap)
        except subprocess.TimeoutExpired:
            raise SessionError(f"talvex did not end within {cap} s") from None

    def cores(self):
        """(pid, start) of every talvexlabfw child of the client."""
        return [(pid, process_start(pid)) for pid in children_of(self.client.pid)
                if process_name(pid) == "talvexlabfw"]

    def all_cores(self):
        """Pids of every talvexlabfw this session started, also one whose client is gone (an
        orphan comes to this process, the subreaper)."""
        return [pid for pid in descendants_of(os.getpid()) if process_name(pid) == "talvexlabfw"]

    def preferences_file(self):
        return os.path.join(self.env["XDG_CONFIG_HOME"], "talvex", "preferences.conf")

    def data_folder(self):
        """The core's data folder: the temporary folder's "talvex-" and the user's id."""
        return os.path.join(self.env["TMPDIR"], f"talvex-{os.getuid()}")

    def gsettings(self, schema, key):
        result = subprocess.run(["gsettings", "get", schema, key], env=self.env, capture_output=True,
                                text=True, timeout=30)
        if result.returncode != 0:
            raise SessionError("gsettings get failed: " + result.stderr.strip())
        return result.stdout.strip()

    def fetch_through_proxy(self, path="/generate_204"):
        """curl through the core's HTTP proxy to the backend over HTTPS; the HTTP status."""
        result = subprocess.run(
            ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "--noproxy", "",
             "-x", f"http://127.0.0.1:{CORE_HTTP_PORT}", "--cacert", self.ca_file,
             f"https://127.0.0.1:{BACKEND_HTTPS_PORT}{path}"],
            env=self.env, capture_output=True, text=True, timeout=30)
        return result.stdout.strip() if result.returncode == 0 else "curl: " + result.stderr.strip()

    def window_id(self, cap=30):
        def search():
            result = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Talvex$"],
                                    env=self.env, capture_output=True, text=True, timeout=10)
            ids = result.stdout.split()
            return int(ids[0]) if ids else None
        return wait_until(search, cap, "the Talvex window on screen", interval=0.02)

    def close_window(self):
        """Asks the window to close as a window manager does (WM_DELETE_WINDOW)."""
        from Xlib import X, display as xdisplay
        from Xlib.protocol import event

        connection = xdisplay.Display(self.display)
        try:
            window = connection.create_resource_object("window", self.window_id())
            protocols = connection.intern_atom("WM_PROTOCOLS")
            delete = connection.intern_atom("WM_DELETE_WINDOW")
            message = event.ClientMessage(window=window, client_type=protocols,
                                          data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            window.send_event(message, event_mask=X.NoEventMask)
            # A round trip: the server has handled the message before this connection
            # closes (a server may drop what a closing client sent last).
            connection.sync()
        finally:
            connection.close()

    def client_log_text(self):
        try:
            with open(self.client_log, errors="replace") as log:
                return log.read()
        except (OSError, TypeError):
            return ""

    # ---- accessibility ---------------------------------------------------------------

    def accessible_app(self, cap=30):
        """The client's application object on the accessibility bus."""
        if self._atspi is None:
            import pyatspi  # needs the session bus set up above
            self._atspi = pyatspi

        def find():
            desktop = self._atspi.Registry.getDesktop(0)
            for index in range(desktop.childCount):
                app = desktop.getChildAtIndex(index)
                with contextlib.suppress(Exception):
                    if app is not None and app.get_process_id() == self.client.pid:
                        return app
            return None
        return wait_until(find, cap, "talvex on the accessibility bus", interval=0.1)

    def ui(self, cap=30):
        app = self.accessible_app(cap)
        return AccessibleUi(self._atspi, app)

    # ---- tear-down -------------------------------------------------------------------

    def close(self):
        for _, process in reversed(list(self._started)):
            self._end(process)
        self._started.clear()
        # Helpers the buses started (at-spi-bus-launcher, dconf-service, ...) were reparented
        # to this process: end them by their ids.
        for pid in descendants_of(os.getpid()):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with contextlib.suppress(ChildProcessError):
                while os.waitpid(-1, os.WNOHANG)[0] > 0:
                    pass
            if not descendants_of(os.getpid()):
                break
            time.sleep(0.05)
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)


class AccessibleUi:
    """The client's accessible tree, walked afresh at every look (nothing is cached)."""

    def __init__(self, pyatspi, app):
        self.pyatspi = pyatspi
        self.app = app

    def nodes(self, showing_only=True):
        found = []
        self.app.clear_cache()

        def walk(node, depth):
            if node is None or depth > 60:
                return
            try:
                states = node.getState()
                if showing_only and not states.contains(self.pyatspi.STATE_SHOWING) \
                        and node.getRole() != self.pyatspi.ROLE_APPLICATION \
                        and node.getRole() != self.pyatspi.ROLE_FRAME:
                    return
                found.append(node)
                for index in range(node.childCount):
                    walk(node.getChildAtIndex(index), depth + 1)
            except Exception:  # an object that went away while the tree changed
                return
        walk(self.app, 0)
        return found

    @staticmethod
    def name(node):
        try:
            return node.name or ""
        except Exception:
            return ""

    def role(self, node):
        try:
            return node.getRoleName()
        except Exception:
            return ""

    def find(self, name, roles=None):
        """Showing objects named NAME (a text or a compiled pattern), of one of ROLES."""
        matches = []
        for node in self.nodes():
            text = self.name(node)
            named = name.fullmatch(text) if isinstance(name, re.Pattern) else text == name
            if named and (roles is None or self.role(node) in roles):
                matches.append(node)
        return matches

    def wait_for(self, name, roles=None, cap=30):
        return wait_until(lambda: (self.find(name, roles) or [None])[0], cap,
                          f"{roles or 'an object'} named {name!r}; showing: {self.describe()}",
                          interval=0.1)

    def wait_settled(self, button, cap):
        """Waits until the connect button reads BUTTON and its busy spinner ("Waiting for
        response") is gone: the connection reached that state and the button takes a press."""
        def settled():
            buttons = self.find(button, ("push button", "button"))
            return buttons[0] if buttons and not self.find("Waiting for response") else None
        return wait_until(settled, cap, f"the button {button!r} without its spinner; showing: {self.describe()}",
                          interval=0.1)

    def press(self, node):
        """The accessibility "Press" action (what a screen reader's activate does)."""
        action = node.queryAction()
        for index in range(action.nActions):
            if action.getName(index) in ("Press", "press", "click"):
                if not action.doAction(index):
                    raise SessionError(f"the Press action of {self.name(node)!r} failed")
                return
        raise SessionError(f"{self.name(node)!r} ({self.role(node)}) has no Press action")

    def describe(self):
        return ", ".join(f"{self.role(node)}:{self.name(node)!r}" for node in self.nodes())

    def enabled(self, node):
        try:
            return node.getState().contains(self.pyatspi.STATE_ENABLED)
        except Exception:
            return False

    def descendants(self, node):
        """The showing objects inside NODE."""
        found = []
        pending = [node]
        while pending:
            parent = pending.pop()
            try:
                children = [parent.getChildAtIndex(index) for index in range(parent.childCount)]
            except Exception:
                continue
            for child in children:
                with contextlib.suppress(Exception):
                    if child is not None and child.getState().contains(self.pyatspi.STATE_SHOWING):
                        found.append(child)
                        pending.append(child)
        return found

    def unnamed_controls(self):
        """Showing objects a user acts on (buttons, list items, fields) without a name."""
        acting = {"push button", "button", "toggle button", "check box", "radio button", "list item",
                  "menu item", "text", "entry", "password text", "combo box", "slider", "link",
                  "page tab"}
        return [node for node in self.nodes() if self.role(node) in acting and not self.name(node).strip()]


# ---- what the tests check on the way ------------------------------------------------------

BUTTONS = ("push button", "button")
TEXTS = ("label", "static", "heading", "text")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def unnamed_check(ui, where):
    unnamed = ui.unnamed_controls()
    check(not unnamed, f"{where}: controls without an accessible name: "
          + ", ".join(ui.role(node) for node in unnamed))


def answer_start_dialogs(ui):
    """Agrees to the privacy terms; any other start-up dialog on the way (news, a rating
    prompt) is closed with its last button."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        dialogs = ui.find(re.compile(".+"), ("dialog", "alert"))
        for dialog in dialogs:
            agree = ui.find("Agree", BUTTONS)
            if agree:
                unnamed_check(ui, "the privacy dialog")
                ui.press(agree[0])
                return
            buttons = [node for node in ui.nodes() if ui.role(node) in BUTTONS
                       and ui.name(node) not in ("Menu", "Share", "Other platforms", "Reset",
                                                 "Connect", "Location")]
            if buttons:
                print(f"closing the dialog {ui.name(dialog)!r} on the way", flush=True)
                ui.press(buttons[-1])
                time.sleep(0.2)
        time.sleep(0.1)
    raise Failure("the privacy dialog did not appear within 60 s; showing: " + ui.describe())
