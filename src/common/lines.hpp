// The lines fgpid and fgpid-watch write: an owner's pid, or the message for
// no owner. Both programs print through here, so that a line of the stream
// is always exactly what a run of fgpid would have printed.
#pragma once

namespace lines {

// "%lu\n" for a pid, or "No active window\n" for 0, flushed at once. Whether
// the line reached standard output in full: scripts act on it, so a line cut
// short must not pass for an answer.
bool write_owner(unsigned long pid);
bool write_no_active_window();
inline bool write_answer(unsigned long pid)
{
    return pid != 0 ? write_owner(pid) : write_no_active_window();
}

// The stream of answers: a line only when it differs from the one before.
class stream {
public:
    // Whether standard output still takes lines (a repeat writes nothing and
    // says yes).
    bool write(unsigned long pid)
    {
        if (written_any_ && pid == last_) {
            return true;
        }
        written_any_ = true;
        last_ = pid;
        return write_answer(pid);
    }
    // Whether the last line written says that no window is active.
    [[nodiscard]] bool last_was_none() const { return written_any_ && last_ == 0; }

private:
    bool written_any_ = false;
    unsigned long last_ = 0;
};

}  // namespace lines
