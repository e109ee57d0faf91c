#!/usr/bin/python3
"""The tray icons at panel size on a light and a dark panel, in a screenshot.

Shows, in a window of the display, the icons that zorvik_tray_icons wrote (no badge, syncing,
paused, error) scaled as panels scale them (16, 22 and 24 pixels, smooth), on a light and on a
dark panel, each size also enlarged eight times pixel for pixel, and saves a screenshot of the
window. Run it inside a display, for instance:

  xvfb-run -a -s "-screen 0 1280x800x24" app/platform/tests/tray_preview.py \\
      --tool build/test/app/zorvik_tray_icons --out tray.png
"""

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, GLib, Gtk  # noqa: E402

BADGES = ("none", "syncing", "paused", "error")
SIZES = (16, 22, 24)
PANELS = (("Panneau clair", "#f6f5f4", "#2e3436"), ("Panneau sombre", "#1d1d1d", "#eeeeec"))
ZOOM = 8


def panel(icons, title, background, foreground):
    box = Gtk.EventBox()
    box.override_background_color(Gtk.StateFlags.NORMAL, rgba(background))
    grid = Gtk.Grid(column_spacing=14, row_spacing=10, margin=12)
    box.add(grid)
    heading = Gtk.Label(label=title, xalign=0)
    heading.override_color(Gtk.StateFlags.NORMAL, rgba(foreground))
    grid.attach(heading, 0, 0, 8, 1)
    for row, size in enumerate(SIZES, start=1):
        label = Gtk.Label(label=f"{size} px", xalign=0)
        label.override_color(Gtk.StateFlags.NORMAL, rgba(foreground))
        grid.attach(label, 0, row, 1, 1)
        for column, name in enumerate(BADGES):
            small = icons[name].scale_simple(size, size, GdkPixbuf.InterpType.BILINEAR)
            grid.attach(Gtk.Image.new_from_pixbuf(small), 1 + column, row, 1, 1)
        for column, name in enumerate(BADGES):
            small = icons[name].scale_simple(size, size, GdkPixbuf.InterpType.BILINEAR)
            big = small.scale_simple(size * ZOOM // 2, size * ZOOM // 2, GdkPixbuf.InterpType.NEAREST)
            grid.attach(Gtk.Image.new_from_pixbuf(big), 1 + len(BADGES) + column, row, 1, 1)
    return box


def rgba(text):
    from gi.repository import Gdk
    colour = Gdk.RGBA()
    colour.parse(text)
    return colour


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True, help="the zorvik_tray_icons of a build")
    parser.add_argument("--out", required=True, type=Path)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([options.tool, folder], check=True)
        icons = {name: GdkPixbuf.Pixbuf.new_from_file(str(Path(folder) / f"{name}.png")) for name in BADGES}
    window = Gtk.Window(title="Icônes du plateau")
    column = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    for title, background, foreground in PANELS:
        column.pack_start(panel(icons, title, background, foreground), False, False, 0)
    window.add(column)
    window.move(0, 0)
    window.show_all()

    def shoot():
        width, height = window.get_size()
        subprocess.run(["/usr/bin/import", "-window", "root", "-crop", f"{width}x{height}+0+0", str(options.out)],
                       check=True)
        Gtk.main_quit()
        return False

    GLib.timeout_add(800, shoot)
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
