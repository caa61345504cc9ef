// The test driver evaluates callHost(...) in this service worker over the
// DevTools protocol. It resolves with the reply or the browser's error text,
// and how long the round trip took inside the browser.
globalThis.callHost = async (hostName, message) => {
  const started = performance.now();
  try {
    const reply = await chrome.runtime.sendNativeMessage(hostName, message);
    return { reply, ms: performance.now() - started };
  } catch (error) {
    return { error: String(error && error.message), ms: performance.now() - started };
  }
};
