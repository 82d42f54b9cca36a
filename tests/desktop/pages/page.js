// Runs the steps of calls.js (written by the test beside this page; a page may name another file
// in <meta name="calls">) through window.vornDesktop and prints one line per result and per
// event received: "VORN-TEST {json}".
const callsFile = document.querySelector('meta[name="calls"]')?.content ?? "/calls.js";
const { default: steps } = await import(callsFile);

const desktop = window.vornDesktop;
const print = (record) => {
  const line = JSON.stringify(record);
  console.log("VORN-TEST " + line);
  document.getElementById("log").textContent += line + "\n";
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const unlisteners = new Map();
// Results of earlier steps by tag; an argument "$ok:<tag>" stands for that step's result.
const results = new Map();
const resolve = (args) => {
  if (!args || typeof args !== "object") return args;
  const out = {};
  for (const [key, value] of Object.entries(args)) {
    out[key] = typeof value === "string" && value.startsWith("$ok:") ? results.get(value.slice(4)) : value;
  }
  return out;
};

const perform = async (step) => {
  switch (step.do) {
    case "invoke":
      return desktop.invoke(step.cmd, resolve(step.args));
    case "shell":
      return desktop.shell(step.key, step.args);
    case "listen":
      unlisteners.set(
        step.as,
        await desktop.listen(step.event, (payload, name) => print({ tag: step.as, event: name, payload })),
      );
      return null;
    case "unlisten":
      unlisteners.get(step.as)();
      return null;
    case "emit":
      return desktop.emit(step.event, step.payload);
    case "emitTo":
      return desktop.emitTo(step.target, step.event, step.payload);
    case "wait":
      await sleep(step.ms);
      return null;
    case "click": {
      // The test clicks the link with the real pointer once it reads this line.
      const link = document.getElementById("blank-link");
      const clicked = new Promise((resolve) => link.addEventListener("click", () => resolve(), { once: true }));
      print({ tag: "ready-for-click" });
      await Promise.race([clicked, sleep(step.ms ?? 15000)]);
      await sleep(300);
      return location.href;
    }
    case "await-window": {
      // Until the program lists the window `label` (at most `ms`).
      const until = Date.now() + (step.ms ?? 30000);
      for (;;) {
        const labels = await desktop.shell("shell:window|list", {});
        if (labels.includes(step.label) || Date.now() > until) return labels.includes(step.label);
        await sleep(200);
      }
    }
    case "clicks":
      // Every later click on this page, where it landed.
      document.addEventListener("click", (e) => print({ tag: step.as, click: [e.clientX, e.clientY] }));
      return null;
    case "navigate":
      location.href = step.href;
      await sleep(step.ms ?? 500);
      return location.href;
    case "label":
      return desktop.label;
    default:
      throw "unknown step " + step.do;
  }
};

const run = async (step, tag) => {
  if (step.do === "all") {
    await Promise.all(step.steps.map((inner, i) => run(inner, tag + "." + i)));
    return;
  }
  try {
    const value = await perform(step);
    results.set(tag, value);
    print({ tag, ok: value });
  } catch (error) {
    print({ tag, err: typeof error === "string" ? error : String(error) });
  }
};

(async () => {
  if (!desktop) {
    print({ tag: "bridge", err: "window.vornDesktop missing" });
    return;
  }
  for (const [i, step] of steps.entries()) await run(step, step.tag ?? String(i));
  print({ done: true });
})();
