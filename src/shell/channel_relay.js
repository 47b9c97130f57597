// Runs in the shell's own script world of the top frame: hands the page's calls to the
// shell and its answers back. Pages cannot reach this world or its message handler.
(() => {
  const handler = window.webkit.messageHandlers.orvane;
  const answer = (detail) => document.dispatchEvent(new CustomEvent('orvane:answer', { detail }));
  document.addEventListener('orvane:call', (e) => {
    if (typeof e.detail !== 'string') return;
    let id;
    try { id = JSON.parse(e.detail).id; } catch (_) { return; }
    handler.postMessage(e.detail).then(
      (reply) => answer(String(reply)),
      (err) => answer(JSON.stringify({ id, ok: false, error: String(err) })));
  });
  // The shell's own words, once the page is gone, follow the language the page showed.
  const language = window.webkit.messageHandlers.orvaneLang;
  const tell = () => language.postMessage(document.documentElement.lang || '').catch(() => {});
  document.addEventListener('DOMContentLoaded', () => {
    tell();
    new MutationObserver(tell).observe(document.documentElement, { attributes: true, attributeFilter: ['lang'] });
  });
})();
