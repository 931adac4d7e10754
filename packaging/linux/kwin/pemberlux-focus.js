// Loaded by the Pemberlux agent through KWin's scripting interface: tells the
// agent which window is active, at every change, over the session bus.
const SERVICE = "com.pemberlux.Agent";
const PATH = "/com/pemberlux/Focus";
const IFACE = "com.pemberlux.Focus1";

function report(window) {
  const resourceClass = window ? String(window.resourceClass || "") : "";
  const desktopFile = window ? String(window.desktopFileName || "") : "";
  callDBus(SERVICE, PATH, IFACE, "ReportFocus", resourceClass, desktopFile);
}

// Plasma 6 names them windowActivated/activeWindow, Plasma 5 clientActivated/activeClient.
if (workspace.windowActivated) {
  workspace.windowActivated.connect(report);
  report(workspace.activeWindow);
} else {
  workspace.clientActivated.connect(report);
  report(workspace.activeClient);
}
