// Last statement of the page script: every part is defined and wired, so the page may boot.
/* global init */
init();
