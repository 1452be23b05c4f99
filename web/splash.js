// Start-up splash: while the dashboard's first data loads, an installed web app (opened with
// "?app=phone") shows one of the splash pictures. Plain script, no module, no network use
// beyond the picture itself; it removes itself once the page has drawn its first view.
(function () {
  if (!/[?&]app=phone\b/.test(location.search)) return;
  var n = 1 + Math.floor(Math.random() * 5);
  var box = document.createElement('div');
  box.id = 'splash';
  box.setAttribute('aria-hidden', 'true');
  box.style.cssText = 'position:fixed;inset:0;z-index:1000;background:#0a1017 center/contain no-repeat;' +
    'transition:opacity .4s';
  box.style.backgroundImage = 'url(/splash' + n + '_nologo.png)';
  function show() { document.body.appendChild(box); }
  function hide() {
    box.style.opacity = '0';
    setTimeout(function () { box.remove(); }, 450);
  }
  if (document.body) show(); else document.addEventListener('DOMContentLoaded', show);
  // The overview marks its first drawing; any view is enough after a few seconds.
  var t0 = Date.now();
  (function wait() {
    var drawn = performance.getEntriesByName('overview-drawn').length > 0;
    if (drawn || Date.now() - t0 > 4000) hide(); else setTimeout(wait, 100);
  })();
})();
