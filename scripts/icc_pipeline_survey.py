#!/usr/bin/env python3
# Counts the elements of the largest multiProcessElements tag of each ICC profile given (docs/bounds.md).
import sys, struct, collections
def survey(path):
    b = open(path,'rb').read()
    if len(b) < 132: return None
    n = struct.unpack('>I', b[128:132])[0]
    total = 0; types = collections.Counter(); mpe_tags = 0
    for i in range(min(n, (len(b)-132)//12)):
        sig, off, size = struct.unpack('>4sII', b[132+12*i:144+12*i])
        t = b[off:off+4]
        types[t] += 1
        if t == b'mpet' and off+16 <= len(b):
            cnt = struct.unpack('>I', b[off+12:off+16])[0]
            total += cnt; mpe_tags += 1
    return total, mpe_tags, len(b), dict(types)
mx = 0
for p in sys.argv[1:]:
    r = survey(p)
    if r is None: continue
    if r[1]: print(p, r[:3])
    mx = max(mx, r[0])
print("files", len(sys.argv)-1, "largest mpet element count", mx)
