#!/usr/bin/env python3
"""Builds the client's Debian package from this build and checks it as apt would see it.

The package is made with cpack into a scratch folder, then:
- its control fields name the libraries the programs link (dpkg-shlibdeps) and what Qt loads
  at run time, and apt can resolve every dependency on this machine (a simulated install);
- it holds the program, the core, the assets, the menu entry and the icons where the
  installed client looks for them, with /usr/bin/talvex a link to the program;
- the program unpacked from it (not the build folder's) starts, finds its assets and draws
  its first frame, then ends cleanly on SIGTERM as a desktop log-out would end it.

Usage: test_deb_package.py --build-dir DIR
"""

import argparse
import glob
import os
import signal
import subprocess
import sys
import tempfile
import time

FAILURES = []


def check(condition, message):
    if not condition:
        FAILURES.append(message)
        print("FAIL: " + message, flush=True)
    return condition


def run(command, cap, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=cap, **kwargs)


def build_package(build_dir, out_dir):
    made = run(["cpack", "-G", "DEB", "--config", os.path.join(build_dir, "CPackConfig.cmake"),
                "-B", out_dir], cap=600, cwd=build_dir)
    if made.returncode != 0:
        sys.exit("cpack failed:\n" + made.stdout + made.stderr)
    packages = glob.glob(os.path.join(out_dir, "talvex_*_amd64.deb"))
    if len(packages) != 1:
        sys.exit("cpack made %s, not one talvex_*_amd64.deb" % packages)
    return packages[0]


def check_control(package):
    fields = run(["dpkg-deb", "--field", package, "Package", "Architecture", "Depends"], cap=30).stdout
    check("Package: talvex\n" in fields, "the package is not named talvex:\n" + fields)
    check("Architecture: amd64\n" in fields, "the package is not for amd64:\n" + fields)
    # From dpkg-shlibdeps (what the program links) and from the fixed list (what Qt loads).
    for dependency in ("libqt6quick6", "libqt6widgets6", "qml6-module-qtquick", "qt6-qpa-plugins",
                       "fonts-noto-cjk"):
        check(dependency in fields, "Depends lacks %s:\n%s" % (dependency, fields))

    simulated = run(["apt-get", "install", "--simulate", "--no-download", package], cap=120)
    check(simulated.returncode == 0 and "Inst talvex " in simulated.stdout,
          "apt cannot install the package here:\n" + simulated.stdout + simulated.stderr)


def check_contents(package):
    listing = run(["dpkg-deb", "--contents", package], cap=30).stdout
    entries = {}
    for line in listing.splitlines():
        # mode owner size date time path [-> target]
        parts = line.split(None, 5)
        if len(parts) == 6:
            path, _, target = parts[5].partition(" -> ")
            entries[path.rstrip("/")] = target
    for path in ("./usr/lib/talvex/bin/talvex",
                 "./usr/lib/talvex/assets/libs/talvexlabfw",
                 "./usr/lib/talvex/assets/libs/Country.mmdb",
                 "./usr/lib/talvex/assets/icons/LICENSE.lucide.txt",
                 "./usr/lib/talvex/assets/fonts/WorkSans_400Regular.ttf",
                 "./usr/share/applications/talvex.desktop",
                 "./usr/share/icons/hicolor/scalable/apps/talvex.svg",
                 "./usr/share/icons/hicolor/48x48/apps/talvex.png"):
        check(path in entries, "the package lacks " + path)
    check(entries.get("./usr/bin/talvex") == "../lib/talvex/bin/talvex",
          "/usr/bin/talvex is not a link to ../lib/talvex/bin/talvex: %r" % entries.get("./usr/bin/talvex"))
    for path in entries:
        check(path in (".", "./usr") or path.startswith("./usr/"), "the package writes outside /usr: " + path)


def check_unpacked_program_starts(package, scratch):
    root = os.path.join(scratch, "root")
    unpacked = run(["dpkg-deb", "-x", package, root], cap=60)
    if not check(unpacked.returncode == 0, "dpkg-deb -x failed: " + unpacked.stderr):
        return
    home = os.path.join(scratch, "home")
    os.makedirs(home)
    # The client's one-instance socket lives here: a client of another test (or of the
    # desktop) must not take this start for a second one.
    runtime = os.path.join(scratch, "runtime")
    os.makedirs(runtime, mode=0o700)
    environment = dict(os.environ)
    environment.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_RUNTIME_DIR": runtime,
        "QT_QPA_PLATFORM": "offscreen",
        # No desktop session here: proxy settings go to a store that ends with the process.
        "GSETTINGS_BACKEND": "memory",
        "TALVEX_REPORT_FIRST_FRAME": "1",
    })
    environment.pop("DBUS_SESSION_BUS_ADDRESS", None)
    log_path = os.path.join(scratch, "talvex.log")
    with open(log_path, "w") as log:
        # Through the link in bin/, as the menu entry's "Exec=talvex" runs it.
        program = subprocess.Popen([os.path.join(root, "usr", "bin", "talvex")], env=environment,
                                   stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        drawn = False
        while time.monotonic() < deadline and program.poll() is None:
            with open(log_path) as log:
                if "talvex: first frame at" in log.read():
                    drawn = True
                    break
            time.sleep(0.2)
        with open(log_path) as log:
            output = log.read()
        if check(drawn, "the unpacked program drew no frame within 60 s:\n" + output):
            program.send_signal(signal.SIGTERM)
            try:
                status = program.wait(timeout=30)
            except subprocess.TimeoutExpired:
                status = None
            check(status == 0, "the unpacked program did not end cleanly on SIGTERM: %r" % status)
            with open(log_path) as log:
                output = log.read()
        print(output, end="", flush=True)
        for line in output.splitlines():
            # A missing picture, font or QML file shows as a warning naming the path.
            lowered = line.lower()
            check(not any(word in lowered for word in ("cannot open", "no such file", "failed to load",
                                                       "is not a type", "cannot find", "missing")),
                  "the unpacked program complained: " + line)
    finally:
        if program.poll() is None:
            os.killpg(program.pid, signal.SIGKILL)
            program.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    arguments = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="talvex-deb-") as scratch:
        package = build_package(arguments.build_dir, os.path.join(scratch, "out"))
        print("built " + os.path.basename(package), flush=True)
        check_control(package)
        check_contents(package)
        check_unpacked_program_starts(package, scratch)
    if FAILURES:
        sys.exit("%d check(s) failed" % len(FAILURES))
    print("the package installs, holds the client where it looks and runs from it")


if __name__ == "__main__":
    main()
