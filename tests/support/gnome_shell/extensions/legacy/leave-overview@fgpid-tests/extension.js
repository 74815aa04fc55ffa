// Test helper: GNOME Shell starts in the overview, where no window has the
// focus; this leaves it once start-up is complete. It also lets the tests
// move the focus: io.github.fgpid.Tests.Focus(pid) gives it to a window of
// that pid (one that does not have it, if there are several), or to none
// for "0".
'use strict';

const { Gio } = imports.gi;
const Main = imports.ui.main;

const TESTS_PATH = '/io/github/fgpid/Tests';
const TESTS_INTERFACE = `
<node>
  <interface name="io.github.fgpid.Tests">
    <method name="Focus">
      <arg type="s" direction="in" name="pid"/>
      <arg type="b" direction="out" name="found"/>
    </method>
  </interface>
</node>`;

class Tests {
    Focus(pid) {
        const now = global.get_current_time();
        if (pid === '0') {
            global.display.unset_input_focus(now);
            return true;
        }
        const windows = global.get_window_actors().map(actor => actor.meta_window)
            .filter(window => String(window.get_pid()) === pid);
        const other = windows.find(window => window !== global.display.focus_window);
        const chosen = other !== undefined ? other : windows[0];
        if (chosen === undefined) {
            return false;
        }
        chosen.activate(now);
        return true;
    }
}

class Extension {
    enable() {
        Main.overview.hide();
        this._startup = Main.layoutManager.connect('startup-complete', () => Main.overview.hide());
        this._tests = Gio.DBusExportedObject.wrapJSObject(TESTS_INTERFACE, new Tests());
        this._tests.export(Gio.DBus.session, TESTS_PATH);
    }

    disable() {
        Main.layoutManager.disconnect(this._startup);
        this._tests.unexport();
        this._tests = null;
    }
}

function init() {
    return new Extension();
}
