#!/usr/bin/python3
"""The real talvex binary, driven as a screen-reader user drives it.

In a private desktop session (desktop_session.py: Xvfb, its own D-Bus session bus with the
accessibility bus and dconf, the development backend and ss-server, a scratch home) the
client is started and used only through its accessible tree, by roles and names:

  the privacy dialog is agreed to -> "Location" -> "Local Shadowsocks" -> "Connected" with
  "HTTPS handshake took N ms" -> the traffic row shows, and moves when a page is fetched
  through 127.0.0.1:11086 -> the connect button disconnects ("Connect"; the core ended, its
  port closed, the system proxy 'none') -> the window is closed as a window manager closes
  it -> the process ended with status 0, no core of it remains, the system proxy is 'none'.

Every control seen on the way must carry a name. Each wait is capped; a cap that runs out
fails the test with what the tree showed at that moment.

Usage: test_window_blackbox.py --talvex BIN --devbackend BIN --data FILE --ca FILE [--keep]
"""

import re
import sys
import time

sys.dont_write_bytecode = True  # nothing is written beside the sources

from desktop_session import (BUTTONS, CORE_HTTP_PORT, TEXTS, DesktopSession, Failure, SessionError,
                             answer_start_dialogs, check, port_accepts, same_process_alive, session_arguments,
                             unnamed_check, wait_until)

def run(args):
    with DesktopSession(args.talvex, args.devbackend, args.data, args.ca, keep=args.keep) as session:
        print(f"desktop session in {session.root} (display {session.display})", flush=True)
        check(session.gsettings("org.gnome.system.proxy", "mode") == "'none'",
              "the fresh session's system proxy is not 'none'")
        try:
            drive(session)
        except (Failure, SessionError):
            print("---- talvex log ----\n" + session.client_log_text()[-6000:], file=sys.stderr)
            raise


def drive(session):
    session.start_client()
    session.window_id()
    ui = session.ui()

    # Start-up page, then the home screen with the privacy dialog above it.
    answer_start_dialogs(ui)
    location = ui.wait_for("Location", BUTTONS, cap=30)
    ui.wait_settled("Connect", cap=30)
    unnamed_check(ui, "the home screen")
    for name in ("Menu", "Share", "Other platforms", "Reset"):
        check(ui.find(name, BUTTONS), f"no {name!r} button; showing: {ui.describe()}")

    # The location list, once the server list is in.
    ui.press(location)
    row = ui.wait_for("Local Shadowsocks", ("list item", "push button", "button", "table cell"), cap=60)
    unnamed_check(ui, "the location list")
    ui.press(row)

    # Connected, with the connection test's line (shown for a few seconds).
    handshake = re.compile(r"HTTPS handshake took \d+ ms")
    ui.wait_for(handshake, TEXTS, cap=240)
    ui.wait_for("Connected", TEXTS, cap=60)
    ui.wait_settled("Connected", cap=60)
    check(ui.find("Local Shadowsocks", TEXTS), "the location label does not name the location")
    cores = session.cores()
    check(len(cores) == 1, f"talvex runs {len(cores)} cores, not one")
    check(session.gsettings("org.gnome.system.proxy", "mode") == "'manual'",
          "the system proxy is not 'manual' while connected")
    check(session.gsettings("org.gnome.system.proxy.http", "port") == str(CORE_HTTP_PORT),
          "the system proxy does not point at the core's HTTP port")

    # The traffic row, and real traffic through the core's HTTP proxy moving it.
    ui.wait_for(re.compile(r"Upload speed .+"), TEXTS, cap=15)
    ui.wait_for(re.compile(r"Download speed .+"), TEXTS, cap=5)
    ui.wait_for("Speed over the last minute", None, cap=5)
    moving = re.compile(r"Download speed (?!0 B/s).+")
    deadline = time.monotonic() + 30
    while not ui.find(moving, TEXTS):
        check(time.monotonic() < deadline, "the download figure never moved; showing: " + ui.describe())
        status = session.fetch_through_proxy()
        check(status == "204", f"a fetch through 127.0.0.1:{CORE_HTTP_PORT} answered {status}")
        time.sleep(0.1)
    unnamed_check(ui, "the home screen connected")

    # The big button disconnects.
    ui.press(ui.wait_settled("Connected", cap=5))
    ui.wait_settled("Connect", cap=60)
    ui.wait_for("Disconnect", TEXTS, cap=10)
    wait_until(lambda: not any(same_process_alive(pid, start) for pid, start in cores), 30,
               "the core to end after the disconnect")
    wait_until(lambda: not port_accepts(CORE_HTTP_PORT), 10, f"127.0.0.1:{CORE_HTTP_PORT} to close")
    check(session.gsettings("org.gnome.system.proxy", "mode") == "'none'",
          "the system proxy is not 'none' after the disconnect")
    check(not ui.find(re.compile(r"Download speed .+"), TEXTS), "the traffic row stays after the disconnect")

    # Connected once more, then the window is closed: the client disconnects and ends.
    ui.press(ui.wait_settled("Connect", cap=5))
    ui.wait_settled("Connected", cap=240)
    cores = session.cores()
    check(len(cores) == 1, f"talvex runs {len(cores)} cores after the second connect, not one")
    check(session.gsettings("org.gnome.system.proxy", "mode") == "'manual'",
          "the system proxy is not 'manual' after the second connect")
    client_pid = session.client.pid
    session.close_window()
    status = session.client_exit(cap=60)
    check(status == 0, f"talvex ended with status {status}")
    check(not any(same_process_alive(pid, start) for pid, start in cores),
          "a core of the ended client still runs")
    check(not port_accepts(CORE_HTTP_PORT), f"127.0.0.1:{CORE_HTTP_PORT} still accepts")
    check(session.gsettings("org.gnome.system.proxy", "mode") == "'none'",
          "the system proxy is not 'none' after the window was closed")
    print(f"talvex (pid {client_pid}) ended with status 0; no core left, system proxy 'none'", flush=True)


def main():
    parser = session_arguments()
    parser.add_argument("--keep", action="store_true", help="keep the session's folder (logs)")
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
