// Linux: X11 through xcb (whose errors come back per request), POSIX signals and files.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/error.hpp"
#include "core/keys.hpp"
#include "platform/platform.hpp"

namespace tagarel::platform {

namespace {

class XcbWindows final : public WindowSystem {
 public:
  explicit XcbWindows(xcb_connection_t* c) : c_(c) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    pidAtom_ = atom("_NET_WM_PID");
    nameAtom_ = atom("_NET_WM_NAME");
    utf8Atom_ = atom("UTF8_STRING");
    clientListAtom_ = atom("_NET_CLIENT_LIST");
  }
  ~XcbWindows() override { xcb_disconnect(c_); }

  std::vector<WindowInfo> topLevelWindows() override {
    // The root's children (override-redirect notices live there) plus the window manager's client list (managed
    // windows sit inside frames under a reparenting manager).
    std::vector<xcb_window_t> ids;
    if (auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr)) {
      const auto* kids = xcb_query_tree_children(tree);
      ids.assign(kids, kids + xcb_query_tree_children_length(tree));
      free(tree);
    }
    for (uint32_t w : property32(root_, clientListAtom_, XCB_ATOM_WINDOW))
      if (std::find(ids.begin(), ids.end(), w) == ids.end()) ids.push_back(w);

    std::vector<WindowInfo> out;
    out.reserve(ids.size());
    for (const xcb_window_t id : ids) {
      WindowInfo w;
      w.id = id;
      const auto pid = property32(id, pidAtom_, XCB_ATOM_CARDINAL);
      w.pid = pid.empty() ? 0 : pid[0];
      if (auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, id), nullptr)) {
        w.visible = a->map_state == XCB_MAP_STATE_VIEWABLE;
        free(a);
      }
      if (auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, id), nullptr)) {
        w.height = g->height + 2 * g->border_width;
        free(g);
      }
      w.title = text(id, nameAtom_, utf8Atom_);
      if (w.title.empty()) w.title = text(id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
      out.push_back(std::move(w));
    }
    return out;
  }

  void hide(uint64_t id) override {
    xcb_unmap_window(c_, static_cast<xcb_window_t>(id));
    xcb_flush(c_);
  }

  void sleep(std::chrono::milliseconds ms) override { std::this_thread::sleep_for(ms); }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 1, strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(r);
    return a;
  }
  std::vector<uint32_t> property32(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    std::vector<uint32_t> out;
    if (prop == XCB_ATOM_NONE) return out;
    auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, prop, type, 0, 4096), nullptr);
    if (r && r->format == 32) {
      const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
      out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    free(r);
    return out;
  }
  std::string text(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    std::string out;
    if (prop == XCB_ATOM_NONE) return out;
    // 511 UTF-16 units fit in 2044 bytes of UTF-8; the core cuts the decoded title to that length.
    auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, prop, type, 0, 2048 / 4), nullptr);
    if (r && r->format == 8)
      out.assign(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
    free(r);
    return out;
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_atom_t pidAtom_, nameAtom_, utf8Atom_, clientListAtom_;
};

// Writes bytes beside path and renames them over it, so the old file stays whole until the new one is complete.
void replaceFileAtomically(const std::string& path, std::string_view bytes) {
  // Runs on the pool: strerror's buffer is shared between threads, the error category's text is not.
  const auto fail = [&](const std::string& what) {
    const int err = errno;
    throw CommandError("cannot install the update: " + what + ": " + std::generic_category().message(err));
  };
  std::string tmp = path + ".update-XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) fail("cannot create a file beside " + path);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      fail("cannot write " + tmp);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    fail("cannot finish " + tmp);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    fail("cannot replace " + path);
  }
}

}  // namespace

std::string_view name() { return "linux"; }

Outcome prepareDisplay() {
  // Our own choice: the window search of hide_share_bar and the edge grips use X11 (XWayland on Wayland).
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  // Called first thing in main, before any other thread exists.
  if (!qpa || !*qpa) ::setenv("QT_QPA_PLATFORM", "xcb", 1);  // NOLINT(concurrency-mt-unsafe)
  if (std::string_view(std::getenv("QT_QPA_PLATFORM")) != "xcb") return Outcome::success();
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return Outcome::failure("nenhuma tela gráfica disponível (DISPLAY não definido)");
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const bool bad = !c || xcb_connection_has_error(c);
  if (c) xcb_disconnect(c);
  return bad ? Outcome::failure(std::string("não consegui abrir a tela ") + display) : Outcome::success();
}

std::string instanceKey(std::string_view appId) { return std::string(appId) + "." + std::to_string(::getuid()); }

std::string instanceChannel(const std::string& runtimeDir, const std::string& key) {
  return runtimeDir + "/" + key + ".sock";
}

bool runningAsAdministrator() { return ::geteuid() == 0; }

uint32_t browserProcessId() { return static_cast<uint32_t>(::getpid()); }  // Qt WebEngine's browser is this process

std::unique_ptr<WindowSystem> openWindowSystem() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  return std::make_unique<XcbWindows>(c);
}

bool setBorderColour(uintptr_t, uint8_t, uint8_t, uint8_t) { return false; }  // X11 has no such attribute

AfterInstall installUpdate(std::string_view installer, const std::string& executablePath) {
  if (fileKind(installer) != FileKind::Elf) throw CommandError("the update is not a Linux executable");
  replaceFileAtomically(executablePath, installer);
  return AfterInstall::Restart;
}

namespace {
int signalPipe[2] = {-1, -1};
void onTerminationSignal(int) {
  const char c = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);  // only async-signal-safe work here
}
}  // namespace

void onSessionEnd(std::function<void()> quit) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
  std::thread([quit = std::move(quit)] {
    char c;
    while (::read(signalPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    quit();
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = onTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

namespace {

// XInput2 raw key events on the root window: the server sends them whoever has the focus, and sending them takes
// nothing from the focused client. Only while a key is chosen does the server send us the keyboard at all.
class XiKeyWatcher final : public KeyWatcher {
 public:
  XiKeyWatcher(xcb_connection_t* c, uint8_t opcode, int stopRead, int stopWrite,
               std::function<void(size_t, bool)> onKey)
      : c_(c), opcode_(opcode), stopRead_(stopRead), stopWrite_(stopWrite), held_(std::move(onKey)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    thread_ = std::thread([this] { run(); });
  }
  ~XiKeyWatcher() override {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(stopWrite_, &c, 1);
    thread_.join();
    ::close(stopRead_);
    ::close(stopWrite_);
    xcb_disconnect(c_);
  }
  XiKeyWatcher(const XiKeyWatcher&) = delete;
  XiKeyWatcher& operator=(const XiKeyWatcher&) = delete;

  std::array<bool, kCallKeyNames.size()> watch(const CallKeys& keys) override {
    HeldKeys::Codes codes{};
    for (size_t i = 0; i < keys.size(); ++i)
      if (const auto key = physicalKey(keys[i])) codes[i] = static_cast<uint32_t>(key->evdev + 8);  // X's: plus 8
    const bool any = std::any_of(codes.begin(), codes.end(), [](uint32_t c) { return c != 0; });
    held_.choose(codes);
    struct {
      xcb_input_event_mask_t head;
      uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           any ? uint32_t{XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE} : 0U};
    xcb_generic_error_t* err = xcb_request_check(c_, xcb_input_xi_select_events_checked(c_, root_, 1, &mask.head));
    const bool ok = !err && !xcb_connection_has_error(c_);
    std::free(err);
    std::array<bool, kCallKeyNames.size()> global{};
    for (size_t i = 0; i < codes.size(); ++i) global[i] = ok && codes[i] != 0;
    return global;
  }

 private:
  void run() {
    pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {stopRead_, POLLIN, 0}};
    while (true) {
      // Events already read off the socket by a request's reply wait in xcb's queue, not on the socket.
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
        handle(ev);
        std::free(ev);
      }
      if (xcb_connection_has_error(c_)) return;  // the display went away: the page keeps its own key events
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
    }
  }

  void handle(const xcb_generic_event_t* ev) {
    if ((ev->response_type & 0x7f) != XCB_GE_GENERIC) return;
    const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(ev);
    const bool press = ge->event_type == XCB_INPUT_RAW_KEY_PRESS;
    if (ge->extension != opcode_ || (!press && ge->event_type != XCB_INPUT_RAW_KEY_RELEASE)) return;
    held_.event(reinterpret_cast<const xcb_input_raw_key_press_event_t*>(ev)->detail, press);
  }

  xcb_connection_t* c_;
  uint8_t opcode_;
  int stopRead_, stopWrite_;
  HeldKeys held_;
  xcb_window_t root_ = 0;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<KeyWatcher> openKeyWatcher(std::function<void(size_t, bool)> onKey) {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (std::getenv("WAYLAND_DISPLAY") || (session && std::strcmp(session, "wayland") == 0)) return nullptr;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return nullptr;
  }
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
  bool ok = ext && ext->present;
  if (ok) {
    // Raw events need XInput 2; asking for the version is also what makes the server send them to us.
    auto* v = xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr);
    ok = v && v->major_version >= 2;
    std::free(v);
  }
  int stop[2];
  if (!ok || ::pipe2(stop, O_CLOEXEC) != 0) {
    xcb_disconnect(c);
    return nullptr;
  }
  return std::make_unique<XiKeyWatcher>(c, ext->major_opcode, stop[0], stop[1], std::move(onKey));
}

}  // namespace tagarel::platform
