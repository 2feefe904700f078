#!/usr/bin/env python3
"""A Tk text widget as a typing and paste target, whose process also has a
thread asleep on a pipe (as a program's reader of a child's output is): the
window names no ping protocol, so only its process tells whether it has read
its keys.

  tk_text_receiver.py <title> <text file> [--tick]

With --tick the process also has a thread that wakes every 10 ms and works a
little (as a timer, an animation or an audio loop does), so it is never idle
for long.

Prints "window <id>" once its window is shown; writes the widget's text to
the file on every change."""
import os
import socket
import subprocess
import sys
import threading
import tkinter

import time

title, out = sys.argv[1], sys.argv[2]

# The thread that sleeps elsewhere: a read on a pipe nobody writes to.
idle_read, keep_open = os.pipe()
threading.Thread(target=os.read, args=(idle_read, 1), daemon=True).start()


def tick():
    n = 0
    while True:
        time.sleep(0.01)
        n = sum(range(200)) + n % 7


if "--tick" in sys.argv[3:]:
    threading.Thread(target=tick, daemon=True).start()

root = tkinter.Tk()
root.title(title)
root.geometry("600x400+80+80")
root.wm_client(socket.gethostname())
text = tkinter.Text(root)
text.pack(fill="both", expand=True)
text.focus_set()


def changed(_event):
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text.get("1.0", "end-1c"))
    os.replace(tmp, out)
    text.edit_modified(False)


text.bind("<<Modified>>", changed)
root.wait_visibility(root)
# The top-level window the window manager manages: Tk's wrapper, the parent
# of the root widget's window.
tree = subprocess.run(["xwininfo", "-tree", "-id", str(root.winfo_id())], check=True, capture_output=True,
                      text=True).stdout
frame = int(tree.split("Parent window id: ")[1].split()[0], 16)
subprocess.run(["xprop", "-id", str(frame), "-f", "_NET_WM_PID", "32c", "-set", "_NET_WM_PID", str(os.getpid())],
               check=True)
print("window", frame, flush=True)
root.mainloop()
