// What both tray pages share: the channel to the agent, the theme and the
// time texts.
"use strict";

const dw = {
  // Posts one action text to the agent.
  post(action) {
    try {
      window.webkit.messageHandlers.dw.postMessage(String(action));
    } catch (e) {
      // Outside the agent (a browser preview): nothing to talk to.
    }
  },

  // "light", "dark" or "auto" (follows the system).
  setTheme(theme) {
    const t = theme === "light" || theme === "dark" ? theme : "auto";
    if (document.documentElement.dataset.theme !== t) document.documentElement.dataset.theme = t;
  },

  // 3725 -> "1:02:05", 65 -> "1:05".
  clock(seconds) {
    const s = Math.max(0, Math.floor(Number(seconds) || 0));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const ss = String(s % 60).padStart(2, "0");
    return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
  },

  // 3725 -> "1h 02m", 300 -> "5m", 20 -> "0m".
  duration(seconds) {
    const s = Math.max(0, Math.floor(Number(seconds) || 0));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    return h > 0 ? `${h}h ${String(m).padStart(2, "0")}m` : `${m}m`;
  },

  // Sets text only when it changed, so a tick does not disturb the page.
  text(el, value) {
    const v = value == null ? "" : String(value);
    if (el.textContent !== v) el.textContent = v;
  },

  // Replaces the children of `list` with one row per item, when the items
  // differ from the last ones.
  rows(list, items, make) {
    const key = JSON.stringify(items);
    if (list.dataset.key === key) return false;
    list.dataset.key = key;
    list.replaceChildren(...items.map(make));
    return true;
  },

  el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = text;
    return e;
  },

  // A path for a tooltip: a break is allowed after each "/", so a long one
  // wraps inside the screen instead of running off its edge.
  breakable(path) {
    return String(path || "").replace(/\//g, "/\u200b");
  },

  // The last part of a path, for display.
  base(path) {
    const p = String(path || "").replace(/\/+$/, "");
    return p.slice(p.lastIndexOf("/") + 1) || p;
  },
};
