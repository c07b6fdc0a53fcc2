// Applies the last theme before the first paint.
(function () {
  try {
    var theme = window.localStorage.getItem('tavrin-theme');
    if (theme === 'light' || theme === 'dark') document.documentElement.setAttribute('data-theme', theme);
  } catch (e) {
    // no stored theme: the document's own
  }
})();
