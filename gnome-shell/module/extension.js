// fgpid's GNOME Shell extension, for GNOME Shell 45 and later (ES modules).
// It exports, on GNOME Shell's own session bus connection, the pid of the
// focused window as mutter recorded it (from the client's Wayland connection,
// or from the X server for an X window; 0 when no window has the focus or its
// client is unknown): asked for with the Pid method (fgpid), and sent as the
// PidChanged signal each time the focus changes (fgpid-watch).
import Gio from 'gi://Gio';
import GLib from 'gi://GLib';

import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

const OBJECT_PATH = '/io/github/fgpid/FocusedWindow';
const INTERFACE = `
<node>
  <interface name="io.github.fgpid.FocusedWindow">
    <method name="Pid">
      <arg type="u" direction="out" name="pid"/>
    </method>
    <signal name="PidChanged">
      <arg type="u" name="pid"/>
    </signal>
    <property name="Version" type="u" access="read"/>
  </interface>
</node>`;

// What this extension offers, for fgpid-watch to tell an extension from
// before the signal (which has no Version) from this one.
const VERSION = 2;

function focusedPid() {
    const window = global.display.focus_window;
    const pid = window ? window.get_pid() : 0;
    return pid > 0 ? pid : 0;
}

class FocusedWindow {
    Pid() {
        return focusedPid();
    }

    get Version() {
        return VERSION;
    }
}

export default class FgpidExtension extends Extension {
    enable() {
        this._exported = Gio.DBusExportedObject.wrapJSObject(INTERFACE, new FocusedWindow());
        this._exported.export(Gio.DBus.session, OBJECT_PATH);
        this._focusChanged = global.display.connect('notify::focus-window', () => this._tell(focusedPid()));
        // A watch that started while the extension was off learns the focus now.
        this._tell(focusedPid());
    }

    disable() {
        global.display.disconnect(this._focusChanged);
        this._focusChanged = 0;
        // Disabled, the extension names no window any more.
        this._tell(0);
        this._exported.unexport();
        this._exported = null;
    }

    _tell(pid) {
        this._exported.emit_signal('PidChanged', new GLib.Variant('(u)', [pid]));
    }
}
