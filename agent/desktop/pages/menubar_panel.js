// The popover: shows the state the agent pushes with dwUpdate and posts the
// panel's actions.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  let state = null;
  let lastHeight = 0;

  function statusLine(s) {
    if (s.paused) return "Paused — tracking is off";
    if (s.active && s.idle_now) return `Idle${s.started_hm ? ` · started ${s.started_hm}` : ""}`;
    if (s.active) return `Tracking${s.started_hm ? ` since ${s.started_hm}` : ""}`;
    return "Waiting for a save in a watched folder";
  }

  function dotClass(s) {
    if (s.paused) return "dot paused";
    if (s.active && s.idle_now) return "dot idle";
    if (s.active) return "dot active";
    return "dot";
  }

  // "14:05|save|main.py" -> parts; the file name may hold "|".
  function recentRow(entry) {
    const text = String(entry);
    const first = text.indexOf("|");
    const second = first < 0 ? -1 : text.indexOf("|", first + 1);
    const time = first < 0 ? "" : text.slice(0, first);
    const type = second < 0 ? "" : text.slice(first + 1, second);
    const file = second < 0 ? text : text.slice(second + 1);
    const li = dw.el("li");
    li.append(dw.el("span", "time num", time), dw.el("span", `type ${type}`, type),
              dw.el("span", "file ellipsis", file));
    li.title = file;
    return li;
  }

  function folderRow([path, shown], index) {
    const li = dw.el("li");
    const name = dw.el("span", "name ellipsis", dw.base(path));
    const where = dw.el("span", "path ellipsis", shown || path);
    const rm = dw.el("button", "ghost icon rm");
    rm.title = "Stop watching";
    rm.dataset.action = `rm_folder:${index}`;
    rm.innerHTML = '<svg viewBox="0 0 16 16"><path d="M4.5 4.5l7 7M11.5 4.5l-7 7"/></svg>';
    li.title = dw.breakable(path);
    li.append(name, where, rm);
    return li;
  }

  function render(s) {
    dw.setTheme(s.theme);
    const active = !!s.active;
    dw.text($("project"), s.project || (s.paused ? "Paused" : "Not tracking"));
    $("project").title = s.project || "";
    dw.text($("status"), statusLine(s));
    $("dot").className = dotClass(s);
    dw.text($("elapsed"), dw.clock(active || s.paused ? s.elapsed : 0));
    dw.text($("tracked"), dw.duration(s.tracked));
    dw.text($("billable"), dw.duration(s.billable));

    const stats = s.stats || {};
    dw.text($("focus"), stats.focus ?? 0);
    dw.text($("deep"), `${stats.deep_minutes ?? 0}m`);
    dw.text($("switches"), stats.switches ?? 0);

    // The update banner: offered, installing, failed.
    const progress = s.update_progress;
    $("update").classList.toggle("hidden", !s.update);
    if (s.update) {
      const pct = Number(progress);
      let text = `Pemberlux ${s.update} is available`;
      // Installed by the system's package manager: updated there, not here.
      if (s.update_note) text = `Pemberlux ${s.update} is available from your package manager`;
      else if (progress === "error") text = "The update failed — try again after a restart";
      else if (progress === "restarting") text = "Installed — restarting…";
      else if (progress != null) text = `Downloading ${s.update}… ${Number.isFinite(pct) ? pct : 0}%`;
      dw.text($("update-text"), text);
      $("update-go").classList.toggle("hidden", progress != null || Boolean(s.update_note));
      $("update-text").title = s.update_note || "";
      const downloading = progress != null && Number.isFinite(pct);
      $("update-bar").classList.toggle("hidden", !downloading);
      if (downloading) $("update-bar").firstElementChild.style.width = `${pct}%`;
    }

    const recent = Array.isArray(s.recent_files) ? s.recent_files.slice(0, 5) : [];
    $("recent-box").classList.toggle("hidden", recent.length === 0);
    dw.rows($("recent"), recent, recentRow);

    const folders = Array.isArray(s.folders) ? s.folders : [];
    const shown = Array.isArray(s.folders_shown) ? s.folders_shown : [];
    dw.rows($("folders"), folders.map((f, i) => [f, shown[i]]), folderRow);
    $("no-folders").classList.toggle("hidden", folders.length > 0);

    $("pause").classList.toggle("resume", !!s.paused);
    dw.text($("pause-text"), s.paused ? "Resume" : "Pause");
    $("pause").title = s.paused ? "Resume tracking" : "Pause tracking";
    $("pause-icon").innerHTML = s.paused ? '<path d="M5 3.5l7 4.5-7 4.5z"/>'
                                         : '<path d="M5.5 3.5v9M10.5 3.5v9"/>';

    $("m-startup-check").className = s.launch_at_startup ? "check on" : "check";
    $("m-startup").setAttribute("aria-checked", s.launch_at_startup ? "true" : "false");
    dw.text($("m-startup-error"), s.startup_error || "");
    $("m-startup-error").classList.toggle("hidden", !s.startup_error);
    for (const b of document.querySelectorAll("[data-theme-choice]")) {
      b.classList.toggle("selected", b.dataset.themeChoice === (s.theme || "auto"));
    }
    dw.text($("m-email"), s.email ? `Signed in as ${s.email}` : "Not signed in");
    $("m-signout").classList.toggle("hidden", !s.email);
    dw.text($("m-version"), s.version ? `Pemberlux ${s.version}` : "");
    dw.text($("open-error"), s.open_error || "");
    $("open-error").classList.toggle("hidden", !s.open_error);
    fitHeight();
  }

  // Asks the agent to size the popover to the content.
  function fitHeight() {
    const menu = $("menu");
    const menuBottom = menu.classList.contains("hidden") ? 0 : menu.offsetTop + menu.offsetHeight + 8;
    const h = Math.ceil(Math.max(document.getElementById("panel").offsetHeight, menuBottom));
    if (h !== lastHeight) {
      lastHeight = h;
      dw.post(`panel:height:${h}`);
    }
  }

  function closeMenu() {
    if (!$("menu").classList.contains("hidden")) {
      $("menu").classList.add("hidden");
      fitHeight();
    }
  }

  window.dwUpdate = (s) => {
    state = s || {};
    render(state);
  };

  document.addEventListener("click", (e) => {
    const target = e.target.closest("button");
    if (!target) {
      if (!e.target.closest("#menu")) closeMenu();
      return;
    }
    if (target.id === "more") {
      $("menu").classList.toggle("hidden");
      fitHeight();
      return;
    }
    const simple = {
      pause: "pause", dashboard: "dashboard", settings: "settings", quit: "quit",
      "add-folder": "add_folder", "update-go": "update", "m-startup": "toggle_startup",
      "m-switch": "switch_folder", "m-signout": "signout", "m-report": "report",
    };
    let action = simple[target.id] || target.dataset.action;
    if (target.dataset.themeChoice) action = `theme:${target.dataset.themeChoice}`;
    if (!action) return;
    if (target.closest("#menu") && !target.dataset.themeChoice && target.id !== "m-startup") {
      closeMenu();
    }
    dw.post(action);
  });
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape") closeMenu();
  });
  window.addEventListener("resize", fitHeight);
  fitHeight();
})();
