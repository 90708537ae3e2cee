"""End-to-end benchmark of the module's methods, printed beside the peers.

    build-bench/bpython bench/bench_module.py --inputs DIR --native native.json
        [--repetitions N] [--scratch DIR]

Times load_jpeg, load_png, resize_image and save_png through Python on the
inputs that make_inputs wrote, reads the native benchmark's JSON (peers, codec
floors, the module's native stretch and resize, the multiply-add peak) and
prints one table. Every time is the median of the repetitions, wall clock.
"""
import json
import multiprocessing
import optparse
import os
import sys
import threading
import time

import _brimsel_imagelib as m

WORKLOADS = [
    # name, input, output size, filter, what it is
    ('a', 'photo', (600, 400), 1, 'RGB 6000x4000 -> 600x400 antialias'),
    ('b', 'photo', (4500, 3000), 1, 'RGB 6000x4000 -> 4500x3000 antialias'),
    ('c', 'small', (2400, 1600), 3, 'RGB 600x400 -> 2400x1600 bicubic'),
    ('d', 'grey', (1000, 1000), 2, 'L 4000x4000 -> 1000x1000 bilinear'),
]

# The peer rows that each target compares against.
TARGETS = [
    ('a', 'vips_lanczos3_nogap', 0.1), ('a', 'opencv_area', 1.0),
    ('b', 'opencv_cubic', 0.3),
    ('c', 'opencv_cubic', 0.5),
    ('d', 'opencv_area', 0.5),
]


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


class Workers(object):
    """Threads that each resize their list of images when woken."""

    def __init__(self, jobs):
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
                m.resize_image(d, t, 600, 400, 1)
                m.free_image(t)
            self.done[i].set()

    def once(self):
        start = time.time()
        for e in self.go:
            e.set()
        for e in self.done:
            e.wait()
            e.clear()
        return (time.time() - start) * 1000.0

    def timed(self, repetitions):
        self.once()  # warm-up: each thread's allocator arena
        result = median([self.once() for _ in range(repetitions)])
        self.stop = True
        for e in self.go:
            e.set()
        for th in self.threads:
            th.join()
        return result


def median(values):
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else 0.5 * (values[n // 2 - 1] + values[n // 2])


def timed(fn, repetitions, setup=None, teardown=None):
    """Median wall time of fn() in milliseconds, after one untimed warm-up
    run (the first calls grow the heap); setup and teardown untimed."""
    times = []
    state = setup() if setup else None
    result = fn(state) if setup else fn()
    if teardown:
        teardown(state, result)
    for _ in range(repetitions):
        state = setup() if setup else None
        start = time.time()
        result = fn(state) if setup else fn()
        times.append((time.time() - start) * 1000.0)
        if teardown:
            teardown(state, result)
    return median(times)


def load(path, kind, target=(0, 0)):
    d = {}
    if kind == 'jpeg':
        m.load_jpeg(d, path, target[0], target[1])
    else:
        m.load_png(d, path)
    return d


def read_native(path):
    """{benchmark name: median milliseconds}, {name: counters} from the JSON."""
    with open(path) as f:
        doc = json.load(f)
    times, counters = {}, {}
    scale = {'ns': 1e-6, 'us': 1e-3, 'ms': 1.0, 's': 1e3}
    for b in doc['benchmarks']:
        if b.get('aggregate_name', 'median') != 'median' or b.get('error_occurred'):
            continue
        name = b.get('run_name', b['name'])
        for suffix in ('/real_time', '/iterations:1'):
            if name.endswith(suffix):
                name = name[:-len(suffix)]
        times[name] = b['real_time'] * scale[b['time_unit']]
        counters[name] = b
    return doc.get('context', {}), times, counters


def main():
    parser = optparse.OptionParser()
    parser.add_option('--inputs', default='build-bench/inputs')
    parser.add_option('--native', default='build-bench/native.json')
    parser.add_option('--repetitions', type='int', default=7)
    parser.add_option('--scratch', default='build-bench')
    opts, _ = parser.parse_args()
    reps = opts.repetitions
    path = lambda name: os.path.join(opts.inputs, name)
    photo_jpeg = path('photo_6000x4000.jpg')
    out_png = os.path.join(opts.scratch, 'bench_module_out.png')

    context, native, counters = read_native(opts.native)
    mine = {}

    with Quiet():
        sources = {
            'photo': load(photo_jpeg, 'jpeg'),
            'small': load(path('rgb_600x400.png'), 'png'),
            'grey': load(path('grey_4000x4000.png'), 'png'),
        }

        # a to d: resize_image alone.
        for name, src, (w, h), flt, _ in WORKLOADS:
            d = sources[src]

            def run(_state, d=d, w=w, h=h, flt=flt):
                t = {}
                m.resize_image(d, t, w, h, flt)
                return t
            mine[name] = timed(run, reps, setup=lambda: None,
                               teardown=lambda _s, t: m.free_image(t))

        # e: the preview road.
        def preview():
            d, t = {}, {}
            m.load_jpeg(d, photo_jpeg, 256, 256)
            m.resize_image(d, t, 256, 171, 1)
            m.save_png(t, out_png, [])
            m.free_image(d)
            m.free_image(t)
        mine['e'] = timed(preview, reps)

        # f: the codecs at full size.
        mine['f_jpeg'] = timed(lambda _s: load(photo_jpeg, 'jpeg'), reps, setup=lambda: None,
                               teardown=lambda _s, d: m.free_image(d))
        mine['f_png_load'] = timed(lambda _s: load(path('photo_3000x2000.png'), 'png'), reps,
                                   setup=lambda: None, teardown=lambda _s, d: m.free_image(d))
        mid = load(path('rgb_1500x1000.png'), 'png')
        mine['f_png_save'] = timed(lambda: m.save_png(mid, out_png, []), reps)
        m.free_image(mid)
        os.remove(out_png)

        # Threads: N images resized at once by N threads against one thread
        # doing all N. The threads are started once and then woken for each
        # repetition, so thread creation is not timed.
        n = min(4, multiprocessing.cpu_count())
        images = [load(photo_jpeg, 'jpeg') for _ in range(n)]
        t_serial = Workers([images]).timed(reps)
        t_parallel = Workers([[d] for d in images]).timed(reps)
        for d in images + list(sources.values()):
            m.free_image(d)

    peaks = [counters[k]['MA_per_s'] for k in ('peak/avx_mul_add', 'peak/avx_mul_add_end')
             if k in counters]
    peak_rate = max(peaks) if peaks else None

    print('Machine: %s, %s cores; %s' % (
        cpu_model(), multiprocessing.cpu_count(), context.get('date', '')))
    if peak_rate:
        print('Peak 8-wide multiply + add (no FMA): %.1f G multiply-adds/s' % (peak_rate / 1e9))
    print('')
    print('| workload | module, Python (ms) | module, native (ms) | G multiply-adds/s (% of peak) '
          '| peer | peer (ms) | module / peer |')
    print('|---|---|---|---|---|---|---|')
    for name, _src, _size, _flt, what in WORKLOADS:
        key = 'resize/%s/module' % name
        nat = native.get(key)
        rate = ''
        if nat and key in counters:
            r = counters[key]['MA'] / (nat * 1e-3)
            rate = '%.1f' % (r / 1e9)
            if peak_rate:
                rate += ' (%.0f%%)' % (100.0 * r / peak_rate)
        peers = sorted(k for k in native if k.startswith('resize/%s/' % name) and k != key)
        first = True
        for p in peers:
            label = '%s: %s' % (name, what) if first else ''
            print('| %s | %s | %s | %s | %s | %.2f | %.3f |' % (
                label, fmt(mine[name]) if first else '', fmt(nat) if first else '',
                rate if first else '', p.split('/')[-1], native[p], mine[name] / native[p]))
            first = False
    preview_peers = [k for k in sorted(native) if k.startswith('preview/')]
    for i, p in enumerate(preview_peers):
        print('| %s | %s | | | %s | %.2f | %.3f |' % (
            'e: preview road (load_jpeg 256x256, resize 256x171, save_png)' if i == 0 else '',
            fmt(mine['e']) if i == 0 else '', p.split('/')[-1], native[p], mine['e'] / native[p]))
    for key, floor, what in [('f_jpeg', 'floor/jpeg_full', 'f: load_jpeg 6000x4000'),
                             ('f_png_load', 'floor/png_load', 'f: load_png 3000x2000 RGB'),
                             ('f_png_save', 'floor/png_save', 'f: save_png 1500x1000 RGB')]:
        fl = native.get(floor)
        print('| %s | %s | | | %s | %s | %s |' % (
            what, fmt(mine[key]), floor.split('/')[-1], fmt(fl),
            '%.3f' % (mine[key] / fl) if fl else ''))
    print('')
    print('Threads: %d images of 6000x4000 -> 600x400 antialias: one thread %.1f ms, '
          '%d threads %.1f ms, speed-up %.2f (target %.2f)' % (
              n, t_serial, n, t_parallel, t_serial / t_parallel, 0.85 * n))
    print('')
    print('Targets:')
    for name, peer, limit in TARGETS:
        p = native.get('resize/%s/%s' % (name, peer))
        if p:
            ratio = mine[name] / p
            print('  %s vs %s: %.3f (target <= %.2f) %s' % (
                name, peer, ratio, limit, 'met' if ratio <= limit else 'MISSED'))
    if peak_rate:
        for name in ('a', 'b'):
            key = 'resize/%s/module' % name
            if key in native:
                share = counters[key]['MA'] / (native[key] * 1e-3) / peak_rate
                print('  %s share of peak (native): %.0f%% (target >= 40%%) %s' % (
                    name, 100 * share, 'met' if share >= 0.4 else 'MISSED'))
    fastest = min(native[p] for p in preview_peers) if preview_peers else None
    if fastest:
        print('  e vs fastest peer: %.3f (target <= 1.00) %s' % (
            mine['e'] / fastest, 'met' if mine['e'] <= fastest else 'MISSED'))
    for key, floor in [('f_jpeg', 'floor/jpeg_full'), ('f_png_load', 'floor/png_load'),
                       ('f_png_save', 'floor/png_save')]:
        if floor in native:
            ratio = mine[key] / native[floor]
            print('  %s vs %s: %.3f (target <= 1.03) %s' % (
                key, floor, ratio, 'met' if ratio <= 1.03 else 'MISSED'))
    speedup = t_serial / t_parallel
    print('  threads: %.2f (target >= %.2f) %s' % (
        speedup, 0.85 * n, 'met' if speedup >= 0.85 * n else 'MISSED'))


def fmt(ms):
    return '' if ms is None else '%.2f' % ms


def cpu_model():
    try:
        with open('/proc/cpuinfo') as f:
            for line in f:
                if line.startswith('model name'):
                    return line.split(':', 1)[1].strip()
    except IOError:
        pass
    return 'unknown processor'


if __name__ == '__main__':
    main()
