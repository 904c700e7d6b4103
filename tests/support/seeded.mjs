// A small seeded random source (mulberry32) for tests that generate their inputs: the same seed gives the
// same inputs on every run and machine.

/** A function that returns the next number in [0, 1) of the sequence of `seed`. */
export function seededRandom(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
