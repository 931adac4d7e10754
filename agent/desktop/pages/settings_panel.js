// The settings window: shows the settings state the agent pushes with
// dwUpdate and posts the settings actions.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  let dragging = false;

  function folderRow(f, index) {
    const li = dw.el("li", f.enabled ? "" : "off");
    const sw = dw.el("button", f.enabled ? "switch on" : "switch");
    sw.setAttribute("role", "switch");
    sw.setAttribute("aria-checked", f.enabled ? "true" : "false");
    sw.title = f.enabled ? "Watching — click to pause this folder" : "Paused — click to watch";
    sw.dataset.action = `settings:toggle_folder:${index}`;
    const info = dw.el("div", "info");
    const name = dw.el("div", "name ellipsis", f.name || dw.base(f.path));
    const path = dw.el("div", "path ellipsis", f.shown || f.path);
    info.title = dw.breakable(f.path);
    info.append(name, path);
    const signals = Number(f.signals) || 0;
    const meta = dw.el("div", "meta num",
                       `${signals} ${signals === 1 ? "signal" : "signals"} · ${f.last_ago || "–"}`);
    const rm = dw.el("button", "ghost icon rm");
    rm.title = "Stop watching";
    rm.dataset.action = `settings:rm_folder:${index}`;
    rm.innerHTML = '<svg viewBox="0 0 16 16"><path d="M4.5 4.5l7 7M11.5 4.5l-7 7"/></svg>';
    li.append(sw, info, meta, rm);
    return li;
  }

  function renderUpdate(s) {
    const st = String(s.update_state || "up_to_date");
    const show = (id, on) => $(id).classList.toggle("hidden", !on);
    let title = `Pemberlux ${s.current_version || ""}`;
    let detail = `Up to date · checked ${s.last_checked_ago || "never"}`;
    let pct = null;
    if (st === "checking") {
      detail = "Checking for updates…";
    } else if (st === "available") {
      title = `Pemberlux ${s.latest_version} is available`;
      detail = `You have ${s.current_version} · checked ${s.last_checked_ago}`;
    } else if (st === "package_manager") {
      title = `Pemberlux ${s.latest_version} is available`;
      detail = String(s.update_note || "");
    } else if (st.startsWith("downloading:")) {
      pct = Number(st.slice("downloading:".length)) || 0;
      title = `Installing ${s.latest_version}…`;
      detail = `${pct}%`;
    } else if (st === "restarting") {
      title = `${s.latest_version} installed`;
      detail = "Restarting…";
    } else if (st === "check_failed") {
      detail = `Check failed: ${s.update_error || "unknown error"}` +
               (s.last_checked_ago && s.last_checked_ago !== "never"
                  ? ` · last checked ${s.last_checked_ago}` : "");
    } else if (st === "error") {
      title = "The update failed";
      detail = "Restart Pemberlux to try again.";
    }
    dw.text($("update-title"), title);
    dw.text($("update-detail"), detail);
    $("update-detail").classList.toggle("failed", st === "check_failed");
    $("update-detail").title = st === "check_failed" ? detail : "";
    show("check",
         st === "up_to_date" || st === "available" || st === "package_manager" ||
             st === "check_failed");
    show("cancel", st === "checking");
    show("install", st === "available");
    dw.text($("install"), s.latest_version ? `Install ${s.latest_version}` : "Install");
    show("update-bar", pct !== null);
    if (pct !== null) $("update-bar").firstElementChild.style.width = `${pct}%`;
  }

  window.dwUpdate = (s) => {
    s = s || {};
    dw.setTheme(s.theme);
    const folders = Array.isArray(s.folders) ? s.folders : [];
    dw.rows($("folders"), folders, folderRow);
    $("no-folders").classList.toggle("hidden", folders.length > 0);

    if (!dragging && s.idle_minutes != null) {
      $("idle").value = s.idle_minutes;
      dw.text($("idle-value"), `${s.idle_minutes} min`);
    }
    $("startup").classList.toggle("on", !!s.launch_at_startup);
    $("startup").setAttribute("aria-checked", s.launch_at_startup ? "true" : "false");
    dw.text($("startup-error"), s.startup_error || "");
    $("startup-error").classList.toggle("hidden", !s.startup_error);
    for (const b of document.querySelectorAll("[data-theme-choice]")) {
      b.classList.toggle("selected", b.dataset.themeChoice === (s.theme || "auto"));
    }
    renderUpdate(s);
    dw.text($("email"), s.email ? s.email : "Not signed in");
    $("email").title = s.email || "";
    $("signout").classList.toggle("hidden", !s.email);
    dw.text($("open-error"), s.open_error || "");
    $("open-error").classList.toggle("hidden", !s.open_error);
  };

  document.addEventListener("click", (e) => {
    const b = e.target.closest("button");
    if (!b) return;
    const simple = {
      "add-folder": "settings:add_folder", startup: "settings:toggle_startup",
      check: "settings:check_now", cancel: "settings:cancel_check",
      install: "settings:install_update", dashboard: "settings:dashboard",
      signout: "settings:signout", report: "settings:report",
    };
    let action = simple[b.id] || b.dataset.action;
    if (b.dataset.themeChoice) action = `settings:theme:${b.dataset.themeChoice}`;
    if (action) dw.post(action);
  });

  const idle = $("idle");
  idle.addEventListener("input", () => {
    dragging = true;
    dw.text($("idle-value"), `${idle.value} min`);
  });
  idle.addEventListener("change", () => {
    dragging = false;
    dw.post(`settings:idle_timeout:${idle.value}`);
  });

  dw.post("settings:ready");
})();
