// The composer: the text box that grows with its text up to 200 pixels, the send button's state, Enter to
// send (Shift+Enter for a new line, input-method compositions left alone), and the empty chat's suggestions.
/* global $, sending, pendingFiles, submitComposer */
/* exported autosize, updateSend */

const INPUT_MAX_PX = 200;

function updateSend() {
  const input = $('#input');
  $('#send').disabled = sending || (!input.value.trim() && !pendingFiles.length);
}

function autosize() {
  const input = $('#input');
  input.style.height = 'auto';
  input.style.height = Math.min(input.scrollHeight, INPUT_MAX_PX) + 'px';
  updateSend();
}

$('#input').addEventListener('input', autosize);
$('#input').addEventListener('keydown', (e) => {
  if (e.key !== 'Enter' || e.shiftKey || e.isComposing || e.keyCode === 229) return;
  e.preventDefault();
  $('#composer').requestSubmit();
});
$('#composer').addEventListener('submit', (e) => {
  e.preventDefault();
  submitComposer();
});

$('#suggest').addEventListener('click', (e) => {
  const b = e.target.closest('[data-prompt]');
  if (!b || !e.currentTarget.contains(b)) return;
  const input = $('#input');
  input.value = b.dataset.prompt;
  autosize();
  input.focus();
  input.setSelectionRange(input.value.length, input.value.length);
});
