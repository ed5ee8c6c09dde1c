#!/usr/bin/env python3
"""Counts the test cases of one configuration's CTest run.

    test-counts.py CONFIG BUILD_DIR JUNIT

JUNIT is the file `ctest --output-junit` wrote. A CTest test named GTest.NAME
is a group of GoogleTest cases (tests/scripts/gtest_group.sh): its cases are
counted from the results its processes left in BUILD_DIR/gtest-results/NAME/,
and where a process wrote none (it crashed or hung) from its output, so that
the case it was running is named. Every other CTest
test counts as one. A skipped case counts as passed, as CTest counts it.

Prints "CONFIG: P passed, F failed" (with the skipped ones in brackets), then
one "failed: CONFIG CASE" line per failed case.
"""
import os
import re
import sys
import xml.etree.ElementTree as ET

RE_RUN = re.compile(r'^\[ RUN      \] (\S+)')
RE_END = re.compile(r'^\[ +(OK|FAILED|SKIPPED) +\] (\S+) \(\d+ ms\)')


class Tally:
    def __init__(self):
        self.passed = 0
        self.skipped = 0
        self.failed = []

    def add(self, name, ok, skipped=False):
        if ok:
            self.passed += 1
            self.skipped += 1 if skipped else 0
        else:
            self.failed.append(name)


def from_xml(path, tally):
    """Counts a GoogleTest result file; False when it can't be read."""
    try:
        root = ET.parse(path).getroot()
    except (ET.ParseError, OSError):
        return False
    for case in root.iter('testcase'):
        if case.get('status', 'run') != 'run':
            continue  # a disabled case
        name = '%s.%s' % (case.get('classname'), case.get('name'))
        failed = case.find('failure') is not None or case.find('error') is not None
        tally.add(name, not failed, case.get('result') == 'skipped')
    return True


def from_log(path, tally):
    """Counts a GoogleTest output whose process wrote no results: the cases
    that ended, and the one that never did as failed. False when it names no
    case at all."""
    running = None
    seen = False
    try:
        lines = open(path, errors='replace').read().splitlines()
    except OSError:
        return False
    for line in lines:
        m = RE_RUN.match(line)
        if m:
            running = m.group(1)
            seen = True
            continue
        m = RE_END.match(line)
        if m:
            tally.add(m.group(2), m.group(1) != 'FAILED', m.group(1) == 'SKIPPED')
            running = None
    if running is not None:
        tally.add(running + ' (did not end)', False)
    return seen


def count_group(results, group, ctest_ok, tally):
    base = os.path.join(results, group)
    if os.path.isdir(base):
        stems = sorted(os.path.join(base, f[:-4]) for f in os.listdir(base) if f.endswith('.log'))
    else:
        stems = [base]
    before = len(tally.failed)
    counted = False
    for stem in stems:
        if from_xml(stem + '.xml', tally) or from_log(stem + '.log', tally):
            counted = True
    if not counted or (not ctest_ok and len(tally.failed) == before):
        # No case to name: the group itself failed (it did not run, or its
        # process failed after every case had passed).
        tally.add('GTest.' + group, ctest_ok and counted)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    config, build_dir, junit = sys.argv[1:]
    tally = Tally()
    try:
        cases = ET.parse(junit).getroot().iter('testcase')
    except (ET.ParseError, OSError) as e:
        print('%s: 0 passed, 1 failed' % config)
        print('failed: %s (no CTest results: %s)' % (config, e))
        return
    results = os.path.join(build_dir, 'gtest-results')
    for case in cases:
        name = case.get('name')
        status = case.get('status')
        ok = status == 'run' or (status == 'notrun' and case.find('skipped') is not None)
        if name.startswith('GTest.'):
            count_group(results, name[len('GTest.'):], status == 'run', tally)
        else:
            tally.add(name, ok, status != 'run')
    skipped = ' (%d skipped)' % tally.skipped if tally.skipped else ''
    print('%s: %d passed%s, %d failed' % (config, tally.passed, skipped, len(tally.failed)))
    for name in tally.failed:
        print('failed: %s %s' % (config, name))


if __name__ == '__main__':
    main()
