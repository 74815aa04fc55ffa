// Test helper: GNOME Shell starts in the overview, where no window has the
// focus; this leaves it once start-up is complete.
'use strict';

const Main = imports.ui.main;

class Extension {
    enable() {
        Main.overview.hide();
        this._startup = Main.layoutManager.connect('startup-complete', () => Main.overview.hide());
    }

    disable() {
        Main.layoutManager.disconnect(this._startup);
    }
}

function init() {
    return new Extension();
}
