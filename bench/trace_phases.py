#!/usr/bin/env python3
"""Prints the time line of one job traced by bench/profile.sh.

    bench/trace_phases.py OUT_DIR [--all]

Reads OUT_DIR/launcher.trace and OUT_DIR/server.trace (strace -f -ttt) and
prints, in milliseconds from the launcher's exec, the phases of the job:
launcher start-up, connection and job description, the daemon's start-up,
task start, the end of the step and the launcher's exit. --all prints every
traced call of the job after the phases, each with its process (L launcher,
S super-server, D daemon, T task).
"""
import re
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


def main():
    out = sys.argv[1]
    launcher = read(out + '/launcher.trace')
    server = read(out + '/server.trace')
    # The traced job is the launcher's last exec of rinq.
    starts = [e for e in launcher if 'execve(' in e[2] and '/rinq"' in e[2] and '= 0' in e[2]]
    if not starts:
        sys.exit('no exec of rinq in launcher.trace')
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

    def first(role, text, after=0.0):
        for t, pid, call in events:
            if roles.get(pid) == role and text in call and t >= after:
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
    print('%-44s %9s %9s' % ('phase', 'at ms', 'step ms'))
    prev = t0
    for name, t in marks:
        if t is None:
            print('%-44s %9s' % (name, '-'))
            continue
        print('%-44s %9.2f %9.2f' % (name, (t - t0) * 1e3, (t - prev) * 1e3))
        prev = max(prev, t)
    counts = {}
    for t, pid, call in events:
        counts[roles[pid]] = counts.get(roles[pid], 0) + 1
    print('traced calls: ' + ', '.join('%s %d' % kv for kv in sorted(counts.items())))
    if '--all' in sys.argv:
        for t, pid, call in events:
            print('%9.3f %s %s' % ((t - t0) * 1e3, roles[pid], call[:150]))


if __name__ == '__main__':
    main()
