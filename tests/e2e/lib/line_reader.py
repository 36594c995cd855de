"""Reads a process's output on a thread, so that waits for a line are bounded."""

import queue
import threading
import time

import netns


class LineReader:
    def __init__(self, stream):
        self.lines = queue.Queue()
        self.all = []  # every line read so far
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            self.all.append(line.rstrip("\n"))
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_matching(self, prefixes, timeout):
        """The next line starting with one of `prefixes` (a string or a tuple)
        within `timeout` seconds (times the run's time scale); None when none
        came or the stream ended."""
        deadline = time.monotonic() + netns.scaled(timeout)
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            if line.startswith(prefixes):
                return line
        return None
