// Screen frames of a program's start: starts the program, records every frame of its window as the X
// server shows it (told by the damage extension when the screen changes, read through shared memory),
// and reports when the window first showed a dark page, when given regions of it first showed their
// content, and when it last changed. bench/first_paint.mjs runs it for the shell and for the bare web
// view in turn.
//
// Usage: bench_screen_frames [--region x,y,w,h]... [--quiet-ms N] [--timeout-ms N] [--frames DIR]
//                            -- program [arguments...]
//   --region      a part of the window (window coordinates) whose content is awaited; repeatable
//   --quiet-ms    the window counts as settled once nothing changed for this long (2500)
//   --timeout-ms  the longest a start may take (60000)
//   --frames      also writes every distinct frame there, as frame-<n>-<ms>.ppm
// Prints one JSON line: the window, and in milliseconds from the program's start:
//   dark_ms     the first frame in which most of the window is dark (the page's background)
//   content_ms  the first frame in which every region holds at least half the detail (edge pixels) it
//               holds in the last frame
//   settled_ms  the first frame equal to the last one, after which nothing changed
//   window_ms   the first frame of the window, whatever it shows
// and per distinct frame its time, dark share and detail per region. Exit code 1 when the program
// showed no window, ended early, or never settled.
//
// Run it on a display of its own whose root window is white (Xvfb -wr): before its first frame the
// program's window must not count as dark.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

bool parse_rect(const char* text, Rect& r) {
  return std::sscanf(text, "%d,%d,%d,%d", &r.x, &r.y, &r.w, &r.h) == 4 && r.w > 0 && r.h > 0;
}

struct Frame {
  double ms = 0;
  Rect window;
  double dark = 0;                 // share of the window's pixels that are dark
  std::vector<long> detail;        // edge pixels per region
  std::uint64_t hash = 0;          // of the window's pixels
};

// The mapped top-level window of the program: the largest viewable child of the root that was not
// there before the program started.
bool find_window(Display* dpy, Window root, const std::set<Window>& before, Window& found, Rect& rect) {
  Window root_ret = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy, root, &root_ret, &parent, &children, &count)) return false;
  long best = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (before.count(children[i])) continue;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable || a.c_class != InputOutput) continue;
    const long area = static_cast<long>(a.width) * a.height;
    if (a.width < 200 || a.height < 200 || area <= best) continue;
    best = area;
    found = children[i];
    rect = {a.x, a.y, a.width, a.height};
  }
  if (children) XFree(children);
  return best > 0;
}

class Grabber {
 public:
  bool open(Display* dpy, int screen) {
    dpy_ = dpy;
    if (!XShmQueryExtension(dpy)) return false;
    width_ = DisplayWidth(dpy, screen);
    height_ = DisplayHeight(dpy, screen);
    image_ = XShmCreateImage(dpy, DefaultVisual(dpy, screen), DefaultDepth(dpy, screen), ZPixmap, nullptr, &shm_,
                             width_, height_);
    if (!image_ || image_->bits_per_pixel != 32) return false;
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * height_, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return false;
    shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    const bool attached = shm_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(dpy, &shm_);
    XSync(dpy, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    return attached;
  }
  ~Grabber() { close(); }
  // Before the display closes.
  void close() {
    if (!image_) return;
    XShmDetach(dpy_, &shm_);
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
    shmdt(shm_.shmaddr);
  }
  bool grab(Window root) { return XShmGetImage(dpy_, root, image_, 0, 0, AllPlanes); }
  std::uint32_t pixel(int x, int y) const {
    return *reinterpret_cast<const std::uint32_t*>(image_->data + static_cast<size_t>(y) * image_->bytes_per_line + x * 4);
  }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  Display* dpy_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  int width_ = 0, height_ = 0;
};

int luma(std::uint32_t p) { return (((p >> 16) & 255) * 3 + ((p >> 8) & 255) * 6 + (p & 255)) / 10; }

// Two neighbouring pixels form an edge when a channel differs by more than this: text, borders and
// icons do; a smooth background gradient does not.
constexpr int kEdge = 40;

bool edge(std::uint32_t a, std::uint32_t b) {
  for (int s = 0; s <= 16; s += 8)
    if (std::abs(static_cast<int>((a >> s) & 255) - static_cast<int>((b >> s) & 255)) > kEdge) return true;
  return false;
}

Rect clip(const Rect& r, const Grabber& g) {
  Rect c = r;
  if (c.x < 0) c.w += c.x, c.x = 0;
  if (c.y < 0) c.h += c.y, c.y = 0;
  if (c.x + c.w > g.width()) c.w = g.width() - c.x;
  if (c.y + c.h > g.height()) c.h = g.height() - c.y;
  if (c.w < 0) c.w = 0;
  if (c.h < 0) c.h = 0;
  return c;
}

Frame measure(const Grabber& g, const Rect& window, const std::vector<Rect>& regions) {
  Frame f;
  f.window = window;
  const Rect w = clip(window, g);
  long dark = 0;
  std::uint64_t h = 1469598103934665603ull;
  for (int y = w.y; y < w.y + w.h; ++y)
    for (int x = w.x; x < w.x + w.w; ++x) {
      const std::uint32_t p = g.pixel(x, y) & 0xffffff;
      if (luma(p) < 64) ++dark;
      h = (h ^ p) * 1099511628211ull;
    }
  f.hash = h;
  f.dark = w.w > 0 && w.h > 0 ? static_cast<double>(dark) / (static_cast<double>(w.w) * w.h) : 0;
  for (const Rect& region : regions) {
    const Rect r = clip({window.x + region.x, window.y + region.y, region.w, region.h}, g);
    long edges = 0;
    for (int y = r.y; y + 1 < r.y + r.h; ++y)
      for (int x = r.x; x + 1 < r.x + r.w; ++x) {
        const std::uint32_t p = g.pixel(x, y);
        if (edge(p, g.pixel(x + 1, y)) || edge(p, g.pixel(x, y + 1))) ++edges;
      }
    f.detail.push_back(edges);
  }
  return f;
}

void write_ppm(const Grabber& g, const Rect& window, const std::string& path) {
  const Rect w = clip(window, g);
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return;
  std::fprintf(out, "P6\n%d %d\n255\n", w.w, w.h);
  std::vector<unsigned char> row(static_cast<size_t>(w.w) * 3);
  for (int y = w.y; y < w.y + w.h; ++y) {
    for (int x = 0; x < w.w; ++x) {
      const std::uint32_t p = g.pixel(w.x + x, y);
      row[x * 3] = (p >> 16) & 255;
      row[x * 3 + 1] = (p >> 8) & 255;
      row[x * 3 + 2] = p & 255;
    }
    std::fwrite(row.data(), 1, row.size(), out);
  }
  std::fclose(out);
}

pid_t start(char** argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // its own group: the web view's helpers end with it
    execvp(argv[0], argv);
    std::fprintf(stderr, "bench_screen_frames: cannot start %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

// Ends the program's group: SIGTERM, then SIGKILL for what is left after two seconds.
void stop(pid_t pid) {
  kill(-pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) break;
    usleep(10000);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, WNOHANG);
}

// Whether a frame may be the last one: a dark page with some detail in every region (a window that is
// still only its background can stay unchanged for a while before the page shows).
bool shows_content(const Frame& f) {
  if (f.dark <= 0.5) return false;
  for (long d : f.detail)
    if (d < 100) return false;
  return true;
}

int usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--region x,y,w,h]... [--quiet-ms N] [--timeout-ms N] [--frames DIR] -- program [args...]\n",
               self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Rect> regions;
  double quiet_ms = 2500, timeout_ms = 60000;
  std::string frames_dir;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return usage(argv[0]);
    if (a == "--region") {
      Rect r;
      if (!parse_rect(argv[++i], r)) return usage(argv[0]);
      regions.push_back(r);
    } else if (a == "--quiet-ms") {
      quiet_ms = std::atof(argv[++i]);
    } else if (a == "--timeout-ms") {
      timeout_ms = std::atof(argv[++i]);
    } else if (a == "--frames") {
      frames_dir = argv[++i];
    } else {
      return usage(argv[0]);
    }
  }
  if (i >= argc || quiet_ms <= 0 || timeout_ms <= 0) return usage(argv[0]);

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "bench_screen_frames: cannot open the display (is DISPLAY set?)\n");
    return 2;
  }
  // Windows come and go while the tree is read: a window gone by the time it is asked about is skipped.
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(dpy, &damage_event, &damage_error)) {
    std::fprintf(stderr, "bench_screen_frames: the display has no damage extension\n");
    return 2;
  }
  Grabber grabber;
  if (!grabber.open(dpy, screen)) {
    std::fprintf(stderr, "bench_screen_frames: the display has no 32-bit shared-memory images\n");
    return 2;
  }
  // Drawing anywhere on the screen, the program's windows included, is reported on the root window.
  const Damage damage = XDamageCreate(dpy, root, XDamageReportNonEmpty);
  std::set<Window> before;
  {
    Window r = 0, p = 0;
    Window* children = nullptr;
    unsigned n = 0;
    if (XQueryTree(dpy, root, &r, &p, &children, &n))
      for (unsigned k = 0; k < n; ++k) before.insert(children[k]);
    if (children) XFree(children);
  }
  XSync(dpy, False);

  const double t0 = now_ms();
  const pid_t pid = start(argv + i);
  if (pid < 0) {
    std::fprintf(stderr, "bench_screen_frames: fork failed: %s\n", std::strerror(errno));
    return 1;
  }

  std::vector<Frame> frames;
  Window window = 0;
  Rect rect;
  std::string error;
  double last_change = t0;
  bool pending = true;  // a frame to read: at the start, after damage, and every 100 ms regardless
  double pending_since = t0, last_grab = t0;
  const int fd = ConnectionNumber(dpy);
  for (;;) {
    const double t = now_ms();
    if (t - t0 > timeout_ms) {
      error = frames.empty() ? "no window within the time-out" : "the window did not settle within the time-out";
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      error = "the program ended before its window settled";
      break;
    }
    if (!frames.empty() && t - last_change >= quiet_ms && shows_content(frames.back())) break;
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == damage_event + XDamageNotify) {
        if (!pending) pending_since = now_ms();
        pending = true;
      }
    }
    if (!pending && now_ms() - last_grab >= 100) pending = true, pending_since = now_ms();
    if (pending) {
      XDamageSubtract(dpy, damage, None, None);
      pending = false;
      last_grab = now_ms();
      Window w = 0;
      Rect r;
      if (find_window(dpy, root, before, w, r)) {
        window = w;
        rect = r;
      }
      if (window && grabber.grab(root)) {
        Frame f = measure(grabber, rect, regions);
        f.ms = pending_since - t0;  // the screen changed when the damage was told
        if (frames.empty() || f.hash != frames.back().hash) {
          if (!frames_dir.empty())
            write_ppm(grabber, rect, frames_dir + "/frame-" + std::to_string(frames.size()) + "-" +
                                         std::to_string(static_cast<long>(f.ms)) + ".ppm");
          frames.push_back(std::move(f));
          last_change = pending_since;
        }
      }
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 5);
  }
  stop(pid);
  XDamageDestroy(dpy, damage);

  // The figures, judged against the last frame.
  double dark_ms = -1, content_ms = -1, settled_ms = -1;
  if (!frames.empty()) {
    const Frame& last = frames.back();
    for (const Frame& f : frames)
      if (f.dark > 0.5) {
        dark_ms = f.ms;
        break;
      }
    for (const Frame& f : frames) {
      bool all = f.dark > 0.5;
      for (size_t k = 0; k < regions.size() && all; ++k) all = last.detail[k] > 0 && f.detail[k] * 2 >= last.detail[k];
      if (all) {
        content_ms = f.ms;
        break;
      }
    }
    settled_ms = last.ms;
    for (size_t k = frames.size(); k-- > 0;) {
      if (frames[k].hash != last.hash) break;
      settled_ms = frames[k].ms;
    }
  }
  if (error.empty() && content_ms < 0) error = "the regions never showed their content";

  std::string json = "{\"window\":[" + std::to_string(rect.x) + "," + std::to_string(rect.y) + "," +
                     std::to_string(rect.w) + "," + std::to_string(rect.h) + "]";
  auto num = [](double v) { return v < 0 ? std::string("null") : std::to_string(static_cast<long>(v + 0.5)); };
  json += ",\"window_ms\":" + num(frames.empty() ? -1 : frames.front().ms);
  json += ",\"dark_ms\":" + num(dark_ms) + ",\"content_ms\":" + num(content_ms) + ",\"settled_ms\":" + num(settled_ms);
  json += ",\"frames\":[";
  for (size_t k = 0; k < frames.size(); ++k) {
    char dark[32];
    std::snprintf(dark, sizeof dark, "%.3f", frames[k].dark);
    if (k) json += ",";
    json += "{\"ms\":" + num(frames[k].ms) + ",\"dark\":" + dark + ",\"detail\":[";
    for (size_t r = 0; r < frames[k].detail.size(); ++r) {
      if (r) json += ",";
      json += std::to_string(frames[k].detail[r]);
    }
    json += "]}";
  }
  json += "]";
  if (!error.empty()) json += ",\"error\":\"" + error + "\"";
  json += "}";
  std::printf("%s\n", json.c_str());
  grabber.close();
  XCloseDisplay(dpy);
  return error.empty() ? 0 : 1;
}
