"""Drives Tovrin File Eraser over AT-SPI, as an assistive technology would, through one run:
Next, Next on the empty list (its box, OK), Add File(s) through the real file dialog, Next,
then Next and Close. Checks the captions, the box, the list and the result line on the way.

Usage: python3 wayland_drive.py FILE...   (absolute paths of the files to erase)
With TFE_SHOTS set to a folder, it saves a screenshot of each step there (weston must run with
--debug for weston-screenshooter).
Every wait has a timeout; on a failure it prints FAIL: and what it saw, and exits 1.
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# The bindings mark get_action_name as deprecated but offer nothing in its place.
warnings.filterwarnings("ignore", category=DeprecationWarning)

CAPTION = "Tovrin File Eraser 1.0 Freeware!"
BOX_CAPTION = "Tovrin File Eraser [Free]"
# Tables and lists hold one child per cell or entry; nothing we look for is inside them.
LEAVES = {Atspi.Role.TABLE, Atspi.Role.TREE_TABLE, Atspi.Role.LIST, Atspi.Role.TREE}


def fail(message):
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def step(message):
    print("step: " + message, flush=True)


def wait_for(what, probe, timeout=60):
    """Polls probe until it returns something true, and returns that. The limit is generous: it
    only ends a run that would never get there, on a loaded machine in a slow build too."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            found = probe()
        except gi.repository.GLib.Error:
            found = None  # an object that went away while it was read
        if found:
            return found
        if time.monotonic() > deadline:
            fail("timed out after %d s waiting for %s" % (timeout, what))
        time.sleep(0.1)


def children(node):
    for index in range(node.get_child_count()):
        child = node.get_child_at_index(index)
        if child is not None:
            yield child


def showing(node):
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def find(root, role, name=None, visible=True):
    """The first object under root with this role (and name), depth first."""
    for child in children(root):
        if (child.get_role() == role and (name is None or child.get_name() == name)
                and (not visible or showing(child))):
            return child
        if child.get_role() not in LEAVES:
            found = find(child, role, name, visible)
            if found is not None:
                return found
    return None


def screenshot(scratch):
    """The screen now, as PNG bytes, through weston-screenshooter."""
    for old in glob.glob(scratch + "/*.png"):
        os.remove(old)
    subprocess.run(["weston-screenshooter"], cwd=scratch, timeout=30, check=True)
    with open(glob.glob(scratch + "/*.png")[0], "rb") as picture:
        return picture.read()


def shot(name):
    """Saves the screen as name.png in TFE_SHOTS once it shows the same picture twice in a row:
    what the program draws has come to rest."""
    folder = os.environ.get("TFE_SHOTS")
    if not folder:
        return
    with tempfile.TemporaryDirectory(dir=folder) as scratch:
        try:
            pictures = [screenshot(scratch)]

            def settled():
                pictures.append(screenshot(scratch))
                return pictures[-1] == pictures[-2]

            wait_for("the screen to come to rest for %s" % name, settled)
            with open("%s/%s.png" % (folder, name), "wb") as out:
                out.write(pictures[-1])
        except (OSError, IndexError, subprocess.SubprocessError) as error:
            print("no screenshot %s: %s" % (name, error), flush=True)


def application():
    desktop = Atspi.get_desktop(0)
    for app in children(desktop):
        if app.get_name() == "tovrin-file-eraser":
            return app
    return None


def top_level(app, name):
    for window in children(app):
        if window.get_name() == name and showing(window):
            return window
    return None


def press(root, name):
    button = wait_for("a button '%s'" % name,
                      lambda: find(root, Atspi.Role.PUSH_BUTTON, name))
    for index in range(button.get_n_actions()):
        if button.get_action_name(index) == "Press":
            button.do_action(index)
            return
    fail("the button '%s' cannot be pressed" % name)


def fill_file_dialog(app, paths):
    """Types the paths into the open file dialog's file name field, as a person does; returns
    the dialog, for its Open button."""
    field = wait_for("the file dialog's file name field",
                     lambda: find(app, Atspi.Role.TEXT, "File name:"))
    dialog = field
    while dialog.get_parent().get_role() != Atspi.Role.APPLICATION:
        dialog = dialog.get_parent()
    field.set_text_contents(" ".join('"%s"' % path for path in paths))
    return dialog


def said(node):
    """What a screen reader can read of a label: its name, and its text where it has one."""
    texts = [node.get_name()]
    try:
        texts.append(node.get_text(0, node.get_character_count()))
    except gi.repository.GLib.Error:
        pass  # no text interface
    return texts


def main(paths):
    app = wait_for("the program on the accessibility bus", application)
    window = wait_for("a window named '%s'" % CAPTION, lambda: top_level(app, CAPTION))
    step("the window is there: " + CAPTION)
    shot("1-welcome")

    press(window, "Next")
    wait_for("the list page", lambda: find(window, Atspi.Role.PUSH_BUTTON, "Add File(s)"))
    step("the list page")

    # Next on the empty list: the box, over the window, answered with OK.
    press(window, "Next")
    box = wait_for("the box '%s'" % BOX_CAPTION, lambda: top_level(app, BOX_CAPTION))
    wait_for("the box's text", lambda: find(box, Atspi.Role.LABEL, "Please add files to erase."))
    shot("2-box")
    press(box, "OK")
    wait_for("the box to close", lambda: not top_level(app, BOX_CAPTION))
    step("the box said 'Please add files to erase.' and closed")

    # The real file dialog: the paths go into its file name field, as a person types them.
    press(window, "Add File(s)")
    dialog = fill_file_dialog(app, paths)
    shot("3-file-dialog")
    press(dialog, "Open")
    wait_for("the file dialog to close",
             lambda: not find(app, Atspi.Role.TEXT, "File name:"))
    table = find(window, Atspi.Role.TABLE, "Files to erase")
    if table is None:
        fail("no list named 'Files to erase'")
    listed = wait_for("the files in the list", lambda: table.get_n_rows())
    if listed != len(paths):
        fail("the list holds %d entries, not %d" % (listed, len(paths)))
    step("the file dialog listed %d files" % listed)
    shot("4-add-files")

    press(window, "Next")
    expected = "Process Complete. %d files wiped. Click Next to continue." % len(paths)
    line = wait_for("the result line", lambda: find(window, Atspi.Role.LABEL))
    wait_for("the result line '%s'" % expected, lambda: expected in said(line), timeout=120)
    step("the result line reads: " + expected)
    shot("5-process")

    press(window, "Next")
    press(window, "Close")
    step("Close pressed")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        fail("usage: wayland_drive.py FILE...")
    main(sys.argv[1:])
