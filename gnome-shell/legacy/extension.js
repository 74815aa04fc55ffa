// fgpid's GNOME Shell extension, for GNOME Shell 43 and 44 (the format
// before ES modules). It exports one method on GNOME Shell's own session bus
// connection: the pid of the focused window, as mutter recorded it (from the
// client's Wayland connection, or from the X server for an X window); 0 when
// no window has the focus or its client is unknown.
'use strict';

const { Gio } = imports.gi;

const OBJECT_PATH = '/io/github/fgpid/FocusedWindow';
const INTERFACE = `
<node>
  <interface name="io.github.fgpid.FocusedWindow">
    <method name="Pid">
      <arg type="u" direction="out" name="pid"/>
    </method>
  </interface>
</node>`;

class FocusedWindow {
    Pid() {
        const window = global.display.focus_window;
        const pid = window ? window.get_pid() : 0;
        return pid > 0 ? pid : 0;
    }
}

class Extension {
    enable() {
        this._exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE, new FocusedWindow());
        this._exported.export(Gio.DBus.session, OBJECT_PATH);
    }

    disable() {
        this._exported.unexport();
        this._exported = null;
    }
}

function init() {
    return new Extension();
}
