// ESLint for the page script in web/: a classic browser script whose globals are declared here once (the
// browser's, the client library's `supabase`, and the names that parts still to come will define, read
// from web/foundation/parts.js). The lint step (tests/lint/page-script.test.mjs) checks the joined page
// script with it: the files alone would each miss what the others define.
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import globals from 'globals';

const PARTS_FILE = new URL('./web/foundation/parts.js', import.meta.url);

/** LATER_PARTS as the page defines it. */
export function laterParts() {
  return [...vm.runInNewContext(`${readFileSync(PARTS_FILE, 'utf8')}\nLATER_PARTS`, {})];
}

export default [
  {
    files: ['web/**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'script',
      globals: {
        ...globals.browser,
        supabase: 'readonly',
        ...Object.fromEntries(laterParts().map((name) => [name, 'readonly'])),
      },
    },
    rules: {
      'no-undef': 'error',
      'no-unused-vars': 'error',
    },
  },
];
