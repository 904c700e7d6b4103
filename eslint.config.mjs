// ESLint for the page script in web/: a classic browser script whose globals are declared here once (the
// browser's and the client library's `supabase`). The lint step (tests/lint/page-script.test.mjs) checks
// the joined page script with it: the files alone would each miss what the others define.
import globals from 'globals';

export default [
  {
    files: ['web/**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'script',
      globals: {
        ...globals.browser,
        supabase: 'readonly',
      },
    },
    rules: {
      'no-undef': 'error',
      'no-unused-vars': 'error',
    },
  },
];
