// The lint step over the page script as it is joined: no undefined and no unused names, with the globals
// of eslint.config.mjs only (the per-file /* global */ lines are blanked out, since the joined script
// defines everything they name).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { Linter } from 'eslint';
import config from '../../eslint.config.mjs';
import { pageScript } from '../../scripts/build-web.mjs';

const FILE = 'web/page.js'; // a name under web/, so that the page's config applies

/** The joined script with every /* global … *\/ comment blanked (same lines, so positions still hold). */
function joinedScript() {
  return pageScript().replace(/\/\*\s*global\s[\s\S]*?\*\//g, (c) => c.replace(/[^\n]/g, ' '));
}

/** "web/x.js:12" for a line of the joined script, from the "// ---- path" line each file starts with. */
function origin(script, line) {
  const lines = script.split('\n');
  for (let i = line - 1; i >= 0; i--) {
    const m = /^\/\/ ---- (\S+)$/.exec(lines[i]);
    if (m) return `${m[1]}:${line - 1 - i}`;
  }
  return `line ${line}`;
}

function lint(script) {
  const linter = new Linter({ configType: 'flat' });
  const messages = linter.verify(script, config, { filename: FILE });
  return { messages, scope: linter.getSourceCode().scopeManager.globalScope };
}

describe('page script lint', () => {
  const script = joinedScript();
  const { messages, scope } = lint(script);

  it('has no undefined and no unused names', () => {
    const found = messages.map((m) => `${origin(script, m.line)} ${m.ruleId ?? 'parse'}: ${m.message}`);
    assert.deepEqual(found, []);
  });


  it('catches an undefined and an unused name', () => {
    const broken = `${script}\nfunction lintProbe() { return notDefinedAnywhere; }\n`;
    const rules = lint(broken).messages.map((m) => `${m.ruleId} ${m.message}`);
    assert.deepEqual(rules.sort(), [
      "no-undef 'notDefinedAnywhere' is not defined.",
      "no-unused-vars 'lintProbe' is defined but never used.",
    ]);
  });
});
