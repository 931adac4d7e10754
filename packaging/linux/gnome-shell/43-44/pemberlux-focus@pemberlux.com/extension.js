// GNOME Shell 43 and 44 load extensions as legacy scripts (imports.*, init()),
// not as modules: the same reporter as the 45+ extension, in that form.
// Serves the focused window's application id on GNOME Shell's own session-bus
// connection, where the Pemberlux agent asks for it (GetFocus) and listens
// for changes (FocusChanged).
const {Gio, GLib, Shell} = imports.gi;

const OBJECT_PATH = '/com/pemberlux/Focus';
const INTERFACE_XML = `
<node>
  <interface name="com.pemberlux.Focus1">
    <method name="GetFocus">
      <arg type="s" name="app_id" direction="out"/>
      <arg type="s" name="wm_class" direction="out"/>
    </method>
    <signal name="FocusChanged">
      <arg type="s" name="app_id"/>
      <arg type="s" name="wm_class"/>
    </signal>
  </interface>
</node>`;

class PemberluxFocusExtension {
    enable() {
        this._dbus = Gio.DBusExportedObject.wrapJSObject(INTERFACE_XML, this);
        this._dbus.export(Gio.DBus.session, OBJECT_PATH);
        this._focusHandler = global.display.connect('notify::focus-window', () => {
            this._dbus.emit_signal('FocusChanged', new GLib.Variant('(ss)', this.GetFocus()));
        });
    }

    disable() {
        global.display.disconnect(this._focusHandler);
        this._focusHandler = null;
        this._dbus.unexport();
        this._dbus = null;
    }

    // [application id (its desktop file's name), window class]; empty texts
    // when nothing has the focus.
    GetFocus() {
        const window = global.display.focus_window;
        if (!window)
            return ['', ''];
        const app = Shell.WindowTracker.get_default().get_window_app(window);
        const appId = (app && app.get_id()) || window.get_gtk_application_id() ||
            window.get_sandboxed_app_id() || '';
        return [appId, window.get_wm_class() || ''];
    }
}

function init() {
    return new PemberluxFocusExtension();
}
