// The parts of the page still to come: the names they will define (functions, and the state some code
// already tests with typeof), and `callPart`, which calls such a function once it exists. The lint step
// declares these names as the page's only globals besides the browser's and the client library's, and
// fails once the page defines one of them: the calls to it then become direct and the name leaves the
// list. When the list is empty, callPart goes.
/* exported LATER_PARTS, callPart */

const LATER_PARTS = [
  // passkeys
  'syncPasskeyUI', 'loadPasskeys',
];

/**
 * Calls `name`, a function of a part still to come, once it exists; answers undefined until then. A name
 * missing from LATER_PARTS is a fault of the page, and said so on the console.
 */
function callPart(name, ...args) {
  const fn = window[name];
  if (typeof fn === 'function') return fn(...args);
  if (!LATER_PARTS.includes(name)) console.error(`[Ardil] callPart: ${name} no es de ninguna parte pendiente`);
  return undefined;
}
