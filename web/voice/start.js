// The voice controls' state at load: the auto-read toggle and the read-aloud bar drawn, the microphone
// button ready or marked unavailable, the voice-mode button dimmed where it cannot work.
/* global $, SR, hasTTS, syncAutoReadUI, ttsUI, setMic */

syncAutoReadUI();
ttsUI();
setMic(SR && window.isSecureContext ? 'idle' : 'off');
$('#voice-open').dataset.off = SR && hasTTS && window.isSecureContext ? '' : '1';
