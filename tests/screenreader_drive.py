"""Walks Tovrin File Eraser by keyboard while the screen reader Orca listens, then reads back
what Orca said at each step.

    screenreader_drive.py walk FILE...   the road: welcome, Next (Return), Add File(s) (Alt+A)
                                         with FILE... through the real file dialog, the run
                                         (Alt+N) with one failure box (OK by Return), the
                                         closing page (Return), Close (Alt+C)
    screenreader_drive.py heard LOG      what Orca's debug log says it spoke at each step, and
                                         whether each step said what the page is for
    screenreader_drive.py idle PID       waits until Orca (PID) has spoken what it had to

Each step ends with F12, which the program ignores and Orca echoes, so that Orca's log can be
cut into steps afterwards (Orca writes its log only when it ends). The program's state is
read over AT-SPI; every wait has a timeout, and a failure prints FAIL: and exits 1.
"""

import os
import re
import subprocess
import sys
import time

from wayland_drive import (BOX_CAPTION, CAPTION, Atspi, application, fail, fill_file_dialog, find,
                           press, step, top_level, wait_for)

MARKER = "F12"
SETTLE = 1.5  # seconds for Orca to speak what a step changed, before the step is marked


def key(name):
    subprocess.run(["xdotool", "key", name], check=True, timeout=10)


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime and stime


def wait_idle(pid, quiet=2.0, limit=180):
    """Waits until the process has used no processor time for `quiet` seconds: on a busy
    machine Orca falls far behind the program, and a step is only over once it has spoken."""
    deadline = time.monotonic() + limit
    last, since = cpu_ticks(pid), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = cpu_ticks(pid)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            return
    fail("Orca was still busy after %d seconds" % limit)


def settle():
    time.sleep(SETTLE)
    if "ORCA_PID" in os.environ:
        wait_idle(int(os.environ["ORCA_PID"]))


def end_step(name):
    settle()
    key(MARKER)
    step(name)


def has_state(node, state):
    return node is not None and node.get_state_set().contains(state)


def walk(paths):
    app = wait_for("the program on the accessibility bus", application)
    window = wait_for("its window, active", lambda: has_state(
        top_level(app, CAPTION), Atspi.StateType.ACTIVE) and top_level(app, CAPTION))
    wait_for("the focus on Next", lambda: has_state(
        find(window, Atspi.Role.PUSH_BUTTON, "Next"), Atspi.StateType.FOCUSED))
    end_step("welcome")

    key("Return")
    wait_for("the list page", lambda: find(window, Atspi.Role.PUSH_BUTTON, "Add File(s)"))
    end_step("list page")

    key("alt+a")
    dialog = fill_file_dialog(app, paths)
    press(dialog, "Open")
    table = find(window, Atspi.Role.TABLE, "Files to erase")
    wait_for("the files in the list", lambda: table.get_n_rows() == len(paths))
    end_step("files listed")

    key("alt+n")
    box = wait_for("the failure box", lambda: top_level(app, BOX_CAPTION))
    wait_for("the focus on OK", lambda: has_state(
        find(box, Atspi.Role.PUSH_BUTTON, "OK"), Atspi.StateType.FOCUSED))
    end_step("failure box")

    key("Return")
    result = "Process Complete. %d files wiped. Click Next to continue." % (len(paths) - 1)
    wait_for("the result line", lambda: find(window, Atspi.Role.LABEL, result), timeout=60)
    wait_for("the focus back on Next", lambda: has_state(
        find(window, Atspi.Role.PUSH_BUTTON, "Next"), Atspi.StateType.FOCUSED))
    end_step("run")

    key("Return")
    wait_for("the closing page", lambda: find(window, Atspi.Role.PUSH_BUTTON, "Close"))
    end_step("closing page")

    settle()  # the mark spoken, before the program goes
    key("alt+c")


RESULT = "Process Complete. 3 files wiped. Click Next to continue."

# What each step must say: its last line, so that nothing cut it short, what else it must have
# said on the way, and what it must have said as the control that took the focus and its
# description: a screen reader on a busy machine may drop a notification, never a focus change.
EXPECTED = [
    ("welcome", "This wizard will help you securely delete any files you want to get rid of", [],
     None),
    ("list page", "Next erases every file in this list for good", [], None),
    ("files listed", None, [], None),
    ("failure box", "OK push button.",
     ["alert Tovrin File Eraser [Free]", "read-only.txt Read-only: nobody may write it."], None),
    ("run", RESULT, [], ("Next push button.", RESULT)),
    ("closing page", "All Done! Thank you for using Tovrin File Eraser. Click Close to exit.", [],
     None),
]


def spoken(log):
    """Every line Orca spoke, in order, its inner line breaks and indentation made spaces."""
    with open(log, encoding="utf-8", errors="replace") as text:
        whole = text.read()
    # SPEECH OUTPUT: 'the line'{the voice}, or 'key '{the voice} for an echoed key; a line may
    # run over several lines of the log.
    found = re.findall(r"SPEECH OUTPUT: '(.*?)'(?: voice=\w+)? ?\{[^{}]*\}", whole, re.S)
    return [" ".join(line.split()) for line in found]


def heard(log):
    lines = spoken(log)
    steps, current = [], []
    for line in lines:
        if line == MARKER:
            steps.append(current)
            current = []
        elif line not in ("Screen reader on.", "Screen reader off."):
            current.append(line)
    # The log ends the last step as well as its mark would: on a loaded machine Orca may drop
    # the last key echo as the program goes. What that step said is checked all the same.
    if current and len(steps) == len(EXPECTED) - 1:
        steps.append(current)
    if len(steps) < len(EXPECTED):
        fail("Orca's log has %d steps, not %d: %s" % (len(steps), len(EXPECTED), lines))
    faults = []
    for (name, last, also, focused), said in zip(EXPECTED, steps):
        print("%s:" % name)
        for line in said:
            print("    " + line)
        if last and not (said and last in said[-1]):
            faults.append("%s: the last line heard is not '%s'" % (name, last))
        for part in also:
            if not any(part in line for line in said):
                faults.append("%s: '%s' was not heard" % (name, part))
        if focused and not any(first == focused[0] and second == focused[1]
                               for first, second in zip(said, said[1:])):
            faults.append("%s: '%s' was not heard with the focus on '%s'" % (name, focused[1],
                                                                          focused[0]))
    flooded = [line for line in lines if line.startswith("Erasing file")]
    if flooded:
        faults.append("the progress line was spoken: %s" % flooded)
    for fault in faults:
        print("FAIL: " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "walk":
        walk(sys.argv[2:])
    elif len(sys.argv) == 3 and sys.argv[1] == "idle":
        wait_idle(int(sys.argv[2]))
    elif len(sys.argv) == 3 and sys.argv[1] == "heard":
        sys.exit(heard(sys.argv[2]))
    else:
        fail("usage: screenreader_drive.py walk FILE... | heard LOG")
