#!/usr/bin/python3
"""The real talvex binary meeting the faults a user meets, used as a screen-reader user uses it.

One private desktop session (desktop_session.py) serves the whole table. The development
backend listens on free ports behind two FaultRelays (fault_relay.py) that hold the addresses
the client asks (127.0.0.1:18443 and :18080); ss-server carries the "Local Shadowsocks"
location; the client's PATH starts with a gsettings that runs the desktop's own unless a row
makes it slow or hang. The client agrees to the privacy terms and connects through "Local
Shadowsocks" once; then each row of ROWS
  1. brings the client to the row's starting state (disconnected or connected; a client that
     cannot get there is restarted),
  2. injects its fault, acts as the user does, and checks:
     - what the screen says: a failure shows as a notice with the accessible role "alert"
       whose name is the failure's sentence, and the connect button reads "Connect" again
       (or "Connected", where the connection must survive the fault); while an operation
       runs, the button's name says it is busy,
     - the system proxy: 'none', or pointing at the core's port where the core listens (and
       carrying a fetch, where the connection must be sound),
     - no talvexlabfw of this session runs beyond the one a connection needs,
  3. removes the fault and checks that every key of the preferences file before the row is
     still there.
A failed row is reported and the table goes on; the test fails when any row failed. Every
wait is capped; the caps leave room for a build under AddressSanitizer.

The client's backend requests have a fixed ten-second time limit per base URL and nothing
shortens it, so the held replies of "backend slow" cost one such limit: the configuration
this test serves names a single base URL, the relay's HTTPS address.

Usage: test_window_faults.py --talvex BIN --devbackend BIN --data FILE --ca FILE [--keep] [--rows NAME,...]
"""

import collections
import contextlib
import os
import re
import shutil
import signal
import sys
import time

sys.dont_write_bytecode = True  # nothing is written beside the sources

from desktop_session import (BACKEND_HTTP_PORT, BACKEND_HTTPS_PORT, BUTTONS, CORE_HTTP_PORT, DesktopSession,
                             Failure, SessionError, answer_start_dialogs, check, port_accepts, process_start,
                             same_process_alive, session_arguments, wait_until)
from fault_relay import HOLD, JUNK, PASS, REFUSE, FaultRelay

CONNECT = "Connect"
CONNECTED = "Connected"
IDLE = "disconnected"
# The connect button's name while an operation runs.
BUSY = re.compile(r"(?is).*(wait|connecting|disconnecting|busy).*")

# The failure sentences, by what each says happened.
SERVICE_UNREACHABLE = re.compile(r"(?is).*\bservice\b.*")
CORE_GONE = re.compile(r"(?is).*(proxy core|connection dropped).*")
FOLDER_UNUSABLE = re.compile(r"(?is).*\bfolder\b.*")
NO_TRAFFIC = re.compile(r"(?is).*(no traffic|nothing pass).*")
# The prompt that offers a reconnect after a failed connection test.
CONNECTION_TIMEOUT_PROMPT = "VPN testing timeout"

RELAY_HTTPS = f"https://127.0.0.1:{BACKEND_HTTPS_PORT}"
RELAY_HTTP = f"http://127.0.0.1:{BACKEND_HTTP_PORT}"


def served_data(text):
    """The data file as this test serves it: the configuration names the relay's HTTPS
    address as the only base URL, the start-up page adds no wait to its two seconds, and the
    cores' health checks go through the relay as well (so a row can hold the settle)."""
    edits = [("\nconfig:\n", f'\nconfig:\n  url: "{RELAY_HTTPS}"\n  urls: ["{RELAY_HTTPS}"]\n'),
             ("launchTime: 2000", "launchTime: 0"),
             ('"${HTTP_BASE}/generate_204"', f'"{RELAY_HTTP}/generate_204"')]
    for old, new in edits:
        if old not in text:
            raise SessionError(f"the data file has no {old.strip()!r} to change")
        text = text.replace(old, new)
    return text


def preference_keys(path):
    """"group/key" of every entry of the client's preferences file (INI)."""
    keys, group = set(), ""
    with contextlib.suppress(FileNotFoundError):
        with open(path, encoding="utf-8", errors="replace") as ini:
            for line in ini:
                line = line.strip()
                if line.startswith("[") and line.endswith("]"):
                    group = line[1:-1]
                elif "=" in line:
                    keys.add(group + "/" + line.split("=", 1)[0].strip())
    return keys


class FaultyGsettings:
    """A gsettings first on the client's PATH: the desktop's own, made slow (its set and
    reset calls wait some seconds first) or hanging (it never answers) on request."""

    def __init__(self, folder):
        real = shutil.which("gsettings")
        if not real:
            raise SessionError("gsettings is not installed")
        self.folder = os.path.join(folder, "bin")
        self.control = os.path.join(folder, "gsettings-fault")
        os.makedirs(self.folder, exist_ok=True)
        script = os.path.join(self.folder, "gsettings")
        with open(script, "w") as out:
            out.write(f"""#!/bin/sh
fault=$(cat '{self.control}' 2>/dev/null)
case "$fault" in
  hang) exec sleep 600 ;;
  slow\\ *) case "$1" in set|reset) sleep "${{fault#slow }}" ;; esac ;;
esac
exec '{real}' "$@"
""")
        os.chmod(script, 0o755)

    def set(self, fault):
        if fault is None:
            with contextlib.suppress(FileNotFoundError):
                os.remove(self.control)
        else:
            with open(self.control, "w") as out:
                out.write(fault)


class Harness:
    """The session, its relays and gsettings, and the client's accessible tree."""

    def __init__(self, session, https_relay, http_relay, gsettings):
        self.session = session
        self.https = https_relay
        self.http = http_relay
        self.relays = (https_relay, http_relay)
        self.gsettings = gsettings
        self.ui = None
        self.notes = {}
        # Names of failure notices that could not be closed: one of them counts for a row
        # only once it was seen gone after the row's press.
        self.stale_alerts = set()

    # ---- the screen ------------------------------------------------------------------

    def connect_button(self):
        """The connect button and its name (it reads Connect, Connected or busy)."""
        for node in self.ui.nodes():
            if self.ui.role(node) in BUTTONS:
                name = self.ui.name(node)
                if name in (CONNECT, CONNECTED) or BUSY.fullmatch(name):
                    return node, name
        return None, None

    def settled(self):
        """CONNECTED or IDLE once the button reads so without a spinner, else None."""
        node, name = self.connect_button()
        if node is None or name not in (CONNECT, CONNECTED) or self.ui.find("Waiting for response"):
            return None
        return CONNECTED if name == CONNECTED else IDLE

    def press_connect(self, expected):
        node, name = self.connect_button()
        check(name == expected, f"the connect button reads {name!r}, not {expected!r}; showing: "
              + self.ui.describe())
        self.ui.press(node)

    def alerts(self):
        return {self.ui.name(node): node for node in self.ui.nodes() if self.ui.role(node) == "alert"}

    def dismiss_alerts(self):
        """Closes the notices showing with their own buttons; the names of those that stay
        become stale."""
        for name, node in self.alerts().items():
            buttons = [child for child in self.ui.descendants(node) if self.ui.role(child) in BUTTONS]
            if buttons:
                self.ui.press(buttons[0])
                with contextlib.suppress(SessionError):
                    wait_until(lambda: name not in self.alerts(), 5, f"the notice {name!r} to close")
            if name in self.alerts():
                self.stale_alerts.add(name)

    def wait_alert(self, pattern, cap):
        """Waits for a notice (role alert) whose name matches PATTERN and that came after the
        row's press; notes whether the connect button said busy meanwhile. The time it was seen."""
        began = time.monotonic()
        deadline = began + cap
        while True:
            names = self.alerts()
            if not self.stale_alerts & names.keys():
                self.stale_alerts.clear()
            for name in names:
                if pattern.fullmatch(name) and name not in self.stale_alerts:
                    print(f"notice after {time.monotonic() - began:.1f} s: {name!r}", flush=True)
                    return time.monotonic()
            _, button = self.connect_button()
            if button and BUSY.fullmatch(button):
                self.notes["busy"] = True
            if time.monotonic() >= deadline:
                raise Failure(f"no notice (role alert) matching {pattern.pattern!r} within {cap} s; "
                              f"notices: {sorted(names) or 'none'}; showing: {self.ui.describe()}")
            time.sleep(0.05)

    def close_dialogs(self, cap=15):
        """Answers every dialog showing: Agree for the privacy terms, else Cancel or its last button."""
        deadline = time.monotonic() + cap
        while True:
            dialogs = [node for node in self.ui.nodes() if self.ui.role(node) == "dialog"]
            if not dialogs:
                return
            buttons = [node for node in self.ui.descendants(dialogs[0]) if self.ui.role(node) in BUTTONS]
            chosen = ([node for node in buttons if self.ui.name(node) in ("Agree", "Cancel")] or buttons[-1:])
            if chosen:
                print(f"answering the dialog {self.ui.name(dialogs[0])!r} with {self.ui.name(chosen[0])!r}",
                      flush=True)
                self.ui.press(chosen[0])
            if time.monotonic() >= deadline:
                raise Failure("a dialog does not go: " + self.ui.describe())
            time.sleep(0.2)

    # ---- the system ------------------------------------------------------------------

    def proxy_mode(self):
        return self.session.gsettings("org.gnome.system.proxy", "mode")

    def check_proxy_off(self, where):
        check(self.proxy_mode() == "'none'", f"{where}: the system proxy is {self.proxy_mode()}, not 'none'")

    def check_proxy_working(self, where):
        mode = self.proxy_mode()
        port = self.session.gsettings("org.gnome.system.proxy.http", "port")
        check(mode == "'manual'" and port == str(CORE_HTTP_PORT),
              f"{where}: the system proxy is {mode} on port {port}, not the core's {CORE_HTTP_PORT}")
        status = self.session.fetch_through_proxy()
        check(status == "204", f"{where}: a fetch through the system proxy answered {status}")

    def check_no_core(self, where):
        def none_left():
            return not [pid for pid in self.session.all_cores() if same_process_alive(pid, process_start(pid))]
        try:
            wait_until(none_left, 5, "the cores to end")
        except SessionError:
            raise Failure(f"{where}: talvexlabfw still runs: {self.session.all_cores()}") from None

    def one_core(self, where):
        cores = self.session.cores()
        check(len(cores) == 1, f"{where}: the client runs {len(cores)} cores, not one")
        return cores[0]

    # ---- the client ------------------------------------------------------------------

    def start_client(self):
        self.session.start_client()
        self.session.window_id(cap=60)
        self.ui = self.session.ui(cap=60)
        self.stale_alerts.clear()

    def restart_client(self):
        print("restarting the client", flush=True)
        if self.session.client is not None:
            self.session.end_process(self.session.client)
        for pid in self.session.all_cores():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        self.start_client()

    def bring_to(self, state):
        if self.session.client is None or self.session.client.poll() is not None:
            self.start_client()
        try:
            self.close_dialogs()
            current = wait_until(self.settled, 60, "the connect button to settle", interval=0.1)
        except (Failure, SessionError):
            self.restart_client()
            self.close_dialogs()
            current = wait_until(self.settled, 60, "the connect button to settle", interval=0.1)
        if current != state:
            self.press_connect(CONNECTED if state == IDLE else CONNECT)
            self.ui.wait_settled(CONNECTED if state == CONNECTED else CONNECT, cap=240)
        if state == CONNECTED:
            self.notes["core"] = self.one_core("connected before the row")
        else:
            self.check_no_core("disconnected before the row")


# ---- faults ----------------------------------------------------------------------------------

@contextlib.contextmanager
def no_fault(h):
    yield


@contextlib.contextmanager
def backend_stopped(h):
    for relay in h.relays:
        relay.set_mode(REFUSE)
    h.session.stop_backend()
    try:
        yield
    finally:
        h.session.start_backend()
        for relay in h.relays:
            relay.set_mode(PASS)


def relays_in(mode):
    @contextlib.contextmanager
    def fault(h):
        for relay in h.relays:
            relay.set_mode(mode)
        try:
            yield
        finally:
            for relay in h.relays:
                relay.set_mode(PASS)
    return fault


def core_traffic_held_at(port):
    """The relay on PORT holds what ss-server (the cores' way out) sends it."""
    @contextlib.contextmanager
    def fault(h):
        relay = h.https if port == BACKEND_HTTPS_PORT else h.http
        relay.set_mode(PASS, held_pid=h.session.ss_server.pid)
        try:
            yield
        finally:
            relay.set_mode(PASS)
    return fault


@contextlib.contextmanager
def ss_server_stopped(h):
    h.session.stop_ss_server()
    try:
        yield
    finally:
        h.session.start_ss_server()


@contextlib.contextmanager
def data_folder_blocked(h):
    """A regular file where the data folder must be (a permission alone stops no root)."""
    folder = h.session.data_folder()
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    with open(folder, "w") as blocker:
        blocker.write("not a folder\n")
    try:
        yield
    finally:
        os.remove(folder)


def gsettings_fault(fault):
    @contextlib.contextmanager
    def inject(h):
        h.gsettings.set(fault)
        try:
            yield
        finally:
            h.gsettings.set(None)
    return inject


# ---- what the user does ------------------------------------------------------------------------

def press(h):
    h.press_connect(CONNECT)


def first_core_seen(h):
    """The client's core, as soon as it runs."""
    return wait_until(lambda: h.session.cores(), 120, "the client to start a core", interval=0.002)[0]


def held_by(relay_name):
    def moment(h):
        relay = getattr(h, relay_name)
        if not relay.held_arrived.wait(120):
            raise Failure("the core's traffic never reached the relay; showing: " + h.ui.describe())
        return h.one_core("when the core's traffic arrived")
    return moment


def press_and_kill_core(moment):
    def act(h):
        h.press_connect(CONNECT)
        pid, start = moment(h)
        check(same_process_alive(pid, start), "the core ended before it was killed")
        os.kill(pid, signal.SIGKILL)
        print(f"killed the core (pid {pid})", flush=True)
    return act


def kill_core(h):
    pid, start = h.notes["core"]
    check(same_process_alive(pid, start), "the core is not running")
    os.kill(pid, signal.SIGKILL)


def start_again(h):
    second = h.session.start_another_client()
    try:
        status = second.wait(timeout=30)
    except Exception:
        h.session.end_process(second)
        raise Failure("the second talvex did not end within 30 s") from None
    check(status == 0, f"the second talvex ended with status {status}")


def press_during_disconnect(h):
    """Presses Disconnect, then Connect the first moment the button offers it."""
    h.press_connect(CONNECTED)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        node, name = h.connect_button()
        if name and BUSY.fullmatch(name):
            h.notes["busy"] = True
        if name == CONNECT and h.ui.enabled(node):
            h.ui.press(node)
            h.gsettings.set(None)
            return
        time.sleep(0.01)
    raise Failure("the button never offered Connect after the disconnect; showing: " + h.ui.describe())


def exit_client(h):
    pid = h.session.client.pid
    h.session.close_window()
    asked = time.monotonic()
    try:
        h.session.client.wait(timeout=30)
    except Exception:
        h.session.end_process(h.session.client)
    h.notes["exit"] = (time.monotonic() - asked, h.session.client.returncode)
    print(f"talvex (pid {pid}) ended {h.notes['exit'][0]:.1f} s after the window was closed", flush=True)


# ---- what must follow ---------------------------------------------------------------------------

def told(pattern, cap=60, lasting=False, busy=False):
    """A notice says PATTERN; the client is disconnected with the proxy off and no core."""
    def outcome(h):
        seen = h.wait_alert(pattern, cap)
        h.ui.wait_settled(CONNECT, cap=60)
        h.check_proxy_off("after the failure")
        h.check_no_core("after the failure")
        if busy:
            check(h.notes.get("busy"), "the connect button never said it was busy while the attempt ran")
        if lasting:
            # A notice stays until the next press or its close button, unlike a short toast.
            time.sleep(max(0.0, seen + 5 - time.monotonic()))
            check(any(pattern.fullmatch(name) for name in h.alerts()), "the notice went away by itself")
    return outcome


def told_no_traffic(h):
    """The user learns that nothing passes (a notice, or the prompt that offers a reconnect),
    and the system proxy points only at a core that listens."""
    def prompt():
        return h.ui.find(CONNECTION_TIMEOUT_PROMPT)

    wait_until(lambda: prompt() or any(NO_TRAFFIC.fullmatch(name) for name in h.alerts()), 120,
               f"a word that nothing passes; showing: {h.ui.describe()}", interval=0.1)
    # The prompt offers the disconnect: until it is answered the connection stays.
    state = CONNECTED if prompt() else wait_until(h.settled, 60, "the connect button to settle", interval=0.1)
    if state == IDLE:
        h.check_proxy_off("disconnected after the failed test")
        h.check_no_core("disconnected after the failed test")
    else:
        h.one_core("connected without traffic")
        check(h.proxy_mode() == "'manual'" and port_accepts(CORE_HTTP_PORT),
              "the system proxy points at a port where no core listens")


def still_connected(busy=False):
    def outcome(h):
        check(h.session.client.poll() is None, "the first talvex ended")
        h.ui.wait_settled(CONNECTED, cap=240)
        h.one_core("connected")
        h.check_proxy_working("connected")
        if busy:
            check(h.notes.get("busy"), "the connect button never said it was busy during the disconnect")
    return outcome


def same_core_connected(h):
    still_connected()(h)
    pid, start = h.notes["core"]
    check(same_process_alive(pid, start), "the connection's core was replaced or ended")


def ended_within(cap):
    def outcome(h):
        took, status = h.notes["exit"]
        check(took <= cap, f"talvex ended {took:.1f} s after Exit, not within {cap} s")
        check(status == 0, f"talvex ended with status {status}")
        h.check_no_core("after Exit")
    return outcome


def next_start_clean(h):
    """The next start finds what the last one left: the proxy goes off, the window works."""
    h.start_client()
    h.close_dialogs()
    h.ui.wait_settled(CONNECT, cap=60)
    wait_until(lambda: h.proxy_mode() == "'none'", 30, "the next start to switch the system proxy off")
    h.check_no_core("after the next start")


Row = collections.namedtuple("Row", "name start fault act outcome after", defaults=(None,))

ROWS = [
    Row("core killed while connected", CONNECTED, no_fault, kill_core, told(CORE_GONE)),
    Row("backend stopped", IDLE, backend_stopped, press, told(SERVICE_UNREACHABLE, lasting=True)),
    Row("backend slow", IDLE, relays_in(HOLD), press, told(SERVICE_UNREACHABLE, cap=150, busy=True)),
    Row("backend answering garbage", IDLE, relays_in(JUNK), press, told(SERVICE_UNREACHABLE)),
    Row("ss-server stopped", IDLE, ss_server_stopped, press, told_no_traffic),
    Row("core killed right after its start", IDLE, no_fault, press_and_kill_core(first_core_seen), told(CORE_GONE)),
    Row("core killed during the settle", IDLE, core_traffic_held_at(BACKEND_HTTP_PORT),
        press_and_kill_core(held_by("http")), told(CORE_GONE)),
    Row("core killed during the first connection test", IDLE, core_traffic_held_at(BACKEND_HTTPS_PORT),
        press_and_kill_core(held_by("https")), told(CORE_GONE)),
    Row("data folder cannot be written", IDLE, data_folder_blocked, press, told(FOLDER_UNUSABLE)),
    Row("second start", CONNECTED, no_fault, start_again, same_core_connected),
    Row("press during the disconnect", CONNECTED, gsettings_fault("slow 1"), press_during_disconnect,
        still_connected(busy=True)),
    Row("exit with a hanging helper", CONNECTED, gsettings_fault("hang"), exit_client, ended_within(5),
        next_start_clean),
]


def first_connect(h):
    """Privacy terms, "Local Shadowsocks", a sound connection."""
    h.start_client()
    answer_start_dialogs(h.ui)
    h.ui.wait_settled(CONNECT, cap=60)
    h.ui.press(h.ui.wait_for("Location", BUTTONS, cap=30))
    h.ui.press(h.ui.wait_for("Local Shadowsocks", ("list item", "push button", "button", "table cell"), cap=60))
    h.ui.wait_settled(CONNECTED, cap=240)
    h.one_core("the first connection")
    h.check_proxy_working("the first connection")


def run_rows(h, rows):
    failures = []
    for row in rows:
        began = time.monotonic()
        print(f"---- {row.name}", flush=True)
        log_mark = len(h.session.client_log_text())
        try:
            h.notes = {}
            h.bring_to(row.start)
            h.dismiss_alerts()
            keys = preference_keys(h.session.preferences_file())
            with row.fault(h):
                row.act(h)
                row.outcome(h)
            if row.after:
                row.after(h)
            lost = keys - preference_keys(h.session.preferences_file())
            check(not lost, f"preferences lost: {sorted(lost)}")
            print(f"pass  {row.name} ({time.monotonic() - began:.1f} s)", flush=True)
        except (Failure, SessionError) as error:
            failures.append(row.name)
            print(f"FAIL  {row.name} ({time.monotonic() - began:.1f} s): {error}", flush=True)
            print("---- talvex log of the row ----\n" + h.session.client_log_text()[log_mark:][-5000:], flush=True)
    return failures


def finish(h):
    """The window closed as a window manager closes it: status 0, no core, proxy off."""
    if h.session.client.poll() is not None:
        return
    h.session.close_window()
    status = h.session.client_exit(cap=60)
    check(status == 0, f"talvex ended with status {status}")
    h.check_no_core("after the window was closed")
    h.check_proxy_off("after the window was closed")


def run(args):
    rows = ROWS
    if args.rows:
        wanted = set(args.rows.split(","))
        rows = [row for row in ROWS if row.name in wanted]
        unknown = wanted - {row.name for row in rows}
        if unknown:
            raise SessionError(f"no rows named {sorted(unknown)}")
    cert_dir = os.path.dirname(args.ca)
    began = time.monotonic()
    with DesktopSession(args.talvex, args.devbackend, args.data, args.ca, keep=args.keep, backend_ports=(0, 0),
                        data_edit=served_data) as session:
        print(f"desktop session in {session.root} (display {session.display})", flush=True)
        https_port, http_port = session.backend_ports
        https = FaultRelay(BACKEND_HTTPS_PORT, https_port,
                           (os.path.join(cert_dir, "server.pem"), os.path.join(cert_dir, "server.key"))).start()
        http = FaultRelay(BACKEND_HTTP_PORT, http_port).start()
        gsettings = FaultyGsettings(session.root)
        session.client_extra_env = {"PATH": gsettings.folder + os.pathsep + session.env["PATH"],
                                    "QT_MESSAGE_PATTERN": "%{time process} %{category}: %{message}"}
        h = Harness(session, https, http, gsettings)
        try:
            check(h.proxy_mode() == "'none'", "the fresh session's system proxy is not 'none'")
            first_connect(h)
            print(f"connected ({time.monotonic() - began:.1f} s)", flush=True)
            failures = run_rows(h, rows)
            finish(h)
        except (Failure, SessionError):
            print("---- talvex log ----\n" + session.client_log_text()[-6000:], file=sys.stderr)
            raise
        finally:
            https.stop()
            http.stop()
        if failures:
            raise Failure(f"{len(failures)} of {len(rows)} rows failed: " + "; ".join(failures))
    print(f"all {len(rows)} rows passed in {time.monotonic() - began:.1f} s", flush=True)


def main():
    parser = session_arguments()
    parser.add_argument("--keep", action="store_true", help="keep the session's folder (logs)")
    parser.add_argument("--rows", help="run only these rows (names, comma-separated)")
    args = parser.parse_args()
    try:
        run(args)
    except (Failure, SessionError) as error:
        print(f"FAIL: {error}", file=sys.stderr)
        return 1
    print("PASS", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
