"""The module's methods timed through Python, and the benchmark's table.

    PYTHON bench/bench_module.py measure --inputs DIR --out FILE
        [--repetitions N] [--scratch DIR]
    PYTHON bench/bench_module.py table --native native.json [--python FILE ...]
        [--baseline native.json]

measure times resize_image on the workloads a to d, the preview road e, the
codecs f and four threads on four images of a, through the interpreter that
runs it (every time the median of the repetitions after one untimed call,
wall clock), and writes them to FILE as JSON labelled with that
interpreter's version. table prints the native benchmark's rows (whose
ratios module / peer come from pairs run back to back in each repetition),
each --python file's times beside the module's native time, the heap per
resize, the threads, and where each target stands; --baseline adds the
ratios of an earlier native run (the same benchmark on older code).
"""
from __future__ import division, print_function

import json
import multiprocessing
import optparse
import os
import sys
import threading
import time

WORKLOADS = [
    # name, input, output size, filter
    ('a', 'photo', (600, 400), 1),
    ('b', 'photo', (4500, 3000), 1),
    ('c', 'small', (2400, 1600), 3),
    ('d', 'grey', (1000, 1000), 2),
]

# (group, peer row or None, what, limit, comparison): the ratio module / peer
# against its limit; for peer None the share of the model peak.
TARGETS = [
    ('a', None, 'a share of the model peak', 0.45, '>='),
    ('a', 'resize/a/opencv_area', 'a / OpenCV INTER_AREA', 0.9, '<='),
    ('b', None, 'b share of the model peak', 0.45, '>='),
    ('b', 'resize/b/opencv_cubic', 'b / OpenCV INTER_CUBIC', 0.25, '<='),
    ('d', 'resize/d/opencv_area', 'd / OpenCV INTER_AREA', 0.5, '<='),
    ('t_photo', 'thumbnail/opencv', 'thumbnail / OpenCV reduced imread + INTER_AREA', 0.95, '<='),
    ('t_photo', 'thumbnail/vips', 'thumbnail / libvips thumbnail', 0.6, '<='),
    ('t_road', 'road/opencv', 'thumbnail road / OpenCV road', 1.0, '<='),
    ('t_road', 'road/vips', 'thumbnail road / vipsthumbnail', 0.5, '<='),
]
# Ratios that should be no worse than in the baseline run.
HOLD = [
    ('c', 'resize/c/opencv_cubic'), ('e', 'preview/opencv'), ('e', 'preview/vips'),
    ('f_jpeg', 'floor/jpeg_full'), ('f_png_load', 'floor/png_load'),
    ('f_png_save', 'floor/png_save'),
]
THREADS_TARGET = 3.5
MEMORY_LIMIT = 1 << 20  # plus the weight tables


class Quiet(object):
    """Sends fd 1 to /dev/null: the JPEG loader prints its sizes there."""

    def __enter__(self):
        sys.stdout.flush()
        self.saved = os.dup(1)
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.close(null)

    def __exit__(self, *exc):
        sys.stdout.flush()
        os.dup2(self.saved, 1)
        os.close(self.saved)


def median(values):
    values = sorted(values)
    n = len(values)
    if not n:
        return None
    return values[n // 2] if n % 2 else 0.5 * (values[n // 2 - 1] + values[n // 2])


def timed(fn, repetitions, teardown=None):
    """Median wall time of fn() in milliseconds after one untimed call (the
    first calls grow the heap); teardown(result) untimed."""
    times = []
    for k in range(repetitions + 1):
        start = time.time()
        result = fn()
        elapsed = (time.time() - start) * 1000.0
        if k:
            times.append(elapsed)
        if teardown:
            teardown(result)
    return median(times)


class Workers(object):
    """Threads that each resize their list of images when woken, started
    once so that thread creation is not timed."""

    def __init__(self, m, jobs):
        self.m = m
        self.jobs = jobs
        self.go = [threading.Event() for _ in jobs]
        self.done = [threading.Event() for _ in jobs]
        self.stop = False
        self.threads = [threading.Thread(target=self.run, args=(i,)) for i in range(len(jobs))]
        for th in self.threads:
            th.daemon = True
            th.start()

    def run(self, i):
        while True:
            self.go[i].wait()
            self.go[i].clear()
            if self.stop:
                return
            for d in self.jobs[i]:
                t = {}
                self.m.resize_image(d, t, 600, 400, 1)
                self.m.free_image(t)
            self.done[i].set()

    def once(self):
        start = time.time()
        for e in self.go:
            e.set()
        for e in self.done:
            e.wait()
            e.clear()
        return (time.time() - start) * 1000.0

    def close(self):
        self.stop = True
        for e in self.go:
            e.set()
        for th in self.threads:
            th.join()


def measure(opts):
    import _brimsel_imagelib as m
    reps = opts.repetitions
    path = lambda name: os.path.join(opts.inputs, name)
    photo_jpeg = path('photo_6000x4000.jpg')
    out_png = os.path.join(opts.scratch, 'bench_module_out.png')

    def load(p, kind, target=(0, 0)):
        d = {}
        if kind == 'jpeg':
            m.load_jpeg(d, p, target[0], target[1])
        else:
            m.load_png(d, p)
        return d

    times = {}
    with Quiet():
        sources = {
            'photo': load(photo_jpeg, 'jpeg'),
            'small': load(path('rgb_600x400.png'), 'png'),
            'grey': load(path('grey_4000x4000.png'), 'png'),
        }
        for name, src, (w, h), flt in WORKLOADS:
            def run(d=sources[src], w=w, h=h, flt=flt):
                t = {}
                m.resize_image(d, t, w, h, flt)
                return t
            times[name] = timed(run, reps, m.free_image)

        def preview():
            d, t = {}, {}
            m.load_jpeg(d, photo_jpeg, 256, 256)
            m.resize_image(d, t, 256, 171, 1)
            m.save_png(t, out_png, [])
            m.free_image(d)
            m.free_image(t)
        times['e'] = timed(preview, reps)
        times['f_jpeg'] = timed(lambda: load(photo_jpeg, 'jpeg'), reps, m.free_image)
        times['f_png_load'] = timed(lambda: load(path('photo_3000x2000.png'), 'png'), reps,
                                    m.free_image)
        mid = load(path('rgb_1500x1000.png'), 'png')
        times['f_png_save'] = timed(lambda: m.save_png(mid, out_png, []), reps)
        m.free_image(mid)
        os.remove(out_png)

        # Threads: one thread resizing n images in turn, then n threads one
        # image each, alternating, each pair after one untimed round.
        n = min(4, multiprocessing.cpu_count())
        images = [load(photo_jpeg, 'jpeg') for _ in range(n)]
        one = Workers(m, [images])
        many = Workers(m, [[d] for d in images])
        one.once()
        many.once()
        ups = []
        for _ in range(reps):
            ups.append(one.once() / many.once())
        one.close()
        many.close()
        times['threads'] = {'images': n, 'speedup': median(ups),
                            'low': min(ups), 'high': max(ups)}
        for d in images + list(sources.values()):
            m.free_image(d)

    label = 'Python %d.%d' % sys.version_info[:2]
    with open(opts.out, 'w') as f:
        json.dump({'python': label, 'repetitions': reps, 'times': times}, f, indent=1,
                  sort_keys=True)
    print('bench: %s times in %s' % (label, opts.out), file=sys.stderr)


def load_json(p):
    with open(p) as f:
        return json.load(f)


def group_map(doc):
    return dict((g['name'], g) for g in doc['groups'])


def row_of(group, name):
    for r in group['rows']:
        if r['name'] == name:
            return r
    return None


def fmt(v, form='%.2f'):
    return '' if v is None else form % v


def fmt_range(st, form='%.3f'):
    if not st or st.get('median') is None:
        return ''
    return (form + ' [' + form + ' - ' + form + ']') % (st['median'], st['low'], st['high'])


# The Python time that stands beside each group's module row.
PYTHON_KEY = {'a': 'a', 'b': 'b', 'c': 'c', 'd': 'd', 'e': 'e', 'f_jpeg': 'f_jpeg',
              'f_png_load': 'f_png_load', 'f_png_save': 'f_png_save'}


def table(opts):
    native = load_json(opts.native)
    groups = group_map(native)
    pythons = [load_json(p) for p in opts.python]
    base = group_map(load_json(opts.baseline)) if opts.baseline else {}
    ctx = native['context']
    model = ctx.get('model_multiply_adds_per_cycle', 16)
    out = []
    w = out.append

    clocks = [g['clock_hz'] for g in native['groups'] if g.get('clock_hz', {}).get('median')]
    w('Machine: %s, %d processors; %s; %d repetitions' % (
        ctx['cpu'], ctx['processors'], ctx['date'], ctx['repetitions']))
    if clocks:
        mid = median([c['median'] for c in clocks])
        w('Clock (dependent integer adds): %.2f GHz (%.2f - %.2f); model peak %d multiply-adds '
          'per cycle = %.1f G/s' % (mid / 1e9, min(c['low'] for c in clocks) / 1e9,
                                    max(c['high'] for c in clocks) / 1e9, model,
                                    model * mid / 1e9))
    w('')
    heads = ['workload', 'module, native (ms)'] + ['%s (ms)' % p['python'] for p in pythons]
    heads += ['% of model peak [range]', 'peer', 'peer (ms)', 'module / peer [range]']
    if base:
        heads.append('baseline module / peer')
    w('| ' + ' | '.join(heads) + ' |')
    w('|' + '---|' * len(heads))
    for g in native['groups']:
        if not g.get('paired'):
            continue
        rows = g['rows']
        mod = rows[0]
        share = fmt_range(g.get('model_share'), '%.3f')
        if g.get('model_share', {}).get('median') is not None:
            s = g['model_share']
            share = '%.0f %% [%.0f - %.0f]' % (100 * s['median'], 100 * s['low'], 100 * s['high'])
        key = PYTHON_KEY.get(g['name'])
        py = [fmt(p['times'].get(key)) for p in pythons]
        peers = rows[1:] or [None]
        for i, p in enumerate(peers):
            cells = ['%s: %s' % (g['name'], g['what']) if i == 0 else '',
                     fmt(mod['median_ms']) if i == 0 else '']
            cells += py if i == 0 else [''] * len(py)
            cells.append(share if i == 0 else '')
            if p is None:
                cells += ['', '', '']
            else:
                cells += [p['name'].split('/')[-1], fmt(p['median_ms']), fmt_range(p['ratio'])]
            if base:
                bp = row_of(base[g['name']], p['name']) if p and g['name'] in base else None
                cells.append(fmt_range(bp['ratio']) if bp else '')
            w('| ' + ' | '.join(cells) + ' |')
    w('')

    th = groups.get('threads')
    if th:
        one, many = row_of(th, 'threads/one'), row_of(th, 'threads/many')
        ups = [a / b for a, b in zip(one['ms'], many['ms'])]
        line = 'Threads: %s: one thread %.1f ms, %d threads %.1f ms, speed-up %.2f [%.2f - %.2f]' % (
            th['what'], one['median_ms'], ctx.get('threads', 4),
            many['median_ms'], median(ups), min(ups), max(ups))
        for p in pythons:
            t = p['times'].get('threads')
            if t:
                line += '; through %s %.2f [%.2f - %.2f]' % (p['python'], t['speedup'], t['low'],
                                                           t['high'])
        w(line + ' (target >= %.1f)' % THREADS_TARGET)
        w('')

    mem = native.get('memory', [])
    if mem:
        w('Heap per resize beyond its input and output blocks (one call, allocation log):')
        w('')
        w('| workload | peak extra (KiB) | weight tables (KiB) | limit: 1 MiB + tables (KiB) '
          '| allocations |')
        w('|---|---|---|---|---|')
        for r in mem:
            if not r['ok']:
                w('| %s | failed | | | |' % r['name'])
                continue
            limit = MEMORY_LIMIT + r['tables']
            w('| %s | %.1f | %.1f | %.1f | %d |' % (r['name'], r['peak_extra'] / 1024.0,
                                                   r['tables'] / 1024.0, limit / 1024.0,
                                                   r['blocks']))
        w('')

    w('Targets (ratios: median of the per-repetition ratios):')
    for gname, peer, what, limit, op in TARGETS:
        g = groups.get(gname)
        if not g:
            continue
        if peer is None:
            v = g.get('model_share', {}).get('median')
        else:
            r = row_of(g, peer)
            v = r['ratio']['median'] if r and r.get('ratio') else None
        if v is None:
            continue
        ok = v >= limit if op == '>=' else v <= limit
        if peer is None:
            w('  %s: %.0f %% (target %s %.0f %%) %s' % (what, 100 * v, op, 100 * limit,
                                                      'met' if ok else 'MISSED'))
        else:
            w('  %s: %.3f (target %s %.2f) %s' % (what, v, op, limit, 'met' if ok else 'MISSED'))
    for gname, peer in HOLD:
        g = groups.get(gname)
        r = row_of(g, peer) if g else None
        if not r or not r.get('ratio'):
            continue
        line = '  %s / %s: %s' % (gname, peer.split('/')[-1], fmt_range(r['ratio']))
        b = row_of(base[gname], peer) if gname in base else None
        if b and b.get('ratio'):
            line += ' (baseline %s)' % fmt_range(b['ratio'])
        w(line)
    for r in mem:
        if r['name'] in ('a', 'b', 'd') and r['ok']:
            limit = MEMORY_LIMIT + r['tables']
            w('  memory %s: %.1f KiB (target <= %.1f KiB) %s' % (
                r['name'], r['peak_extra'] / 1024.0, limit / 1024.0,
                'met' if r['peak_extra'] <= limit else 'MISSED'))
    if th:
        up = median(ups)
        w('  threads: %.2f (target >= %.1f) %s' % (up, THREADS_TARGET,
                                                  'met' if up >= THREADS_TARGET else 'MISSED'))
    print('\n'.join(out))


def main():
    parser = optparse.OptionParser(usage=__doc__)
    parser.add_option('--inputs', default='build-bench/inputs')
    parser.add_option('--out', default='build-bench/python.json')
    parser.add_option('--repetitions', type='int', default=7)
    parser.add_option('--scratch', default='build-bench')
    parser.add_option('--native', default='build-bench/native.json')
    parser.add_option('--python', action='append', default=[])
    parser.add_option('--baseline')
    opts, args = parser.parse_args()
    if args == ['measure']:
        measure(opts)
    elif args == ['table']:
        table(opts)
    else:
        parser.error('say measure or table')


if __name__ == '__main__':
    main()
