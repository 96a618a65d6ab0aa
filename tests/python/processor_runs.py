"""Runs of one script in child processes bound to given processors: the fit's pool takes every
processor its process may use, so the same fit on one, two and many processors must write the
same bytes."""
import os
import subprocess
import sys

# Processors 0, 0-1 and 0 up to the eighth (or every one there is, when fewer).
MOST = min(os.cpu_count() or 1, 8)
ONE_TWO_MANY = ("0", "0,1", f"0-{MOST - 1}")


def script_outputs(script, *args, processors=ONE_TWO_MANY):
    """What `python -c script args` writes, once per entry of `processors`: a taskset list, or
    None for a child bound as this process is."""
    outputs = []
    for cpus in processors:
        command = [sys.executable, "-c", script, *args]
        if cpus is not None:
            command = ["taskset", "-c", cpus] + command
        outputs.append(subprocess.run(command, capture_output=True, text=True, check=True).stdout)
    return outputs
