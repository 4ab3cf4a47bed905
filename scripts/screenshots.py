#!/usr/bin/python3
# Drives a running LINVAR through its accessibility tree (AT-SPI), as a screen reader would:
# every control is found by its role and accessible name, never by where it is on the screen.
# For each picture it chooses the channel's row in the list "Каналы" (or the settings tab) and
# saves the main window; with --monitor it then presses "Монитор трафика" on the first channel
# and saves the traffic monitor too; with --tls it presses "Шифрование TLS" on the first
# channel and saves the channel's TLS dialog.
# Run by scripts/screenshots.sh under its own X server and session bus.
#   screenshots.py OUT_PREFIX SUFFIX [--monitor] [--tls] [--port PATH] [--tabs first,last,settings]
import argparse
import os
import subprocess
import sys
import time

import pyatspi

# Window titles as xdotool matches them (regular expressions), and the monitor button's name.
MAIN_TITLE = "^LINVAR$"
MONITOR_TITLE = "— Монитор трафика$"
MONITOR_BUTTON = "Монитор трафика"
TLS_TITLE = "^TLS: "
TLS_BUTTON = "Шифрование TLS"


def wait_for(what, find, seconds=20.0):
    """find() until it gives something, at most seconds long."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = find()
        if found:
            return found
        time.sleep(0.2)
    sys.exit(f"screenshots: {what} not found within {seconds:.0f} s")


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == "linvar":
            return app
    return None


def control(root, role, name):
    """The first control below root with this role name and accessible name."""
    return pyatspi.findDescendant(
        root, lambda a: a is not None and a.getRoleName() == role and a.name == name
    )


def press(accessible):
    actions = accessible.queryAction()
    if actions.nActions < 1:
        sys.exit(f"screenshots: '{accessible.name}' has no action")
    actions.doAction(0)


def window_id(title):
    """The X window of a shown top-level window whose title matches."""
    out = subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", title],
        capture_output=True, text=True, check=False,
    ).stdout.split()
    return out[0] if out else None


def save(title, path):
    win = wait_for(f"the window '{title}'", lambda: window_id(title))
    subprocess.run(["import", "-window", win, path], check=True)
    print(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("prefix", help="folder and name start of the pictures")
    parser.add_argument("suffix", help="name end of the pictures, as 100 or 200")
    parser.add_argument("--monitor", action="store_true")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--port", help="a port to write a few lines into for the monitor")
    parser.add_argument("--tabs", help="only these tabs: first,last,settings")
    args = parser.parse_args()

    app = wait_for("linvar on the accessibility bus", application)
    # The tab bar names itself after its current tab: found by its role alone.
    tabs = wait_for("the page tabs", lambda: pyatspi.findDescendant(
        app, lambda a: a is not None and a.getRoleName() == "page tab list"))
    names = [tabs.getChildAtIndex(i).name for i in range(tabs.childCount)
             if tabs.getChildAtIndex(i).getRoleName() == "page tab"]
    channels = wait_for("the list 'Каналы'", lambda: control(app, "table", "Каналы"))
    rows = channels.queryTable().nRows
    if len(names) != 2 or rows < 2:
        sys.exit(f"screenshots: page tabs {names}, {rows} channels")
    # Each picture: channel<n> or settings, or first/last/settings for --tabs; a row of the list
    # or None for the settings tab.
    pictures = [("channel1", 0), ("channel2", 1), ("settings", None)]
    if args.tabs:
        wanted = {"first": 0, "last": rows - 1, "settings": None}
        pictures = [(key, wanted[key]) for key in args.tabs.split(",")]

    def choose(row):
        """The page of the channel in that row (the list's selection shows it), or the settings."""
        if row is None:
            press(wait_for(f"the tab '{names[1]}'", lambda: control(tabs, "page tab", names[1])))
            return
        table = channels.queryTable()
        for selected in table.getSelectedRows():
            table.removeRowSelection(selected)
        table.addRowSelection(row)

    time.sleep(1)  # the first paint
    for picture, row in pictures:
        choose(row)
        time.sleep(0.5)
        save(MAIN_TITLE, f"{args.prefix}{picture}-{args.suffix}.png")

    if args.monitor:
        choose(0)
        time.sleep(0.3)
        press(wait_for(f"the button '{MONITOR_BUTTON}'",
                       lambda: control(app, "push button", MONITOR_BUTTON)))
        wait_for("the traffic monitor", lambda: window_id(MONITOR_TITLE))
        if args.port and os.path.exists(args.port):
            for _ in range(3):
                with open(args.port, "wb") as port:
                    port.write(b"AT+GMR\r\n")
                time.sleep(0.3)
        time.sleep(2)
        save(MONITOR_TITLE, f"{args.prefix}monitor-{args.suffix}.png")

    if args.tls:
        choose(0)  # the page tab is named after the channel chosen: found by its place
        press(tabs.getChildAtIndex(0))
        time.sleep(0.3)
        press(wait_for(f"the button '{TLS_BUTTON}'",
                       lambda: control(app, "push button", TLS_BUTTON)))
        time.sleep(1)
        save(TLS_TITLE, f"{args.prefix}tls-{args.suffix}.png")


if __name__ == "__main__":
    main()
