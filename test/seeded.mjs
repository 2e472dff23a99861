// mulberry32: a small seeded generator, so that a failing run can be
// repeated. `rng(seed)` gives `next()` (a number in [0, 1)), also as
// `next.next()`, with `next.int(n)` (0 to n - 1) and `next.pick(items)`.
export function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  next.next = next;
  next.int = (n) => Math.floor(next() * n);
  next.pick = (items) => items[next.int(items.length)];
  return next;
}
