// Test helper: GNOME Shell starts in the overview, where no window has the
// focus; this leaves it once start-up is complete.
import * as Main from 'resource:///org/gnome/shell/ui/main.js';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

export default class LeaveOverview extends Extension {
    enable() {
        Main.overview.hide();
        this._startup = Main.layoutManager.connect('startup-complete', () => Main.overview.hide());
    }

    disable() {
        Main.layoutManager.disconnect(this._startup);
    }
}
