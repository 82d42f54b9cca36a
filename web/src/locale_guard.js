// A browser started under the C locale reports the language "C", which the Intl formatters
// refuse (RangeError), and the chart library builds one when it loads. Such a language is
// replaced by the pages' own before anything else runs.
function usable(tag) {
  try {
    new Intl.NumberFormat(tag);
    return true;
  } catch {
    return false;
  }
}

if (typeof navigator !== 'undefined' && !usable(navigator.language)) {
  Object.defineProperty(navigator, 'language', { value: 'zh-CN', configurable: true });
  Object.defineProperty(navigator, 'languages', { value: ['zh-CN'], configurable: true });
}
