#!/usr/bin/env python3
"""Prints the time line of one job traced by bench/profile.sh.

    bench/trace_phases.py OUT_DIR [--all]

Reads OUT_DIR/server.trace and every OUT_DIR/launcher.K.trace (strace -f
-ttt, one traced job each) and prints, in milliseconds from the launcher's
exec, the phases of the job: launcher start-up, connection and job
description, the daemon's start-up, task start, the end of the step and the
launcher's exit; with several jobs, the median of each. --all prints every
traced call of the last job after the phases, each with its process (L
launcher, S super-server, D daemon, T task).
"""
import glob
import re
import statistics
import sys

LINE = re.compile(r'^(\d+)\s+(\d+\.\d+)\s+(.*)$')


def read(path):
    events = []
    with open(path, errors='replace') as f:
        for line in f:
            m = LINE.match(line)
            if m:
                events.append((float(m.group(2)), int(m.group(1)), m.group(3)))
    return events


def phases(launcher, server):
    # The traced job is the launcher's last exec of rinq.
    starts = [e for e in launcher if 'execve(' in e[2] and '/rinq"' in e[2] and '= 0' in e[2]]
    if not starts:
        sys.exit('no exec of rinq in a launcher trace')
    t0, lpid, _ = starts[-1]
    events = [e for e in launcher if e[1] == lpid and e[0] >= t0]
    end = max(e[0] for e in events)
    job = [e for e in server if t0 <= e[0] <= end + 0.001]
    roles = {lpid: 'L'}
    for t, pid, call in sorted(job):
        if pid in roles:
            continue
        if 'execve("/etc/vaskdv4"' in call:
            roles[pid] = 'D'
        elif 'execve(' in call:
            roles[pid] = 'T'
    for t, pid, call in job:
        roles.setdefault(pid, 'S')
    events = sorted(events + job)

    def first(role, text):
        for t, pid, call in events:
            if roles.get(pid) == role and text in call:
                return t
        return None

    def last(role, text):
        found = None
        for t, pid, call in events:
            if roles.get(pid) == role and text in call:
                found = t
        return found

    marks = [
        ('launcher exec', t0),
        ('launcher: catalog opened', first('L', 'kavrinq.cat')),
        ('launcher: host list read', first('L', 'host.list')),
        ('launcher: security file read', first('L', 'rinq.security')),
        ('launcher: services looked up', first('L', '/etc/services')),
        ('launcher: connect to the daemon', first('L', 'sin_port=')),
        ('super-server: accept', first('S', 'accept4(')),
        ('daemon exec', first('D', 'execve(')),
        ('daemon: log opened', first('D', 'mplog')),
        ('daemon: catalog reopened', first('D', 'kavrinq.cat')),
        ('daemon: security file read (user check)', first('D', 'rinq.security')),
        ('daemon: first task forked', first('D', 'clone(')),
        ('first task exec', first('T', 'execve(')),
        ('last task exec', last('T', 'execve(')),
        ('last task exit', last('T', 'exit_group(')),
        ('daemon: step ended (shutdown)', first('D', 'shutdown(')),
        ('launcher exit', last('L', 'exit_group(')),
    ]
    at = [(name, None if t is None else (t - t0) * 1e3) for name, t in marks]
    return at, events, roles, t0


def main():
    out = sys.argv[1]
    server = read(out + '/server.trace')
    runs = []
    for path in sorted(glob.glob(out + '/launcher.*.trace')):
        runs.append(phases(read(path), server))
    if not runs:
        sys.exit('no launcher.K.trace in ' + out)
    print('%-44s %9s %9s   (median of %d job(s))' % ('phase', 'at ms', 'step ms', len(runs)))
    prev = 0.0
    for k, (name, _) in enumerate(runs[0][0]):
        values = [r[0][k][1] for r in runs if r[0][k][1] is not None]
        if not values:
            print('%-44s %9s' % (name, '-'))
            continue
        t = statistics.median(values)
        print('%-44s %9.2f %9.2f' % (name, t, t - prev))
        prev = max(prev, t)
    _, events, roles, t0 = runs[-1]
    counts = {}
    for t, pid, call in events:
        counts[roles[pid]] = counts.get(roles[pid], 0) + 1
    print('traced calls of the last job: ' + ', '.join('%s %d' % kv for kv in sorted(counts.items())))
    if '--all' in sys.argv:
        for t, pid, call in events:
            print('%9.3f %s %s' % ((t - t0) * 1e3, roles[pid], call[:150]))


if __name__ == '__main__':
    main()
