"""What the display tests watch of a program they start: its state (stopped at a step of its start,
or gone), and a condition awaited within a limit."""

import time
from pathlib import Path


def process_state(pid):
    """The state letter of /proc/PID/stat ("T" once stopped), or None once gone or a zombie."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None if state == "Z" else state


def wait_for(what, probe, limit=60):
    """What `probe` answers once it answers something true, within `limit` seconds."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        found = probe()
        if found:
            return found
        time.sleep(0.02)
    raise AssertionError(f"attendu en vain : {what}")
