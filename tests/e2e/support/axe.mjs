// The accessibility check of the browser tests: axe-core (from npm, injected into the page under test) run
// over what the page shows now, failing on any serious or critical finding. `expectAccessible` checks one
// view as it stands, and by default again at 1280 and 390 px wide in the light and the dark theme.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const AXE_PATH = require.resolve('axe-core/axe.min.js');

export const VIEWPORTS = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];
export const THEMES = ['light', 'dark'];
const BLOCKING = new Set(['serious', 'critical']);

/** The serious and critical findings of axe over `include` (a selector; the whole document by default). */
export async function axeFindings(page, include) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: AXE_PATH });
  const violations = await page.evaluate(async (sel) => {
    const res = await window.axe.run(sel ? { include: [sel] } : document, { resultTypes: ['violations'] });
    return res.violations.map((v) => ({
      id: v.id, impact: v.impact, help: v.help,
      nodes: v.nodes.map((n) => ({ target: n.target.join(' '), summary: n.failureSummary })),
    }));
  }, include ?? null);
  return violations.filter((v) => BLOCKING.has(v.impact));
}

function describeFindings(label, found) {
  return `${label}: ${found.length} serious/critical axe finding(s)\n` + found.map((v) =>
    `  [${v.impact}] ${v.id}: ${v.help}\n` + v.nodes.slice(0, 5).map((n) => `    at ${n.target}\n      ${n.summary?.replace(/\n/g, '\n      ')}`).join('\n'),
  ).join('\n');
}

/**
 * Asserts that the view the page shows has no serious or critical axe finding. Options: include (a
 * selector to limit the check to), variants (default true: every width of VIEWPORTS in both themes, the
 * page's viewport and theme put back afterwards; false: only as it is now).
 */
export async function expectAccessible(page, label, opts = {}) {
  if (opts.variants === false) {
    const found = await axeFindings(page, opts.include);
    assert.deepEqual(found, [], describeFindings(label, found));
    return;
  }
  const size = page.viewportSize();
  const theme = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  const problems = [];
  try {
    for (const vp of VIEWPORTS) {
      await page.setViewportSize(vp);
      for (const t of THEMES) {
        await page.evaluate((name) => document.documentElement.setAttribute('data-theme', name), t);
        // Two frames: layout and any transition's first paint after the change of size or theme.
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const found = await axeFindings(page, opts.include);
        if (found.length) problems.push(describeFindings(`${label} at ${vp.width} px, ${t}`, found));
      }
    }
  } finally {
    if (size) await page.setViewportSize(size);
    await page.evaluate((name) => { if (name) document.documentElement.setAttribute('data-theme', name); }, theme);
  }
  assert.equal(problems.length, 0, problems.join('\n'));
}
