// The report window: asks the agent for the figures of a period of local
// days ("report:range:FROM:TO"), draws them as SVG, and asks it to export
// the period's sessions as CSV ("report:export_csv:FROM:TO").
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const SVG = "http://www.w3.org/2000/svg";
  const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
  const WEEKDAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];
  const SHOWN_PROJECTS = 8; // in the chart; the rest are "Other"
  const LANGUAGES = {
    py: "Python", ts: "TypeScript", tsx: "TypeScript", js: "JavaScript", jsx: "JavaScript",
    mjs: "JavaScript", rs: "Rust", go: "Go", java: "Java", kt: "Kotlin", swift: "Swift",
    c: "C", h: "C", cc: "C++", cpp: "C++", hpp: "C++", cs: "C#", rb: "Ruby", php: "PHP",
    html: "HTML", css: "CSS", scss: "SCSS", sql: "SQL", sh: "Shell", md: "Markdown",
    json: "JSON", yaml: "YAML", yml: "YAML", toml: "TOML", vue: "Vue", svelte: "Svelte",
    dart: "Dart", ex: "Elixir", exs: "Elixir", lua: "Lua", zig: "Zig",
  };

  let data = null; // the figures shown
  let today = null; // "YYYY-MM-DD", from the agent
  let preset = "last7";
  let offset = 0; // periods back from the current one
  let sort = { key: "active", asc: false };

  // ---- dates as "YYYY-MM-DD", computed in UTC so no zone shifts them ----

  const parse = (s) => {
    const [y, m, d] = String(s).split("-").map(Number);
    return new Date(Date.UTC(y, m - 1, d));
  };
  const iso = (d) => d.toISOString().slice(0, 10);
  const addDays = (d, n) => new Date(d.getTime() + n * 86400000);
  const weekday = (d) => (d.getUTCDay() + 6) % 7; // Monday 0

  function period(name, back) {
    const t = parse(today);
    if (name === "today") return [addDays(t, -back), addDays(t, -back)];
    if (name === "week") {
      const monday = addDays(t, -weekday(t) - 7 * back);
      return [monday, addDays(monday, 6)];
    }
    if (name === "month") {
      const first = new Date(Date.UTC(t.getUTCFullYear(), t.getUTCMonth() - back, 1));
      const last = new Date(Date.UTC(first.getUTCFullYear(), first.getUTCMonth() + 1, 0));
      return [first, last];
    }
    const n = name === "last30" ? 30 : 7;
    const end = addDays(t, -n * back);
    return [addDays(end, -(n - 1)), end];
  }

  function rangeLabel(from, to) {
    const a = parse(from);
    const b = parse(to);
    const day = (d) => `${d.getUTCDate()} ${MONTHS[d.getUTCMonth()]}`;
    if (from === to) {
      const prefix = from === today ? "Today, " : "";
      return `${prefix}${WEEKDAYS[weekday(a)]} ${day(a)} ${a.getUTCFullYear()}`;
    }
    if (a.getUTCFullYear() !== b.getUTCFullYear()) {
      return `${day(a)} ${a.getUTCFullYear()} – ${day(b)} ${b.getUTCFullYear()}`;
    }
    if (a.getUTCMonth() === b.getUTCMonth()) {
      return `${a.getUTCDate()} – ${day(b)} ${b.getUTCFullYear()}`;
    }
    return `${day(a)} – ${day(b)} ${b.getUTCFullYear()}`;
  }

  // ---- numbers ----

  const minutes = (m) => dw.duration(Math.round(Number(m) || 0) * 60);
  const money = (v) =>
    v == null ? null : Number(v).toLocaleString("en-US", { minimumFractionDigits: 2,
                                                           maximumFractionDigits: 2 });
  const colourClass = (p) => (p == null ? "cother" : `c${Number(p.color) % 10}`);

  // A tick step in minutes that gives at most `count` lines up to `max`.
  function tickStep(max, count) {
    for (const s of [15, 30, 60, 120, 180, 240, 360, 480, 720, 1440]) {
      if (max / s <= count) return s;
    }
    return Math.ceil(max / count / 60) * 60;
  }
  const tickLabel = (m) => (m === 0 ? "0" : m < 60 ? `${m}m` : m % 60 ? minutes(m) : `${m / 60}h`);

  // ---- SVG ----

  function svgEl(tag, attrs, text) {
    const e = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, String(v));
    if (text != null) e.textContent = String(text);
    return e;
  }
  function svgRoot(width, height) {
    return svgEl("svg", { viewBox: `0 0 ${width} ${height}`, width, height });
  }
  // Labels at most this wide (about 6.2 px per character at 10.5 px).
  const textWidth = (s) => String(s).length * 6.2;

  // ---- the tooltip ----

  const tip = $("tip");
  function showTip(event, build) {
    tip.replaceChildren();
    build(tip);
    tip.classList.remove("hidden");
    const r = tip.getBoundingClientRect();
    let x = event.clientX + 14;
    let y = event.clientY + 12;
    if (x + r.width > window.innerWidth - 6) x = event.clientX - r.width - 14;
    if (y + r.height > window.innerHeight - 6) y = window.innerHeight - r.height - 6;
    tip.style.left = `${Math.max(6, x)}px`;
    tip.style.top = `${Math.max(6, y)}px`;
  }
  function hideTip() {
    tip.classList.add("hidden");
  }
  function tipHead(el, left, right) {
    const h = dw.el("div", "t-head");
    h.append(dw.el("span", "", left), dw.el("span", "num", right));
    el.append(h);
  }
  function tipRow(el, cls, name, value) {
    const r = dw.el("div", "t-row");
    const sw = dw.el("span", `swatch ${cls}`);
    r.append(sw, dw.el("span", "name", name), dw.el("span", "v num", value));
    el.append(r);
  }

  // ---- the stacked bars: per day, or per hour for one day ----

  // The projects drawn in their own colour; the rest are summed as "Other".
  function chartSeries() {
    const projects = data.projects || [];
    const shown = projects.slice(0, SHOWN_PROJECTS);
    return { shown, other: projects.length > SHOWN_PROJECTS };
  }

  function stackedBars() {
    const box = $("per-day");
    const width = Math.max(320, box.clientWidth);
    const height = 176;
    const m = { left: 44, right: 6, top: 8, bottom: 24 };
    const byHour = Array.isArray(data.hours);
    const { shown, other } = chartSeries();
    const columns = byHour
      ? data.hours.map((mins, h) => ({ mins, label: String(h), hour: h }))
      : data.days.map((d) => ({ mins: d.minutes, day: d }));
    const stacks = columns.map((c) => {
      const parts = shown.map((p, i) => ({ p, v: Number(c.mins[i]) || 0 }));
      const rest = (c.mins || []).slice(SHOWN_PROJECTS).reduce((a, v) => a + (Number(v) || 0), 0);
      if (other) parts.push({ p: null, v: rest });
      return parts;
    });
    const totals = stacks.map((s) => s.reduce((a, x) => a + x.v, 0));
    const max = Math.max(30, ...totals);
    const step = tickStep(max, 4);
    const top = Math.ceil(max / step) * step;
    const plotW = width - m.left - m.right;
    const plotH = height - m.top - m.bottom;
    const y = (v) => m.top + plotH - (v / top) * plotH;
    const svg = svgRoot(width, height);

    for (let v = 0; v <= top; v += step) {
      svg.append(svgEl("line", { class: v ? "gridline" : "axis", x1: m.left, x2: width - m.right,
                                 y1: y(v), y2: y(v) }));
      svg.append(svgEl("text", { x: m.left - 6, y: y(v) + 3.5, "text-anchor": "end" }, tickLabel(v)));
    }

    const n = columns.length;
    const band = plotW / n;
    const barW = Math.min(34, Math.max(3, band * 0.66));
    // Every k-th label, so that none overlaps the next.
    const labelOf = (c, i) => {
      if (byHour) return `${String(c.hour).padStart(2, "0")}`;
      const d = parse(c.day.date);
      if (n <= 7) return `${WEEKDAYS[weekday(d)]} ${d.getUTCDate()}`;
      return d.getUTCDate() === 1 || i === 0 ? `${d.getUTCDate()} ${MONTHS[d.getUTCMonth()]}`
                                              : String(d.getUTCDate());
    };
    const widest = Math.max(...columns.map((c, i) => textWidth(labelOf(c, i))));
    let every = 1;
    while (every * band < widest + 6) every++;
    if (byHour) every = Math.max(every, 3);

    const defs = svgEl("defs");
    svg.append(defs);
    columns.forEach((c, i) => {
      const cx = m.left + band * i + band / 2;
      const future = !byHour && c.day.date > today;
      if (i % every === 0) {
        svg.append(svgEl("text", { x: cx, y: height - 8, "text-anchor": "middle",
                                   class: future ? "faint" : "" }, labelOf(c, i)));
      }
      const g = svgEl("g", { class: "stack" });
      const total = totals[i];
      if (total > 0) {
        const clip = svgEl("clipPath", { id: `bar${i}` });
        clip.append(svgEl("rect", { x: cx - barW / 2, y: y(total), width: barW,
                                    height: y(0) - y(total), rx: Math.min(4, barW / 3) }));
        defs.append(clip);
        g.setAttribute("clip-path", `url(#bar${i})`);
        let base = 0;
        for (const part of stacks[i]) {
          if (part.v <= 0) continue;
          g.append(svgEl("rect", { class: colourClass(part.p), x: cx - barW / 2, y: y(base + part.v),
                                   width: barW, height: y(base) - y(base + part.v) + 0.5 }));
          base += part.v;
        }
      }
      const hit = svgEl("rect", { class: "band", x: m.left + band * i, y: m.top, width: band,
                                  height: plotH });
      hit.addEventListener("mousemove", (e) => {
        hit.classList.add("hover");
        showTip(e, (el) => {
          const head = byHour
            ? `${String(c.hour).padStart(2, "0")}:00–${String(c.hour + 1).padStart(2, "0")}:00`
            : (() => {
                const d = parse(c.day.date);
                return `${WEEKDAYS[weekday(d)]} ${d.getUTCDate()} ${MONTHS[d.getUTCMonth()]}`;
              })();
          tipHead(el, head, total > 0 ? minutes(total) : "0m");
          for (const part of stacks[i]) {
            if (part.v >= 0.5) tipRow(el, colourClass(part.p), part.p ? part.p.name : "Other", minutes(part.v));
          }
        });
      });
      hit.addEventListener("mouseleave", () => {
        hit.classList.remove("hover");
        hideTip();
      });
      svg.append(hit, g);
    });
    box.replaceChildren(svg);
    dw.text($("per-day-title"), byHour ? "Time per hour" : "Time per day");

    const legend = shown.map((p) => ({ cls: colourClass(p), name: p.name }));
    if (other) legend.push({ cls: "cother", name: "Other" });
    dw.rows($("legend"), legend, (l) => {
      const li = dw.el("li");
      li.title = l.name;
      li.append(dw.el("span", `swatch ${l.cls}`), dw.el("span", "name", l.name));
      return li;
    });
  }

  // ---- weekday × hour ----

  function heatmap() {
    const box = $("heatmap");
    const width = Math.max(260, box.clientWidth);
    const left = 30;
    const top = 14;
    const cell = (width - left - 2) / 24;
    const rowH = Math.max(15, Math.min(18, cell));
    const grid = top + rowH * 7 + 2;
    const height = grid + 22;
    const svg = svgRoot(width, height);
    const rows = data.heatmap || [];
    const max = Math.max(0, ...rows.flat());
    for (let h = 0; h < 24; h += 6) {
      svg.append(svgEl("text", { x: left + cell * h + 1, y: 10 }, `${String(h).padStart(2, "0")}:00`));
    }
    for (let w = 0; w < 7; w++) {
      svg.append(svgEl("text", { x: 0, y: top + rowH * w + rowH / 2 + 3.5 }, WEEKDAYS[w]));
      for (let h = 0; h < 24; h++) {
        const v = Number((rows[w] || [])[h]) || 0;
        const r = svgEl("rect", {
          class: v > 0 ? "heat-cell" : "heat-empty",
          x: left + cell * h + 1, y: top + rowH * w + 1, width: cell - 2, height: rowH - 2, rx: 2,
        });
        if (v > 0) r.setAttribute("fill-opacity", (0.18 + 0.82 * Math.sqrt(v / max)).toFixed(3));
        r.addEventListener("mousemove", (e) => {
          r.classList.add("hover");
          showTip(e, (el) => tipHead(el, `${WEEKDAYS[w]} ${String(h).padStart(2, "0")}:00`,
                                     minutes(v)));
        });
        r.addEventListener("mouseleave", () => {
          r.classList.remove("hover");
          hideTip();
        });
        svg.append(r);
      }
    }
    // The scale: from no time to the busiest hour.
    const size = 10;
    const steps = [0, 0.25, 0.5, 0.75, 1];
    let x = width - 30 - steps.length * (size + 3);
    svg.append(svgEl("text", { x: x - 6, y: grid + 14, "text-anchor": "end" }, "Less"));
    for (const s of steps) {
      const r = svgEl("rect", { class: s ? "heat-cell" : "heat-empty", x, y: grid + 5, width: size,
                                height: size, rx: 2 });
      if (s) r.setAttribute("fill-opacity", (0.18 + 0.82 * Math.sqrt(s)).toFixed(3));
      svg.append(r);
      x += size + 3;
    }
    svg.append(svgEl("text", { x: x + 3, y: grid + 14 }, "More"));
    box.replaceChildren(svg);
  }

  // ---- focus score and switches per day ----

  function focusChart() {
    const box = $("focus");
    const width = Math.max(320, box.clientWidth);
    const height = 112;
    const m = { left: 44, right: 34, top: 8, bottom: 20 };
    const days = data.days || [];
    const plotW = width - m.left - m.right;
    const plotH = height - m.top - m.bottom;
    const band = plotW / Math.max(1, days.length);
    const x = (i) => m.left + band * i + band / 2;
    const y = (v) => m.top + plotH - (v / 100) * plotH;
    const maxSwitch = Math.max(4, ...days.map((d) => Number(d.switches) || 0));
    const ys = (v) => m.top + plotH - (v / maxSwitch) * plotH * 0.5;
    const svg = svgRoot(width, height);
    for (const v of [0, 50, 100]) {
      svg.append(svgEl("line", { class: v ? "gridline" : "axis", x1: m.left, x2: width - m.right,
                                 y1: y(v), y2: y(v) }));
      svg.append(svgEl("text", { x: m.left - 6, y: y(v) + 3.5, "text-anchor": "end" }, v));
    }
    svg.append(svgEl("text", { x: width - m.right + 6, y: ys(maxSwitch) + 3.5 }, maxSwitch));
    svg.append(svgEl("text", { x: width - m.right + 6, y: ys(0) + 3.5 }, "0"));
    const barW = Math.min(14, band * 0.4);
    days.forEach((d, i) => {
      const s = Number(d.switches) || 0;
      if (s > 0) {
        svg.append(svgEl("rect", { class: "switch-bar", x: x(i) - barW / 2, y: ys(s), width: barW,
                                   height: ys(0) - ys(s), rx: 1.5 }));
      }
    });
    // The line breaks over days without work.
    let path = "";
    let pen = false;
    days.forEach((d, i) => {
      if (d.focus == null) {
        pen = false;
        return;
      }
      path += `${pen ? "L" : "M"}${x(i).toFixed(1)},${y(d.focus).toFixed(1)}`;
      pen = true;
    });
    if (path) svg.append(svgEl("path", { class: "focus-line", d: path }));
    days.forEach((d, i) => {
      if (d.focus != null) svg.append(svgEl("circle", { class: "focus-dot", cx: x(i), cy: y(d.focus), r: days.length > 14 ? 2.2 : 3 }));
    });
    const widest = days.length > 7 ? 30 : 46;
    let every = 1;
    while (every * band < widest) every++;
    days.forEach((d, i) => {
      const date = parse(d.date);
      if (i % every === 0) {
        svg.append(svgEl("text", { x: x(i), y: height - 5, "text-anchor": "middle",
                                   class: d.date > today ? "faint" : "" },
                         days.length <= 7 ? `${WEEKDAYS[weekday(date)]} ${date.getUTCDate()}`
                                          : String(date.getUTCDate())));
      }
      const hit = svgEl("rect", { class: "band", x: m.left + band * i, y: m.top, width: band,
                                  height: plotH });
      hit.addEventListener("mousemove", (e) => {
        hit.classList.add("hover");
        showTip(e, (el) => {
          tipHead(el, `${WEEKDAYS[weekday(date)]} ${date.getUTCDate()} ${MONTHS[date.getUTCMonth()]}`,
                  d.focus == null ? "no work" : `focus ${d.focus}`);
          const r = dw.el("div", "t-row");
          r.append(dw.el("span", "name muted",
                         `${d.switches} switch${d.switches === 1 ? "" : "es"} · ` +
                             `${d.deep_sessions} deep session${d.deep_sessions === 1 ? "" : "s"}`));
          el.append(r);
        });
      });
      hit.addEventListener("mouseleave", () => {
        hit.classList.remove("hover");
        hideTip();
      });
      svg.prepend(hit);
    });
    box.replaceChildren(svg);
  }

  // ---- lists ----

  function projectTable() {
    const projects = [...(data.projects || [])];
    const { key, asc } = sort;
    projects.sort((a, b) => {
      let c;
      if (key === "name") c = String(a.name).toLowerCase().localeCompare(String(b.name).toLowerCase());
      else c = (Number(a[key]) || 0) - (Number(b[key]) || 0);
      if (c === 0) c = (Number(a.active) || 0) - (Number(b.active) || 0);
      return asc ? c : -c;
    });
    const table = $("projects");
    table.classList.toggle("no-amount", !projects.some((p) => p.amount != null));
    for (const th of table.querySelectorAll("th")) {
      th.classList.toggle("sorted", th.dataset.sort === key);
      th.classList.toggle("asc", th.dataset.sort === key && asc);
    }
    const tbody = table.tBodies[0];
    tbody.replaceChildren(...projects.map((p) => {
      const tr = dw.el("tr");
      const name = dw.el("td", "name");
      name.title = p.identity ? `${p.name}\n${p.identity}` : p.name;
      const inner = dw.el("div", "name-cell");
      inner.append(dw.el("span", `swatch ${colourClass(p)}`), dw.el("span", "text", p.name));
      name.append(inner);
      const cell = (cls, text) => dw.el("td", cls, text);
      const amount = cell("n amount num");
      if (p.amount == null) amount.append(dw.el("span", "dash", "—"));
      else amount.textContent = money(p.amount);
      const share = dw.el("td");
      const bar = dw.el("div", "sharebar");
      const track = dw.el("div", "track");
      const fill = dw.el("div", `fill ${colourClass(p)}`);
      fill.style.width = `${Math.round((Number(p.share) || 0) * 100)}%`;
      track.append(fill);
      bar.append(track, dw.el("span", "pct num", `${Math.round((Number(p.share) || 0) * 100)}%`));
      share.append(bar);
      tr.append(name, cell("n num", minutes(p.active)), cell("n num", minutes(p.billable)), amount,
                cell("n num", p.sessions), cell("n num", p.deep_sessions), share);
      return tr;
    }));
  }

  function languages() {
    const list = data.languages || [];
    const max = Math.max(1, ...list.map((l) => Number(l.minutes) || 0));
    const bySessions = list.every((l) => !l.minutes);
    const maxS = Math.max(1, ...list.map((l) => Number(l.sessions) || 0));
    dw.rows($("languages"), list, (l) => {
      const li = dw.el("li");
      const name = LANGUAGES[l.name] || `.${l.name}`;
      const label = dw.el("span", "lang", name);
      label.title = `.${l.name}`;
      const track = dw.el("div", "track");
      const fill = dw.el("div", "fill");
      const share = bySessions ? l.sessions / maxS : (Number(l.minutes) || 0) / max;
      fill.style.width = `${Math.max(2, Math.round(share * 100))}%`;
      track.append(fill);
      const val = dw.el("span", "val num", l.minutes ? minutes(l.minutes) : `${l.sessions} sess.`);
      val.title = `${l.sessions} session${l.sessions === 1 ? "" : "s"}`;
      li.append(label, track, val);
      return li;
    });
    $("no-languages").classList.toggle("hidden", list.length > 0);
  }

  function tiles() {
    const t = data.totals || {};
    const activeDays = Number(t.active_days) || 0;
    dw.text($("t-active"), minutes(t.active));
    dw.text($("t-active-sub"),
            activeDays > 0 ? `${minutes((t.active || 0) / activeDays)} a day` : "");
    dw.text($("t-billable"), minutes(t.billable));
    dw.text($("t-billable-sub"), t.amount != null ? `Amount ${money(t.amount)}` : "No rates known locally");
    dw.text($("t-sessions"), t.sessions || 0);
    dw.text($("t-sessions-sub"), `${t.deep_sessions || 0} deep work`);
    dw.text($("t-focus"), t.focus == null ? "–" : t.focus);
    dw.text($("t-focus-sub"), `${t.switches || 0} switch${t.switches === 1 ? "" : "es"}`);
    const peak = data.peak;
    dw.text($("t-peak"), peak ? `${WEEKDAYS[peak.weekday]} ${String(peak.hour).padStart(2, "0")}:00` : "–");
    dw.text($("t-peak-sub"), peak ? `${minutes(peak.minutes)} in that hour` : "");
  }

  function render() {
    if (!data || !Array.isArray(data.days)) return;
    $("loading").classList.add("hidden");
    $("report").classList.remove("loading-range");
    dw.text($("range-label"), rangeLabel(data.from, data.to));
    const empty = !!data.empty;
    $("report").classList.toggle("hidden", empty);
    $("empty").classList.toggle("hidden", !empty);
    $("empty-last30").classList.toggle("hidden", preset === "last30" && offset === 0);
    if (empty) {
      dw.text($("empty-text"),
              `Nothing was recorded for ${rangeLabel(data.from, data.to)}. ` +
                  "Pemberlux counts your time while you save files in your watched folders.");
    } else {
      tiles();
      stackedBars();
      projectTable();
      heatmap();
      languages();
      focusChart();
    }
    controls();
  }

  function controls() {
    for (const b of document.querySelectorAll("[data-preset]")) {
      b.classList.toggle("selected", b.dataset.preset === preset && offset === 0);
    }
    $("next").disabled = offset <= 0;
    $("prev").disabled = !today;
    $("export").disabled = !data;
  }

  function ask() {
    if (!today) return;
    const [a, b] = period(preset, offset);
    $("report").classList.add("loading-range");
    controls();
    dw.post(`report:range:${iso(a)}:${iso(b)}`);
  }

  // The agent's push: figures ("days", ...), "theme", or an export's outcome.
  window.dwUpdate = (s) => {
    s = s || {};
    if (s.theme) dw.setTheme(s.theme);
    if (s.export) {
      const toast = $("toast");
      const ok = !!s.export.ok;
      dw.text(toast, ok ? `Saved ${dw.base(s.export.path)}` : `Export failed: ${s.export.error || ""}`);
      toast.title = ok ? String(s.export.path || "") : "";
      toast.classList.toggle("failed", !ok);
      toast.classList.remove("hidden");
      clearTimeout(window.dwToastTimer);
      window.dwToastTimer = setTimeout(() => toast.classList.add("hidden"), 4000);
    }
    if (Array.isArray(s.days)) {
      if (s.today) today = s.today;
      data = s;
      render();
    }
  };

  document.addEventListener("click", (e) => {
    const b = e.target.closest("button, th");
    if (!b || b.disabled) return;
    if (b.dataset.preset) {
      preset = b.dataset.preset;
      offset = 0;
      ask();
    } else if (b.id === "prev") {
      offset += 1;
      ask();
    } else if (b.id === "next" && offset > 0) {
      offset -= 1;
      ask();
    } else if (b.id === "empty-last30") {
      preset = "last30";
      offset = 0;
      ask();
    } else if (b.id === "export" && data) {
      dw.post(`report:export_csv:${data.from}:${data.to}`);
    } else if (b.dataset.sort) {
      const key = b.dataset.sort;
      sort = { key, asc: sort.key === key ? !sort.asc : key === "name" };
      if (data) projectTable();
    }
  });

  let resizeTimer = null;
  window.addEventListener("resize", () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => data && !data.empty && render(), 60);
  });

  controls();
  dw.post("report:ready");
})();
