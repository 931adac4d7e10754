// The first-run window: welcome → sign in → folders → finish. The agent
// calls dwInit, dwEmailResult and dwFolderAdded; the page posts JSON objects
// with an "action" member. The password goes only into "submit_login".
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const order = ["welcome", "signin", "folders", "finish"];
  const state = { screen: "welcome", busy: false, email: "", folders: [] };

  function send(action, data) {
    dw.post(JSON.stringify(Object.assign({ action }, data || {})));
  }

  function show(screen) {
    state.screen = screen;
    for (const s of document.querySelectorAll(".screen")) {
      s.classList.toggle("hidden", s.dataset.screen !== screen);
    }
    const at = order.indexOf(screen);
    for (const li of document.querySelectorAll("#steps li")) {
      const i = order.indexOf(li.dataset.step);
      li.className = i === at ? "now" : i < at ? "past" : "";
    }
    const focus = { welcome: "start", signin: $("email").value ? "password" : "email",
                    folders: "folders-go", finish: "done" }[screen];
    if (focus) $(focus).focus();
  }

  // ---- Folders ----

  function checkedPaths() {
    return state.folders.filter((f) => f.checked).map((f) => f.path);
  }

  function renderFolders() {
    const list = $("folders");
    list.replaceChildren(...state.folders.map((f, i) => {
      const li = dw.el("li", (f.checked ? "" : "off") + (f.added ? " added" : ""));
      const label = dw.el("label");
      const box = dw.el("input");
      box.type = "checkbox";
      box.checked = f.checked;
      box.addEventListener("change", () => {
        state.folders[i].checked = box.checked;
        renderFolders();
        $("folders").querySelectorAll("input")[i].focus();
      });
      const info = dw.el("div", "info");
      info.append(dw.el("div", "name ellipsis", dw.base(f.path)), dw.el("div", "path ellipsis", f.path));
      info.title = f.path;
      label.append(box, info);
      li.append(label);
      return li;
    }));
    $("no-folders").classList.toggle("hidden", state.folders.length > 0);
    const n = checkedPaths().length;
    dw.text($("folder-count"), state.folders.length ? `${n} of ${state.folders.length} selected` : "");
    $("folders-go").disabled = n === 0;
    $("folders-go").title = n === 0 ? "Choose at least one folder" : "";
  }

  function addFolder(path) {
    const p = String(path || "");
    if (!p) return;
    const known = state.folders.find((f) => f.path === p);
    if (known) {
      known.checked = true;
    } else {
      state.folders.push({ path: p, checked: true, added: true });
    }
    renderFolders();
    const list = $("folders");
    list.scrollTop = list.scrollHeight;
  }

  // ---- Sign in ----

  function setBusy(busy) {
    state.busy = busy;
    $("signin-go").classList.toggle("busy", busy);
    $("signin-go").disabled = busy;
    dw.text($("signin-go").querySelector(".label-text"), busy ? "Signing in…" : "Sign in");
    for (const id of ["email", "password", "back-welcome"]) $(id).disabled = busy;
  }

  function showError(text) {
    const el = $("error");
    dw.text(el, text || "");
    el.classList.toggle("hidden", !text);
  }

  function submitLogin() {
    if (state.busy) return;
    const email = $("email").value.trim();
    const password = $("password").value;
    $("email").classList.toggle("bad", !email);
    $("password").classList.toggle("bad", !password);
    if (!email || !password) {
      showError(!email ? "Enter the e-mail address of your dashboard account."
                       : "Enter your password.");
      $(!email ? "email" : "password").focus();
      return;
    }
    showError("");
    state.email = email;
    setBusy(true);
    send("submit_login", { email, password });
  }

  // ---- Calls from the agent ----

  window.dwInit = (init) => {
    const v = init && init.version ? String(init.version) : "";
    dw.text($("version"), v ? `Version ${v}` : "");
    const folders = init && Array.isArray(init.folders) ? init.folders : [];
    state.folders = folders
      .map((f) => String((f && f.path) || ""))
      .filter((p) => p)
      .map((p) => ({ path: p, checked: true, added: false }));
    renderFolders();
  };

  window.dwEmailResult = (ok, error) => {
    setBusy(false);
    if (ok) {
      $("password").value = "";
      showError("");
      dw.text($("signed-as"), `Signed in as ${state.email}`);
      show("folders");
    } else {
      showError(error || "Sign-in failed.");
      $("password").classList.add("bad");
      $("password").focus();
      $("password").select();
    }
  };

  window.dwFolderAdded = (path) => addFolder(path);

  // ---- Wiring ----

  $("start").addEventListener("click", () => show("signin"));
  $("back-welcome").addEventListener("click", () => show("welcome"));
  for (const b of document.querySelectorAll("[data-cancel]")) {
    b.addEventListener("click", () => send("cancel"));
  }
  $("login").addEventListener("submit", (e) => {
    e.preventDefault();
    submitLogin();
  });
  for (const id of ["email", "password"]) {
    $(id).addEventListener("input", () => $(id).classList.remove("bad"));
  }
  $("add-folder").addEventListener("click", () => send("pick_folder"));
  $("folders-go").addEventListener("click", () => {
    const paths = checkedPaths();
    if (!paths.length) return;
    send("submit_folders", { folders: paths });
    dw.text($("sum-email"), state.email);
    dw.text($("sum-folders"), paths.length === 1 ? dw.base(paths[0]) : `${paths.length} folders`);
    $("sum-folders").title = paths.join("\n");
    show("finish");
  });
  $("dashboard").addEventListener("click", () => send("open_dashboard"));
  $("done").addEventListener("click", () => send("done"));

  renderFolders();
  show("welcome");
})();
