#!/usr/bin/python3
# The parts of bench/wayland_side_by_side.sh that speak D-Bus or read pictures (Debian's python3-gi, and
# ffmpeg; no other module).
#
#   wayland_side_by_side.py remote
#       Drives the headless Mutter on the session bus as a person at its keyboard and pointer would: one
#       RemoteDesktop session held until "quit" (Mutter shows no pointer without its virtual pointer), and
#       short screen casts of the monitor read through GStreamer's pipewiresrc, both for a picture to look
#       at and for the read-back that headless Mutter needs before a recording's first picture comes
#       quickly. One command a line on standard input, one answer a line: "ok TIME" (wall clock, once the
#       command is done) or "error WHY".
#         move X Y                the pointer to X,Y on the monitor
#         click X Y               there, the left button pressed and released (TIME: the release)
#         cast SECONDS [PNG]      a cast until it gave a few pictures, at most SECONDS (the last saved)
#         pixel PNG X Y           answers "ok TIME R G B" for that pixel of a saved picture
#         quit
#
#   wayland_side_by_side.py measure RUN_FOLDER MONITOR_WIDTH MONITOR_HEIGHT
#       Reads what one run of the application left in RUN_FOLDER (rx.log: the test receiver's lines, each
#       after its wall-clock arrival time; rx.h264: the H.264 it received; marks: "NAME VALUE" lines) and
#       prints the figures as "key=value" lines.
import os
import subprocess
import sys
import tempfile
import time

SC = "org.gnome.Mutter.ScreenCast"
SC_PATH = "/org/gnome/Mutter/ScreenCast"
RD = "org.gnome.Mutter.RemoteDesktop"
RD_PATH = "/org/gnome/Mutter/RemoteDesktop"
BTN_LEFT = 0x110
EMBEDDED_CURSOR = 1


# ---- remote ---------------------------------------------------------------------------------------------

class Mutter:
    def __init__(self):
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.session = self.call(RD, RD_PATH, RD, "CreateSession", None, "(o)")[0]
        sid = self.call(RD, self.session, "org.freedesktop.DBus.Properties", "Get",
                        GLib.Variant("(ss)", (RD + ".Session", "SessionId")), "(v)")[0]
        # Absolute motions need a stream of the monitor tied to the remote desktop; nobody reads it.
        cast = self.call(SC, SC_PATH, SC, "CreateSession",
                         GLib.Variant("(a{sv})", ({"remote-desktop-session-id": GLib.Variant("s", sid)},)),
                         "(o)")[0]
        self.stream, node, sub = self.record(cast)
        self.call(RD, self.session, RD + ".Session", "Start")
        if self.wait_node(node, sub, 10) is None:
            raise RuntimeError("Mutter started no stream for the remote desktop")

    def call(self, name, path, iface, method, args=None, reply=None):
        GLib = self.GLib
        r = self.bus.call_sync(name, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                               self.Gio.DBusCallFlags.NONE, 10000, None)
        return r.unpack() if r is not None else None

    def connector(self):
        state = self.call("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                          "org.gnome.Mutter.DisplayConfig", "GetCurrentState")
        return state[1][0][0][0]

    def record(self, session):
        GLib = self.GLib
        stream = self.call(SC, session, SC + ".Session", "RecordMonitor",
                           GLib.Variant("(sa{sv})", (self.connector(),
                                                     {"cursor-mode": GLib.Variant("u", EMBEDDED_CURSOR)})),
                           "(o)")[0]
        node = []
        sub = self.bus.signal_subscribe(SC, SC + ".Stream", "PipeWireStreamAdded", stream, None,
                                        self.Gio.DBusSignalFlags.NONE,
                                        lambda *a: node.append(a[5].unpack()[0]))
        return stream, node, sub

    def wait_node(self, node, sub, seconds):
        ctx = self.GLib.MainContext.default()
        deadline = time.monotonic() + seconds
        while not node and time.monotonic() < deadline:
            if not ctx.iteration(False):
                time.sleep(0.005)
        self.bus.signal_unsubscribe(sub)
        return node[0] if node else None

    def rd(self, method, fmt, *args):
        self.call(RD, self.session, RD + ".Session", method, self.GLib.Variant(fmt, args))

    def move(self, x, y):
        self.rd("NotifyPointerMotionAbsolute", "(sdd)", self.stream, float(x), float(y))

    def click(self, x, y):
        self.move(x, y)
        time.sleep(0.1)
        self.rd("NotifyPointerButton", "(ib)", BTN_LEFT, True)
        time.sleep(0.05)
        self.rd("NotifyPointerButton", "(ib)", BTN_LEFT, False)

    def cast(self, seconds, png):
        GLib = self.GLib
        session = self.call(SC, SC_PATH, SC, "CreateSession", GLib.Variant("(a{sv})", ({},)), "(o)")[0]
        try:
            _, node, sub = self.record(session)
            self.call(SC, session, SC + ".Session", "Start")
            n = self.wait_node(node, sub, 10)
            if n is None:
                raise RuntimeError("Mutter started no stream for the cast")
            with tempfile.TemporaryDirectory() as tmp:
                # keepalive-time repeats the last picture, so that a still screen gives its three too.
                cmd = ["timeout", "-k", "2", "%g" % seconds, "gst-launch-1.0", "-q", "pipewiresrc",
                       "path=%d" % n, "keepalive-time=100", "always-copy=true", "num-buffers=3", "!",
                       "videoconvert", "!", "pngenc", "!", "multifilesink", "location=" + tmp + "/%05d.png"]
                status = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
                files = sorted(os.listdir(tmp))
                if not files:
                    raise RuntimeError("the cast gave no picture in %g s (status %d)" % (seconds, status))
                if png:
                    os.replace(os.path.join(tmp, files[-1]), png)
        finally:
            self.call(SC, session, SC + ".Session", "Stop")

    def stop(self):
        try:
            self.call(RD, self.session, RD + ".Session", "Stop")
        except self.GLib.Error:
            pass


def pixel(png, x, y):
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", png, "-vf", "crop=1:1:%d:%d,format=rgb24" % (x, y),
                          "-f", "rawvideo", "-"], capture_output=True, timeout=30).stdout
    if len(out) != 3:
        raise RuntimeError("no pixel %d,%d in %s" % (x, y, png))
    return tuple(out)


def remote():
    from gi.repository import GLib
    try:
        mutter = Mutter()
    except (GLib.Error, RuntimeError) as e:
        print("error %s" % str(e).replace("\n", " "), flush=True)
        return 1
    print("ok %.6f" % time.time(), flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        extra = ""
        try:
            if words[0] == "move":
                mutter.move(float(words[1]), float(words[2]))
            elif words[0] == "click":
                mutter.click(float(words[1]), float(words[2]))
            elif words[0] == "cast":
                mutter.cast(float(words[1]), words[2] if len(words) > 2 else None)
            elif words[0] == "pixel":
                extra = " %d %d %d" % pixel(words[1], int(words[2]), int(words[3]))
            elif words[0] == "quit":
                break
            else:
                raise ValueError("unknown command " + words[0])
            print("ok %.6f%s" % (time.time(), extra), flush=True)
        except (GLib.Error, ValueError, RuntimeError, IndexError, subprocess.TimeoutExpired) as e:
            print("error %s" % str(e).replace("\n", " "), flush=True)
    mutter.stop()
    return 0


# ---- measure --------------------------------------------------------------------------------------------

def ffmpeg_video(h264, filters, fmt, timeout=300):
    """Runs the received stream through filters; the output's bytes (every decoded picture in order:
    no picture dropped or repeated for timing)."""
    cmd = ["ffmpeg", "-v", "error", "-i", h264, "-vf", filters, "-fps_mode", "passthrough", "-f", fmt, "-"]
    done = subprocess.run(cmd, capture_output=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError("ffmpeg %s: %s" % (filters, done.stderr.decode(errors="replace")[-300:]))
    return done.stdout


def picture_size(h264):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                          "-show_entries", "stream=width,height,nb_read_frames", "-of", "csv=p=0", h264],
                         capture_output=True, text=True, timeout=300).stdout.strip().split(",")
    return int(out[0]), int(out[1]), int(out[2])


def crop(h264, index, x, y, w, h):
    """The luma of a rectangle of picture number index."""
    filters = "select=eq(n\\,%d),crop=%d:%d:%d:%d,format=gray" % (index, w, h, x, y)
    out = ffmpeg_video(h264, filters, "rawvideo")
    if len(out) != w * h:
        raise RuntimeError("picture %d has no %dx%d rectangle at %d,%d" % (index, w, h, x, y))
    return out


def last_before(times, t):
    """The number of the last picture received before t."""
    before = [i for i, s in enumerate(times) if s <= t]
    if not before:
        raise RuntimeError("no picture before %.3f" % t)
    return before[-1]


def measure(folder, monitor_w, monitor_h):
    marks = {}
    with open(os.path.join(folder, "marks")) as f:
        for line in f:
            k, v = line.split()
            marks[k] = float(v)
    # One picture is one slice here (x264 with one slice a picture): picture n arrived with the n-th slice.
    times = []
    with open(os.path.join(folder, "rx.log")) as f:
        for line in f:
            words = line.split()
            if len(words) >= 4 and words[1] == "video" and words[3] in ("nal_type=1", "nal_type=5"):
                times.append(float(words[0]))
    h264 = os.path.join(folder, "rx.h264")
    width, height, decoded = picture_size(h264)
    if decoded != len(times):
        raise RuntimeError("%d pictures decoded but %d slices received" % (decoded, len(times)))
    out = {"pictures_received": len(times)}

    # (3) the first picture after the grant, on a still screen.
    out["first_picture_s"] = "%.3f" % (times[0] - marks["grant"])

    # (1) different pictures a second while the 30 fps client runs (its first second left out).
    start, end = marks["ball_start"] + 1.5, marks["ball_end"] - 0.2
    window = [i for i, t in enumerate(times) if start <= t <= end]
    if len(window) < 10:
        raise RuntimeError("only %d pictures while the 30 fps client ran" % len(window))
    i0, i1 = window[0], window[-1]
    # mpdecimate keeps a picture only when it differs from the last one kept (beyond the encoder's noise).
    kept = ffmpeg_video(h264, "trim=start_frame=%d:end_frame=%d,mpdecimate" % (i0, i1 + 1), "framemd5")
    distinct = sum(1 for line in kept.decode().splitlines() if line and not line.startswith("#"))
    seconds = times[i1] - times[i0]
    out["moving_received_per_s"] = "%.1f" % ((i1 - i0) / seconds)
    out["moving_different_per_s"] = "%.1f" % ((distinct - 1) / seconds)

    # (2) the pointer: where it is over the desktop, then once a client that hides it covers the screen.
    # The arrow's body lies right of and below its hotspot; the reference is as large, 60 px to its left.
    sx, sy = width / monitor_w, height / monitor_h
    px, py = marks["pointer_x"], marks["pointer_y"]
    # Even sizes and places: the pictures are 4:2:0, and ffmpeg crops them by whole chroma samples.
    def even(v):
        return max(2, int(v) // 2 * 2)
    box = (even((px + 1) * sx), even((py + 2) * sy), even(8 * sx), even(12 * sy))
    ref = (even((px - 60) * sx), box[1], box[2], box[3])

    def deviation(index):
        a, b = crop(h264, index, *box), crop(h264, index, *ref)
        mean_ref = sum(b) / len(b)
        return round(max(abs(v - mean_ref) for v in a)), sum(a) / len(a), mean_ref

    shown = deviation(last_before(times, marks["pointer_shown"]))
    hidden = deviation(last_before(times, marks["pointer_hidden"]))
    # The largest difference in the box from the mean beside it, over the desktop and over the client;
    # the box's and the reference's mean luma with it.
    out["pointer_off_over_desktop"] = shown[0]
    out["pointer_off_over_hider"] = hidden[0]
    out["pointer_means"] = "%.0f/%.0f,%.0f/%.0f" % (shown[1], shown[2], hidden[1], hidden[2])
    # Drawn: the arrow stands out from what is beside it; gone: nothing does beyond the encoder's noise.
    if shown[0] < 60:
        out["pointer"] = "not seen over the desktop"
    else:
        out["pointer"] = "gone" if hidden[0] < 30 else "stays"
    for k, v in out.items():
        print("%s=%s" % (k, v))
    return 0


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "remote":
        return remote()
    if len(sys.argv) == 5 and sys.argv[1] == "measure":
        try:
            return measure(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
        except (OSError, RuntimeError, KeyError, ValueError, subprocess.TimeoutExpired) as e:
            print("error=%s" % str(e).replace("\n", " "))
            return 1
    print("usage: %s remote | measure RUN_FOLDER MONITOR_WIDTH MONITOR_HEIGHT" % sys.argv[0], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
